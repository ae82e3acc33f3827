// Internal to stage 1: the entry points of the implementations and what they share.
// Only declarations here, nothing inline: the instruction-set units include this file and
// must not emit code that a unit built for a plainer CPU could end up calling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parser/stage1.h"

namespace marlune::parser::detail {

// One window of a document, as Scanner::window describes it; the result is meaningful only
// after the last window (to == len).
using ScanFn = ScanError (*)(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state,
                             Offsets& index);

ScanError scan_scalar(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index);
// The instruction-set units, left out of the portable build.
#if defined(__x86_64__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_STAGE1_X86 1
ScanError scan_sse42(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index);
ScanError scan_avx2(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index);
ScanError scan_avx512(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index);
#elif defined(__aarch64__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_STAGE1_NEON 1
ScanError scan_neon(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index);
#endif

// The index as a scan fills it, so that the instruction-set units write through a plain
// pointer and never compile Offsets' inline functions themselves: such code is emitted
// as weak symbols, and the linker could hand a copy built for AVX2 to every other unit.
struct IndexRoom {
    uint32_t* data;
    size_t used;  // entries kept so far, those present before the scan included
    size_t size;  // entries that may be written: the index's capacity
};

// Where the scan's entries go: after the ones already in the index.
IndexRoom index_begin(Offsets& index);
// Room for at least 64 more entries, sized for `remaining` bytes still to scan. Each block
// may then write up to 64 entries, including a few past the ones it keeps. May throw
// std::bad_alloc. By value, so that a scan's room, its address never taken, stays in
// registers.
IndexRoom index_grow(Offsets& index, IndexRoom room, size_t remaining);
// Sets the index's size to the entries kept.
void index_end(Offsets& index, IndexRoom room);

}  // namespace marlune::parser::detail
