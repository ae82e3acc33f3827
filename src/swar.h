// Byte tests on eight bytes at a time held in one 64-bit word (first byte lowest).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace marlune::swar {

inline uint64_t load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Top bit set in the bytes of w that a JSON string must escape: below 0x20, '"' or '\'.
// Borrows may also mark bytes above a marked one, never below: the lowest mark is exact.
inline uint64_t escape_marks(uint64_t w) {
    uint64_t t = ((0x0101010101010100ULL - (w ^ 0x2222222222222222ULL)) &
                  (0x202020202020201FULL - w) &
                  (0x0101010101010100ULL - (w ^ 0x5C5C5C5C5C5C5C5CULL))) |
                 w;
    return 0x8080808080808080ULL & ~t;
}

// Index of the lowest marked byte; marks must be non-zero.
inline unsigned first_mark(uint64_t marks) { return static_cast<unsigned>(__builtin_ctzll(marks)) / 8; }

}  // namespace marlune::swar
