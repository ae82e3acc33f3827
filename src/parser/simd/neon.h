// The vector type of NEON units (aarch64's Advanced SIMD, on every aarch64 CPU): 16 bytes,
// four to a 64-byte block, like SSE4.2. NEON has what pshufb does in vqtbl1q_u8 (0 for
// an index of 16 and up) and no movemask: bits64 narrows a block's four comparison
// results by weighted pairwise sums. The carry-less multiplication (PMULL) belongs to
// the optional cryptography extension, so prefix_xor is six shifts and XORs instead.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "neon_masks.h"

namespace marlune::parser::simd {
namespace {

struct Neon {
    static constexpr int BYTES = 16;

    struct Vec {
        uint8x16_t r;
        friend Vec operator&(Vec a, Vec b) { return {vandq_u8(a.r, b.r)}; }
        friend Vec operator|(Vec a, Vec b) { return {vorrq_u8(a.r, b.r)}; }
        friend Vec operator^(Vec a, Vec b) { return {veorq_u8(a.r, b.r)}; }
    };
    using Mask = Vec;

    static Vec load(const uint8_t* p) { return {vld1q_u8(p)}; }
    static Vec splat(uint8_t b) { return {vdupq_n_u8(b)}; }

    static Vec lookup(Vec t, Vec nibbles) { return {vqtbl1q_u8(t.r, nibbles.r)}; }
    // pshufb's rule: bit 7 set gives 0, else the low nibble indexes; keeping bit 7 and the
    // low nibble makes every byte from 0x80 up an index past the table.
    static Vec lookup_low(Vec t, Vec v) { return {vqtbl1q_u8(t.r, vandq_u8(v.r, vdupq_n_u8(0x8F)))}; }
    static Vec high_nibbles(Vec v) { return {vshrq_n_u8(v.r, 4)}; }
    static Vec subs(Vec a, Vec b) { return {vqsubq_u8(a.r, b.r)}; }
    template <int N>
    static Vec prev(Vec v, Vec before) {
        return {vextq_u8(before.r, v.r, 16 - N)};
    }

    static Mask eq(Vec a, Vec b) { return {vceqq_u8(a.r, b.r)}; }
    static Mask le(Vec a, Vec b) { return {vcleq_u8(a.r, b.r)}; }
    static uint64_t bits64(const Mask (&m)[4]) { return neon::bits64(m[0].r, m[1].r, m[2].r, m[3].r); }

    static bool any_high(Vec v) { return vmaxvq_u8(v.r) >= 0x80; }
    static bool any(Vec v) { return vmaxvq_u8(v.r) != 0; }

    static uint64_t prefix_xor(uint64_t bits) {
        bits ^= bits << 1;
        bits ^= bits << 2;
        bits ^= bits << 4;
        bits ^= bits << 8;
        bits ^= bits << 16;
        bits ^= bits << 32;
        return bits;
    }
    static unsigned trailing_zeros(uint64_t bits) {
        return static_cast<unsigned>(__builtin_ctzll(bits | (uint64_t{1} << 63)));  // any value for 0
    }
};

}  // namespace
}  // namespace marlune::parser::simd
