// libFuzzer target: every stage-1 implementation the CPU has (SSE4.2, AVX2, AVX-512 on
// x86-64, NEON on aarch64) must give the scalar result, the error and the whole index (even
// when the error makes the index moot: all of them implement one definition), on the whole
// input and window by window.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "parser/stage1.h"
#include "require_neon.h"

using namespace marlune::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly 64 bytes of padding, so that the sanitizer catches any read beyond them.
    std::unique_ptr<uint8_t[]> padded(new uint8_t[size + 64]);
    if (size) std::memcpy(padded.get(), data, size);
    std::memset(padded.get() + size, ' ', 64);

    Offsets reference;
    set_impl(Impl::Scalar);
    const ScanError expected = scan(padded.get(), size, reference);
    auto check = [&](Impl impl, size_t window, ScanError got, const Offsets& index) {
        if (got == expected && index == reference) return;
        std::fprintf(stderr, "%s over windows of %zu differs from scalar: error %d vs %d, %zu vs %zu offsets\n",
                     impl_name(impl), window, static_cast<int>(got), static_cast<int>(expected), index.size(),
                     reference.size());
        std::abort();
    };
    for (Impl impl : {Impl::Scalar, Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon}) {
        if (!set_impl(impl)) continue;
        if (impl != Impl::Scalar) {
            Offsets index;
            check(impl, 0, scan(padded.get(), size, index), index);
        }
        // Window by window, with the window's size taken from the input: each carries the
        // previous one's state. The last window may run up to 64 bytes longer. Padded, the
        // scanner may read the 64 spaces after the input; also all at once.
        const size_t whole = size_t{1} << 40;
        for (bool padding : {false, true})
            for (size_t window : {size_t{64}, size_t{64} * (1 + (size ? data[0] % 8 : 0)), whole}) {
                if (window == whole && !padding) continue;  // scan() above
                Scanner scanner(padding);
                Offsets index;
                size_t at = 0;
                do {
                    const size_t to = size - at <= window + 64 ? size : at + window;
                    scanner.window(padded.get(), size, at, to, index);
                    at = to;
                } while (at < size);
                check(impl, window, scanner.result(), index);
            }
    }
    return 0;
}
