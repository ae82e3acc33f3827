// The vector type of AVX2 units: 32 bytes, two to a 64-byte block. Byte shuffles and
// alignr work within 128-bit lanes, so tables are repeated in both and prev() first
// brings the lane before each one beside it.
#pragma once

#include "parser/simd/x86.h"

namespace marlune::parser::simd {
namespace {

struct Avx2 : X86 {
    static constexpr int BYTES = 32;

    struct Vec {
        __m256i r;
        friend Vec operator&(Vec a, Vec b) { return {_mm256_and_si256(a.r, b.r)}; }
        friend Vec operator|(Vec a, Vec b) { return {_mm256_or_si256(a.r, b.r)}; }
        friend Vec operator^(Vec a, Vec b) { return {_mm256_xor_si256(a.r, b.r)}; }
    };
    using Mask = Vec;

    static Vec load(const uint8_t* p) { return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))}; }
    static Vec splat(uint8_t b) { return {_mm256_set1_epi8(static_cast<char>(b))}; }

    static Vec lookup(Vec t, Vec nibbles) { return {_mm256_shuffle_epi8(t.r, nibbles.r)}; }
    static Vec lookup_low(Vec t, Vec v) { return {_mm256_shuffle_epi8(t.r, v.r)}; }
    static Vec high_nibbles(Vec v) {
        return {_mm256_and_si256(_mm256_srli_epi16(v.r, 4), _mm256_set1_epi8(0x0F))};
    }
    static Vec subs(Vec a, Vec b) { return {_mm256_subs_epu8(a.r, b.r)}; }
    template <int N>
    static Vec prev(Vec v, Vec before) {
        return {_mm256_alignr_epi8(v.r, _mm256_permute2x128_si256(before.r, v.r, 0x21), 16 - N)};
    }

    static Mask eq(Vec a, Vec b) { return {_mm256_cmpeq_epi8(a.r, b.r)}; }
    static Mask le(Vec a, Vec b) { return {_mm256_cmpeq_epi8(_mm256_min_epu8(a.r, b.r), a.r)}; }
    static uint64_t bits64(const Mask (&m)[2]) {
        return static_cast<uint32_t>(_mm256_movemask_epi8(m[0].r)) |
               static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m[1].r))) << 32;
    }

    static bool any_high(Vec v) { return _mm256_movemask_epi8(v.r) != 0; }
    static bool any(Vec v) { return !_mm256_testz_si256(v.r, v.r); }

    static unsigned trailing_zeros(uint64_t bits) { return static_cast<unsigned>(_tzcnt_u64(bits)); }
};

}  // namespace
}  // namespace marlune::parser::simd
