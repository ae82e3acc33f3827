// Strings on input: resolving the escapes of the strings that have them.
#include "parser/strings.h"

namespace marlune::parser::detail {

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
const Splats SPLATS = {{'"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"'},
                       {'\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\',
                        '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\'}};
#endif

namespace {

constexpr uint8_t NO_HEX = 0xFF;

struct HexTable {
    uint8_t value[256];
    constexpr HexTable() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = NO_HEX;
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 6; ++i) {
            value['a' + i] = static_cast<uint8_t>(10 + i);
            value['A' + i] = static_cast<uint8_t>(10 + i);
        }
    }
};
constexpr HexTable HEX;

// The four hexadecimal digits at p, or -1.
inline int32_t hex4(const uint8_t* p) {
    const uint32_t a = HEX.value[p[0]], b = HEX.value[p[1]], c = HEX.value[p[2]], d = HEX.value[p[3]];
    if ((a | b | c | d) & 0xF0) return -1;
    return static_cast<int32_t>((a << 12) | (b << 8) | (c << 4) | d);
}

// The byte a one-letter escape stands for, or 0 for a letter that is no escape.
struct EscapeTable {
    uint8_t value[256];
    constexpr EscapeTable() : value{} {
        value['"'] = '"';
        value['\\'] = '\\';
        value['/'] = '/';
        value['b'] = '\b';
        value['f'] = '\f';
        value['n'] = '\n';
        value['r'] = '\r';
        value['t'] = '\t';
    }
};
constexpr EscapeTable ESCAPES;

inline uint8_t* put_utf8(uint8_t* dst, uint32_t cp) {
    if (cp < 0x80) {
        *dst++ = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
        *dst++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
        *dst++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *dst++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
        *dst++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        *dst++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
        *dst++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
        *dst++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        *dst++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        *dst++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
    return dst;
}

}  // namespace

// The resolved text goes after the texts already in `strings`, where it stays. It is
// shorter than its source, so the texts of a document never need more room than the
// document, plus the 32 bytes that a last block may write beyond its text.
ParseError unescape(const uint8_t* in, const uint8_t* start, const uint8_t* src, uint32_t high,
                    Buffer<uint8_t>& strings, Entry& out) {
    uint8_t* const dst0 = strings.data() + strings.size();
    const size_t prefix = static_cast<size_t>(src - start);
    std::memcpy(dst0, start, prefix);
    uint8_t* dst = dst0 + prefix;
    bool ascii = high == 0;
    // The masks of the 32 bytes from `base`: the next escape of a dense run is found in them,
    // with no scan of its own.
    const uint8_t* base = src;
    Masks m = masks_of(base);
    for (;;) {
        // src is at a backslash
        const uint8_t letter = src[1];
        if (letter == 'u') {
            int32_t unit = hex4(src + 2);
            if (unit < 0) return {ParseErrorKind::BadCodePoint, static_cast<size_t>(src - in)};
            uint32_t cp = static_cast<uint32_t>(unit);
            size_t used = 6;
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                int32_t low = -1;
                if (cp <= 0xDBFF && src[6] == '\\' && src[7] == 'u') low = hex4(src + 8);
                if (low < 0xDC00 || low > 0xDFFF)
                    return {ParseErrorKind::BadCodePoint, static_cast<size_t>(src - in)};
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                used = 12;
            }
            ascii &= cp < 0x80;
            dst = put_utf8(dst, cp);
            src += used;
            // Runs of \u (text written with ensure_ascii) go straight on. After the other
            // escapes, which come mixed with text, the masks below find the next one with no
            // branch on whether it follows at once.
            if (*src == '\\') continue;
        } else {
            const uint8_t byte = ESCAPES.value[letter];
            if (!byte) return {ParseErrorKind::BadEscape, static_cast<size_t>(src - in)};
            *dst++ = byte;
            src += 2;
        }
        // Copy on to the next backslash or the closing quote. Each block is stored whole:
        // `strings` has 32 bytes of room beyond the texts.
        for (;;) {
            // The masks at hand when the next backslash or quote lies within them; else a scan
            // from src, so that a long run of text goes on in whole blocks (and when none is
            // found, off is 0).
            size_t off = static_cast<size_t>(src - base);
            if (off >= 32 || ((m.backslash | m.quote) >> off) == 0) {
                base = src;
                m = masks_of(base);
                off = 0;
            }
            const uint32_t backslash = m.backslash >> off, quote = m.quote >> off, high_bits = m.high >> off;
            copy32(dst, src);
            const uint32_t before = below_first(quote);
            if (backslash & before) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(backslash));
                ascii &= (high_bits & ((1u << k) - 1u)) == 0;
                dst += k;
                src += k;
                break;
            }
            if (quote) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(quote));
                ascii &= (high_bits & before) == 0;
                dst += k;
                src += k;
                const size_t n = static_cast<size_t>(dst - dst0);
                strings.set_size(strings.size() + n);
                out.kind = EntryKind::Text;
                out.ascii = ascii;
                out.count = static_cast<uint32_t>(n);
                out.text = reinterpret_cast<const char*>(dst0);
                return {ParseErrorKind::None, 0};
            }
            ascii &= high_bits == 0;
            dst += 32;
            src += 32;
        }
    }
}

}  // namespace marlune::parser::detail
