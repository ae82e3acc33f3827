// libFuzzer target: the whole parse must come out the same, entries or error kind and
// offset, whichever stage-1 implementation runs under it, and whether stage 1 runs over the
// whole document first or window by window as loads runs it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "parser/parser.h"
#include "parser/stage1.h"
#include "require_neon.h"

using namespace marlune::parser;

namespace {

// Kept across inputs, as a thread's buffers are across calls: reuse is part of the test.
Buffers* const REFERENCE = new Buffers;
Buffers* const OTHER = new Buffers;

[[noreturn]] void fail(Impl impl, size_t window, const char* what, ParseError want, ParseError got) {
    std::fprintf(stderr, "%s over windows of %zu differs from scalar on the whole (%s): %s at %zu vs %s at %zu\n",
                 impl_name(impl), window, what, kind_name(got.kind), got.offset, kind_name(want.kind), want.offset);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input in a block of its own size, so that the sanitizer sees a read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    if (size) std::memcpy(exact.get(), data, size);
    set_impl(Impl::Scalar);
    const ParseError want = parse_document(exact.get(), size, *REFERENCE);
    for (Impl impl : {Impl::Scalar, Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon}) {
        if (!set_impl(impl)) continue;
        // 0: the whole document first; then windows whose edges fall inside short inputs
        for (size_t window : {size_t{0}, size_t{64}, size_t{128}, size_t{448}}) {
            if (impl == Impl::Scalar && window == 0) continue;  // the reference itself
            const ParseError got = parse_document(exact.get(), size, *OTHER, window);
            if (got.kind != want.kind || got.offset != want.offset) fail(impl, window, "result", want, got);
            if (want.kind != ParseErrorKind::None) continue;
            const Buffer<Entry>& a = REFERENCE->entries;
            const Buffer<Entry>& b = OTHER->entries;
            if (a.size() != b.size()) fail(impl, window, "number of entries", want, got);
            for (size_t i = 0; i < a.size(); ++i)
                if (!same_entry(a[i], b[i])) fail(impl, window, "entry", want, got);
        }
    }
    return 0;
}
