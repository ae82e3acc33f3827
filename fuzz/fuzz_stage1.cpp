// libFuzzer target: every stage-1 implementation the CPU has (SSE4.2, AVX2, AVX-512 on
// x86-64, NEON on aarch64) must give the scalar result, the error and the whole index (even
// when the error makes the index moot: all of them implement one definition).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "parser/stage1.h"

using namespace marlune::parser;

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
    // Exactly 64 bytes of padding, so that the sanitizer catches any read beyond them.
    std::unique_ptr<uint8_t[]> padded(new uint8_t[size + 64]);
    if (size) std::memcpy(padded.get(), data, size);
    std::memset(padded.get() + size, ' ', 64);

    Offsets reference;
    set_impl(Impl::Scalar);
    const ScanError expected = scan(padded.get(), size, reference);
    for (Impl impl : {Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon}) {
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
