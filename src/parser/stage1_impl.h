// Internal to stage 1: the entry points of the implementations and what they share.
// Only declarations here, nothing inline: the instruction-set units include this file and
// must not emit code that a unit built for a plainer CPU could end up calling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parser/stage1.h"

namespace marlune::parser::detail {

using ScanFn = ScanError (*)(const uint8_t* padded, size_t len, std::vector<uint32_t>& index);

ScanError scan_scalar(const uint8_t* padded, size_t len, std::vector<uint32_t>& index);
#if defined(__x86_64__)
ScanError scan_sse42(const uint8_t* padded, size_t len, std::vector<uint32_t>& index);
ScanError scan_avx2(const uint8_t* padded, size_t len, std::vector<uint32_t>& index);
#endif

// Makes room for at least 64 more entries after the first `used` ones of `index` (whose
// size is the room already made), sized for `remaining` bytes still to scan. Each block
// may then write up to 64 entries through a raw pointer, including a few past the ones
// it keeps. May throw std::bad_alloc.
void grow_index(std::vector<uint32_t>& index, size_t used, size_t remaining);

}  // namespace marlune::parser::detail
