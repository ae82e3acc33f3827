// Byte tests on eight bytes at a time held in one 64-bit word (first byte lowest).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numtext.h"

#include "neon_masks.h"

// Tests of 16 bytes in one vector: SSE2 on x86-64, NEON on aarch64, absent from the
// portable build (which uses the word tests alone).
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#define MARLUNE_VECTOR16 1
#include <emmintrin.h>
#elif defined(MARLUNE_NEON)
#define MARLUNE_VECTOR16 1
#endif

namespace marlune::swar {

inline uint64_t load(const char* p) { return load_le64(p); }


// True when the n bytes at a and b are equal; reads nothing outside them (overlapping
// words), so short texts are compared without a call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load_unaligned<uint64_t>(a + i) != load_unaligned<uint64_t>(b + i)) return false;
        return load_unaligned<uint64_t>(a + n - 8) == load_unaligned<uint64_t>(b + n - 8);
    }
    if (n >= 4)
        return load_unaligned<uint32_t>(a) == load_unaligned<uint32_t>(b) && load_unaligned<uint32_t>(a + n - 4) == load_unaligned<uint32_t>(b + n - 4);
    if (n >= 2)
        return load_unaligned<uint16_t>(a) == load_unaligned<uint16_t>(b) && load_unaligned<uint16_t>(a + n - 2) == load_unaligned<uint16_t>(b + n - 2);
    return n == 0 || a[0] == b[0];
}

// Top bit set in the bytes of w that a JSON string must escape: below 0x20, '"' or '\'.
// Borrows may also mark bytes above a marked one, never below: the lowest mark is exact.
inline uint64_t escape_marks(uint64_t w) {
    uint64_t t = ((0x0101010101010100ULL - (w ^ 0x2222222222222222ULL)) &
                  (0x202020202020201FULL - w) &
                  (0x0101010101010100ULL - (w ^ 0x5C5C5C5C5C5C5C5CULL))) |
                 w;
    return 0x8080808080808080ULL & ~t;
}

// The number of marked bytes, for marks that hold no other bits. A multiply adds the eight
// byte flags into the top byte: the baseline x86-64 target has no popcount instruction,
// and the compiler would call a library routine instead.
inline unsigned count_marks(uint64_t marks) {
    return static_cast<unsigned>(((marks >> 7) * 0x0101010101010101ULL) >> 56);
}

// The number of UTF-8 continuation bytes (10xxxxxx) among the eight in w.
inline unsigned count_continuations(uint64_t w) { return count_marks(w & ~(w << 1) & 0x8080808080808080ULL); }

// Index of the lowest marked byte; marks must be non-zero.
inline unsigned first_mark(uint64_t marks) { return static_cast<unsigned>(__builtin_ctzll(marks)) / 8; }

// Copies the 16 bytes at s to d and returns the index of the first one that a JSON string
// must escape, or 16. Both forms give the same answer; the build uses the SIMD one where
// the target has it.
inline unsigned copy_block_portable(char* d, const char* s) {
    std::memcpy(d, s, 16);
    if (uint64_t m = escape_marks(load(s))) return first_mark(m);
    if (uint64_t m = escape_marks(load(s + 8))) return 8 + first_mark(m);
    return 16;
}

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
using Vec16 = __m128i;
inline Vec16 load16(const char* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
inline void store16(char* d, Vec16 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
// lo in bytes 0..7, hi in bytes 8..15
inline Vec16 words16(uint64_t lo, uint64_t hi) {
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
// One bit per byte of v that a JSON string must escape (exact, unlike the word test).
inline unsigned escape_mask16(Vec16 v) {
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#elif defined(MARLUNE_NEON)
using Vec16 = uint8x16_t;
inline Vec16 load16(const char* s) { return vld1q_u8(reinterpret_cast<const uint8_t*>(s)); }
inline void store16(char* d, Vec16 v) { vst1q_u8(reinterpret_cast<uint8_t*>(d), v); }
inline Vec16 words16(uint64_t lo, uint64_t hi) { return vcombine_u8(vcreate_u8(lo), vcreate_u8(hi)); }
inline unsigned escape_mask16(Vec16 v) {
    const uint8x16_t marked = vorrq_u8(vcleq_u8(v, vdupq_n_u8(0x1F)),
                                       vorrq_u8(vceqq_u8(v, vdupq_n_u8('"')), vceqq_u8(v, vdupq_n_u8('\\'))));
    return neon::bits16(marked);
}
#endif

#ifdef MARLUNE_VECTOR16
inline unsigned escape_mask16(const char* s) { return escape_mask16(load16(s)); }

inline unsigned copy_block_vector(char* d, const char* s) {
    Vec16 v = load16(s);
    store16(d, v);
    unsigned mask = escape_mask16(v);
    return mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
}
#endif

inline unsigned copy_block(char* d, const char* s) {
#ifdef MARLUNE_VECTOR16
    return copy_block_vector(d, s);
#else
    return copy_block_portable(d, s);
#endif
}

}  // namespace marlune::swar
