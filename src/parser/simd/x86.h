// What the x86-64 vector types share: the carry-less multiplication that every level has
// beside its vectors (the units are built with PCLMULQDQ).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace marlune::parser::simd {
namespace {

struct X86 {
    // Bit i of the result is the XOR of bits 0..i: a carry-less multiplication by all ones.
    static uint64_t prefix_xor(uint64_t bits) {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)),
                                                     _mm_set1_epi8(-1), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }
};

}  // namespace
}  // namespace marlune::parser::simd
