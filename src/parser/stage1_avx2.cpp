// Stage 1 with AVX2, BMI and PCLMULQDQ: a 64-byte block is two 32-byte vectors.
#if defined(__x86_64__)

#include "parser/simd/avx2.h"
#include "parser/stage1_simd.h"

namespace marlune::parser::detail {

ScanError scan_avx2(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    return scan_blocks<simd::Avx2>(doc, len, from, to, state, index);
}

}  // namespace marlune::parser::detail

#endif
