// Non-ASCII text for loads with AVX-512 (F, BW, VL and VBMI2) and BMI2: the two passes of
// decode.cpp's default decoder, 64 bytes at a time. Masked loads read only the text's own
// bytes; masked stores write only the str's.
#if defined(__x86_64__)

#include <immintrin.h>

#include "decode_text.h"

namespace marlune {
namespace {

// A mask of the first k bytes of a vector, all of them from k = 64 on.
inline uint64_t first_bytes(size_t k) {
    return _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(k < 64 ? k : 64));
}

// The characters whose first bytes are the set bits of `leads` among 32 positions, from
// those positions' bytes b0 and the one (b1) and two (b2) after each: stored at out.
template <class Unit>
inline Unit* decode_32(__m256i b0, __m256i b1, __m256i b2, uint32_t leads, Unit* out) {
    const __m512i w0 = _mm512_cvtepu8_epi16(b0);
    const __m512i w1 = _mm512_and_si512(_mm512_cvtepu8_epi16(b1), _mm512_set1_epi16(0x3F));
    const __m512i w2 = _mm512_and_si512(_mm512_cvtepu8_epi16(b2), _mm512_set1_epi16(0x3F));
    // A two-byte character takes 5 bits of its lead, a three-byte one 4 (the shift drops
    // the rest).
    const __m512i two = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(w0, _mm512_set1_epi16(0x1F)), 6), w1);
    const __m512i three =
        _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi16(w0, 12), _mm512_slli_epi16(w1, 6)), w2);
    __m512i units = _mm512_mask_mov_epi16(w0, _mm512_cmpge_epu16_mask(w0, _mm512_set1_epi16(0xC0)), two);
    units = _mm512_mask_mov_epi16(units, _mm512_cmpge_epu16_mask(w0, _mm512_set1_epi16(0xE0)), three);
    const __m512i packed = _mm512_maskz_compress_epi16(leads, units);
    const unsigned count = static_cast<unsigned>(_mm_popcnt_u32(leads));
    const __mmask32 room = _bzhi_u32(~0u, count);
    if constexpr (sizeof(Unit) == 2)
        _mm512_mask_storeu_epi16(out, room, packed);
    else
        _mm256_mask_storeu_epi8(out, room, _mm512_cvtepi16_epi8(packed));
    return out + count;
}

// decode.cpp's decode_utf8 for texts without characters above U+FFFF. Each step takes the characters
// that begin in its 64 bytes, with their second and third bytes from loads one and two
// bytes further on; continuation bytes at the start of a step begin no character.
template <class Unit>
void decode_text(const uint8_t* p, size_t n, Unit* out) {
    const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
    while (n > 0) {
        const __m512i v0 = _mm512_maskz_loadu_epi8(first_bytes(n), p);
        const __m512i v1 = _mm512_maskz_loadu_epi8(first_bytes(n - 1), p + 1);
        const __m512i v2 = _mm512_maskz_loadu_epi8(first_bytes(n > 1 ? n - 2 : 0), p + 2);
        const size_t step = n < 64 ? n : 64;
        const uint64_t leads =
            ~_mm512_cmpeq_epi8_mask(_mm512_and_si512(v0, top2), _mm512_set1_epi8(static_cast<char>(0x80))) &
            first_bytes(step);
        out = decode_32(_mm512_castsi512_si256(v0), _mm512_castsi512_si256(v1), _mm512_castsi512_si256(v2),
                        static_cast<uint32_t>(leads), out);
        if (step > 32)
            out = decode_32(_mm512_extracti64x4_epi64(v0, 1), _mm512_extracti64x4_epi64(v1, 1),
                            _mm512_extracti64x4_epi64(v2, 1), static_cast<uint32_t>(leads >> 32), out);
        p += step;
        n -= step;
    }
}

}  // namespace

TextShape shape_avx512(const uint8_t* p, size_t n) {
    const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
    size_t continuations = 0;
    uint64_t any = 0, above_ff = 0, above_ffff = 0;
    for (size_t i = 0; i < n; i += 64) {
        const __m512i v = _mm512_maskz_loadu_epi8(first_bytes(n - i), p + i);
        any |= _mm512_movepi8_mask(v);
        continuations += _mm_popcnt_u64(
            _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, top2), _mm512_set1_epi8(static_cast<char>(0x80))));
        above_ff |= _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC4)));
        above_ffff |= _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xF0)));
    }
    const uint32_t widest = above_ffff ? 0x10FFFF : above_ff ? 0xFFFF : any ? 0xFF : 0x7F;
    return {n - continuations, widest};
}

void decode_avx512(const uint8_t* p, size_t n, uint8_t* out) { decode_text(p, n, out); }
void decode_avx512(const uint8_t* p, size_t n, uint16_t* out) { decode_text(p, n, out); }

}  // namespace marlune

#endif
