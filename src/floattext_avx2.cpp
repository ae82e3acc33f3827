// Rows of doubles with AVX2 and BMI2: four values at a time, their characters made two by
// two in AVX2 registers; the same texts as the default rows.
#if defined(__x86_64__)

#include <immintrin.h>

#include "floattext_core.h"

namespace marlune {
namespace {

[[gnu::always_inline]] inline __m256i both_halves(const __m128i* k) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(k));
}

// sixteen_digits() of two values at once, one in each half of an AVX2 register: the same
// steps and constants (read through an opaque pointer for the same reason), twice as wide.
[[gnu::always_inline]] inline void sixteen_digits_2(Split x, Split y, Sixteen& dx, Sixteen& dy) {
    const __m128i* k = reinterpret_cast<const __m128i*>(SPLIT_CONSTANTS);
    __asm__("" : "+r"(k));
    __m256i v = _mm256_set_epi64x(y.b, y.a, x.b, x.a);
    __m256i q = _mm256_srli_epi64(_mm256_mul_epu32(v, both_halves(k + 0)), 45);
    __m256i r = _mm256_sub_epi64(v, _mm256_mul_epu32(q, both_halves(k + 1)));
    v = _mm256_or_si256(q, _mm256_slli_epi64(r, 32));
    __m256i hundreds = _mm256_srli_epi16(_mm256_mulhi_epu16(v, both_halves(k + 2)), 3);
    __m256i rest = _mm256_sub_epi16(v, _mm256_mullo_epi16(hundreds, both_halves(k + 3)));
    v = _mm256_or_si256(hundreds, _mm256_slli_epi32(rest, 16));
    __m256i tens = _mm256_srli_epi16(_mm256_mullo_epi16(v, both_halves(k + 4)), 10);
    v = _mm256_sub_epi16(_mm256_slli_epi16(v, 8), _mm256_mullo_epi16(tens, both_halves(k + 5)));
    auto nonzero = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    v = _mm256_add_epi8(v, both_halves(k + 6));
    dx = {_mm256_castsi256_si128(v), 32 - __builtin_clz((nonzero & 0xFFFF) << 1 | 1)};
    dy = {_mm256_extracti128_si256(v, 1), 32 - __builtin_clz((nonzero >> 16) << 1 | 1)};
}

}  // namespace

char* float_row_avx2(char* p, const char* src, std::ptrdiff_t stride, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        prefetch_output(p);
        double w0 = value_at(src, stride, i), w1 = value_at(src, stride, i + 1);
        double w2 = value_at(src, stride, i + 2), w3 = value_at(src, stride, i + 3);
        uint64_t b0 = bits_of(w0), b1 = bits_of(w1), b2 = bits_of(w2), b3 = bits_of(w3);
        if (special(b0) | special(b1) | special(b2) | special(b3)) [[unlikely]] {
            p = row_entry(row_entry(row_entry(row_entry(p, w0), w1), w2), w3);
            continue;
        }
        DoubleDigits d0 = normal_digits_of(b0), d1 = normal_digits_of(b1);
        DoubleDigits d2 = normal_digits_of(b2), d3 = normal_digits_of(b3);
        Split s0 = split(d0.padded.digits), s1 = split(d1.padded.digits);
        Split s2 = split(d2.padded.digits), s3 = split(d3.padded.digits);
        Sixteen x0, x1, x2, x3;
        sixteen_digits_2(s0, s1, x0, x1);
        sixteen_digits_2(s2, s3, x2, x3);
        p = layout<-5, 15, 17>(p, d0.negative, s0.lead, x0, d0.padded.exponent);
        *p++ = ',';
        p = layout<-5, 15, 17>(p, d1.negative, s1.lead, x1, d1.padded.exponent);
        *p++ = ',';
        p = layout<-5, 15, 17>(p, d2.negative, s2.lead, x2, d2.padded.exponent);
        *p++ = ',';
        p = layout<-5, 15, 17>(p, d3.negative, s3.lead, x3, d3.padded.exponent);
        *p++ = ',';
    }
    for (; i < count; ++i) p = row_entry(p, value_at(src, stride, i));
    return p;
}

}  // namespace marlune

#endif
