// The vector type of SSE4.2 units: 16 bytes, four to a 64-byte block. The simplest of the
// vector types and the model for new ones; stage1_simd.h lists what a kernel asks of one.
#pragma once

#include "parser/simd/x86.h"

namespace marlune::parser::simd {
namespace {

struct Sse42 : X86 {
    static constexpr int BYTES = 16;

    struct Vec {
        __m128i r;
        friend Vec operator&(Vec a, Vec b) { return {_mm_and_si128(a.r, b.r)}; }
        friend Vec operator|(Vec a, Vec b) { return {_mm_or_si128(a.r, b.r)}; }
        friend Vec operator^(Vec a, Vec b) { return {_mm_xor_si128(a.r, b.r)}; }
    };
    // A comparison: 0xFF in the bytes where it holds.
    using Mask = Vec;

    static Vec load(const uint8_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
    static Vec splat(uint8_t b) { return {_mm_set1_epi8(static_cast<char>(b))}; }

    static Vec lookup(Vec t, Vec nibbles) { return {_mm_shuffle_epi8(t.r, nibbles.r)}; }
    static Vec lookup_low(Vec t, Vec v) { return {_mm_shuffle_epi8(t.r, v.r)}; }
    static Vec high_nibbles(Vec v) { return {_mm_and_si128(_mm_srli_epi16(v.r, 4), _mm_set1_epi8(0x0F))}; }
    static Vec subs(Vec a, Vec b) { return {_mm_subs_epu8(a.r, b.r)}; }
    template <int N>
    static Vec prev(Vec v, Vec before) {
        return {_mm_alignr_epi8(v.r, before.r, 16 - N)};
    }

    static Mask eq(Vec a, Vec b) { return {_mm_cmpeq_epi8(a.r, b.r)}; }
    static Mask le(Vec a, Vec b) { return {_mm_cmpeq_epi8(_mm_min_epu8(a.r, b.r), a.r)}; }
    static uint64_t bits64(const Mask (&m)[4]) {
        auto bits = [](Mask x) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(x.r))); };
        return bits(m[0]) | bits(m[1]) << 16 | bits(m[2]) << 32 | bits(m[3]) << 48;
    }

    static bool any_high(Vec v) { return _mm_movemask_epi8(v.r) != 0; }
    static bool any(Vec v) { return !_mm_testz_si128(v.r, v.r); }

    // No TZCNT without BMI; the top bit gives BSF-based code a defined answer for 0.
    static unsigned trailing_zeros(uint64_t bits) {
        return static_cast<unsigned>(__builtin_ctzll(bits | 0x8000000000000000ull));
    }
};

}  // namespace
}  // namespace marlune::parser::simd
