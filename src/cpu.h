// The instruction sets of the CPU we run on, read once with cpuid.
//
// Our own reading rather than the compiler's __builtin_cpu_supports: that one depends on
// a runtime library having filled its table, which not every toolchain that builds the
// extension does (a wheel built with another C++ runtime saw no AVX2 on an AVX2 machine).
// A vector extension counts only when the operating system also saves its registers.
// Plain C++ with no Python, so the parser and its standalone programs use it too.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace marlune::cpu {

struct Features {
    bool sse42 = false;
    bool pclmul = false;
    bool popcnt = false;
    bool avx2 = false;
    bool bmi1 = false;
    bool bmi2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512vbmi2 = false;
};

namespace detail {

#if defined(__x86_64__)
inline Features read_features() {
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
    f.sse42 = c & (1u << 20);
    f.pclmul = c & (1u << 1);
    f.popcnt = c & (1u << 23);
    // XCR0: bits 1-2 are the SSE and AVX state, bits 5-7 the AVX-512 state
    uint64_t xcr0 = 0;
    if (osxsave) {
        uint32_t lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (uint64_t{hi} << 32) | lo;
    }
    const bool ymm = avx && (xcr0 & 0x6) == 0x6;
    const bool zmm = ymm && (xcr0 & 0xE0) == 0xE0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.bmi1 = b & (1u << 3);
    f.bmi2 = b & (1u << 8);
    f.avx2 = ymm && (b & (1u << 5));
    f.avx512f = zmm && (b & (1u << 16));
    f.avx512bw = zmm && (b & (1u << 30));
    f.avx512vl = zmm && (b & (1u << 31));
    f.avx512vbmi2 = zmm && (c & (1u << 6));
    return f;
}
#else
inline Features read_features() { return {}; }
#endif

}  // namespace detail

// Read on first use; the same for every thread and interpreter of the process.
inline const Features& features() {
    static const Features f = detail::read_features();
    return f;
}

}  // namespace marlune::cpu
