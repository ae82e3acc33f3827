// Stage 1 with SSE4.2 and PCLMULQDQ: a 64-byte block is four 16-byte vectors.
#if defined(__x86_64__)

#include "parser/stage1_simd.h"
#include "parser/stage1_tables.h"

namespace marlune::parser::detail {
namespace {

inline __m128i table(const uint8_t (&t)[16]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
}

inline __m128i high_nibbles(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

inline uint64_t bits64(__m128i a, __m128i b, __m128i c, __m128i d) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(a))) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << 16 |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(c))) << 32 |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(d))) << 48;
}

struct Sse42 {
    struct Chunk {
        __m128i v[4];
    };

    static Chunk load(const uint8_t* p) {
        Chunk c;
        for (int i = 0; i < 4; ++i) c.v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        return c;
    }

    // No TZCNT without BMI; the top bit gives BSF-based code a defined answer for 0.
    static unsigned trailing_zeros(uint64_t bits) {
        return static_cast<unsigned>(__builtin_ctzll(bits | 0x8000000000000000ull));
    }

    static Masks classify(const Chunk& c) {
        __m128i structural[4], space[4], quote[4], backslash[4], control[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i v = c.v[i];
            space[i] = _mm_cmpeq_epi8(_mm_shuffle_epi8(table(SPACE_BY_LOW), v), v);
            structural[i] = _mm_cmpeq_epi8(_mm_shuffle_epi8(table(STRUCTURAL_BY_LOW), v),
                                           _mm_or_si128(v, _mm_set1_epi8(0x20)));
            quote[i] = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            backslash[i] = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
            control[i] = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
        }
        Masks m;
        m.control = bits64(control[0], control[1], control[2], control[3]);
        m.structural = bits64(structural[0], structural[1], structural[2], structural[3]) & ~m.control;
        m.space = bits64(space[0], space[1], space[2], space[3]);
        m.quote = bits64(quote[0], quote[1], quote[2], quote[3]);
        m.backslash = bits64(backslash[0], backslash[1], backslash[2], backslash[3]);
        return m;
    }

    struct Utf8 {
        __m128i error = _mm_setzero_si128();
        __m128i prev = _mm_setzero_si128();
        __m128i prev_incomplete = _mm_setzero_si128();

        void pair(__m128i v, __m128i before) {
            const __m128i prev1 = _mm_alignr_epi8(v, before, 15);
            const __m128i special = _mm_and_si128(
                _mm_and_si128(_mm_shuffle_epi8(table(PREV_HIGH), high_nibbles(prev1)),
                              _mm_shuffle_epi8(table(PREV_LOW), _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
                _mm_shuffle_epi8(table(CURRENT_HIGH), high_nibbles(v)));
            const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(v, before, 14), _mm_set1_epi8(0x60));
            const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(v, before, 13), _mm_set1_epi8(0x70));
            const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
            error = _mm_or_si128(error, _mm_xor_si128(special, must_continue));
        }

        void check(const Chunk& c) {
            const __m128i any = _mm_or_si128(_mm_or_si128(c.v[0], c.v[1]), _mm_or_si128(c.v[2], c.v[3]));
            if (_mm_movemask_epi8(any) == 0) {
                error = _mm_or_si128(error, prev_incomplete);
                prev_incomplete = _mm_setzero_si128();
            } else {
                pair(c.v[0], prev);
                pair(c.v[1], c.v[0]);
                pair(c.v[2], c.v[1]);
                pair(c.v[3], c.v[2]);
                prev_incomplete = _mm_subs_epu8(c.v[3], table(INCOMPLETE_ABOVE));
            }
            prev = c.v[3];
        }

        bool bad() const { return !_mm_testz_si128(error, error); }
    };
};

}  // namespace

ScanError scan_sse42(const uint8_t* doc, size_t len, Offsets& index) {
    return scan_blocks<Sse42>(doc, len, index);
}

}  // namespace marlune::parser::detail

#endif
