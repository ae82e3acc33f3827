// Stage 1, portable: one byte at a time, a plain state machine. It is the reference the
// vector implementations are tested against, so it stays simple rather than clever.
#include <array>

#include "parser/stage1_impl.h"

namespace marlune::parser::detail {
namespace {

constexpr uint8_t OTHER = 0, STRUCTURAL = 1, SPACE = 2, QUOTE = 3;

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> t{};
    for (uint8_t c : {'{', '}', '[', ']', ':', ','}) t[c] = STRUCTURAL;
    for (uint8_t c : {' ', '\t', '\n', '\r'}) t[c] = SPACE;
    t['"'] = QUOTE;
    return t;
}
constexpr std::array<uint8_t, 256> CLASS = make_classes();

// RFC 3629: the lead byte fixes how many continuation bytes follow and the range of the
// first one (which rules out overlongs, surrogates and code points above U+10FFFF).
struct Utf8 {
    unsigned need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    bool bad = false;

    void step(uint8_t c) {
        if (need) {
            if (c < lo || c > hi) {
                bad = true;
                return;
            }
            --need;
            lo = 0x80;
            hi = 0xBF;
        } else if (c >= 0x80) {
            if (c < 0xC2 || c > 0xF4) {
                bad = true;
            } else if (c < 0xE0) {
                need = 1;
            } else if (c < 0xF0) {
                need = 2;
                lo = c == 0xE0 ? 0xA0 : 0x80;
                hi = c == 0xED ? 0x9F : 0xBF;
            } else {
                need = 3;
                lo = c == 0xF0 ? 0x90 : 0x80;
                hi = c == 0xF4 ? 0x8F : 0xBF;
            }
        }
    }
};

}  // namespace

ScanError scan_scalar(const uint8_t* doc, size_t len, Offsets& index) {
    IndexRoom room = index_begin(index);
    size_t n = room.used;
    bool in_string = false;
    bool escape_next = false;  // the previous byte was a backslash that is not itself escaped
    bool in_run = false;       // the previous byte belongs to a run of other bytes
    bool control = false;
    Utf8 utf8;

    for (size_t block = 0; block < len; block += 64) {
        if (room.size - n < 64) {
            room.used = n;
            index_grow(index, room, len - block);
        }
        uint32_t* const out = room.data;
        const size_t end = len - block < 64 ? len : block + 64;
        for (size_t i = block; i < end; ++i) {
            const uint8_t c = doc[i];
            const bool escaped = escape_next;
            escape_next = c == '\\' && !escaped;
            if (!utf8.bad) utf8.step(c);
            if (in_string) {
                control |= c < 0x20;
                if (c == '"' && !escaped) in_string = false;
                continue;
            }
            // An escaped quote outside a string is an ordinary byte.
            const uint8_t cls = CLASS[c] == QUOTE && escaped ? OTHER : CLASS[c];
            switch (cls) {
            case QUOTE:
                out[n++] = static_cast<uint32_t>(i);
                in_string = true;
                in_run = false;
                break;
            case STRUCTURAL:
                out[n++] = static_cast<uint32_t>(i);
                in_run = false;
                break;
            case SPACE:
                in_run = false;
                break;
            default:
                if (!in_run) out[n++] = static_cast<uint32_t>(i);
                in_run = true;
                break;
            }
        }
    }
    room.used = n;
    index_end(index, room);

    if (in_string) return ScanError::OpenString;
    if (control) return ScanError::ControlInString;
    if (utf8.bad || utf8.need) return ScanError::BadUtf8;
    return ScanError::None;
}

}  // namespace marlune::parser::detail
