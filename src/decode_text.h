// Internal to loads: the shape of a non-ASCII text, and the decoders of such texts that
// live in instruction-set units of their own (decode_avx2.cpp, decode_avx512.cpp). Only
// declarations and a plain struct: nothing here may be code that such a unit builds for
// its CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marlune {

struct TextShape {
    size_t characters;
    uint32_t widest;  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF: the kind the str must have
};

// How far a decoder that leaves the last characters to another has gone: the bytes read,
// up to a character's start, and the units written for them.
struct TextDone {
    size_t bytes;
    size_t units;
};

// x86-64 only, and left out of the portable build. The text must be valid UTF-8, and the
// units wide enough for every character (as the shape says). AVX2's may leave the last few
// characters to the default decoder: they are told how many units there are.
#if defined(__x86_64__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_X86_TEXT 1
TextShape shape_avx2(const uint8_t* p, size_t n);
TextDone decode_avx2(const uint8_t* p, size_t n, uint8_t* out, size_t count);
TextDone decode_avx2(const uint8_t* p, size_t n, uint16_t* out, size_t count);
TextDone decode_avx2(const uint8_t* p, size_t n, uint32_t* out, size_t count);
TextShape shape_avx512(const uint8_t* p, size_t n);
void decode_avx512(const uint8_t* p, size_t n, uint8_t* out);
void decode_avx512(const uint8_t* p, size_t n, uint16_t* out);
void decode_avx512(const uint8_t* p, size_t n, uint32_t* out);
#endif

}  // namespace marlune
