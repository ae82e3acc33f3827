// Internal to loads: the shape of a non-ASCII text, and the decoders of such texts that
// live in an instruction-set unit of their own (decode_avx512.cpp). Only declarations and
// a plain struct: nothing here may be code that such a unit builds for its CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marlune {

struct TextShape {
    size_t characters;
    uint32_t widest;  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF: the kind the str must have
};

// x86-64 only, and left out of the portable build. The text must be valid UTF-8; the
// decoders take texts without characters above U+FFFF, into units wide enough for every
// character (as the shape says).
#if defined(__x86_64__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_AVX512_TEXT 1
TextShape shape_avx512(const uint8_t* p, size_t n);
void decode_avx512(const uint8_t* p, size_t n, uint8_t* out);
void decode_avx512(const uint8_t* p, size_t n, uint16_t* out);
#endif

}  // namespace marlune
