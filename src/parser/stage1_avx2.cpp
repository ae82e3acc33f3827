// Stage 1 with AVX2, BMI and PCLMULQDQ: a 64-byte block is two 32-byte vectors.
#if defined(__x86_64__)

#include "parser/stage1_simd.h"

namespace marlune::parser::detail {
namespace {

// White space and structural characters by the low nibble: a byte is white space when
// it equals the entry for its low nibble, structural when it does so once 0x20 is set in
// it, which maps [ ] to { }. That also takes the control bytes 0x0C and 0x1A, which the
// caller removes. Bytes from 0x80 up look up 0 and match nothing.
alignas(32) constexpr uint8_t SPACE_BY_LOW[32] = {
    0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x0A, 0, 0, 0x0D, 0, 0,
    0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x0A, 0, 0, 0x0D, 0, 0};
alignas(32) constexpr uint8_t STRUCTURAL_BY_LOW[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x7B, 0x2C, 0x7D, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x7B, 0x2C, 0x7D, 0, 0};

// UTF-8 errors seen in a pair of bytes (previous, current), one bit per kind; a pair is in
// error when the entries for the previous byte's two nibbles and the current byte's high
// nibble share a bit.
//   0x01 lead byte not followed by a continuation
//   0x02 continuation after an ASCII byte
//   0x04 E0 followed by 80..9F (overlong)
//   0x08 F4..FF followed by 90..BF (above U+10FFFF)
//   0x10 ED followed by A0..BF (surrogate)
//   0x20 C0 or C1 (overlong)
//   0x40 F0 followed by 80..8F (overlong), or F5..FF followed by 80..8F
//   0x80 two continuations: an error unless the second is the 3rd or 4th byte of a sequence
alignas(32) constexpr uint8_t PREV_HIGH[32] = {
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x80, 0x80, 0x80, 0x80,
    0x21, 0x01, 0x15, 0x49,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x80, 0x80, 0x80, 0x80,
    0x21, 0x01, 0x15, 0x49};
alignas(32) constexpr uint8_t PREV_LOW[32] = {
    0xE7, 0xA3, 0x83, 0x83, 0x8B, 0xCB, 0xCB, 0xCB,
    0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xDB, 0xCB, 0xCB,
    0xE7, 0xA3, 0x83, 0x83, 0x8B, 0xCB, 0xCB, 0xCB,
    0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xDB, 0xCB, 0xCB};
alignas(32) constexpr uint8_t CURRENT_HIGH[32] = {
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xE6, 0xAE, 0xBA, 0xBA,
    0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xE6, 0xAE, 0xBA, 0xBA,
    0x01, 0x01, 0x01, 0x01};
// A block ending in a lead byte whose sequence needs more bytes than remain.
alignas(32) constexpr uint8_t INCOMPLETE_ABOVE[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

inline __m256i table(const uint8_t (&t)[32]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
}

inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

inline uint64_t bits64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

// The 32 bytes of `v` shifted up by N, with the last N bytes of `prev` in front.
template <int N>
inline __m256i preceding(__m256i v, __m256i prev) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(prev, v, 0x21), 16 - N);
}

struct Avx2 {
    struct Chunk {
        __m256i lo, hi;
    };

    static Chunk load(const uint8_t* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
    }

    static unsigned trailing_zeros(uint64_t bits) { return static_cast<unsigned>(_tzcnt_u64(bits)); }

    static Masks classify(const Chunk& c) {
        const __m256i space = table(SPACE_BY_LOW), structural = table(STRUCTURAL_BY_LOW);
        const __m256i x20 = _mm256_set1_epi8(0x20);
        const __m256i quote = _mm256_set1_epi8('"'), bs = _mm256_set1_epi8('\\');
        const __m256i ctl = _mm256_set1_epi8(0x1F);
        Masks m;
        m.control = bits64(_mm256_cmpeq_epi8(_mm256_min_epu8(c.lo, ctl), c.lo),
                           _mm256_cmpeq_epi8(_mm256_min_epu8(c.hi, ctl), c.hi));
        m.space = bits64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(space, c.lo), c.lo),
                         _mm256_cmpeq_epi8(_mm256_shuffle_epi8(space, c.hi), c.hi));
        m.structural =
            bits64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(structural, c.lo), _mm256_or_si256(c.lo, x20)),
                   _mm256_cmpeq_epi8(_mm256_shuffle_epi8(structural, c.hi), _mm256_or_si256(c.hi, x20))) &
            ~m.control;
        m.quote = bits64(_mm256_cmpeq_epi8(c.lo, quote), _mm256_cmpeq_epi8(c.hi, quote));
        m.backslash = bits64(_mm256_cmpeq_epi8(c.lo, bs), _mm256_cmpeq_epi8(c.hi, bs));
        return m;
    }

    struct Utf8 {
        __m256i error = _mm256_setzero_si256();
        __m256i prev = _mm256_setzero_si256();
        __m256i prev_incomplete = _mm256_setzero_si256();

        void pair(__m256i v, __m256i before) {
            const __m256i prev1 = preceding<1>(v, before);
            const __m256i low = _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F));
            const __m256i special = _mm256_and_si256(
                _mm256_and_si256(_mm256_shuffle_epi8(table(PREV_HIGH), high_nibbles(prev1)),
                                 _mm256_shuffle_epi8(table(PREV_LOW), low)),
                _mm256_shuffle_epi8(table(CURRENT_HIGH), high_nibbles(v)));
            // Third and fourth bytes of three- and four-byte sequences: bytes two after one
            // from E0 up, or three after one from F0 up, take bit 7 here.
            const __m256i third = _mm256_subs_epu8(preceding<2>(v, before), _mm256_set1_epi8(0x60));
            const __m256i fourth = _mm256_subs_epu8(preceding<3>(v, before), _mm256_set1_epi8(0x70));
            const __m256i must_continue =
                _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
            error = _mm256_or_si256(error, _mm256_xor_si256(special, must_continue));
        }

        void check(const Chunk& c) {
            if (_mm256_movemask_epi8(_mm256_or_si256(c.lo, c.hi)) == 0) {
                error = _mm256_or_si256(error, prev_incomplete);
                prev_incomplete = _mm256_setzero_si256();
            } else {
                pair(c.lo, prev);
                pair(c.hi, c.lo);
                prev_incomplete = _mm256_subs_epu8(c.hi, table(INCOMPLETE_ABOVE));
            }
            prev = c.hi;
        }

        bool bad() const { return !_mm256_testz_si256(error, error); }
    };
};

}  // namespace

ScanError scan_avx2(const uint8_t* doc, size_t len, Offsets& index) {
    return scan_blocks<Avx2>(doc, len, index);
}

}  // namespace marlune::parser::detail

#endif
