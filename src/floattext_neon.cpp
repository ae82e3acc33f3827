// Rows of doubles with NEON: four values at a time, their characters made two by two in
// 128-bit registers; the same texts as the default rows.
#include "floattext_core.h"

#if defined(MARLUNE_NEON_ROWS)

namespace marlune {
namespace {

// sixteen_digits() of two values at once: both values' groups (x.a, x.b, y.a, y.b) in one
// register for the first two steps, in two for the last; the same steps and constants.
[[gnu::always_inline]] inline void sixteen_digits_2(Split sx, Split sy, Sixteen& dx, Sixteen& dy) {
    const uint32x4_t v =
        vcombine_u32(vcreate_u32(sx.a | uint64_t{sx.b} << 32), vcreate_u32(sy.a | uint64_t{sy.b} << 32));
    const uint64x2_t low = vmull_n_u32(vget_low_u32(v), 0xD1B71759);
    const uint64x2_t high = vmull_high_n_u32(v, 0xD1B71759);
    const uint32x4_t q = vshrq_n_u32(vuzp2q_u32(vreinterpretq_u32_u64(low), vreinterpretq_u32_u64(high)), 13);
    const uint32x4_t r = vmlsq_n_u32(v, q, 10000);
    const uint16x8_t groups = vreinterpretq_u16_u32(vsliq_n_u32(q, r, 16));  // below 10^4
    const uint16x8_t hundreds =
        vreinterpretq_u16_s16(vshrq_n_s16(vqdmulhq_n_s16(vreinterpretq_s16_u16(groups), 5243), 4));
    const uint16x8_t rest = vmlsq_n_u16(groups, hundreds, 100);
    const uint8x16_t pairs = vreinterpretq_u8_u16(vsliq_n_u16(hundreds, rest, 8));  // below 100
    const uint16x8_t tens_low = vmull_u8(vget_low_u8(pairs), vdup_n_u8(103));
    const uint16x8_t tens_high = vmull_high_u8(pairs, vdupq_n_u8(103));
    const uint8x16_t tens = vshrq_n_u8(vuzp2q_u8(vreinterpretq_u8_u16(tens_low), vreinterpretq_u8_u16(tens_high)), 2);
    const uint8x16_t ones = vmlsq_u8(pairs, tens, vdupq_n_u8(10));
    const uint8x16_t digits_x = vzip1q_u8(tens, ones), digits_y = vzip2q_u8(tens, ones);
    dx = {vaddq_u8(digits_x, vdupq_n_u8('0')), significant_of(digits_x)};
    dy = {vaddq_u8(digits_y, vdupq_n_u8('0')), significant_of(digits_y)};
}

}  // namespace

char* float_row_neon(char* p, const char* src, std::ptrdiff_t stride, std::size_t count) {
    return rows_by_pairs(p, src, stride, count, [](Split x, Split y, Sixteen& dx, Sixteen& dy) {
        sixteen_digits_2(x, y, dx, dy);
    });
}

}  // namespace marlune

#endif
