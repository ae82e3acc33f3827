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

// The characters whose first bytes are the set bits of `leads` among the 16 positions of
// lane G of b0, from those positions' bytes and the three after each (lanes G of b1 to b3),
// into four-byte units at out. A character's bits are gathered as if it had four bytes and
// those beyond it shifted out; the lead's high nibble picks its bits and the shift.
template <int G>
inline uint32_t* decode_16(__m512i b0, __m512i b1, __m512i b2, __m512i b3, uint64_t leads, uint32_t* out) {
    const __m512i w0 = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b0, G));
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    const __m512i w1 = _mm512_and_si512(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b1, G)), low6);
    const __m512i w2 = _mm512_and_si512(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b2, G)), low6);
    const __m512i w3 = _mm512_and_si512(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(b3, G)), low6);
    const __m512i nibble = _mm512_srli_epi32(w0, 4);
    // by high nibble: 0-7 one byte, 8-B not a lead, C-D two bytes, E three, F four
    const __m512i bits = _mm512_permutexvar_epi32(
        nibble, _mm512_setr_epi32(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0, 0x1F, 0x1F, 0x0F, 0x07));
    const __m512i shift =
        _mm512_permutexvar_epi32(nibble, _mm512_setr_epi32(18, 18, 18, 18, 18, 18, 18, 18, 0, 0, 0, 0, 12, 12, 6, 0));
    const __m512i all = _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(w0, bits), 18), _mm512_slli_epi32(w1, 12)),
        _mm512_or_si512(_mm512_slli_epi32(w2, 6), w3));
    const auto keep = static_cast<__mmask16>(leads >> (16 * G));
    const __m512i packed = _mm512_maskz_compress_epi32(keep, _mm512_srlv_epi32(all, shift));
    const unsigned count = static_cast<unsigned>(_mm_popcnt_u32(keep));
    _mm512_mask_storeu_epi32(out, static_cast<__mmask16>(_bzhi_u32(~0u, count)), packed);
    return out + count;
}

// decode.cpp's decode_utf8. Each step takes the characters that begin in its 64 bytes, with
// their other bytes from loads one, two (and for four-byte units three) bytes further on;
// continuation bytes at the start of a step begin no character. Units of one and two bytes
// are made 32 positions at a time, of four bytes 16.
template <class Unit>
void decode_text(const uint8_t* p, size_t n, Unit* out) {
    constexpr bool wide = sizeof(Unit) == 4;
    const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0));
    while (n > 0) {
        const __m512i v0 = _mm512_maskz_loadu_epi8(first_bytes(n), p);
        const __m512i v1 = _mm512_maskz_loadu_epi8(first_bytes(n - 1), p + 1);
        const __m512i v2 = _mm512_maskz_loadu_epi8(first_bytes(n > 1 ? n - 2 : 0), p + 2);
        const size_t step = n < 64 ? n : 64;
        const uint64_t leads =
            ~_mm512_cmpeq_epi8_mask(_mm512_and_si512(v0, top2), _mm512_set1_epi8(static_cast<char>(0x80))) &
            first_bytes(step);
        if constexpr (wide) {
            const __m512i v3 = _mm512_maskz_loadu_epi8(first_bytes(n > 2 ? n - 3 : 0), p + 3);
            out = decode_16<0>(v0, v1, v2, v3, leads, out);
            if (step > 16) out = decode_16<1>(v0, v1, v2, v3, leads, out);
            if (step > 32) out = decode_16<2>(v0, v1, v2, v3, leads, out);
            if (step > 48) out = decode_16<3>(v0, v1, v2, v3, leads, out);
        } else {
            out = decode_32(_mm512_castsi512_si256(v0), _mm512_castsi512_si256(v1), _mm512_castsi512_si256(v2),
                            static_cast<uint32_t>(leads), out);
            if (step > 32)
                out = decode_32(_mm512_extracti64x4_epi64(v0, 1), _mm512_extracti64x4_epi64(v1, 1),
                                _mm512_extracti64x4_epi64(v2, 1), static_cast<uint32_t>(leads >> 32), out);
        }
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
void decode_avx512(const uint8_t* p, size_t n, uint32_t* out) { decode_text(p, n, out); }

}  // namespace marlune

#endif
