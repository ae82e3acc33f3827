// Decimal text of numbers: integers, and the shortest round-trip text of finite
// floating-point numbers in this library's layout: "0.0", fixed notation with a fraction
// ("100.0", "0.00001") or scientific ("1e+16", "1.5e-7").
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace marlune {

// The caller provides 24 writable bytes at p; the end of the text is returned. Only finite
// values are accepted.
char* write_float_text(char* p, double value);
char* write_float_text(char* p, float value);

// "x,y" for two finite doubles, in 49 bytes of room. The digits of both are worked out
// before either is written, which lets the processor overlap the two.
char* write_float_pair(char* p, double x, double y);

// The count doubles at src, src + stride, ..., each as its text ("null" when it is not
// finite) followed by a comma; 25 bytes of room per value.
char* write_float_row(char* p, const char* src, std::ptrdiff_t stride, std::size_t count);

// For tests: the implementation of write_float_row in use, "avx2" (where the CPU has it)
// or "default"; both give the same texts. Switching is false for an unknown name or one
// this CPU lacks.
const char* float_rows_impl();
bool set_float_rows_impl(std::string_view name);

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

// For the numbers of each bit length: their fewest decimal digits, and the power of ten
// from which they have one more (all-ones when none has).
struct LengthStep {
    uint64_t threshold;
    unsigned digits;
};

constexpr LengthStep length_step(unsigned top_bit) {
    uint64_t low = uint64_t{1} << top_bit;
    unsigned digits = 1;
    while (digits < 20 && low >= POW10_U64[digits]) ++digits;
    uint64_t high = low | (low - 1);
    uint64_t threshold = digits < 20 && POW10_U64[digits] <= high ? POW10_U64[digits] : ~uint64_t{0};
    return {threshold, digits};
}

inline constexpr std::array<LengthStep, 64> LENGTH_STEPS = [] {
    std::array<LengthStep, 64> t{};
    for (unsigned b = 0; b < 64; ++b) t[b] = length_step(b);
    return t;
}();

// Internal linkage for the code below: the instruction-set unit of rows includes this file.
namespace {

// Number of decimal digits of v (1 for 0). One table step from the bit length: it often
// lies on the path from a value to the end of its text, which each next text waits for.
inline unsigned decimal_length(uint64_t v) {
    const LengthStep& s = LENGTH_STEPS[63 - __builtin_clzll(v | 1)];
    return s.digits + (v >= s.threshold);
}

// The eight digits of v < 10^8, leading zeros included, as characters in a word whose
// lowest byte is the first digit: 4-digit halves in 32-bit lanes, split into 2-digit
// lanes of 16 bits, then into bytes; reciprocal multiplications stand in for the
// divisions (exact below 10^4 and 10^2).
inline uint64_t eight_digits(uint32_t v) {
    uint64_t x = v / 10000 | uint64_t{v % 10000} << 32;
    uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
    x = hundreds | (x - hundreds * 100) << 16;
    uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;
    x = tens | (x - tens * 10) << 8;
    return x + 0x3030303030303030ULL;
}

inline void write_8_digits(char* p, uint32_t v) {
    uint64_t x = eight_digits(v);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(p, &x, 8);
}

// Writes the decimal_length(w) digits of w < 10^8 so that they end at end, two at a time.
inline void write_below_1e8(char* end, uint32_t w) {
    while (w >= 100) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + 2 * (w % 100), 2);
        w /= 100;
    }
    if (w >= 10)
        std::memcpy(end - 2, DIGIT_PAIRS + 2 * w, 2);
    else
        end[-1] = static_cast<char>('0' + w);
}

// Writes the decimal_length(w) digits of w so that they end at end. Most integers in
// documents (ids, counts, amounts) fit 32 bits; 32-bit arithmetic needs fewer and cheaper
// constants and registers than the general loop below.
inline void write_decimal32(char* end, uint32_t w) {
    if (w >= 100000000) {
        uint32_t q = w / 100000000;  // at most 42
        write_8_digits(end - 8, w - q * 100000000);
        write_below_1e8(end - 8, q);
        return;
    }
    write_below_1e8(end, w);
}

// Writes the decimal_length(v) digits of v so that they end at end.
inline void write_decimal(char* end, uint64_t v) {
    while (v >= 100000000) {
        uint64_t q = v / 100000000;
        end -= 8;
        write_8_digits(end, static_cast<uint32_t>(v - q * 100000000));
        v = q;
    }
    write_below_1e8(end, static_cast<uint32_t>(v));
}

}  // namespace
}  // namespace marlune
