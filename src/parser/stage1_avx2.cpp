// Stage 1 with AVX2, BMI and PCLMULQDQ: a 64-byte block is two 32-byte vectors.
#if defined(__x86_64__)

#include "parser/stage1_simd.h"
#include "parser/stage1_tables.h"

namespace marlune::parser::detail {
namespace {

// A table in both lanes.
inline __m256i table(const uint8_t (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

inline __m256i incomplete_above() {
    const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(INCOMPLETE_ABOVE));
    return _mm256_inserti128_si256(_mm256_set1_epi8(-1), last, 1);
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
                prev_incomplete = _mm256_subs_epu8(c.hi, incomplete_above());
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
