// libFuzzer target: the whole parse must come out the same, entries or error kind and
// offset, whichever stage-1 implementation runs under it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "parser/parser.h"
#include "parser/stage1.h"

using namespace marlune::parser;

namespace {

// Kept across inputs, as a thread's buffers are across calls: reuse is part of the test.
Buffers* const REFERENCE = new Buffers;
Buffers* const OTHER = new Buffers;

[[noreturn]] void fail(Impl impl, const char* what, ParseError want, ParseError got) {
    std::fprintf(stderr, "%s differs from scalar (%s): %s at %zu vs %s at %zu\n", impl_name(impl), what,
                 kind_name(got.kind), got.offset, kind_name(want.kind), want.offset);
    std::abort();
}

}  // namespace

// Every aarch64 CPU has NEON: an aarch64 build without it would compare nothing here.
#if defined(__aarch64__)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!impl_supported(Impl::Neon)) {
        std::fprintf(stderr, "this aarch64 build has no NEON stage 1\n");
        std::abort();
    }
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_impl(Impl::Scalar);
    const ParseError want = parse_document(data, size, *REFERENCE);
    for (Impl impl : {Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon}) {
        if (!set_impl(impl)) continue;
        const ParseError got = parse_document(data, size, *OTHER);
        if (got.kind != want.kind || got.offset != want.offset) fail(impl, "result", want, got);
        if (want.kind != ParseErrorKind::None) continue;
        const Buffer<Entry>& a = REFERENCE->entries;
        const Buffer<Entry>& b = OTHER->entries;
        if (a.size() != b.size()) fail(impl, "number of entries", want, got);
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_entry(a[i], b[i])) fail(impl, "entry", want, got);
    }
    return 0;
}
