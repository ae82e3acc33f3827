// The numeric-text kit: decimal digits of integers (pairs, lengths, 8- and 9-digit
// blocks) for integers, floats, dates and numpy values alike, and unaligned loads.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace marlune {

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

// The two decimal digits of v % 100 for every byte value v: a field read from an object,
// however malformed, cannot index past it.
inline constexpr auto BYTE_PAIRS = [] {
    std::array<char, 512> t{};
    for (int v = 0; v < 256; ++v) {
        t[2 * v] = static_cast<char>('0' + v % 100 / 10);
        t[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return t;
}();

// The tables are data, one copy for all. The functions have internal linkage: units built
// for other instruction sets include this file, and none may lend another its copy.
namespace {

// A T read from any address.
template <class T>
inline T load_unaligned(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight bytes from any address as a word whose lowest byte is the first, on every CPU.
inline uint64_t load_le64(const void* p) {
    uint64_t w = load_unaligned<uint64_t>(p);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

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

// Stores the nine digits of 10^8 <= n < 10^9 at p, as ids often have. The last eight
// come from a 32-bit binary fraction of n / 10^8, rounded up so that it is never below the
// exact value and less than 10^-8 above it (the multiplier and shift give that for every
// such n; all were checked): each multiplication by 100 moves the next two digits above
// the binary point. This chain of multiplications is shorter than the division steps.
inline void nine_digits(char* p, uint32_t n) {
    uint64_t t = (uint64_t{n} * 1441151881 >> 25) + 1;  // 1441151881 = ceil(2^57 / 10^8)
    *p++ = static_cast<char>('0' + (t >> 32));
    for (int i = 0; i < 4; ++i) {
        t = (t & 0xFFFFFFFFu) * 100;
        std::memcpy(p, DIGIT_PAIRS + 2 * (t >> 32), 2);
        p += 2;
    }
}

// Stores the text of an integer so that it ends at end: its digits (digits =
// decimal_length(magnitude) of them), after a '-' when negative.
inline void integer_text(char* end, unsigned digits, bool negative, uint64_t magnitude) {
    end[-static_cast<ptrdiff_t>(digits + negative)] = '-';  // the first digit overwrites it if positive
    if (digits == 9)
        nine_digits(end - 9, static_cast<uint32_t>(magnitude));
    else if (magnitude <= UINT32_MAX)
        write_decimal32(end, static_cast<uint32_t>(magnitude));
    else
        write_decimal(end, magnitude);
}

// Forward writers: from p on, returning the end. For runs of values of any size (numpy
// arrays) these are quicker than finding each length first.

// Exactly eight digits, leading zeros included.
inline char* store_8_digits(char* p, uint32_t v) {
    uint32_t hi = v / 10000, lo = v % 10000;
    std::memcpy(p, DIGIT_PAIRS + 2 * (hi / 100), 2);
    std::memcpy(p + 2, DIGIT_PAIRS + 2 * (hi % 100), 2);
    std::memcpy(p + 4, DIGIT_PAIRS + 2 * (lo / 100), 2);
    std::memcpy(p + 6, DIGIT_PAIRS + 2 * (lo % 100), 2);
    return p + 8;
}

// The digits of v < 10^8 without leading zeros.
inline char* store_below_1e8(char* p, uint32_t v) {
    unsigned n = v < 100 ? (v < 10 ? 1 : 2)
               : v < 10000 ? (v < 1000 ? 3 : 4)
               : v < 1000000 ? (v < 100000 ? 5 : 6)
                             : (v < 10000000 ? 7 : 8);
    char* end = p + n;
    write_below_1e8(end, v);
    return end;
}

// The digits of v, at most 20, in 32-bit pieces of eight.
inline char* store_decimal(char* p, uint64_t v) {
    constexpr uint64_t E8 = 100000000;
    if (v < E8) return store_below_1e8(p, static_cast<uint32_t>(v));
    uint64_t hi = v / E8;
    uint32_t lo = static_cast<uint32_t>(v % E8);
    if (hi < E8) {
        p = store_below_1e8(p, static_cast<uint32_t>(hi));
    } else {
        p = store_below_1e8(p, static_cast<uint32_t>(hi / E8));
        p = store_8_digits(p, static_cast<uint32_t>(hi % E8));
    }
    return store_8_digits(p, lo);
}

}  // namespace
}  // namespace marlune
