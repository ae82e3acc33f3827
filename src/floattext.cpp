#include "floattext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace marlune {
namespace {

// Lays out the significand digits d[0..n) with the exponent e of d[0].
template <int FIXED_LOW, int FIXED_HIGH>
char* layout(char* p, const char* d, int n, int e) {
    if (e < FIXED_LOW || e > FIXED_HIGH) {
        *p++ = d[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, d + 1, static_cast<size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        unsigned a;
        if (e < 0) {
            *p++ = '-';
            a = static_cast<unsigned>(-e);
        } else {
            *p++ = '+';
            a = static_cast<unsigned>(e);
        }
        if (a >= 100) {
            *p++ = static_cast<char>('0' + a / 100);
            a %= 100;
            *p++ = static_cast<char>('0' + a / 10);
        } else if (a >= 10) {
            *p++ = static_cast<char>('0' + a / 10);
        }
        *p++ = static_cast<char>('0' + a % 10);
        return p;
    }
    if (e >= n - 1) {
        std::memcpy(p, d, static_cast<size_t>(n));
        p += n;
        std::memset(p, '0', static_cast<size_t>(e + 1 - n));
        p += e + 1 - n;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    if (e < 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<size_t>(-e - 1));
        p += -e - 1;
        std::memcpy(p, d, static_cast<size_t>(n));
        return p + n;
    }
    std::memcpy(p, d, static_cast<size_t>(e + 1));
    p += e + 1;
    *p++ = '.';
    std::memcpy(p, d + e + 1, static_cast<size_t>(n - e - 1));
    return p + (n - e - 1);
}

// Digits and exponent from the standard library's shortest scientific form.
template <int FIXED_LOW, int FIXED_HIGH, class F>
char* write(char* p, F value) {
    if (std::signbit(value)) {
        *p++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char sci[40];
    char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    char digits[20];
    int n = 0;
    const char* s = sci;
    for (; *s != 'e'; ++s)
        if (*s != '.') digits[n++] = *s;
    ++s;
    bool negative = *s++ == '-';
    int e = 0;
    for (; s < end; ++s) e = e * 10 + (*s - '0');
    if (negative) e = -e;
    return layout<FIXED_LOW, FIXED_HIGH>(p, digits, n, e);
}

}  // namespace

char* write_float_text(char* p, double value) { return write<-5, 15>(p, value); }
char* write_float_text(char* p, float value) { return write<-6, 12>(p, value); }

}  // namespace marlune
