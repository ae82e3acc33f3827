// Stage 1 with AVX2, BMI and PCLMULQDQ: a 64-byte block is two 32-byte vectors.
#if defined(__x86_64__)

#include "parser/simd/avx2.h"
#include "parser/stage1_simd.h"
#include "parser/stage1_tables.h"

namespace marlune::parser::detail {
namespace {

struct Avx2 : simd::Avx2 {
    // A block with many offsets is expanded a byte of its mask at a time: the byte's bit
    // positions, widened to eight offsets in one store, then the count of the byte's bits
    // onwards. That costs the same for every block, so a sparse one takes the generic
    // loop. Both may write past the block's last offset, never beyond 64 entries.
    static void write_offsets(uint32_t* out, uint64_t bits, uint32_t base) {
        const int count = static_cast<int>(_mm_popcnt_u64(bits));
        if (count <= 8) return detail::write_offsets<simd::Avx2>(out, bits, base);
        const __m256i at = _mm256_set1_epi32(static_cast<int>(base));
        for (int i = 0; i < 8; ++i) {
            const auto byte = static_cast<uint8_t>(bits >> (8 * i));
            const __m128i positions = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(BIT_POSITIONS.of[byte]));
            const __m256i step = _mm256_load_si256(reinterpret_cast<const __m256i*>(BLOCK.steps[i]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                                _mm256_add_epi32(_mm256_cvtepu8_epi32(positions), _mm256_add_epi32(at, step)));
            out += _mm_popcnt_u32(byte);
        }
    }
};

}  // namespace

ScanError scan_avx2(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    return scan_blocks<Avx2>(doc, len, from, to, state, index);
}

}  // namespace marlune::parser::detail

#endif
