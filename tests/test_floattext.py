"""Float text and the string scan, checked natively.

A small C++ program is built from src/floattext.cpp, src/out.cpp and src/swar.h with the
compiler of the dev root. It checks the single form (which no Python entry point reaches
yet) and the double form against the standard library's shortest round-trip formatter
(std::to_chars) and reader (std::from_chars) on large samples, compares the portable and
SIMD string scans, and exercises the TypeError raisers inside an embedded interpreter.
Its single-form texts are also compared with numpy's shortest digits here.
"""

import math
import os
import shutil
import struct
import subprocess
import sysconfig
from pathlib import Path

import numpy as np
import pytest

from support import NO_CXX_ON_ARM64, skip_fixture_on_emulated_arm64
from test_dumps_scalars import float_text

ROOT = Path(__file__).resolve().parents[1]

PROGRAM = r"""
#include <Python.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "floattext.h"
#include "out.h"
#include "swar.h"

using namespace marlune;

static int failures = 0;
#define CHECK(cond, ...) do { if (!(cond)) { if (++failures < 20) std::printf("FAIL " __VA_ARGS__); } } while (0)

// Digits and exponent of the first digit, from a shortest scientific text "d.ddde+X".
static void sci_parts(const char* s, const char* end, std::string& digits, int& e) {
    std::string t(s, end);
    size_t i = t[0] == '-';
    digits.clear();
    for (; t[i] != 'e'; ++i) if (t[i] != '.') digits += t[i];
    e = std::atoi(t.c_str() + i + 1);
}

// Digits and exponent of our text.
static void our_parts(const char* s, const char* end, std::string& digits, int& e) {
    std::string t(s, end);
    if (t[0] == '-') t.erase(0, 1);
    auto epos = t.find('e');
    int exp10 = 0;
    if (epos != std::string::npos) { exp10 = std::atoi(t.c_str() + epos + 1); t.resize(epos); }
    auto dot = t.find('.');
    std::string intpart = t.substr(0, dot), frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    std::string all = intpart + frac;
    int point = static_cast<int>(intpart.size());
    size_t first = all.find_first_not_of('0');
    all.erase(0, first); point -= static_cast<int>(first);
    while (!all.empty() && all.back() == '0') all.pop_back();
    digits = all;
    e = point - 1 + exp10;
}

template <class F, class U>
static void check_value(F v, U bits) {
    char out[32];
    std::memset(out, '#', sizeof out);
    char* end = write_float_text(out, v);
    size_t n = static_cast<size_t>(end - out);
    CHECK(n <= (sizeof(F) == 8 ? 24u : 17u), "length %zu for %" PRIx64 "\n", n, static_cast<uint64_t>(bits));
    for (size_t i = 24; i < sizeof out; ++i) CHECK(out[i] == '#', "wrote past 24 bytes\n");
    F back;
    auto r = std::from_chars(out, end, back);
    CHECK(r.ec == std::errc() && r.ptr == end, "unparsable %.*s\n", (int)n, out);
    CHECK(std::memcmp(&back, &v, sizeof v) == 0, "round trip %.*s for %" PRIx64 "\n", (int)n, out,
          static_cast<uint64_t>(bits));
    if (v == 0) return;
    char ref[64];
    char* rend = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific).ptr;
    std::string d1, d2;
    int e1, e2;
    sci_parts(ref, rend, d1, e1);
    our_parts(out, end, d2, e2);
    CHECK(d1 == d2 && e1 == e2, "digits %s e%d, expected %s e%d (%.*s)\n", d2.c_str(), e2, d1.c_str(), e1,
          (int)n, out);
}

static void check_double(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, 8);
    if (std::isfinite(v)) check_value(v, bits);
}

static void check_float(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, 4);
    if (std::isfinite(v)) check_value(v, bits);
}

static void floats(uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < count; ++i) {
        check_double(rng());
        check_float(static_cast<uint32_t>(rng()));
    }
    // every subnormal and normal exponent, with the smallest, largest and a random significand
    for (uint64_t e = 0; e < 2047; ++e)
        for (uint64_t f : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 52) - 1, rng() >> 12})
            for (uint64_t s : {uint64_t{0}, uint64_t{1} << 63}) check_double(s | e << 52 | f);
    for (uint32_t e = 0; e < 255; ++e)
        for (uint32_t f : {0u, 1u, (1u << 23) - 1, static_cast<uint32_t>(rng()) >> 9}) check_float(e << 23 | f);
    // powers of ten and their neighbours, and the edges of the fixed range
    for (int k = -325; k <= 309; ++k) {
        double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        uint64_t b;
        std::memcpy(&b, &p, 8);
        for (int64_t d = -3; d <= 3; ++d) check_double(b + static_cast<uint64_t>(d));
        float pf = std::strtof(("1e" + std::to_string(k)).c_str(), nullptr);
        uint32_t bf;
        std::memcpy(&bf, &pf, 4);
        for (int32_t d = -3; d <= 3; ++d) check_float(bf + static_cast<uint32_t>(d));
    }
    // integers around 2^53 and 2^24
    for (int64_t d = -100; d <= 100; ++d) {
        check_value(static_cast<double>((int64_t{1} << 53) + d), d);
        check_value(static_cast<float>((1 << 24) + d), d);
    }
}

// Doubles where the digit search meets its rare cases: exact products (small exponents,
// integers and binary fractions), ties, and neighbours of short decimals.
static void doubles(uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t exponent = 1023 - 80 + rng() % 180;
        check_double((rng() & (uint64_t{1} << 63)) | exponent << 52 | (rng() >> 12));
        check_value(static_cast<double>(rng() >> (11 + rng() % 50)) / static_cast<double>(uint64_t{1} << (rng() % 40)), i);
        char text[40];
        int digits = 1 + static_cast<int>(rng() % 17);
        uint64_t mantissa = rng() % 100000000000000000ULL;
        std::snprintf(text, sizeof text, "%.*llue%d", digits, static_cast<unsigned long long>(mantissa),
                      static_cast<int>(rng() % 640) - 330);
        double d = std::strtod(text, nullptr);
        uint64_t b;
        std::memcpy(&b, &d, 8);
        for (int64_t k = -2; k <= 2; ++k) check_double(b + static_cast<uint64_t>(k));
    }
    for (uint64_t v = 1; v < (uint64_t{1} << 20); ++v)
        for (int j = 0; j < 4; ++j) check_value(static_cast<double>(v) / (1 << j), v);
}

static void print_floats(uint64_t count, unsigned seed) {
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t bits = rng();
        if (i % 4 == 0) bits &= 0x807FFFFFu | (rng() % 3 ? 0x3F800000u : 0u);  // bias to small exponents
        float v;
        std::memcpy(&v, &bits, 4);
        if (!std::isfinite(v)) continue;
        char out[24];
        char* end = write_float_text(out, v);
        std::printf("%08x %.*s\n", bits, (int)(end - out), out);
    }
}

static bool reference_flag(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

static void scans(uint64_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    const unsigned char interesting[] = {0, 1, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x5b, 0x5c, 0x5d, 0x7f, 0x80, 0x9f, 0xa0, 0xdc, 0xe2, 0xff};
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char block[16];
        for (auto& b : block)
            b = rng() % 2 ? interesting[rng() % sizeof interesting] : static_cast<unsigned char>(0x23 + rng() % 0x39);
        if (rng() % 4 == 0) std::memset(block, 'a', 16);  // mostly plain blocks
        if (rng() % 2) block[rng() % 16] = interesting[rng() % sizeof interesting];
        unsigned expected = 16;
        for (unsigned j = 0; j < 16; ++j)
            if (reference_flag(block[j])) { expected = j; break; }
        char a[16], b[16];
        unsigned ka = swar::copy_block_portable(a, reinterpret_cast<const char*>(block));
        CHECK(ka == expected && std::memcmp(a, block, 16) == 0, "portable block %u != %u\n", ka, expected);
#ifdef __SSE2__
        unsigned kb = swar::copy_block_sse2(b, reinterpret_cast<const char*>(block));
        CHECK(kb == expected && std::memcmp(b, block, 16) == 0, "sse2 block %u != %u\n", kb, expected);
#else
        (void)b;
#endif
        uint64_t w = swar::load(reinterpret_cast<const char*>(block));
        bool any = false;
        for (unsigned j = 0; j < 8; ++j) any |= reference_flag(block[j]);
        CHECK((swar::escape_marks(w) != 0) == any, "word test\n");
    }
    // every byte value at every position of an otherwise plain word
    for (unsigned c = 0; c < 256; ++c)
        for (unsigned pos = 0; pos < 8; ++pos)
            for (unsigned char fill : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0x20),
                                       static_cast<unsigned char>(0x23), static_cast<unsigned char>(0xff)}) {
                char bytes[8];
                std::memset(bytes, fill, 8);
                bytes[pos] = static_cast<char>(c);
                uint64_t m = swar::escape_marks(swar::load(bytes));
                bool flagged = reference_flag(static_cast<unsigned char>(c)) || reference_flag(fill);
                CHECK((m != 0) == flagged, "word byte %02x at %u\n", c, pos);
                if (reference_flag(static_cast<unsigned char>(c)) && !reference_flag(fill))
                    CHECK(swar::first_mark(m) == pos, "first mark of %02x at %u\n", c, pos);
            }
}

static std::string pending_message() {
    PyObject* exc = PyErr_GetRaisedException();
    std::string text = "<none>";
    if (exc) {
        PyObject* s = PyObject_Str(exc);
        text = std::string(Py_TYPE(exc)->tp_name) + ": " + (s ? PyUnicode_AsUTF8(s) : "?");
        PyObject* cause = PyException_GetCause(exc);
        if (cause) {
            text += " <- " + std::string(Py_TYPE(cause)->tp_name);
            Py_DECREF(cause);
        }
        Py_XDECREF(s);
        Py_DECREF(exc);
    }
    return text;
}

static void raisers() {
    Py_Initialize();
    raise_type_error("plain message");
    CHECK(pending_message() == "TypeError: plain message", "plain\n");
    raise_type_error("with\0nul", 8);
    CHECK(pending_message() == "TypeError: marlune: error", "nul\n");
    raise_type_error("caf\xc3\xa9 \xe2\x86\x92", 9);
    CHECK(pending_message() == "TypeError: caf\xc3\xa9 \xe2\x86\x92", "utf-8\n");
    PyObject* cause = PyObject_CallFunction(PyExc_ValueError, "s", "inner");
    raise_type_error_caused_by("outer", 5, cause);
    CHECK(pending_message() == "TypeError: outer <- ValueError", "cause\n");
    cause = PyObject_CallFunction(PyExc_KeyError, "s", "k");
    raise_type_error_caused_by("a\0b", 3, cause);
    CHECK(pending_message() == "TypeError: marlune: error <- KeyError", "nul with cause\n");
    raise_type_error_caused_by("no cause", 8, nullptr);
    CHECK(pending_message() == "TypeError: no cause", "no cause\n");
    Py_FinalizeEx();
}

int main(int argc, char** argv) {
    std::string mode = argv[1];
    uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    if (mode == "floats") floats(count, seed);
    else if (mode == "doubles") doubles(count, seed);
    else if (mode == "print-floats") { print_floats(count, seed); return 0; }
    else if (mode == "scans") scans(count, seed);
    else if (mode == "raisers") raisers();
    std::printf("%s failures=%d\n", mode.c_str(), failures);
    return failures != 0;
}
"""


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    skip_fixture_on_emulated_arm64(NO_CXX_ON_ARM64)
    cxx = shutil.which("g++") or shutil.which("clang++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    work = tmp_path_factory.mktemp("floattext")
    source = work / "check.cpp"
    source.write_text(PROGRAM)
    exe = work / "check"
    include = sysconfig.get_paths()["include"]
    libdir = sysconfig.get_config_var("LIBDIR")
    ldlib = sysconfig.get_config_var("LDLIBRARY") or ""
    libname = "python" + sysconfig.get_config_var("LDVERSION")
    cmd = [
        cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror",
        "-I", str(ROOT / "src"), "-I", include,
        str(source), str(ROOT / "src" / "floattext.cpp"), str(ROOT / "src" / "out.cpp"),
        "-L", libdir, "-l" + libname, "-o", str(exe),
    ]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr + "\n" + ldlib
    return exe


def run(program, *args):
    proc = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_double_and_single_forms_round_trip_with_shortest_digits(program):
    out = run(program, "floats", 2_000_000, 7)
    assert out.strip() == "floats failures=0"


def test_double_form_on_exact_and_tie_cases(program):
    assert run(program, "doubles", 300_000, 11).strip() == "doubles failures=0"


def test_string_block_and_word_scans(program):
    assert run(program, "scans", 500_000, 3).strip() == "scans failures=0"


def test_type_error_raisers(program):
    assert run(program, "raisers").strip() == "raisers failures=0"


def single_text(x):
    """This library's single layout of numpy's shortest float32 digits."""
    sci = np.format_float_scientific(x, unique=True, trim="-")
    mantissa, exp = sci.split("e")
    negative = mantissa.startswith("-")
    digits = mantissa.lstrip("-").replace(".", "").rstrip("0") or "0"
    value = float(("-" if negative else "") + digits[0] + "." + (digits[1:] or "0") + "e" + exp)
    if value == 0:
        return "-0.0" if negative else "0.0"
    return float_text(value, -6, 12)  # same digits: float_text only lays them out


def test_single_form_matches_numpy(program):
    lines = run(program, "print-floats", 30000, 5).split()
    pairs = list(zip(lines[::2], lines[1::2]))
    assert len(pairs) > 20000
    for bits, text in pairs:
        x = np.frombuffer(bytes.fromhex(bits)[::-1], dtype=np.float32)[0]
        assert text == single_text(x), (bits, text)


@pytest.mark.parametrize(
    "value, text",
    [
        (1e12, "1000000000000.0"),
        (1e13, "1e+13"),
        (0.000001, "0.000001"),
        (0.0000001, "1e-7"),
        (0.1, "0.1"),
        (16777216.0, "16777216.0"),
        (-0.0, "-0.0"),
        (3.4028234663852886e38, "3.4028235e+38"),
        (1e-45, "1e-45"),
        (-1.17549435e-38, "-1.1754944e-38"),
        (0.3, "0.3"),
        (-0.0000012345678, "-0.0000012345678"),
    ],
)
def test_single_form_table(value, text):
    x = np.float32(value)
    assert single_text(x) == text
    assert np.float32(text) == x
