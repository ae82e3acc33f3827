// The positions of the set bits of every byte value, lowest first, the rest zero: for the
// writers that expand a mask a byte at a time without a compress instruction (stage 1's
// offsets, the AVX2 text decoder's lane orders). Data only, so every instruction-set unit
// may include it.
#pragma once

#include <cstdint>

namespace marlune {

struct BitPositions {
    alignas(8) uint8_t of[256][8];
    constexpr BitPositions() : of{} {
        for (int v = 0; v < 256; ++v) {
            int n = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (v >> bit & 1) of[v][n++] = static_cast<uint8_t>(bit);
        }
    }
};
inline constexpr BitPositions BIT_POSITIONS;

}  // namespace marlune
