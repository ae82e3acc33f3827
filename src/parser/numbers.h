// Numbers on input, the hot path: the strict grammar, integers of up to 19 digits and the
// fast conversions to double, inline in the grammar's loop. The rare cases are in
// numbers.cpp.
#pragma once

#include <bit>
#include <cstring>

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#include <emmintrin.h>
#endif

#include "numtext.h"
#include "parser/parser.h"
#include "parser/pow5.h"
#include "parser/tables.h"

namespace marlune::parser::detail {

inline bool is_digit(uint8_t c) { return static_cast<uint8_t>(c - '0') < 10; }

constexpr uint64_t POW10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr uint64_t ONES = 0x0101010101010101u;
constexpr uint64_t TAIL_MASK[4] = {0, 0xFF, 0xFFFF, 0xFFFFFF};  // the first n bytes

inline uint64_t load8(const uint8_t* p) { return load_le64(p); }

// The number of leading digit bytes in the word x (first byte lowest), and in *t the
// bytes' digit values. A byte is a digit when its value is below 10, which adding 0x76
// shows in bit 7 (bytes of 0x80 or more show it already); borrows and carries only
// disturb bytes after a non-digit, which do not count.
inline unsigned digits_in(uint64_t x, uint64_t* t) {
    *t = x - 0x30 * ONES;
    const uint64_t nondigit = ((*t + 0x76 * ONES) | *t) & (0x80 * ONES);
    return static_cast<unsigned>(std::countr_zero(nondigit)) / 8;
}

// The value of eight digit values, first byte most significant.
inline uint64_t eight_digits(uint64_t v) {
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
}

// w = w * 10^n + the value of the first n (1 to 8) digit values of t.
inline uint64_t append_digits(uint64_t w, uint64_t t, unsigned n) {
    return w * POW10[n] + eight_digits(t << (8 * (8 - n)));  // behind leading zeros
}

// Reads the run of digits at p (at least one), w = w * 10^n + their value modulo 2^64,
// sixteen bytes at a time so the second word's load need not wait for the first's count.
// Returns the end of the run.
inline const uint8_t* read_digits(const uint8_t* p, uint64_t& w) {
    for (;;) {
        uint64_t t1, t2;
        const unsigned n1 = digits_in(load8(p), &t1);
        const unsigned n2 = digits_in(load8(p + 8), &t2);
        if (n1 < 8) {
            if (n1) w = append_digits(w, t1, n1);
            return p + n1;
        }
        w = w * POW10[8] + eight_digits(t1);
        if (n2 < 8) {
            if (n2) w = append_digits(w, t2, n2);
            return p + 8 + n2;
        }
        w = w * POW10[8] + eight_digits(t2);
        p += 16;
    }
}

inline ParseError bad(const uint8_t* in, const uint8_t* at) {
    return {ParseErrorKind::BadNumber, static_cast<size_t>(at - in)};
}

inline ParseError ok() { return {ParseErrorKind::None, 0}; }

// An integer of up to 64 bits of magnitude (up to 2^63 when negative): int64 whenever it
// fits, uint64 from 2^63 up. Not a kind per sign: the builder dispatches on the kind, and
// signs in no order would be mispredicted there.
inline void set_integer(Entry& out, bool negative, uint64_t magnitude) {
    if (negative) {
        out.kind = EntryKind::Int64;
        out.i = static_cast<int64_t>(0 - magnitude);  // 2^63 wraps to the least int64
    } else {
        out.kind = magnitude >> 63 ? EntryKind::Uint64 : EntryKind::Int64;
        out.u = magnitude;
    }
}

// Powers of ten that doubles hold exactly.
constexpr double EXACT_POW10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

__extension__ typedef unsigned __int128 u128;  // GCC and Clang

enum class Conversion { Done, Overflow, Undecided };

// w * 10^q for w > 0 of at most 19 digits, by one 64x128-bit multiplication with a
// truncated power of five (Eisel and Lemire). The product is known to within 2^64 of the
// exact one; when that uncertainty could change the rounding, or the result may be a tie,
// it leaves the decision to the exact method. Out of line: inlined, it shared the product
// with fast_double's, which then kept it in memory on the common path for this rare one.
[[gnu::noinline]] inline Conversion eisel_lemire(uint64_t w, int64_t q, bool negative, double* out) {
    if (q < POW5_MIN) {  // below half the smallest subnormal even for w = 2^64 - 1
        *out = negative ? -0.0 : 0.0;
        return Conversion::Done;
    }
    if (q > POW5_MAX) return Conversion::Overflow;
    const Pow5& p = POW5[q - POW5_MIN];
    const int lz = __builtin_clzll(w);
    const uint64_t wn = w << lz;
    const u128 a = static_cast<u128>(wn) * p.hi;
    const u128 b = static_cast<u128>(wn) * p.lo;
    // z = a * 2^64 + b, 192 bits: z2 z1 z0
    const uint64_t z0 = static_cast<uint64_t>(b);
    const uint64_t b_hi = static_cast<uint64_t>(b >> 64);
    const uint64_t z1 = static_cast<uint64_t>(a) + b_hi;
    const uint64_t z2 = static_cast<uint64_t>(a >> 64) + (z1 < b_hi);
    const int top = (z2 >> 63) ? 191 : 190;     // the leading bit of z
    const int64_t scale = p.exp + q - lz;         // the value is z * 2^scale
    int64_t e2 = top + scale;                     // and lies in [2^e2, 2^(e2+1))
    if (e2 > 1023) return Conversion::Overflow;
    const bool subnormal = e2 < -1022;
    const int64_t sh = subnormal ? -1074 - scale : top - 52;  // the mantissa's lowest bit
    if (sh > 192) {
        *out = negative ? -0.0 : 0.0;  // below half the smallest subnormal
        return Conversion::Done;
    }
    if (sh > 190) return Conversion::Undecided;
    // sh is 138 or more: the mantissa and the rounding bit lie in z2; the bits between the
    // rounding bit and bit 64 of z are the low bits of z2 and all of z1
    const int r = static_cast<int>(sh - 128);  // 10 to 62
    uint64_t m = z2 >> r;
    const bool round = (z2 >> (r - 1)) & 1;
    const uint64_t low_mask = (uint64_t{1} << (r - 1)) - 1;
    const uint64_t low = z2 & low_mask;
    bool up;
    if (q >= 0 && q <= POW5_EXACT_MAX) {  // z is the exact product
        up = round && ((low | z1 | z0) != 0 || (m & 1));
    } else {
        if ((low == low_mask && z1 == ~uint64_t{0}) || (round && low == 0 && z1 == 0))
            return Conversion::Undecided;
        up = round;
    }
    m += up;
    uint64_t bits;
    if (subnormal) {
        bits = m;  // 2^52 after rounding up is the smallest normal, as the bits say
    } else {
        if (m == (uint64_t{1} << 53)) {
            m >>= 1;
            ++e2;
            if (e2 > 1023) return Conversion::Overflow;
        }
        bits = (static_cast<uint64_t>(e2 + 1023) << 52) | (m & ((uint64_t{1} << 52) - 1));
    }
    bits |= static_cast<uint64_t>(negative) << 63;
    std::memcpy(out, &bits, 8);
    return Conversion::Done;
}

// The double nearest to the number written in [first, last), ties to even. False when it
// is beyond the double range; an underflow gives zero with the number's sign.
bool text_to_double(const char* first, const char* last, bool negative, double* out);

// Integers of 19 digits or more (digits to last); exact when they fit, else a double.
ParseError big_integer(const uint8_t* in, const uint8_t* first, const uint8_t* digits,
                       const uint8_t* last, bool negative, Entry& out);

// The double nearest to w * 10^q for w > 0 of at most 19 digits and q within the table,
// by one product, when the result is normal and the product can tell: the usual case of
// eisel_lemire in short. The power and the product are truncated, so the product's top
// word z2 is the exact one or one less: rounded half up, it gives the double unless the
// midpoint between two doubles lies just above it or on it. Exact results (9.5e3, whose
// digits padded with zeros pass 2^53) are no exception and need not go to the exact method.
[[gnu::always_inline]] inline bool product_double(uint64_t w, int64_t q, bool negative, double* out) {
    const Pow5& p = POW5[q - POW5_MIN];
    const int lz = __builtin_clzll(w);
    const u128 a = static_cast<u128>(w << lz) * p.hi;
    const uint64_t z2 = static_cast<uint64_t>(a >> 64);
    const unsigned upper = static_cast<unsigned>(z2 >> 63);
    // The leading bit moved to bit 63, so that every shift below is a constant: the
    // rounding bit is bit 10, and a midpoint has 0x400 in the low eleven bits. With a zero
    // shifted in, "one less" is two less: 0x3FE to 0x400 are left out.
    const uint64_t top = z2 << (upper ^ 1);
    const int64_t biased = p.exp + q - lz + 190 + 1023 + upper;
    if (biased <= 0 || biased >= 2046 || ((top - 0x3FE) & 0x7FF) <= 2) return false;
    // 53 bits rounded half up; the leading bit adds one to the exponent field, and so does
    // a rounding that carries to 2^53
    const uint64_t m = ((top >> 10) + 1) >> 1;
    const uint64_t bits = ((static_cast<uint64_t>(biased - 1) << 52) + m) | (static_cast<uint64_t>(negative) << 63);
    std::memcpy(out, &bits, 8);
    return true;
}

// The double nearest to w * 10^q (w of at most 19 digits) when a fast method can tell.
inline Conversion fast_double(uint64_t w, int64_t q, bool negative, double* out) {
    if (w <= (uint64_t{1} << 53) && q >= -22 && q <= 22) {  // zero too, with its sign
        double d = static_cast<double>(w);
        d = q < 0 ? d / EXACT_POW10[-q] : d * EXACT_POW10[q];
        *out = negative ? -d : d;
        return Conversion::Done;
    }
    if (w != 0 && q >= POW5_MIN && q <= POW5_MAX && product_double(w, q, negative, out)) return Conversion::Done;
    if (w == 0) {
        *out = negative ? -0.0 : 0.0;
        return Conversion::Done;
    }
    return eisel_lemire(w, q, negative, out);
}

// Any number: the whole grammar, every error offset, every conversion (numbers.cpp).
ParseError number_general(const uint8_t* in, size_t pos, Entry& out);

// The number at pos whose digits, w, are followed at p by something other than its end:
// in the common case an exponent ('e' or 'E', an optional sign, one to three digits), to be
// added to q. Anything else, errors included, is number_general's. Out of line, so that it
// takes no room in the common paths.
[[gnu::noinline]] inline ParseError with_exponent(const uint8_t* in, size_t pos, const uint8_t* p, uint64_t w,
                                                  int64_t q, bool negative, Entry& out) {
    if ((*p | 0x20) != 'e') return number_general(in, pos, out);
    const bool minus = p[1] == '-';
    p += 1 + (p[1] == '-' || p[1] == '+');
    uint64_t t;
    const unsigned n = digits_in(load8(p), &t);
    if (n == 0 || n > 3 || !TERMINATOR[p[n]]) return number_general(in, pos, out);
    const auto e = static_cast<int64_t>(append_digits(0, t, n));
    if (fast_double(w, q + (minus ? -e : e), negative, &out.d) == Conversion::Done) return ok();
    return number_general(in, pos, out);
}

// An integer of 16 to 19 digits, whose first sixteen (at digits) have the value v: ids and
// 64-bit values. Anything longer, and a 19-digit negative below the int64 range, is
// number_general's.
template <bool negative>
inline ParseError long_integer(const uint8_t* in, size_t pos, const uint8_t* digits, uint64_t v, Entry& out) {
    uint64_t t3;
    const unsigned n3 = digits_in(load8(digits + 16), &t3);
    if (n3 > 3 || !TERMINATOR[digits[16 + n3]]) return number_general(in, pos, out);
    if (n3) v = append_digits(v, t3, n3);  // at most 19 digits: below 2^64
    if (negative && v > uint64_t{1} << 63) return number_general(in, pos, out);
    set_integer(out, negative, v);
    return ok();
}

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
// The vectors fraction_digits reads from memory (numbers.cpp): made from immediates, they
// were built at the grammar's dispatch for every value. A load of 16 bytes of `edge` at
// 16 - k sets the lanes from k on; at 32 - k, the lanes below k.
struct FractionVectors {
    alignas(16) uint8_t zero[16];  // '0'
    alignas(16) uint8_t nine[16];
    alignas(16) uint8_t edge[48];  // 16 bytes of 0, 16 of 0xFF, 16 of 0
};
extern const FractionVectors FRACTION;

// The digits of a number with a fraction whose integer part, n1 of 1 to 7 digits, starts
// at `digits` and is followed by the dot: their count in all, `total`, and w * 10^q equal
// to their value. False when there is no fraction digit, or more than 19 digits.
//
// Sixteen bytes with the dot taken out (the bytes after it come from a load one byte on)
// give the first sixteen digits at once, the bytes past the last digit cleared: that is
// the digits' value times a power of ten, which q takes back, so no shift depends on the
// count. Up to three more digits follow the same way, padded to three.
inline bool fraction_digits(const uint8_t* digits, unsigned n1, unsigned& total, uint64_t& w, int64_t& q) {
    auto vec = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i lo = vec(digits);
    const __m128i hi = vec(digits + 1);
    // The digits' count from the bytes after the first alone: their lowest non-digit is
    // the dot, so the next one ends the digits. Not from the bytes with the dot taken out,
    // whose mask waits for n1: the branches on the count are resolved sooner.
    const __m128i th = _mm_sub_epi8(hi, vec(FRACTION.zero));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(th, vec(FRACTION.nine)), th)));
    const auto run = static_cast<unsigned>(__builtin_ctz(~(m | (m + 1))));  // at most 16
    if (run == n1) return false;  // "1." and the like
    const __m128i after_dot = vec(FRACTION.edge + 16 - n1);
    const __m128i text = _mm_or_si128(_mm_and_si128(after_dot, hi), _mm_andnot_si128(after_dot, lo));
    __m128i t = _mm_sub_epi8(text, vec(FRACTION.zero));
    t = _mm_and_si128(t, vec(FRACTION.edge + 32 - run));
    // digit pairs, then fours, then eights: multiply-adds of neighbouring lanes
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(t, zero), _mm_set1_epi32(0x0001000A)),
                                          _mm_madd_epi16(_mm_unpackhi_epi8(t, zero), _mm_set1_epi32(0x0001000A)));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
    const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
    w = (both & 0xFFFFFFFF) * POW10[8] + (both >> 32);
    if (run < 16) {
        total = run;
        q = static_cast<int64_t>(n1) - 16;
        return true;
    }
    // Up to three more digits, padded to three with zeros: no branch on their count, which
    // doubles printed in their shortest form vary at random. w stays below 10^19.
    uint64_t r;
    const unsigned more = digits_in(load8(digits + 17), &r);
    if (more > 3) return false;
    r &= TAIL_MASK[more];
    const uint64_t two = (r * 0x0A01 >> 8) & 0xFF;  // first digit * 10 + second
    w = w * 1000 + two * 10 + ((r >> 16) & 0xFF);
    total = 16 + more;
    q = static_cast<int64_t>(n1) - 19;
    return true;
}
#endif

// The number whose first byte ('-' or a digit) is at pos: fills out with an int64, uint64
// or float64 entry, or fails with bad_number at the offending byte. Here only the common
// shapes: integers of up to 19 digits, and up to 7 integer digits with a fraction, at most
// 19 digits in all, either with a short exponent; everything else, errors included, is
// number_general's.
template <bool negative>
[[gnu::always_inline]] inline ParseError number_from(const uint8_t* in, size_t pos, const uint8_t* digits, Entry& out) {
    uint64_t t1;
    const unsigned n1 = digits_in(load8(digits), &t1);
    if (n1 == 0 || (*digits == '0' && n1 > 1)) return number_general(in, pos, out);
    if (n1 == 8) {  // a long integer part
        uint64_t t2;
        const unsigned n2 = digits_in(load8(digits + 8), &t2);
        if (n2 == 8) return long_integer<negative>(in, pos, digits, eight_digits(t1) * POW10[8] + eight_digits(t2), out);
        if (!TERMINATOR[digits[8 + n2]]) return number_general(in, pos, out);
        const uint64_t v = n2 ? append_digits(eight_digits(t1), t2, n2) : eight_digits(t1);
        set_integer(out, negative, v);
        return ok();
    }
    const uint8_t c = digits[n1];
    if (TERMINATOR[c]) {
        const uint64_t v = append_digits(0, t1, n1);
        set_integer(out, negative, v);
        return ok();
    }
    if (c != '.') {
        out.kind = EntryKind::Float64;
        return with_exponent(in, pos, digits + n1, append_digits(0, t1, n1), 0, negative, out);
    }
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
    unsigned total;
    uint64_t w;
    int64_t q;
    if (!fraction_digits(digits, n1, total, w, q)) return number_general(in, pos, out);
#else
    // The digits in a row, integer then fraction, as words of eight: a, b, then r. They
    // come from three words read at fixed places, with the dot (byte n1 < 8 of the first)
    // taken out by moving the bytes above it down by one: no load waits for n1.
    const uint64_t low = (uint64_t{1} << (8 * n1)) - 1;
    const uint64_t x0 = load8(digits), x1 = load8(digits + 8), x2 = load8(digits + 16);
    uint64_t a, b, r;
    const unsigned na = digits_in((x0 & low) | ((x0 >> 8) & ~low) | (x1 << 56), &a);
    const unsigned nb = digits_in((x1 >> 8) | (x2 << 56), &b);
    const unsigned nr = digits_in(x2 >> 8, &r);  // at most 7: the top byte is 0
    const unsigned total = na < 8 ? na : nb < 8 ? 8 + nb : 16 + nr;
    // At least one fraction digit; at most 19 digits, so that w is exact.
    if (total == n1 || total > 19) return number_general(in, pos, out);
    const unsigned m = total - n1;
    uint64_t w;
    if (total <= 8) {
        w = append_digits(0, a, total);
    } else if (total <= 16) {
        w = append_digits(eight_digits(a), b, total - 8);
    } else {
        w = eight_digits(a) * POW10[8] + eight_digits(b);
        for (unsigned i = 16; i < total; ++i, r >>= 8) w = w * 10 + (r & 0xFF);
    }
    const int64_t q = -static_cast<int64_t>(m);
#endif
    out.kind = EntryKind::Float64;
    if (!TERMINATOR[digits[total + 1]]) [[unlikely]]
        return with_exponent(in, pos, digits + total + 1, w, q, negative, out);
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
    if (total < 16) {
        // Padded with zeros to sixteen digits, w is even and below 10^16 < 2^54, so exact
        // as a double, as the power of ten is: one division rounds correctly. Not the test
        // for 2^53, which padded decimals such as 99.5 fail, in no order with the others.
        const double d = static_cast<double>(static_cast<int64_t>(w)) / EXACT_POW10[-q];
        out.d = negative ? -d : d;
        return ok();
    }
    // 19 digits with the padding: the product, unless it cannot tell or w is zero
    if (w != 0 && product_double(w, q, negative, &out.d)) return ok();
#else
    if (fast_double(w, q, negative, &out.d) == Conversion::Done) return ok();
#endif
    return number_general(in, pos, out);
}

[[gnu::always_inline]] inline ParseError parse_number(const uint8_t* in, size_t pos, Entry& out) {
    // A branch on the sign, not an address computed from it: the branch is predicted, so
    // the loads of the digits need not wait for the sign byte.
    if (in[pos] == '-') return number_from<true>(in, pos, in + pos + 1, out);
    return number_from<false>(in, pos, in + pos, out);
}

}  // namespace marlune::parser::detail
