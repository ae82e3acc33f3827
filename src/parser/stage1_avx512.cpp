// Stage 1 with AVX-512 (F, BW and VBMI2), BMI and PCLMULQDQ: a 64-byte block is one vector, and
// every byte test lands in a mask register as the 64-bit mask the block loop wants.
#if defined(__x86_64__)

#include "parser/stage1_simd.h"
#include "parser/stage1_tables.h"

namespace marlune::parser::detail {
namespace {

// Every byte its own position, for packing positions by a mask.
alignas(64) constexpr uint8_t IOTA[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// A table in every lane.
inline __m512i table(const uint8_t (&t)[16]) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

inline __m512i incomplete_above() {
    const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(INCOMPLETE_ABOVE));
    return _mm512_inserti32x4(_mm512_set1_epi8(-1), last, 3);
}

inline __m512i high_nibbles(__m512i v) {
    return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
}

// The 64 bytes of `v` shifted up by N, with the last N bytes of `prev` in front.
template <int N>
inline __m512i preceding(__m512i v, __m512i prev) {
    // Each 128-bit lane of `v` beside the lane before it: prev's last, then v's first three.
    const __m512i lanes_before = _mm512_alignr_epi64(v, prev, 6);
    return _mm512_alignr_epi8(v, lanes_before, 16 - N);
}

struct Avx512 {
    using Chunk = __m512i;

    static Chunk load(const uint8_t* p) { return _mm512_loadu_si512(p); }

    static unsigned trailing_zeros(uint64_t bits) { return static_cast<unsigned>(_tzcnt_u64(bits)); }

    // All offsets of a block at once: the positions of its set bits, packed by one byte
    // compress, then widened and stored sixteen at a time. Like the generic loop it may
    // write past the block's last offset, never beyond 64 entries.
    static void write_offsets(uint32_t* out, uint64_t bits, uint32_t base) {
        const __m512i packed = _mm512_maskz_compress_epi8(bits, _mm512_load_si512(IOTA));
        const __m512i at = _mm512_set1_epi32(static_cast<int>(base));
        const auto store = [at](uint32_t* to, __m128i positions) {
            _mm512_storeu_si512(to, _mm512_add_epi32(_mm512_cvtepu8_epi32(positions), at));
        };
        const int count = static_cast<int>(_mm_popcnt_u64(bits));
        store(out, _mm512_castsi512_si128(packed));
        if (count > 16) [[unlikely]] {
            store(out + 16, _mm512_extracti32x4_epi32(packed, 1));
            if (count > 32) {
                store(out + 32, _mm512_extracti32x4_epi32(packed, 2));
                store(out + 48, _mm512_extracti32x4_epi32(packed, 3));
            }
        }
    }

    static Masks classify(const Chunk& c) {
        Masks m;
        m.control = _mm512_cmple_epu8_mask(c, _mm512_set1_epi8(0x1F));
        m.space = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table(SPACE_BY_LOW), c), c);
        m.structural = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table(STRUCTURAL_BY_LOW), c),
                                              _mm512_or_si512(c, _mm512_set1_epi8(0x20))) &
                       ~m.control;
        m.quote = _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('"'));
        m.backslash = _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('\\'));
        return m;
    }

    struct Utf8 {
        __m512i error = _mm512_setzero_si512();
        __m512i prev = _mm512_setzero_si512();
        __m512i prev_incomplete = _mm512_setzero_si512();

        void check(const Chunk& v) {
            if (_mm512_movepi8_mask(v) == 0) {
                error = _mm512_or_si512(error, prev_incomplete);
                prev_incomplete = _mm512_setzero_si512();
            } else {
                const __m512i prev1 = preceding<1>(v, prev);
                const __m512i low = _mm512_and_si512(prev1, _mm512_set1_epi8(0x0F));
                const __m512i special = _mm512_and_si512(
                    _mm512_and_si512(_mm512_shuffle_epi8(table(PREV_HIGH), high_nibbles(prev1)),
                                     _mm512_shuffle_epi8(table(PREV_LOW), low)),
                    _mm512_shuffle_epi8(table(CURRENT_HIGH), high_nibbles(v)));
                const __m512i third = _mm512_subs_epu8(preceding<2>(v, prev), _mm512_set1_epi8(0x60));
                const __m512i fourth = _mm512_subs_epu8(preceding<3>(v, prev), _mm512_set1_epi8(0x70));
                const __m512i must_continue =
                    _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(char(0x80)));
                error = _mm512_or_si512(error, _mm512_xor_si512(special, must_continue));
                prev_incomplete = _mm512_subs_epu8(v, incomplete_above());
            }
            prev = v;
        }

        bool bad() const { return _mm512_test_epi8_mask(error, error) != 0; }
    };
};

}  // namespace

ScanError scan_avx512(const uint8_t* doc, size_t len, Offsets& index) {
    return scan_blocks<Avx512>(doc, len, index);
}

}  // namespace marlune::parser::detail

#endif
