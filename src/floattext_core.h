// Internal to float text: the shortest digits of doubles and floats and their layout, and
// the pieces of rows, shared by floattext.cpp and the instruction-set unit of rows
// (floattext_avx2.cpp). Code has internal linkage: the copy built for AVX2 must never be
// the one a unit built for a plainer CPU calls.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#include <emmintrin.h>
#define MARLUNE_SSE2_DIGITS 1
#endif

#include "floattext.h"
#include "neon_masks.h"
#include "pow10.h"
#include "prefetch.h"

namespace marlune {

// The tables and their types have external linkage, so that both units read the same
// copy: data, which no instruction set changes. The code that reads them has not.

// Shortest digits by the Schubfach method (R. Giulietti): the rounding interval of the
// value is scaled by a power of ten chosen so that it holds at most one number of the
// length just below that of its integer part; the products are rounded to odd, which
// keeps them exact enough to decide membership in the interval.

__extension__ typedef unsigned __int128 u128;

using floattext::Pow10;
using floattext::POW10;
using floattext::POW10_MIN;

constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }
constexpr int floor_log10_pow2(int q) { return (q * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 1262611 - 524031) >> 22; }

// For each binary exponent e + 1075 of a double: Dragonbox's power of ten (its index in
// POW10), beta, 2^beta and delta, one load instead of a chain of multiplications and
// shifts (shifts by a variable count are slow without BMI2).
struct ScaleOf {
    uint16_t index;
    uint16_t delta;
    uint16_t two_to_beta;
    uint8_t beta;
};

inline constexpr std::array<ScaleOf, 2047> SCALE_OF = [] {
    std::array<ScaleOf, 2047> t{};
    for (int e = -1074; e <= 971; ++e) {
        int minus_k = floor_log10_pow2(e) - 2;
        int index = -minus_k - POW10_MIN;
        int beta = e + floor_log2_pow10(-minus_k);
        t[static_cast<size_t>(e + 1075)] = {static_cast<uint16_t>(index),
                                            static_cast<uint16_t>(POW10[index].hi >> (63 - beta)),
                                            static_cast<uint16_t>(1 << beta), static_cast<uint8_t>(beta)};
    }
    return t;
}();

namespace {

inline uint64_t round_to_odd(const Pow10& g, uint64_t cp) {
    u128 x = static_cast<u128>(cp) * g.lo;
    u128 y = static_cast<u128>(cp) * g.hi + static_cast<uint64_t>(x >> 64);
    auto y1 = static_cast<uint64_t>(y >> 64);
    auto y0 = static_cast<uint64_t>(y);
    return y1 | (y0 > 1);
}

struct Decimal {
    uint64_t digits;  // may end in zeros, which the layout drops
    int exponent;     // of the last digit
};

// The value c * 2^q (c < 2^54), whose predecessor is closer when lower_closer.
inline Decimal shortest(uint64_t c, int q, bool lower_closer) {
    bool even = (c & 1) == 0;
    uint64_t cbl = 4 * c - 2 + lower_closer;
    uint64_t cb = 4 * c;
    uint64_t cbr = 4 * c + 2;
    int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
    int h = q + floor_log2_pow10(-k) + 1;  // 1 to 4
    // this method wants floor(...) + 1, one more than the table where that is exact
    Pow10 g = POW10[-k - POW10_MIN];
    if (-k >= 0 && -k <= 55 && ++g.lo == 0) ++g.hi;
    uint64_t vbl = round_to_odd(g, cbl << h);
    uint64_t vb = round_to_odd(g, cb << h);
    uint64_t vbr = round_to_odd(g, cbr << h);
    uint64_t lower = vbl + !even;
    uint64_t upper = vbr - !even;

    uint64_t s = vb / 4;
    Decimal d;
    if (s >= 10) {
        uint64_t sp = s / 10;
        bool up_inside = lower <= 40 * sp;
        bool wp_inside = 40 * sp + 40 <= upper;
        if (up_inside != wp_inside) {
            d = {sp + wp_inside, k + 1};
            goto trim;
        }
    }
    {
        bool u_inside = lower <= 4 * s;
        bool w_inside = 4 * s + 4 <= upper;
        if (u_inside != w_inside) {
            d = {s + w_inside, k};
        } else {
            uint64_t mid = 4 * s + 2;
            bool up = vb > mid || (vb == mid && (s & 1) != 0);
            d = {s + up, k};
        }
    }
trim:
    return d;
}

// The same for doubles by the Dragonbox method (J. Jeon), which needs one product for
// most values: digits are first sought two places shorter than those of the scaled value
// (kappa = 2), and the interval is judged from the remainder. fc * 2^e must not be a
// power of two above the smallest normal (its lower neighbour is then closer), which
// shortest() handles. The digits are given at the exponent of the longer search either
// way (the shorter ones times 10), so that a normal value gets 16 or 17 of them.
struct U128 {
    uint64_t hi, lo;
};

inline U128 upper_128_of_192(uint64_t x, const Pow10& c) {
    u128 r = static_cast<u128>(x) * c.hi + static_cast<uint64_t>((static_cast<u128>(x) * c.lo) >> 64);
    return {static_cast<uint64_t>(r >> 64), static_cast<uint64_t>(r)};
}

inline U128 lower_128_of_192(uint64_t x, const Pow10& c) {
    uint64_t high = x * c.hi;
    u128 high_low = static_cast<u128>(x) * c.lo;
    return {high + static_cast<uint64_t>(high_low >> 64), static_cast<uint64_t>(high_low)};
}

// The value scaled by the power of ten, split at 10^(kappa + 1).
struct Scaled {
    const Pow10* cache;
    int minus_k;
    int beta;          // 6 to 9
    uint32_t delta;    // the half-width of the interval
    U128 z;
    uint64_t significand;
    uint32_t r;        // z.hi = 1000 * significand + r
};

[[gnu::always_inline]] inline Scaled scale(uint64_t fc, int e) {
    ScaleOf of = SCALE_OF[static_cast<unsigned>(e + 1075)];
    int minus_k = -of.index - POW10_MIN;
    const Pow10& cache = POW10[of.index];
    U128 z = upper_128_of_192((fc << 1 | 1) * of.two_to_beta, cache);
    uint64_t significand = z.hi / 1000;
    auto r = static_cast<uint32_t>(z.hi - 1000 * significand);
    return {&cache, minus_k, of.beta, of.delta, z, significand, r};
}

// dist / 100 and whether it divides, for dist below 1099
struct Hundreds {
    uint32_t quotient;
    bool divisible;
};

inline Hundreds hundreds(uint32_t dist) {
    uint32_t product = dist * 656;
    return {product >> 16, (product & 0xFFFF) < 656};
}

// The search where an end of the interval is in question (r == 0 or r == delta), or a tie
// is to be broken (the longer search lands on a multiple of 100): rare, so kept apart.
[[gnu::cold, gnu::noinline]] Decimal nearest_double_rare(uint64_t fc, int e) {
    constexpr uint32_t BIG = 1000;   // 10^(kappa + 1)
    constexpr uint32_t SMALL = 100;  // 10^kappa
    bool closed = (fc & 1) == 0;     // ties to even: the interval includes its ends
    uint64_t two_fc = fc << 1;
    Scaled s = scale(fc, e);
    uint32_t r = s.r;
    bool small = r > s.delta;
    if (r < s.delta) {
        small = r == 0 && s.z.lo == 0 && !closed;
        if (small) {
            --s.significand;
            r = BIG;
        }
    } else if (r == s.delta) {
        U128 x = lower_128_of_192(two_fc - 1, *s.cache);
        bool x_parity = (x.hi >> (64 - s.beta)) & 1;
        bool x_integer = ((x.hi << s.beta) | (x.lo >> (64 - s.beta))) == 0;
        small = !(x_parity || (x_integer && closed));
    }
    uint64_t significand = s.significand * 10;
    if (!small) return {significand, s.minus_k + 2};
    uint32_t dist = r - s.delta / 2 + SMALL / 2;
    Hundreds h = hundreds(dist);
    significand += h.quotient;
    if (h.divisible) {
        bool approx_y_parity = ((dist ^ (SMALL / 2)) & 1) != 0;
        U128 y = lower_128_of_192(two_fc, *s.cache);
        bool y_parity = (y.hi >> (64 - s.beta)) & 1;
        bool y_integer = ((y.hi << s.beta) | (y.lo >> (64 - s.beta))) == 0;
        if (y_parity != approx_y_parity)
            --significand;
        else if ((significand & 1) && y_integer)
            --significand;
    }
    return {significand, s.minus_k + 2};
}

// The shorter search succeeds when r < delta, else the longer one adds dist / 100. Both
// are worked out without waiting for the comparison: values of 16 and 17 digits, common
// in data, make it a coin toss.
[[gnu::always_inline]] inline Decimal nearest_double(uint64_t fc, int e) {
    Scaled s = scale(fc, e);
    Hundreds h = hundreds(s.r - s.delta / 2 + 50);  // meaningless, and unused, when r < delta
    bool small = s.r > s.delta;
    // r * (r - delta) is below 2^20 in magnitude, so 0 only when r is 0 or delta
    if ((s.r * (s.r - s.delta) == 0) | (small & h.divisible)) [[unlikely]]
        return nearest_double_rare(fc, e);
    return {s.significand * 10 + (small ? h.quotient : 0), s.minus_k + 2};
}

// The digits padded with zeros to exactly 17, and the exponent of the first.
struct Padded {
    uint64_t digits;
    int exponent;
};

inline Padded pad(Decimal d) {
    int length = static_cast<int>(decimal_length(d.digits));
    return {d.digits * POW10_U64[17 - length], d.exponent + length - 1};
}

// Subnormal doubles, which have fewer digits. Out of line, as is exact_double(): merged
// into the common path, they would cost it registers.
[[gnu::noinline]] Padded subnormal_double(uint64_t fraction) { return pad(nearest_double(fraction, -1074)); }

// Normal doubles c * 2^q that are integers below 2^53, which are their own shortest
// digits, or powers of two, whose lower neighbour is closer (but for the smallest).
[[gnu::noinline]] Padded exact_double(uint64_t c, int q) {
    auto fraction_bits = static_cast<unsigned>(-q);
    if (static_cast<unsigned>(std::countr_zero(c)) >= fraction_bits) return pad({c >> fraction_bits, 0});
    return pad(q > -1074 ? shortest(c, q, true) : nearest_double(c, q));
}

// The padded shortest digits of a normal double (biased exponent 1 to 2046).
[[gnu::always_inline]] inline Padded normal_double(uint64_t fraction, int biased) {
    uint64_t c = fraction | (uint64_t{1} << 52);
    int q = biased - 1075;
    // Integers have no bits below the point (-q of them, a huge count when q > 0), powers
    // of two none below their first: one test for both, as values around 1 fall on either
    // side of the first.
    auto fraction_bits = static_cast<unsigned>(-q);
    if (static_cast<unsigned>(std::countr_zero(c)) >= (fraction_bits < 52 ? fraction_bits : 52)) [[unlikely]]
        return exact_double(c, q);
    Decimal d = nearest_double(c, q);
    bool full = d.digits >= POW10_U64[16];
    return {full ? d.digits : d.digits * 10, d.exponent + 15 + full};
}

// IEEE fields of a float to the significand c and binary exponent q of value = c * 2^q,
// and on to its padded shortest digits.
inline Padded float_padded(uint64_t fraction, int biased) {
    if (biased == 0) return pad(shortest(fraction, -149, false));
    uint64_t c = fraction | (uint64_t{1} << 23);
    int q = biased - 150;
    // integers below 2^24 are their own shortest digits
    auto fraction_bits = static_cast<unsigned>(-q);
    if (static_cast<unsigned>(std::countr_zero(c)) >= fraction_bits) return pad({c >> fraction_bits, 0});
    return pad(shortest(c, q, fraction == 0 && biased > 1));
}

// 17 padded digits as the lead character and two groups of eight digits; the two
// divisions side by side rather than one after the other.
struct Split {
    uint8_t lead;
    uint32_t a, b;
};

inline Split split(uint64_t s17) {
    uint64_t first = s17 / 10000000000000000;
    uint64_t upper = s17 / 100000000;
    return {static_cast<uint8_t>('0' + first), static_cast<uint32_t>(upper - first * 100000000),
            static_cast<uint32_t>(s17 - upper * 100000000)};
}

// The digits of a < 10^8 and b < 10^8, eight each with leading zeros, as 16 characters
// (in a vector register, or in two words whose lowest byte is the first), and the number
// of them up to the last that is not 0, plus one (for a digit before them). With SSE2 or
// NEON both go through the same steps side by side (halves of four digits, then pairs,
// then single digits), in about half the instructions of two eight_digits() calls.
struct SixteenWords {
    uint64_t high, low;
    int significant;
};

// The plain form, which the vector forms must match character for character.
inline SixteenWords sixteen_words(uint32_t a, uint32_t b) {
    uint64_t high = eight_digits(a), low = eight_digits(b);
    constexpr uint64_t ZEROS = 0x3030303030303030ULL;
    int significant = low != ZEROS ? 17 - std::countl_zero(low ^ ZEROS) / 8 : 9 - std::countl_zero(high ^ ZEROS) / 8;
    return {high, low, significant};
}

#if defined(MARLUNE_SSE2_DIGITS)
struct Sixteen {
    __m128i chars;
    int significant;
};

// The multipliers and divisors of sixteen_digits(), in 32-bit lanes (pairs of equal
// 16-bit lanes for the 16-bit steps), and the character '0' in every byte.
alignas(16) constexpr uint32_t SPLIT_CONSTANTS[7][4] = {
    {0xD1B71759, 0xD1B71759, 0xD1B71759, 0xD1B71759},
    {10000, 10000, 10000, 10000},
    {5243 * 0x10001, 5243 * 0x10001, 5243 * 0x10001, 5243 * 0x10001},
    {100 * 0x10001, 100 * 0x10001, 100 * 0x10001, 100 * 0x10001},
    {103 * 0x10001, 103 * 0x10001, 103 * 0x10001, 103 * 0x10001},
    {2559 * 0x10001, 2559 * 0x10001, 2559 * 0x10001, 2559 * 0x10001},
    {0x30303030, 0x30303030, 0x30303030, 0x30303030},
};

inline Sixteen sixteen_digits(uint32_t a, uint32_t b) {
    // The constants are read from memory through a pointer the compiler cannot see
    // through: otherwise it rebuilds each from a general register for every value, and
    // turns some multiplications into several shifts and additions.
    const __m128i* k = reinterpret_cast<const __m128i*>(SPLIT_CONSTANTS);
    __asm__("" : "+r"(k));
    __m128i by_1e4 = _mm_load_si128(k), e4 = _mm_load_si128(k + 1);
    __m128i by_100 = _mm_load_si128(k + 2), hundred = _mm_load_si128(k + 3);
    __m128i by_10 = _mm_load_si128(k + 4), ten_byte = _mm_load_si128(k + 5);
    __m128i v = _mm_set_epi64x(b, a);
    // 0xD1B71759 / 2^45 rounds 1/10^4 up closely enough to be exact below 2^32
    __m128i q = _mm_srli_epi64(_mm_mul_epu32(v, by_1e4), 45);
    __m128i r = _mm_sub_epi64(v, _mm_mul_epu32(q, e4));
    __m128i x = _mm_or_si128(q, _mm_slli_epi64(r, 32));  // 32-bit lanes below 10^4
    // 5243 / 2^19 for 1/100, exact below 43699
    __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(x, by_100), 3);
    __m128i rest = _mm_sub_epi16(x, _mm_mullo_epi16(hundreds, hundred));
    x = _mm_or_si128(hundreds, _mm_slli_epi32(rest, 16));  // 16-bit lanes below 100
    // 103 / 2^10 for 1/10, exact below 179
    // then tens + 256 * (x - 10 * tens), as 256 * x - 2559 * tens
    __m128i tens = _mm_srli_epi16(_mm_mullo_epi16(x, by_10), 10);
    x = _mm_sub_epi16(_mm_slli_epi16(x, 8), _mm_mullo_epi16(tens, ten_byte));
    // a bit for each digit that is not 0; the lowest stands for the digit before them
    auto nonzero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128()))) ^ 0xFFFF;
    return {_mm_add_epi8(x, _mm_load_si128(k + 6)), 32 - __builtin_clz(nonzero << 1 | 1)};
}
#elif defined(MARLUNE_NEON)
struct Sixteen {
    uint8x16_t chars;
    int significant;
};

// The count of characters up to the last digit that is not 0, plus one, from the digits
// as bytes 0 to 9.
[[gnu::always_inline]] inline int significant_of(uint8x16_t digits) {
    // 71 - countl_zero: 1 when all are 0, else the place of the last such nibble plus 2
    return (71 - std::countl_zero(neon::nibbles16(vtstq_u8(digits, digits)))) >> 2;
}

// The same steps for NEON (part of every aarch64 CPU, so not dispatched: like SSE2 on
// x86-64), which has the narrow multiplications SSE2 lacks: each step halves the lane
// width in place. Quotients by 10^4 (0xD1B71759 / 2^45, exact below 2^32) from a widening
// product, by 100 (5243 / 2^19, exact below 43699) from a doubling high half, by 10
// (103 / 2^10, exact below 179) from a widening product again.
inline Sixteen sixteen_digits(uint32_t a, uint32_t b) {
    const uint32x2_t v = vcreate_u32(a | uint64_t{b} << 32);
    const uint32x2_t q = vshrn_n_u64(vshrq_n_u64(vmull_n_u32(v, 0xD1B71759), 13), 32);
    const uint32x2_t r = vmls_n_u32(v, q, 10000);
    const uint16x4_t x = vreinterpret_u16_u32(vsli_n_u32(q, r, 16));  // 16-bit lanes below 10^4
    const uint16x4_t hundreds =
        vreinterpret_u16_s16(vshr_n_s16(vqdmulh_n_s16(vreinterpret_s16_u16(x), 5243), 4));
    const uint16x4_t rest = vmls_n_u16(x, hundreds, 100);
    const uint8x8_t y = vreinterpret_u8_u16(vsli_n_u16(hundreds, rest, 8));  // bytes below 100
    // tens + 256 * (y - 10 * tens) in 16-bit lanes, as 256 * y - 2559 * tens (the 8-bit
    // form needs two more shuffles)
    const uint16x8_t tens = vshrq_n_u16(vmull_u8(y, vdup_n_u8(103)), 10);
    const uint8x16_t digits = vreinterpretq_u8_u16(vmlsq_n_u16(vshll_n_u8(y, 8), tens, 2559));
    return {vaddq_u8(digits, vdupq_n_u8('0')), significant_of(digits)};
}

#else
using Sixteen = SixteenWords;

inline Sixteen sixteen_digits(uint32_t a, uint32_t b) { return sixteen_words(a, b); }
#endif

#if defined(MARLUNE_SSE2_DIGITS)
inline void store_chars(char* p, const Sixteen& s) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), s.chars); }

// For a gap after the first `point` characters: 0xFF in the bytes that keep their place.
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 17> KEEP = [] {
    std::array<std::array<uint8_t, 16>, 17> t{};
    for (unsigned point = 0; point <= 16; ++point)
        for (unsigned i = 0; i < point; ++i) t[point][i] = 0xFF;
    return t;
}();

// The lead digit and the first 15 of s, those from position `point` on moved one place on
// to leave a gap: 16 bytes.
inline void store_with_gap(char* p, uint8_t lead, const Sixteen& s, unsigned point) {
    __m128i text = _mm_or_si128(_mm_slli_si128(s.chars, 1), _mm_cvtsi32_si128(lead));
    __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(KEEP[point].data()));
    text = _mm_or_si128(_mm_and_si128(keep, text), _mm_andnot_si128(keep, _mm_slli_si128(text, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), text);
}
#elif defined(MARLUNE_NEON)
inline void store_chars(char* p, const Sixteen& s) { vst1q_u8(reinterpret_cast<uint8_t*>(p), s.chars); }

// The lead digit and the first 15 of s, those from position `point` on moved one place on
// to leave a gap: 16 bytes, in one table lookup.
inline void store_with_gap(char* p, uint8_t lead, const Sixteen& s, unsigned point) {
    const uint8x16_t text = vextq_u8(vdupq_n_u8(lead), s.chars, 15);
    static constexpr uint8_t INDEX[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8x16_t index = vld1q_u8(INDEX);
    // index - 1 from the gap on: the byte at the gap repeats the one before, as with SSE2
    const uint8x16_t from = vaddq_u8(index, vcgeq_u8(index, vdupq_n_u8(static_cast<uint8_t>(point))));
    vst1q_u8(reinterpret_cast<uint8_t*>(p), vqtbl1q_u8(text, from));
}
#else
// Stores a word whose lowest byte is the first character.
inline void store_le(char* p, uint64_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

inline void store_chars(char* p, const Sixteen& s) {
    store_le(p, s.high);
    store_le(p + 8, s.low);
}

// For a gap after the first `point` characters: the bytes of the first two words that
// keep their place.
struct Keep {
    uint64_t first, second;
};

inline constexpr std::array<Keep, 17> KEEP = [] {
    std::array<Keep, 17> t{};
    for (unsigned point = 0; point <= 16; ++point) {
        auto low_bytes = [](unsigned n) { return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1; };
        t[point] = {low_bytes(point), point <= 8 ? 0 : low_bytes(point - 8)};
    }
    return t;
}();

inline void store_with_gap(char* p, uint8_t lead, const Sixteen& s, unsigned point) {
    const Keep& keep = KEEP[point];
    uint64_t w0 = lead | s.high << 8;         // characters 0 to 7
    uint64_t w1 = s.high >> 56 | s.low << 8;  // characters 8 to 15
    store_le(p, (w0 & keep.first) | (w0 << 8 & ~keep.first));
    store_le(p + 8, (w1 & keep.second) | ((w1 << 8 | w0 >> 56) & ~keep.second));
}
#endif

// Writes the text of a non-zero value at out, which has 24 bytes of room, in the layout
// with the fixed range FIXED_LOW <= e <= FIXED_HIGH for the exponent e of the first of
// the 17 padded digits s17. The digits stay in registers and go out in a few overlapping
// stores straight to out: no staging buffer, whose mixed-width stores and reloads
// stall store forwarding. The forms within the fixed range share one sequence of stores
// at computed places, as which of them a value takes is hard to predict in usual data.
// MAX_DIGITS (9 or 17) bounds the significant digits.
template <int FIXED_LOW, int FIXED_HIGH, int MAX_DIGITS>
[[gnu::always_inline]] inline char* layout(char* out, bool negative, uint8_t lead, const Sixteen& digits, int e) {
    int n = digits.significant;

    out[0] = '-';
    char* q = out + negative;
    if (e < FIXED_LOW || e > FIXED_HIGH) {
        q[0] = static_cast<char>(lead);
        q[1] = '.';
        store_chars(q + 2, digits);
        char* end = q + (n > 1 ? n + 1 : 1);
        end[0] = 'e';
        int sign = e >> 31;  // all ones when e < 0
        end[1] = static_cast<char>('+' + (sign & 2));
        auto a = static_cast<unsigned>((e ^ sign) - sign);
        unsigned hundreds = a / 100, rest = a % 100;
        // three digits, the leading zeros shifted out
        uint32_t text = ('0' + hundreds) | ('0' + rest / 10) << 8 | ('0' + rest % 10) << 16;
        unsigned length = 1 + (a >= 10) + (a >= 100);
        text >>= 8 * (3 - length);
        end[2] = static_cast<char>(text);
        end[3] = static_cast<char>(text >> 8);
        end[4] = static_cast<char>(text >> 16);
        return end + 2 + length;
    }
    // 0.000ddd (e < 0, at most -FIXED_LOW - 1 zeros), or the digits with the point after
    // the first e + 1 (e >= 0), with zeros up to it and ".0" for integral values: the
    // padding supplies the zeros. Past the point the digits are stored one place on.
    // Masks rather than conditions choose between the two: the compiler would branch.
    int below_one = e >> 31;       // all ones when e < 0
    int zeros = -e & below_one;    // when e < 0, the '0' characters before the first digit
    char* d = q + zeros - below_one;  // the first digit
    int point = e + 1 + zeros;        // the position of '.'
    std::memcpy(q, "0.000000", 8);
    if (MAX_DIGITS > 9) store_chars(d + 2 + below_one, digits);  // for the 17th digit
    store_with_gap(d, lead, digits, static_cast<unsigned>(point + (15 & below_one)));
    q[point] = '.';
    // the digits, or up to ".0" for integral values (never longer when e < 0)
    int length = n + 1 + zeros;
    return q + (length > e + 3 ? length : e + 3);
}

template <int FIXED_LOW, int FIXED_HIGH, int MAX_DIGITS>
[[gnu::always_inline]] inline char* write(char* p, bool negative, bool zero, Padded d) {
    if (zero) {
        std::memcpy(p, "-0.0", 4);
        return negative ? p + 4 : (std::memcpy(p, "0.0", 3), p + 3);
    }
    Split s = split(d.digits);
    return layout<FIXED_LOW, FIXED_HIGH, MAX_DIGITS>(p, negative, s.lead, sixteen_digits(s.a, s.b), d.exponent);
}

// A double in two steps: its padded digits, then their text. Finite values only.
struct DoubleDigits {
    Padded padded;
    bool negative, zero;
};

inline uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

constexpr uint64_t FRACTION_MASK = (uint64_t{1} << 52) - 1;

[[gnu::always_inline]] inline DoubleDigits digits_of(double value) {
    uint64_t bits = bits_of(value);
    uint64_t fraction = bits & FRACTION_MASK;
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    bool zero = (bits << 1) == 0;
    Padded d = zero ? Padded{0, 0} : biased == 0 ? subnormal_double(fraction) : normal_double(fraction, biased);
    return {d, (bits >> 63) != 0, zero};
}

// 1 for zero, subnormal or not finite (the biased exponent is 0 or 2047), else 0.
inline unsigned special(uint64_t bits) { return (((bits >> 52) + 1) & 0x7FF) < 2; }

// The same for a normal double (not special()).
[[gnu::always_inline]] inline DoubleDigits normal_digits_of(uint64_t bits) {
    return {normal_double(bits & FRACTION_MASK, static_cast<int>((bits >> 52) & 0x7FF)), (bits >> 63) != 0, false};
}

[[gnu::always_inline]] inline char* text_of(char* p, DoubleDigits d) {
    return write<-5, 15, 17>(p, d.negative, d.zero, d.padded);
}

// A finite double's text or "null", and a comma.
[[gnu::always_inline]] inline char* row_entry(char* p, double value) {
    if (std::isfinite(value)) {
        p = text_of(p, digits_of(value));
    } else {
        std::memcpy(p, "null", 4);
        p += 4;
    }
    *p++ = ',';
    return p;
}

inline double value_at(const char* src, std::ptrdiff_t stride, std::size_t i) {
    double value;
    std::memcpy(&value, src + static_cast<std::ptrdiff_t>(i) * stride, sizeof value);
    return value;
}

// Large outputs outgrow the core's cache; asking early for the lines some 40 values on
// hides the wait for them.
inline void prefetch_output(const char* p) { prefetch_write(p, 1024); }

}  // namespace

// Rows of doubles with AVX2 and BMI2, in their own unit: x86-64 only, and left out of the
// portable build.
#if defined(__x86_64__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_AVX2_ROWS 1
char* float_row_avx2(char* p, const char* src, std::ptrdiff_t stride, std::size_t count);
#endif

}  // namespace marlune
