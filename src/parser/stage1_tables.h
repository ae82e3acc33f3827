// Internal to stage 1: the byte tables of the vector implementations, most of them one
// 16-byte lane; byte shuffles look up within a 128-bit lane, so wider units repeat them in
// every lane. Data only, so every instruction-set unit may include it.
#pragma once

#include <cstdint>

#include "bit_positions.h"  // BIT_POSITIONS, for the offset writers

namespace marlune::parser::detail {

// White space and structural characters by the low nibble: a byte is white space when
// it equals the entry for its low nibble, structural when it does so once 0x20 is set in
// it, which maps [ ] to { }. That also takes the control bytes 0x0C and 0x1A, which the
// caller removes. Bytes from 0x80 up look up 0 and match nothing.
alignas(16) constexpr uint8_t SPACE_BY_LOW[16] = {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x0A, 0, 0, 0x0D, 0, 0};
alignas(16) constexpr uint8_t STRUCTURAL_BY_LOW[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x7B, 0x2C, 0x7D, 0, 0};

// UTF-8 errors seen in a pair of bytes (previous, current), one bit per kind; a pair is in
// error when the entries for the previous byte's two nibbles and the current byte's high
// nibble share a bit.
//   0x01 lead byte not followed by a continuation
//   0x02 continuation after an ASCII byte
//   0x04 E0 followed by 80..9F (overlong)
//   0x08 F4..FF followed by 90..BF (above U+10FFFF)
//   0x10 ED followed by A0..BF (surrogate)
//   0x20 C0 or C1 (overlong)
//   0x40 F0 followed by 80..8F (overlong), or F5..FF followed by 80..8F
//   0x80 two continuations: an error unless the second is the 3rd or 4th byte of a sequence
alignas(16) constexpr uint8_t PREV_HIGH[16] = {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
                                               0x80, 0x80, 0x80, 0x80, 0x21, 0x01, 0x15, 0x49};
alignas(16) constexpr uint8_t PREV_LOW[16] = {0xE7, 0xA3, 0x83, 0x83, 0x8B, 0xCB, 0xCB, 0xCB,
                                              0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xDB, 0xCB, 0xCB};
alignas(16) constexpr uint8_t CURRENT_HIGH[16] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                                  0xE6, 0xAE, 0xBA, 0xBA, 0x01, 0x01, 0x01, 0x01};
// The end of a block: a lead byte in its last 16 whose sequence needs more bytes than
// remain in the block stays above zero after a saturating subtraction of this; the bytes
// before subtract 0xFF. A vector of the block's last BYTES bytes loads its last BYTES.
alignas(64) constexpr uint8_t INCOMPLETE_ABOVE[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

// The block loop's vector constants, whole vectors in memory: a byte in every byte, a
// 16-byte table in every lane, and the offset writers' steps. Made from immediates, they
// were all built at the start of every window and spilled around the index's growth,
// which a small document paid on every call. Defined out of line (stage1.cpp), so that
// the compiler cannot fold them back into immediates.
struct BlockConstants {
    alignas(64) uint8_t control[64];  // 0x1F: the highest control byte
    alignas(64) uint8_t case_bit[64];  // 0x20
    alignas(64) uint8_t quote[64];
    alignas(64) uint8_t backslash[64];
    alignas(64) uint8_t low_nibble[64];  // 0x0F
    alignas(64) uint8_t third[64];  // 0x60, 0x70: bytes that lead three- and four-byte sequences
    alignas(64) uint8_t fourth[64];
    alignas(64) uint8_t high[64];  // 0x80
    alignas(64) uint8_t space[64];  // the 16-byte tables above, in every lane
    alignas(64) uint8_t structural[64];
    alignas(64) uint8_t prev_high[64];
    alignas(64) uint8_t prev_low[64];
    alignas(64) uint8_t current_high[64];
    alignas(32) uint32_t steps[8][8];  // 8 * i in every lane of row i (AVX2 and SSE4.2)
};
extern const BlockConstants BLOCK;

}  // namespace marlune::parser::detail
