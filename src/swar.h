// Byte tests on eight bytes at a time held in one 64-bit word (first byte lowest).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "numtext.h"

#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
#include <emmintrin.h>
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
// One bit per byte of s[0..16) that a JSON string must escape (exact, unlike the word test).
inline unsigned escape_mask_sse2(__m128i v) {
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

inline unsigned escape_mask_sse2(const char* s) {
    return escape_mask_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}

inline unsigned copy_block_sse2(char* d, const char* s) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    unsigned mask = escape_mask_sse2(v);
    return mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
}
#endif

inline unsigned copy_block(char* d, const char* s) {
#if defined(__SSE2__) && !defined(MARLUNE_PORTABLE)
    return copy_block_sse2(d, s);
#else
    return copy_block_portable(d, s);
#endif
}

}  // namespace marlune::swar
