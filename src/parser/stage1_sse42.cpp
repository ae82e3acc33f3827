// Stage 1 with SSE4.2 and PCLMULQDQ: a 64-byte block is four 16-byte vectors.
#if defined(__x86_64__)

#include "parser/simd/sse42.h"
#include "parser/stage1_simd.h"

namespace marlune::parser::detail {

ScanError scan_sse42(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    return scan_blocks<simd::Sse42>(doc, len, from, to, state, index);
}

}  // namespace marlune::parser::detail

#endif
