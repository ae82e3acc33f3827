// Numbers on input, the rare cases: integers beyond 18 digits and the exact conversion for
// what the fast ones cannot decide.
#include <charconv>

#include "parser/numbers.h"

namespace marlune::parser::detail {

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
const FractionVectors FRACTION = {
    {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
    {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0},
};
#endif

namespace {

// The correctly rounded double of the number's text [first, last), by the exact method.
ParseError exact_double(const uint8_t* in, const uint8_t* first, const uint8_t* last, bool negative,
                        Entry& out) {
    double d;
    if (!text_to_double(reinterpret_cast<const char*>(first), reinterpret_cast<const char*>(last),
                        negative, &d))
        return bad(in, first);
    out.d = d;
    return ok();
}

}  // namespace

// Integers of 19 digits or more: exact when they fit, else a double.
ParseError big_integer(const uint8_t* in, const uint8_t* first, const uint8_t* digits,
                       const uint8_t* last, bool negative, Entry& out) {
    uint64_t v = 0;
    bool overflow = false;
    for (const uint8_t* p = digits; p < last; ++p) {
        overflow |= __builtin_mul_overflow(v, 10u, &v);
        overflow |= __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v);
    }
    if (!overflow && (!negative || v <= (uint64_t{1} << 63))) {
        set_integer(out, negative, v);
        return ok();
    }
    out.kind = EntryKind::Float64;
    return exact_double(in, first, last, negative, out);
}

bool text_to_double(const char* first, const char* last, bool negative, double* out) {
    // Correctly rounded; reports range errors without a value.
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc()) {
        *out = d;
        return true;
    }
    // Out of range: tell overflow from underflow by the decimal exponent of the first
    // significant digit (overflow needs it at 308 or above, underflow below -300).
    const char* p = first + negative;
    int64_t lead = -1;
    if (*p != '0') {
        const char* const s = p;
        while (p < last && is_digit(static_cast<uint8_t>(*p))) ++p;
        lead = (p - s) - 1;
    } else if (++p < last && *p == '.') {
        for (++p; p < last && *p == '0'; ++p) --lead;
    }
    while (p < last && (*p | 0x20) != 'e') ++p;
    int64_t exponent = 0;
    if (p < last) {
        ++p;
        const bool eneg = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < last && exponent < (int64_t{1} << 40); ++p) exponent = exponent * 10 + (*p - '0');
        if (eneg) exponent = -exponent;
    }
    if (lead + exponent > 0) return false;
    *out = negative ? -0.0 : 0.0;
    return true;
}

// Any number: the whole grammar, every error offset, every conversion.
ParseError number_general(const uint8_t* in, size_t pos, Entry& out) {
    const uint8_t* const first = in + pos;
    const uint8_t* p = first;
    const bool negative = *p == '-';
    p += negative;
    if (!is_digit(*p)) return bad(in, p);
    const uint8_t* const digits = p;
    uint64_t w = 0;
    if (*p == '0') {
        ++p;
    } else {
        p = read_digits(p, w);
    }
    const size_t int_digits = static_cast<size_t>(p - digits);

    if (*p != '.' && (*p | 0x20) != 'e') {
        if (!TERMINATOR[*p]) return bad(in, p);
        if (int_digits > 18) return big_integer(in, first, digits, p, negative, out);
        set_integer(out, negative, w);
        return ok();
    }

    size_t frac_digits = 0;
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return bad(in, p);
        const uint8_t* const frac = p;
        p = read_digits(p, w);
        frac_digits = static_cast<size_t>(p - frac);
    }
    int64_t exponent = 0;
    if ((*p | 0x20) == 'e') {
        ++p;
        const bool eneg = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (!is_digit(*p)) return bad(in, p);
        uint64_t e = 0;
        do {
            if (e > 4294967296u) return bad(in, p);
            e = e * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        } while (is_digit(*p));
        exponent = eneg ? -static_cast<int64_t>(e) : static_cast<int64_t>(e);
    }
    if (!TERMINATOR[*p]) return bad(in, p);

    out.kind = EntryKind::Float64;
    size_t significant = int_digits + frac_digits;
    if (significant > 19) {
        // Leading zeros (0.000…) do not count.
        const uint8_t* s = digits;
        while (*s == '0' || *s == '.') {
            significant -= *s == '0';
            ++s;
        }
    }
    if (significant > 19) return exact_double(in, first, p, negative, out);
    switch (fast_double(w, exponent - static_cast<int64_t>(frac_digits), negative, &out.d)) {
    case Conversion::Done: return ok();
    case Conversion::Overflow: return bad(in, first);
    case Conversion::Undecided: break;
    }
    return exact_double(in, first, p, negative, out);
}

}  // namespace marlune::parser::detail
