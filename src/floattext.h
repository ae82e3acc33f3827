// Decimal text of numbers: integers, and the shortest round-trip text of finite
// floating-point numbers in this library's layout: "0.0", fixed notation with a fraction
// ("100.0", "0.00001") or scientific ("1e+16", "1.5e-7").
#pragma once

#include <cstdint>
#include <cstring>

namespace marlune {

// The caller provides 24 writable bytes at p; the end of the text is returned. Only finite
// values are accepted.
char* write_float_text(char* p, double value);
char* write_float_text(char* p, float value);

inline constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr uint64_t POW10_U64[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// Number of decimal digits of v (1 for 0).
inline unsigned decimal_length(uint64_t v) {
    // floor(log10) estimated from the bit length, corrected by one comparison
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
    unsigned guess = (bits * 1233) >> 12;
    return guess + (v >= POW10_U64[guess]) + (v == 0);
}

// Writes the decimal_length(v) digits of v so that they end at end.
inline void write_decimal(char* end, uint64_t v) {
    while (v >= 100) {
        auto pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + pair, 2);
    }
    if (v >= 10)
        std::memcpy(end - 2, DIGIT_PAIRS + v * 2, 2);
    else
        end[-1] = static_cast<char>('0' + v);
}

}  // namespace marlune
