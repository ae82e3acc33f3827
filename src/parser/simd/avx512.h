// The vector type of AVX-512 (F, BW) units: one 64-byte register per block. Comparisons
// land in mask registers, already the 64-bit masks a block's tests want.
#pragma once

#include "parser/simd/x86.h"

namespace marlune::parser::simd {
namespace {

struct Avx512 : X86 {
    static constexpr int BYTES = 64;

    struct Vec {
        __m512i r;
        friend Vec operator&(Vec a, Vec b) { return {_mm512_and_si512(a.r, b.r)}; }
        friend Vec operator|(Vec a, Vec b) { return {_mm512_or_si512(a.r, b.r)}; }
        friend Vec operator^(Vec a, Vec b) { return {_mm512_xor_si512(a.r, b.r)}; }
    };
    using Mask = __mmask64;

    static Vec load(const uint8_t* p) { return {_mm512_loadu_si512(p)}; }
    static Vec splat(uint8_t b) { return {_mm512_set1_epi8(static_cast<char>(b))}; }

    static Vec lookup(Vec t, Vec nibbles) { return {_mm512_shuffle_epi8(t.r, nibbles.r)}; }
    static Vec lookup_low(Vec t, Vec v) { return {_mm512_shuffle_epi8(t.r, v.r)}; }
    static Vec high_nibbles(Vec v) {
        return {_mm512_and_si512(_mm512_srli_epi16(v.r, 4), _mm512_set1_epi8(0x0F))};
    }
    static Vec subs(Vec a, Vec b) { return {_mm512_subs_epu8(a.r, b.r)}; }
    template <int N>
    static Vec prev(Vec v, Vec before) {
        // Each 128-bit lane of v beside the lane before it: before's last, then v's first three.
        return {_mm512_alignr_epi8(v.r, _mm512_alignr_epi64(v.r, before.r, 6), 16 - N)};
    }

    static Mask eq(Vec a, Vec b) { return _mm512_cmpeq_epi8_mask(a.r, b.r); }
    static Mask le(Vec a, Vec b) { return _mm512_cmple_epu8_mask(a.r, b.r); }
    static uint64_t bits64(const Mask (&m)[1]) { return m[0]; }

    static bool any_high(Vec v) { return _mm512_movepi8_mask(v.r) != 0; }
    static bool any(Vec v) { return _mm512_test_epi8_mask(v.r, v.r) != 0; }

    static unsigned trailing_zeros(uint64_t bits) { return static_cast<unsigned>(_tzcnt_u64(bits)); }
};

}  // namespace
}  // namespace marlune::parser::simd
