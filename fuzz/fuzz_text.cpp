// libFuzzer target: the vector decoders of non-ASCII text (AVX2 and AVX-512, where the CPU has
// them) must find the shape of a valid UTF-8 text and decode it into the units of its str as
// a plain decoder does. The text and the units lie in blocks of exactly their size, so that
// the sanitizer catches any read or write beyond either.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "decode_text.h"

using namespace marlune;

namespace {

// A valid text from any input: each byte's top two bits choose a character of one, two,
// three or four UTF-8 bytes, and its low bits with the next bytes choose which.
std::vector<uint8_t> text_of(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size;) {
        const uint8_t pick = data[i++];
        auto next = [&] { return i < size ? data[i++] : uint8_t{0}; };
        uint32_t c;
        switch (pick >> 6) {
        case 0: c = pick & 0x7F; break;
        case 1: c = 0x80 + ((pick & 0x3F) << 5 | (next() & 0x1F)) % 0x780; break;
        case 2: {
            c = 0x800 + ((pick & 0x3F) << 10 | next() << 2 | (next() & 3)) % 0xF800;
            if (c >= 0xD800 && c <= 0xDFFF) c += 0x800;  // no surrogates in UTF-8
            break;
        }
        default: c = 0x10000 + ((pick & 0x3F) << 14 | next() << 6 | (next() & 0x3F)) % 0x100000; break;
        }
        if (c < 0x80) {
            out.push_back(static_cast<uint8_t>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | c >> 6));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<uint8_t>(0xE0 | c >> 12));
            out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | c >> 18));
            out.push_back(static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The plain decoder: a character at a time.
std::vector<uint32_t> characters_of(const uint8_t* p, size_t n) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n;) {
        const uint32_t b = p[i];
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) c = c << 6 | (p[i + k] & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

[[noreturn]] void fail(const char* what, size_t n) {
    std::fprintf(stderr, "%s differs from the plain decoder on a text of %zu bytes\n", what, n);
    std::abort();
}

// Units of the text's width, decoded by the AVX2 or the AVX-512 form into a block of exactly
// their number; AVX2's stops short of the end, and the plain decoder's characters finish it.
template <class Unit>
void check_decode(const char* name, bool avx512, const uint8_t* text, size_t n, const std::vector<uint32_t>& want) {
    const size_t count = want.size();
    Unit* units = new Unit[count];
    if (avx512) {
        decode_avx512(text, n, units);
    } else {
        const TextDone done = decode_avx2(text, n, units, count);
        if (done.bytes > n || done.units > count) fail(name, n);
        if (done.bytes < n && (text[done.bytes] & 0xC0) == 0x80) fail(name, n);  // inside a character
        if (characters_of(text, done.bytes).size() != done.units) fail(name, n);
        for (size_t i = done.units; i < count; ++i) units[i] = static_cast<Unit>(want[i]);
    }
    for (size_t i = 0; i < count; ++i)
        if (units[i] != want[i]) fail(name, n);
    delete[] units;
}

void check(bool avx512, const uint8_t* text, size_t n, const std::vector<uint32_t>& want) {
    const char* name = avx512 ? "avx512" : "avx2";
    uint32_t top = 0;
    for (uint32_t c : want) top = c > top ? c : top;
    const uint32_t widest = top > 0xFFFF ? 0x10FFFF : top > 0xFF ? 0xFFFF : top > 0x7F ? 0xFF : 0x7F;
    const TextShape shape = avx512 ? shape_avx512(text, n) : shape_avx2(text, n);
    if (shape.characters != want.size() || shape.widest != widest) fail(name, n);
    if (widest <= 0xFF)
        check_decode<uint8_t>(name, avx512, text, n, want);
    else if (widest <= 0xFFFF)
        check_decode<uint16_t>(name, avx512, text, n, want);
    else
        check_decode<uint32_t>(name, avx512, text, n, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef MARLUNE_X86_TEXT
    const std::vector<uint8_t> made = text_of(data, size);
    const size_t n = made.size();
    uint8_t* text = new uint8_t[n ? n : 1];
    if (n) std::memcpy(text, made.data(), n);
    const std::vector<uint32_t> want = characters_of(text, n);
    const cpu::Features& f = cpu::features();
    if (f.avx2 && f.popcnt) check(false, text, n, want);
    if (f.avx512f && f.avx512bw && f.avx512vl && f.avx512vbmi2 && f.bmi2 && f.popcnt) check(true, text, n, want);
    delete[] text;
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
