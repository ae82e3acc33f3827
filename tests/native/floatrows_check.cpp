// The float text's vector kernels against the plain ones, with no interpreter: it runs
// wherever the build does, the aarch64 one under emulation too (tests/test_floattext.py).
//
//   floatrows_check digits COUNT SEED  sixteen_digits() and the gap store of this build
//                                      (SSE2, NEON or plain) against the plain word forms
//   floatrows_check rows COUNT SEED    every row implementation this CPU runs, on rows of
//                                      random doubles at several strides and lengths, against
//                                      a layout of std::to_chars's shortest digits
//   floatrows_check write IMPL COUNT   one row of COUNT values with IMPL (for counting
//                                      instructions under emulation); prints its length
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "floattext_core.h"

using namespace marlune;

namespace {

int failures = 0;
#define CHECK(cond, ...) do { if (!(cond)) { if (++failures < 20) std::printf("FAIL " __VA_ARGS__); } } while (0)

constexpr const char* ROW_IMPLS[] = {"default", "avx2"};

// The plain forms' characters: the word with the lowest byte first.
std::string word_chars(uint64_t w) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>(w >> (8 * i));
    return s;
}

// Below 10^8, with the digit patterns the layout cares about: trailing zeros of every
// length, a lone digit anywhere, all zeros and all nines.
uint32_t group(std::mt19937_64& rng) {
    static constexpr uint32_t POW[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    switch (rng() % 5) {
    case 0: return static_cast<uint32_t>(rng() % 100000000);
    case 1: { uint32_t k = static_cast<uint32_t>(rng() % 9); return static_cast<uint32_t>(rng() % (100000000 / POW[k])) * POW[k]; }
    case 2: return static_cast<uint32_t>(1 + rng() % 9) * POW[rng() % 8];
    case 3: return 0;
    default: return 99999999;
    }
}

void check_digits(uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t a = group(rng), b = group(rng);
        const Sixteen got = sixteen_digits(a, b);
        const SixteenWords want = sixteen_words(a, b);
        char stored[16];
        store_chars(stored, got);
        const std::string chars = word_chars(want.high) + word_chars(want.low);
        CHECK(std::memcmp(stored, chars.data(), 16) == 0 && got.significant == want.significant,
              "digits of %08u %08u: %.16s (%d), expected %s (%d)\n", a, b, stored, got.significant, chars.c_str(),
              want.significant);
        // the lead and the first 15, from `point` on one place further: the byte at the gap
        // repeats the one before it (none before the first)
        const auto lead = static_cast<uint8_t>('1' + rng() % 9);
        const std::string text = static_cast<char>(lead) + chars.substr(0, 15);
        for (unsigned point = 0; point <= 16; ++point) {
            char out[16];
            store_with_gap(out, lead, got, point);
            for (unsigned k = 0; k < 16; ++k) {
                const char expected = k < point ? text[k] : k == 0 ? '\0' : text[k - 1];
                CHECK(out[k] == expected, "gap at %u of %08u %08u: byte %u is %02x\n", point, a, b, k,
                      static_cast<unsigned char>(out[k]));
            }
        }
    }
    std::printf("digits failures=%d\n", failures);
}

// This library's layout of the shortest digits std::to_chars finds: fixed notation for
// exponents -5 to 15 ("100.0", "0.00001"), else scientific ("1e+16", "1.5e-7").
std::string reference_text(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buffer[64];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific).ptr;
    std::string sci(buffer, end), d;
    const size_t epos = sci.find('e');
    for (size_t i = 0; i < epos; ++i)
        if (sci[i] != '.') d += sci[i];
    const int e = std::atoi(sci.c_str() + epos + 1);
    const int n = static_cast<int>(d.size());
    std::string text = v < 0 ? "-" : "";
    if (e < -5 || e > 15)
        return text + d[0] + (n > 1 ? "." + d.substr(1) : "") + "e" + (e >= 0 ? "+" : "-") + std::to_string(std::abs(e));
    if (e >= n - 1) return text + d + std::string(static_cast<size_t>(e + 1 - n), '0') + ".0";
    if (e < 0) return text + "0." + std::string(static_cast<size_t>(-e - 1), '0') + d;
    return text + d.substr(0, static_cast<size_t>(e + 1)) + "." + d.substr(static_cast<size_t>(e + 1));
}

// Data-like values in and around the fixed range with short and full digit counts, random
// bit patterns, and zeros, subnormals and non-finite values among them.
double value(std::mt19937_64& rng) {
    static constexpr double SPECIAL[] = {0.0, -0.0, 5e-324, -2.2250738585072009e-308, INFINITY, -INFINITY, NAN};
    switch (rng() % 8) {
    case 0: {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    case 1: return std::round(std::ldexp(static_cast<double>(rng() >> 11), -53) * 1e6) / 100.0 * (rng() & 1 ? 1 : -1);
    case 2: return static_cast<double>(static_cast<int64_t>(rng() >> 10) - (int64_t{1} << 53));
    case 3: return SPECIAL[rng() % 7];
    default: return std::ldexp(static_cast<double>(rng() >> 11), -53) * std::pow(10.0, static_cast<int>(rng() % 26) - 8);
    }
}

void check_rows(uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> values(static_cast<size_t>(count) * 3 + 8);
    for (double& v : values) v = value(rng);
    // the reference row, value by value; row implementations group values by three or four
    std::vector<std::string> ref(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        ref[i] = reference_text(values[i]);
        // and the single value's form, this build's sixteen_digits() included
        if (!std::isfinite(values[i])) continue;
        char single[24];
        const std::string got(single, text_of(single, digits_of(values[i])));
        CHECK(got == ref[i], "%s, expected %s\n", got.c_str(), ref[i].c_str());
    }
    std::string ran;
    for (const char* impl : ROW_IMPLS) {
        if (!set_float_rows_impl(impl)) continue;
        ran += ran.empty() ? impl : std::string(",") + impl;
        std::vector<char> out(values.size() * 25 + 64);
        for (std::ptrdiff_t step : {1, 3}) {
            for (size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, size_t{7}, size_t{count}}) {
                // from every start below 4, so that each value falls at each place of a group
                for (size_t start = 0; start < 4; ++start) {
                    if (start + length * static_cast<size_t>(step) > values.size()) continue;
                    const char* src = reinterpret_cast<const char*>(values.data() + start);
                    char* end = write_float_row(out.data(), src, step * 8, length);
                    std::string want;
                    for (size_t i = 0; i < length; ++i) want += ref[start + i * static_cast<size_t>(step)] + ",";
                    const std::string got(out.data(), end);
                    CHECK(got == want, "%s row of %zu from %zu, stride %td: differs at byte %zu\n", impl, length, start,
                          step, static_cast<size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin()));
                }
            }
        }
    }
    std::printf("rows %s failures=%d\n", ran.c_str(), failures);
}

void write_row(const char* impl, uint64_t count) {
    if (!set_float_rows_impl(impl)) {
        std::printf("no row implementation %s here\n", impl);
        std::exit(2);
    }
    std::mt19937_64 rng(1);
    std::vector<double> values(static_cast<size_t>(count));
    // normal values with 16 and 17 digits, as measured data has
    for (double& v : values) v = std::ldexp(static_cast<double>(rng() >> 11), -53) * std::pow(10.0, static_cast<int>(rng() % 12) - 4);
    std::vector<char> out(values.size() * 25);
    char* end = write_float_row(out.data(), reinterpret_cast<const char*>(values.data()), 8, values.size());
    std::printf("%td\n", end - out.data());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "digits" && argc == 4) check_digits(std::strtoull(argv[2], nullptr, 10), static_cast<unsigned>(std::atoi(argv[3])));
    else if (mode == "rows" && argc == 4) check_rows(std::strtoull(argv[2], nullptr, 10), static_cast<unsigned>(std::atoi(argv[3])));
    else if (mode == "write" && argc == 4) write_row(argv[2], std::strtoull(argv[3], nullptr, 10));
    else {
        std::fprintf(stderr, "usage: floatrows_check digits|rows COUNT SEED | write IMPL COUNT\n");
        return 2;
    }
    return failures != 0;
}
