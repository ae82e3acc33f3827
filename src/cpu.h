// The instruction sets of the CPU we run on, read once with cpuid.
//
// Our own reading rather than the compiler's __builtin_cpu_supports: that one depends on
// a runtime library having filled its table, which not every toolchain that builds the
// extension does (a wheel built with another C++ runtime saw no AVX2 on an AVX2 machine).
// A vector extension counts only when the operating system also saves its registers.
// Plain C++ with no Python, so the parser and its standalone programs use it too.
//
// Also the cap on every kernel family's choice that tests and benchmarks set with the
// environment variable MARLUNE_ISA.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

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

// The instruction-set levels of the kernel families: stage 1 has an implementation for
// each, text decoding one for avx512, float rows one for avx2. They form one chain per
// architecture, plainest first: scalar, sse42, avx2, avx512 on x86-64; scalar, neon on
// aarch64; scalar alone elsewhere.
enum class Level : uint8_t { Scalar, Sse42, Avx2, Avx512, Neon };
inline constexpr std::string_view LEVEL_NAMES[] = {"scalar", "sse42", "avx2", "avx512", "neon"};
#if defined(__x86_64__)
inline constexpr Level CHAIN[] = {Level::Scalar, Level::Sse42, Level::Avx2, Level::Avx512};
#elif defined(__aarch64__)
inline constexpr Level CHAIN[] = {Level::Scalar, Level::Neon};
#else
inline constexpr Level CHAIN[] = {Level::Scalar};
#endif
inline constexpr Level TOP = CHAIN[sizeof CHAIN / sizeof CHAIN[0] - 1];

// The place of level in this architecture's chain; -1 when it is not in it.
constexpr int rank(Level level) {
    for (size_t i = 0; i < sizeof CHAIN / sizeof CHAIN[0]; ++i)
        if (CHAIN[i] == level) return static_cast<int>(i);
    return -1;
}

// MARLUNE_ISA=LEVEL (one of this architecture's chain): each family picks, on first use,
// its best implementation at or below that level. Unset or empty: no cap. Any other value caps
// nothing here, and the module refuses to import with it, as with a level this CPU or
// build cannot run (a run must not measure something other than what it asked for); the
// switches still select any implementation the CPU runs.
struct Cap {
    Level level = TOP;
    bool set = false;      // the variable names a level of this architecture's chain
    bool unknown = false;  // the variable holds something else
};

namespace detail {

inline Cap read_cap() {
    const char* value = std::getenv("MARLUNE_ISA");
    Cap cap;
    if (!value || !*value) return cap;
    for (Level level : CHAIN) {
        if (LEVEL_NAMES[static_cast<size_t>(level)] == value) {
            cap.level = level;
            cap.set = true;
            return cap;
        }
    }
    cap.unknown = true;
    return cap;
}

}  // namespace detail

// Read once, on first use.
inline const Cap& isa_cap() {
    static const Cap c = detail::read_cap();
    return c;
}

inline bool allows(Level level) { return rank(level) >= 0 && rank(level) <= rank(isa_cap().level); }

}  // namespace marlune::cpu
