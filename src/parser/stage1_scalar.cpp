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
    uint8_t need = 0;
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

ScanError scan_scalar(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& st, Offsets& index) {
    IndexRoom room = index_begin(index);
    size_t n = room.used;
    bool in_string = st.in_string != 0;
    bool escape_next = st.prev_backslash != 0;  // the previous byte was a backslash that is not itself escaped
    bool in_run = st.in_run != 0;               // the previous byte belongs to a run of other bytes
    bool control = st.control != 0;
    Utf8 utf8{st.utf8_need, st.utf8_lo, st.utf8_hi, st.utf8_bad};

    for (size_t block = from; block < to; block += 64) {
        if (room.size - n < 64) {
            room.used = n;
            room = index_grow(index, room, to - block);
        }
        uint32_t* const out = room.data;
        const size_t end = to - block < 64 ? to : block + 64;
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

    if (to == len && utf8.need) utf8.bad = true;  // a sequence cut off by the end
    st.in_string = in_string;
    st.prev_backslash = escape_next;
    st.in_run = in_run;
    st.control = control;
    st.utf8_need = static_cast<uint8_t>(utf8.need);
    st.utf8_lo = utf8.lo;
    st.utf8_hi = utf8.hi;
    st.utf8_bad = utf8.bad;

    if (in_string) return ScanError::OpenString;
    if (control) return ScanError::ControlInString;
    if (utf8.bad) return ScanError::BadUtf8;
    return ScanError::None;
}

}  // namespace marlune::parser::detail
