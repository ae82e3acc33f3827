// libFuzzer target: the whole parse must come out the same, entries or error kind and
// offset, whichever stage-1 implementation runs under it, whether stage 1 runs over the
// whole document first or window by window as loads runs it, and whether the document is
// read in place or from a copy followed by spaces, as loads reads buffers and small ones.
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

[[noreturn]] void fail(Impl impl, size_t window, bool padded, const char* what, ParseError want, ParseError got) {
    std::fprintf(stderr, "%s over windows of %zu%s differs from scalar on the whole (%s): %s at %zu vs %s at %zu\n",
                 impl_name(impl), window, padded ? " padded" : "", what, kind_name(got.kind), got.offset,
                 kind_name(want.kind), want.offset);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input in a block of its own size, so that the sanitizer sees a read past it; and
    // in one with exactly 64 spaces after it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    if (size) std::memcpy(exact.get(), data, size);
    std::unique_ptr<uint8_t[]> spaced(new uint8_t[size + 64]);
    if (size) std::memcpy(spaced.get(), data, size);
    std::memset(spaced.get() + size, ' ', 64);
    set_impl(Impl::Scalar);
    const ParseError want = parse_document(exact.get(), size, *REFERENCE);
    for (Impl impl : {Impl::Scalar, Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon}) {
        if (!set_impl(impl)) continue;
        // 0: the whole document first; then windows whose edges fall inside short inputs
        for (bool padded : {false, true})
            for (size_t window : {size_t{0}, size_t{64}, size_t{128}, size_t{448}}) {
                if (impl == Impl::Scalar && window == 0 && !padded) continue;  // the reference itself
                const uint8_t* text = padded ? spaced.get() : exact.get();
                const ParseError got = parse_document(text, size, *OTHER, window, padded);
                if (got.kind != want.kind || got.offset != want.offset)
                    fail(impl, window, padded, "result", want, got);
                if (want.kind != ParseErrorKind::None) continue;
                const Buffer<Entry>& a = REFERENCE->entries;
                const Buffer<Entry>& b = OTHER->entries;
                if (a.size() != b.size()) fail(impl, window, padded, "number of entries", want, got);
                for (size_t i = 0; i < a.size(); ++i)
                    if (!same_entry(a[i], b[i])) fail(impl, window, padded, "entry", want, got);
            }
    }
    return 0;
}
