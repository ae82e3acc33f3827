// Byte tests on eight bytes at a time held in one 64-bit word (first byte lowest).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace marlune::swar {

inline uint64_t load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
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

#ifdef __SSE2__
inline unsigned copy_block_sse2(char* d, const char* s) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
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
