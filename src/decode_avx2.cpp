// Non-ASCII text for loads with AVX2 and POPCNT: the two passes of decode.cpp's default
// decoder, sixteen bytes of text a step. A step makes a unit for every one of its bytes as
// if a character began there (its other bytes read past the step), then keeps the units of
// the bytes that do begin one: a table of lane orders packs them, as AVX2 has no compress.
// AVX2 has no masked loads or stores either: the steps stop where they would read past the
// text or write past the str, and the default decoder does the last few characters; a text
// under 16 bytes is loaded by overlapping reads and decoded into room of its own.
#if defined(__x86_64__)

#include <immintrin.h>

#include "bit_positions.h"
#include "decode_text.h"

namespace marlune {
namespace {

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i bytes(int b) { return _mm_set1_epi8(static_cast<char>(b)); }

// For a mask of eight lanes, the indices of its set bits in order, then zeros: the lane
// order that packs the lanes it keeps.
inline __m128i order_of(unsigned mask8) { return load8(BIT_POSITIONS.of[mask8 & 0xFF]); }

// For 0 <= k <= 8, the byte order that moves the low bytes of a vector up by k.
struct ShiftUp {
    alignas(16) uint8_t of[9][16];
    constexpr ShiftUp() : of{} {
        for (int k = 0; k <= 8; ++k)
            for (int i = 0; i < 16; ++i) of[k][i] = static_cast<uint8_t>(i >= k ? i - k : 0x80);
    }
};
constexpr ShiftUp UP;

inline __m128i load4(const uint8_t* p) {
    uint32_t x;
    __builtin_memcpy(&x, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(x));
}

// The 1 to 15 bytes at p, zeros after them, with no byte beyond them read: two loads that
// overlap, the second moved up into place.
inline __m128i load_short(const uint8_t* p, size_t n) {
    if (n >= 8) return _mm_or_si128(load8(p), _mm_shuffle_epi8(load8(p + n - 8), load16(UP.of[n - 8])));
    if (n >= 4) return _mm_or_si128(load4(p), _mm_shuffle_epi8(load4(p + n - 4), load16(UP.of[n - 4])));
    const uint32_t x = p[0] | uint32_t{p[n / 2]} << (8 * (n / 2)) | uint32_t{p[n - 1]} << (8 * (n - 1));
    return _mm_cvtsi32_si128(static_cast<int>(x));
}

// The bytes among sixteen that begin a character (those not 10xxxxxx), one bit each.
inline unsigned leads_of(__m128i b0) {
    const __m128i continuation = _mm_cmpeq_epi8(_mm_and_si128(b0, bytes(0xC0)), bytes(0x80));
    return ~static_cast<unsigned>(_mm_movemask_epi8(continuation)) & 0xFFFF;
}

// The bytes of a step: sixteen from its start in b0, and the same moved on by one, two and
// three bytes, where the bytes after a lead are.
struct Bytes {
    __m128i b0, b1, b2, b3;

    // Read in place: the first `vectors` of them, 15 + vectors bytes from p.
    template <int vectors>
    static Bytes at(const uint8_t* p) {
        const __m128i none = _mm_setzero_si128();
        return {load16(p), vectors > 1 ? load16(p + 1) : none, vectors > 2 ? load16(p + 2) : none,
                vectors > 3 ? load16(p + 3) : none};
    }
    // Sixteen bytes already loaded, zeros after them.
    static Bytes of(__m128i v) { return {v, _mm_srli_si128(v, 1), _mm_srli_si128(v, 2), _mm_srli_si128(v, 3)}; }
};

// Units of one byte: ASCII and two-byte characters up to U+00FF (leads C2 and C3).
struct Latin1 {
    using Unit = uint8_t;
    static constexpr int VECTORS = 2;  // of Bytes, that a step uses

    static uint8_t* step(const Bytes& b, uint8_t* out) {
        const __m128i b0 = b.b0;
        const unsigned leads = leads_of(b0);
        // a lead's two low bits, then the six of the byte after it
        const __m128i two = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(b0, 6), bytes(0xC0)),
                                         _mm_and_si128(b.b1, bytes(0x3F)));
        const __m128i units = _mm_blendv_epi8(b0, two, b0);  // bytes from 0x80 up: a lead's (or not kept)
        const unsigned low = leads & 0xFF, high = leads >> 8;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(units, order_of(low)));
        out += _mm_popcnt_u32(low);
        const __m128i upper = _mm_add_epi8(order_of(high), bytes(8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(units, upper));
        return out + _mm_popcnt_u32(high);
    }
};

// Units of two bytes: every character up to U+FFFF (one to three UTF-8 bytes).
struct Ucs2 {
    using Unit = uint16_t;
    static constexpr int VECTORS = 3;

    // The byte order that packs the 16-bit lanes an eight-bit mask keeps.
    static __m128i pairs_of(unsigned mask8) {
        const __m128i at = _mm_add_epi8(order_of(mask8), order_of(mask8));
        return _mm_unpacklo_epi8(at, _mm_add_epi8(at, bytes(1)));
    }

    static uint16_t* step(const Bytes& b, uint16_t* out) {
        const unsigned leads = leads_of(b.b0);
        const __m256i w0 = _mm256_cvtepu8_epi16(b.b0);
        const __m256i low6 = _mm256_set1_epi16(0x3F);
        const __m256i w1 = _mm256_and_si256(_mm256_cvtepu8_epi16(b.b1), low6);
        const __m256i w2 = _mm256_and_si256(_mm256_cvtepu8_epi16(b.b2), low6);
        // A two-byte character takes 5 bits of its lead, a three-byte one 4 (the shift drops
        // the rest).
        const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w0, _mm256_set1_epi16(0x1F)), 6), w1);
        const __m256i three =
            _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(w0, 12), _mm256_slli_epi16(w1, 6)), w2);
        __m256i units = _mm256_blendv_epi8(w0, two, _mm256_cmpgt_epi16(w0, _mm256_set1_epi16(0xBF)));
        units = _mm256_blendv_epi8(units, three, _mm256_cmpgt_epi16(w0, _mm256_set1_epi16(0xDF)));
        const unsigned low = leads & 0xFF, high = leads >> 8;
        const __m256i packed = _mm256_shuffle_epi8(units, _mm256_set_m128i(pairs_of(high), pairs_of(low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        out += _mm_popcnt_u32(low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(packed, 1));
        return out + _mm_popcnt_u32(high);
    }
};

// Units of four bytes: any character.
struct Ucs4 {
    using Unit = uint32_t;
    static constexpr int VECTORS = 4;

    // The code points of the eight characters that would begin at the first eight bytes of
    // b0 (and its companions): a character's bits gathered as if it had four bytes, those
    // beyond it shifted out.
    static __m256i eight(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
        const __m256i b0 = _mm256_cvtepu8_epi32(v0);
        const __m256i low6 = _mm256_set1_epi32(0x3F);
        const __m256i b1 = _mm256_and_si256(_mm256_cvtepu8_epi32(v1), low6);
        const __m256i b2 = _mm256_and_si256(_mm256_cvtepu8_epi32(v2), low6);
        const __m256i b3 = _mm256_and_si256(_mm256_cvtepu8_epi32(v3), low6);
        // the bytes after the lead, 0 to 3, pick the lead's bits and the final shift
        auto above = [&](int byte) { return _mm256_cmpgt_epi32(b0, _mm256_set1_epi32(byte)); };  // -1 or 0
        const __m256i minus_more = _mm256_add_epi32(_mm256_add_epi32(above(0xBF), above(0xDF)), above(0xEF));
        const __m256i more = _mm256_sub_epi32(_mm256_setzero_si256(), minus_more);
        const __m256i bits = _mm256_permutevar8x32_epi32(_mm256_setr_epi32(0x7F, 0x3F, 0x1F, 0x0F, 0, 0, 0, 0), more);
        const __m256i lead = _mm256_and_si256(b0, bits);
        const __m256i all = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(lead, 18), _mm256_slli_epi32(b1, 12)),
            _mm256_or_si256(_mm256_slli_epi32(b2, 6), b3));
        // shifted right by 6 for every byte the character lacks
        return _mm256_srlv_epi32(all, _mm256_permutevar8x32_epi32(_mm256_setr_epi32(18, 12, 6, 0, 0, 0, 0, 0), more));
    }

    static uint32_t* step(const Bytes& b, uint32_t* out) {
        const unsigned leads = leads_of(b.b0);
        const unsigned low = leads & 0xFF, high = leads >> 8;
        const __m256i first = eight(b.b0, b.b1, b.b2, b.b3);
        const __m256i second = eight(_mm_srli_si128(b.b0, 8), _mm_srli_si128(b.b1, 8), _mm_srli_si128(b.b2, 8),
                                     _mm_srli_si128(b.b3, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permutevar8x32_epi32(first, _mm256_cvtepu8_epi32(order_of(low))));
        out += _mm_popcnt_u32(low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permutevar8x32_epi32(second, _mm256_cvtepu8_epi32(order_of(high))));
        return out + _mm_popcnt_u32(high);
    }
};

// Sixteen ASCII bytes into sixteen units.
template <class Unit>
inline void widen16(__m128i b, Unit* out) {
    if constexpr (sizeof(Unit) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
    } else if constexpr (sizeof(Unit) == 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(b));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(b, 8)));
    }
}

// The text's first characters, n bytes at p, into the `count` units at out: all but the
// last few, up to a character's start. A step starts at a multiple of 16 bytes; the bytes
// it skips at its start continue a character begun before. A text under 16 bytes is one
// step, from the bytes loaded with zeros after them, into room of its own.
template <class Form>
TextDone decode_text(const uint8_t* const p, size_t n, typename Form::Unit* const out, size_t count) {
    using Unit = typename Form::Unit;
    if (n < 16) {
        if (n == 0) return {0, 0};
        alignas(32) Unit units[32];
        Form::step(Bytes::of(load_short(p, n)), units);
        __builtin_memcpy(out, units, count * sizeof(Unit));
        return {n, count};
    }
    const uint8_t* const end = p + n;
    Unit* const out_end = out + count;
    const uint8_t* at = p;
    Unit* to = out;
    // A step writes up to 16 units; it needs the bytes of its vectors, and 16 units of room.
    while (static_cast<size_t>(end - at) >= 15 + Form::VECTORS && out_end - to >= 16) {
        const __m128i b = load16(at);
        if (_mm_movemask_epi8(b) == 0) {
            widen16(b, to);
            to += 16;
        } else {
            to = Form::step(Bytes::at<Form::VECTORS>(at), to);
        }
        at += 16;
    }
    while (at < end && (*at & 0xC0) == 0x80) ++at;  // the end of the last character
    return {static_cast<size_t>(at - p), static_cast<size_t>(to - out)};
}

}  // namespace

TextShape shape_avx2(const uint8_t* p, size_t n) {
    const __m256i top2 = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i cont = _mm256_set1_epi8(static_cast<char>(0x80));
    size_t continuations = 0;
    uint32_t any = 0, above_ff = 0, above_ffff = 0;
    auto add = [&](__m256i v) {
        any |= static_cast<uint32_t>(_mm256_movemask_epi8(v));
        const __m256i continuation = _mm256_cmpeq_epi8(_mm256_and_si256(v, top2), cont);
        continuations += static_cast<size_t>(_mm_popcnt_u32(static_cast<uint32_t>(_mm256_movemask_epi8(continuation))));
        // unsigned v >= b: max(v, b) == v
        const __m256i c4 = _mm256_set1_epi8(static_cast<char>(0xC4)), f0 = _mm256_set1_epi8(static_cast<char>(0xF0));
        above_ff |= static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, c4), v)));
        above_ffff |= static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, f0), v)));
    };
    if (n < 16) {
        if (n) add(_mm256_zextsi128_si256(load_short(p, n)));  // zeros: neither high nor continuations
    } else {
        size_t i = 0;
        for (; i + 32 <= n; i += 32) add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        if (i + 16 <= n) {
            add(_mm256_zextsi128_si256(load16(p + i)));
            i += 16;
        }
        if (i < n) {
            // the last 16 bytes of the text, those counted before cleared
            const __m128i keep = _mm_cmpgt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                                _mm_set1_epi8(static_cast<char>(15 - (n - i))));
            add(_mm256_zextsi128_si256(_mm_and_si128(load16(p + n - 16), keep)));
        }
    }
    const uint32_t widest = above_ffff ? 0x10FFFF : above_ff ? 0xFFFF : any ? 0xFF : 0x7F;
    return {n - continuations, widest};
}

TextDone decode_avx2(const uint8_t* p, size_t n, uint8_t* out, size_t count) {
    return decode_text<Latin1>(p, n, out, count);
}
TextDone decode_avx2(const uint8_t* p, size_t n, uint16_t* out, size_t count) {
    return decode_text<Ucs2>(p, n, out, count);
}
TextDone decode_avx2(const uint8_t* p, size_t n, uint32_t* out, size_t count) {
    return decode_text<Ucs4>(p, n, out, count);
}

}  // namespace marlune

#endif
