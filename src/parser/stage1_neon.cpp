// Stage 1 with NEON (aarch64's Advanced SIMD): a 64-byte block is four 16-byte vectors.
#if defined(__aarch64__)

#include "parser/simd/neon.h"
#include "parser/stage1_simd.h"

namespace marlune::parser::detail {

ScanError scan_neon(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    return scan_blocks<simd::Neon>(doc, len, from, to, state, index);
}

}  // namespace marlune::parser::detail

#endif
