// libFuzzer target: every stage-1 implementation the CPU has must give the scalar
// result, the error and the whole index (even when the error makes the index moot:
// all of them implement one definition).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "parser/stage1.h"

using namespace marlune::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly 64 bytes of padding, so that the sanitizer catches any read beyond them.
    std::unique_ptr<uint8_t[]> padded(new uint8_t[size + 64]);
    if (size) std::memcpy(padded.get(), data, size);
    std::memset(padded.get() + size, ' ', 64);

    Offsets reference;
    set_impl(Impl::Scalar);
    const ScanError expected = scan(padded.get(), size, reference);
    for (Impl impl : {Impl::Sse42, Impl::Avx2, Impl::Avx512}) {
        if (!set_impl(impl)) continue;
        Offsets index;
        const ScanError got = scan(padded.get(), size, index);
        if (got != expected || index != reference) {
            std::fprintf(stderr, "%s differs from scalar: error %d vs %d, %zu vs %zu offsets\n",
                         impl_name(impl), static_cast<int>(got), static_cast<int>(expected),
                         index.size(), reference.size());
            std::abort();
        }
    }
    return 0;
}
