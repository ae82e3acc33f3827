// The block loop shared by the vector implementations of stage 1. Included only by
// stage1_sse42.cpp and stage1_avx2.cpp, each compiled for its own instruction set:
// everything here has internal linkage so that no copy built for one set can be picked
// by the linker for another unit.
//
// A unit supplies a type V with:
//   V::Chunk                         64 loaded bytes
//   static Chunk V::load(const uint8_t*)
//   static Masks V::classify(const Chunk&)
//   static unsigned V::trailing_zeros(uint64_t)   any value for 0
//   optionally static void V::write_offsets(uint32_t*, uint64_t, uint32_t), in place of
//   the generic one below
//   V::Utf8 with check(const Chunk&) and bool bad() const; a block of spaces after the
//   last one reports a sequence cut off by the end.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "parser/stage1_impl.h"
#include "prefetch.h"

namespace marlune::parser::detail {
namespace {

// One bit per byte of a 64-byte block, bit i for byte i.
struct Masks {
    uint64_t quote;       // "
    uint64_t backslash;   // \ .
    uint64_t structural;  // { } [ ] : ,
    uint64_t space;       // space, tab, LF, CR
    uint64_t control;     // below 0x20
};

constexpr uint64_t EVEN = 0x5555555555555555ull;

inline uint64_t prefix_xor(uint64_t bits) {
    // Carry-less multiplication by all ones: bit i of the product is the XOR of bits 0..i.
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)),
                                                 _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// Finds the bytes escaped by a backslash: those right after a run of backslashes of odd
// length. Adding 1 at the first backslash of a run carries through the run and lands on
// the byte after it; the run is odd exactly when its start and that landing byte have
// different parities. Runs starting on even and on odd bytes are added separately so
// that each parity test is a single mask. 64 is even, so parities carry over blocks.
struct Escapes {
    uint64_t prev_backslash = 0;  // the last byte of the previous block was a backslash
    uint64_t carry_even = 0;      // a run begun on an even byte carries into this block
    uint64_t carry_odd = 0;

    uint64_t next(uint64_t bs) {
        const uint64_t starts = bs & ~((bs << 1) | prev_backslash);
        prev_backslash = bs >> 63;
        uint64_t even_sum, odd_sum;
        const bool even_over = __builtin_add_overflow(bs, (starts & EVEN) + carry_even, &even_sum);
        const bool odd_over = __builtin_add_overflow(bs, (starts & ~EVEN) + carry_odd, &odd_sum);
        carry_even = even_over;
        carry_odd = odd_over;
        return (even_sum & ~bs & ~EVEN) | (odd_sum & ~bs & EVEN);
    }
};

template <class V>
inline void write_offsets(uint32_t* out, uint64_t bits, uint32_t base) {
    // Eight at a time with no test per offset: the index always has 64 spare entries, so
    // writing past the last offset of the block is harmless (it is overwritten later).
    const int count = __builtin_popcountll(bits);
    int i = 0;
    do {
        for (int k = 0; k < 8; ++k) {
            out[i + k] = base + V::trailing_zeros(bits);
            bits &= bits - 1;
        }
        i += 8;
    } while (i < count);
}

template <class V>
ScanError scan_blocks(const uint8_t* doc, size_t len, Offsets& index) {
    IndexRoom room = index_begin(index);
    Escapes escapes;
    uint64_t in_string = 0;  // all ones when the previous block ended inside a string
    uint64_t in_run = 0;     // the last byte of the previous block began or continued a run
    uint64_t control = 0;
    typename V::Utf8 utf8;

    // The last block is the rest of the document followed by spaces, from a copy, so that
    // nothing past the document is read. It is a block of spaces alone when the length is
    // a multiple of 64: the UTF-8 check always sees a space after the last byte.
    const size_t full = len / 64;
    alignas(32) uint8_t last[64];
    std::memset(last, ' ', sizeof last);
    if (len > full * 64) std::memcpy(last, doc + full * 64, len - full * 64);
    for (size_t b = 0; b <= full; ++b) {
        const size_t at = b * 64;
        if (room.size - room.used < 64) index_grow(index, room, at < len ? len - at : 0);
        // 4 KiB ahead: a large document is often no longer in cache when loads gets it,
        // and the hardware alone does not fetch far enough ahead across pages.
        prefetch_read(doc, at + 4096);
        const typename V::Chunk chunk = V::load(b < full ? doc + at : last);
        const Masks m = V::classify(chunk);
        utf8.check(chunk);

        const uint64_t quote = m.quote & ~escapes.next(m.backslash);
        // From each opening quote up to, not including, its closing quote.
        const uint64_t inside = prefix_xor(quote) ^ in_string;
        in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
        control |= m.control & inside;

        const uint64_t other = ~(m.structural | m.space | quote | inside);
        const uint64_t run_starts = other & ~((other << 1) | in_run);
        in_run = other >> 63;
        const uint64_t bits = (m.structural & ~inside) | (quote & inside) | run_starts;
        if (bits) {
            if constexpr (requires { V::write_offsets(room.data, bits, 0u); })
                V::write_offsets(room.data + room.used, bits, static_cast<uint32_t>(at));
            else
                write_offsets<V>(room.data + room.used, bits, static_cast<uint32_t>(at));
            room.used += static_cast<size_t>(__builtin_popcountll(bits));
        }
    }
    index_end(index, room);

    if (in_string) return ScanError::open_string;
    if (control) return ScanError::control_in_string;
    if (utf8.bad()) return ScanError::bad_utf8;
    return ScanError::none;
}

}  // namespace
}  // namespace marlune::parser::detail
