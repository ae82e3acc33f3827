// What the aarch64 (Advanced SIMD) paths share. NEON has no byte movemask: comparison
// results (bytes of 0x00 or 0xFF) become bit masks by weighting each byte with its bit
// and adding neighbours pairwise.
#pragma once

#if defined(__aarch64__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_NEON 1

#include <arm_neon.h>

#include <cstdint>

namespace marlune::neon {

inline uint8x16_t bit_weights() {
    static constexpr uint8_t W[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    return vld1q_u8(W);
}

// Bit i for byte i of a (0..15), b (16..31), c (32..47) and d (48..63).
inline uint64_t bits64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    const uint8x16_t w = bit_weights();
    const uint8x16_t ab = vpaddq_u8(vandq_u8(a, w), vandq_u8(b, w));
    const uint8x16_t cd = vpaddq_u8(vandq_u8(c, w), vandq_u8(d, w));
    uint8x16_t sum = vpaddq_u8(ab, cd);
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}

// Bit i for byte i of a and, above them, of b.
inline uint32_t bits32(uint8x16_t a, uint8x16_t b) {
    const uint8x16_t w = bit_weights();
    uint8x16_t sum = vpaddq_u8(vandq_u8(a, w), vandq_u8(b, w));
    sum = vpaddq_u8(sum, sum);
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u32(vreinterpretq_u32_u8(sum), 0);
}

// Bit i for byte i of a.
inline uint32_t bits16(uint8x16_t a) {
    const uint8x16_t t = vandq_u8(a, bit_weights());
    return vaddv_u8(vget_low_u8(t)) | static_cast<uint32_t>(vaddv_u8(vget_high_u8(t))) << 8;
}

// Four bits (all set or all clear) for each byte of a comparison result, byte i in bits
// 4i to 4i + 3: one narrowing shift, where a bit per byte takes several additions.
inline uint64_t nibbles16(uint8x16_t a) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(a), 4)), 0);
}

}  // namespace marlune::neon

#endif
