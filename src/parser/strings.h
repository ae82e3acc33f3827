// Strings on input, the hot path: find the closing quote 32 bytes at a time; strings with
// escapes go on in unescape (strings.cpp).
#pragma once

#include <cstring>

#include "parser/parser.h"

#include "neon_masks.h"

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#include <emmintrin.h>
#endif

namespace marlune::parser::detail {

struct Masks {
    uint32_t quote;
    uint32_t backslash;
    uint32_t high;  // bytes of 0x80 and above
};

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
// Splats the compares read from memory (strings.cpp): built from immediates, they were
// hoisted to the grammar's dispatch and made for every value, strings or not.
struct Splats {
    alignas(16) uint8_t quote[16];
    alignas(16) uint8_t backslash[16];
};
extern const Splats SPLATS;
#endif

// Bit i of each mask describes byte p[i], for 32 bytes.
inline Masks masks_of(const uint8_t* p) {
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i quote = _mm_load_si128(reinterpret_cast<const __m128i*>(SPLATS.quote));
    const __m128i backslash = _mm_load_si128(reinterpret_cast<const __m128i*>(SPLATS.backslash));
    auto join = [](__m128i lo, __m128i hi) {
        return static_cast<uint32_t>(_mm_movemask_epi8(lo)) |
               (static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16);
    };
    return {join(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(b, quote)),
            join(_mm_cmpeq_epi8(a, backslash), _mm_cmpeq_epi8(b, backslash)), join(a, b)};
#elif defined(MARLUNE_NEON)
    const uint8x16_t a = vld1q_u8(p), b = vld1q_u8(p + 16);
    const uint8x16_t quote = vdupq_n_u8('"'), backslash = vdupq_n_u8('\\');
    const uint64_t qb = neon::bits64(vceqq_u8(a, quote), vceqq_u8(b, quote), vceqq_u8(a, backslash),
                                     vceqq_u8(b, backslash));
    const uint32_t high = neon::bits32(vcltzq_s8(vreinterpretq_s8_u8(a)), vcltzq_s8(vreinterpretq_s8_u8(b)));
    return {static_cast<uint32_t>(qb), static_cast<uint32_t>(qb >> 32), high};
#else
    Masks m{0, 0, 0};
    for (unsigned i = 0; i < 32; ++i) {
        m.quote |= static_cast<uint32_t>(p[i] == '"') << i;
        m.backslash |= static_cast<uint32_t>(p[i] == '\\') << i;
        m.high |= static_cast<uint32_t>(p[i] >> 7) << i;
    }
    return m;
#endif
}

inline void copy32(uint8_t* dst, const uint8_t* src) {
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)));
#else
    std::memcpy(dst, src, 32);
#endif
}

// Bits below the lowest set bit of m; all bits when m is 0.
inline uint32_t below_first(uint32_t m) { return (m & (0u - m)) - 1u; }

// Resolves the escapes of a string whose content starts at `start`; `src` is its first
// backslash and `high` tells whether the bytes before it include any from 0x80 up.
ParseError unescape(const uint8_t* in, const uint8_t* start, const uint8_t* src, uint32_t high,
                    Buffer<uint8_t>& strings, Entry& out);

// Any string whose opening quote is at pos: fills out with its content. A string without
// escapes is left where it is, in the document; at its first backslash, unescape
// (strings.cpp) takes over from where the scan stands and writes the resolved text after
// the texts already in `strings`. Returns none or the error.
// `room` is called before the first escape is resolved: the strings buffer must then get the
// room that the string's source span needs (see grammar.h).
template <class Room>
[[gnu::always_inline]] inline ParseError parse_string(const uint8_t* in, size_t pos, Buffer<uint8_t>& strings, Entry& out,
                                                  Room room) {
    const uint8_t* const start = in + pos + 1;
    const uint8_t* p = start;
    uint32_t high = 0;
    for (;;) {
        const Masks m = masks_of(p);
        const uint32_t before = below_first(m.quote);
        if (m.backslash & before) [[unlikely]] {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(m.backslash));
            room();
            return unescape(in, start, p + k, high | (m.high & ((1u << k) - 1u)), strings, out);
        }
        if (m.quote) {
            high |= m.high & before;
            out.kind = EntryKind::Text;
            out.ascii = high == 0;
            out.count = static_cast<uint32_t>(p - start) + static_cast<unsigned>(__builtin_ctz(m.quote));
            out.text = reinterpret_cast<const char*>(start);
            return {ParseErrorKind::None, 0};
        }
        high |= m.high;
        p += 32;
    }
}

}  // namespace marlune::parser::detail
