// Stage 1 with SSE4.2 and PCLMULQDQ: a 64-byte block is four 16-byte vectors.
#if defined(__x86_64__)

#include "parser/simd/sse42.h"
#include "parser/stage1_simd.h"
#include "parser/stage1_tables.h"

namespace marlune::parser::detail {
namespace {

struct Sse42 : simd::Sse42 {
    // As AVX2's writer does, a block of many offsets a mask byte at a time, here in two
    // stores of four; a sparse block takes the generic loop.
    static void write_offsets(uint32_t* out, uint64_t bits, uint32_t base) {
        const int count = static_cast<int>(_mm_popcnt_u64(bits));
        if (count <= 8) return detail::write_offsets<simd::Sse42>(out, bits, base);
        // two-operand instructions: one running sum costs less than a sum per byte
        const __m128i eight = _mm_load_si128(reinterpret_cast<const __m128i*>(BLOCK.steps[1]));
        __m128i at = _mm_set1_epi32(static_cast<int>(base));
        for (int i = 0; i < 8; ++i) {
            const auto byte = static_cast<uint8_t>(bits >> (8 * i));
            const __m128i positions = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(BIT_POSITIONS.of[byte]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(_mm_cvtepu8_epi32(positions), at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                             _mm_add_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(positions, 4)), at));
            out += _mm_popcnt_u32(byte);
            at = _mm_add_epi32(at, eight);
        }
    }
};

}  // namespace

ScanError scan_sse42(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    return scan_blocks<Sse42>(doc, len, from, to, state, index);
}

}  // namespace marlune::parser::detail

#endif
