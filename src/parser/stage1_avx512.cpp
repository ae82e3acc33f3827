// Stage 1 with AVX-512 (F, BW and VBMI2), BMI and PCLMULQDQ: a 64-byte block is one vector,
// and every byte test lands in a mask register as the 64-bit mask the block loop wants.
#if defined(__x86_64__)

#include "parser/simd/avx512.h"
#include "parser/stage1_simd.h"

namespace marlune::parser::detail {
namespace {

// Every byte its own position, for packing positions by a mask.
alignas(64) constexpr uint8_t IOTA[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// VBMI2's byte compress writes a block's offsets without a loop over its bits.
struct Avx512 : simd::Avx512 {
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
};

}  // namespace

ScanError scan_avx512(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    return scan_blocks<Avx512>(doc, len, from, to, state, index);
}

}  // namespace marlune::parser::detail

#endif
