// Stage 1 on vectors, written once: the block loop, the byte classes and the UTF-8 check,
// for any vector type I (parser/simd/: sse42.h, avx2.h, avx512.h). Each instruction-set
// unit includes this with its own I and is compiled for that instruction set: everything
// here has internal linkage, so that no copy built for one set can be picked by the
// linker for another unit.
//
// What I provides (sse42.h is the model):
//   BYTES                    bytes per vector; a 64-byte block is 64 / BYTES of them
//   Vec                      a vector, with & | ^
//   Mask                     a byte comparison's result, only ever handed to bits64
//   load(p), splat(b)        BYTES bytes from p (unaligned); b in every byte. The block
//                            loop's constants are loads of BLOCK's rows (stage1_tables.h)
//   lookup(t, nibbles)       per byte, t[n] for n below 16 (pshufb, vqtbl1q_u8)
//   lookup_low(t, v)         per byte, t[v & 15], or 0 for bytes from 0x80 up
//   high_nibbles(v)          per byte, v >> 4
//   subs(a, b)               per byte, a - b or 0 when b > a
//   prev<N>(v, before)       v moved up N bytes, the last N bytes of before in front
//   eq(a, b), le(a, b)       per byte, a == b and a <= b (unsigned), as a Mask
//   bits64(masks)            the masks of one block's vectors as one bit per byte, bit i
//                            for byte i of the block: movemask on x86; where there is no
//                            movemask (NEON), the place for its narrowing sequence
//   any_high(v), any(v)      some byte of v from 0x80 up; some bit of v set
//   prefix_xor(bits)         bit i is the XOR of bits 0..i (carry-less multiplication)
//   trailing_zeros(bits)     any value for 0
// and optionally write_offsets(out, bits, base) in place of the generic one below.
#pragma once

#include <cstdint>
#include <cstring>

#include "parser/stage1_impl.h"
#include "parser/stage1_tables.h"
#include "prefetch.h"

namespace marlune::parser::detail {
namespace {

template <class I>
struct Block {
    static constexpr int N = 64 / I::BYTES;
    typename I::Vec v[N];

    static Block load(const uint8_t* p) {
        Block b;
        for (int k = 0; k < N; ++k) b.v[k] = I::load(p + k * I::BYTES);
        return b;
    }
};

// One bit per byte of a block, bit i for byte i, for the bytes that pass `test`.
template <class I, class Test>
inline uint64_t bits_of(const Block<I>& b, Test test) {
    typename I::Mask m[Block<I>::N];
    for (int k = 0; k < Block<I>::N; ++k) m[k] = test(b.v[k]);
    return I::bits64(m);
}

struct Masks {
    uint64_t quote;       // "
    uint64_t backslash;   // \ .
    uint64_t structural;  // { } [ ] : ,
    uint64_t space;       // space, tab, LF, CR
    uint64_t control;     // below 0x20
};

template <class I>
inline Masks classify(const Block<I>& b) {
    using Vec = typename I::Vec;
    const Vec space = I::load(BLOCK.space), structural = I::load(BLOCK.structural);
    Masks m;
    m.control = bits_of(b, [](Vec v) { return I::le(v, I::load(BLOCK.control)); });
    m.space = bits_of(b, [&](Vec v) { return I::eq(I::lookup_low(space, v), v); });
    m.structural =
        bits_of(b, [&](Vec v) { return I::eq(I::lookup_low(structural, v), v | I::load(BLOCK.case_bit)); }) & ~m.control;
    m.quote = bits_of(b, [](Vec v) { return I::eq(v, I::load(BLOCK.quote)); });
    m.backslash = bits_of(b, [](Vec v) { return I::eq(v, I::load(BLOCK.backslash)); });
    return m;
}

// UTF-8 validation by the byte pairs of stage1_tables.h, errors gathered over the whole
// document. A block of spaces after the last one reports a sequence cut off by the end.
template <class I>
struct Utf8Check {
    using Vec = typename I::Vec;
    Vec error = I::splat(0);
    Vec prev = I::splat(0);
    Vec prev_incomplete = I::splat(0);

    void pair(Vec v, Vec before) {
        const Vec prev1 = I::template prev<1>(v, before);
        const Vec special = I::lookup(I::load(BLOCK.prev_high), I::high_nibbles(prev1)) &
                            I::lookup(I::load(BLOCK.prev_low), prev1 & I::load(BLOCK.low_nibble)) &
                            I::lookup(I::load(BLOCK.current_high), I::high_nibbles(v));
        // Third and fourth bytes of three- and four-byte sequences: bytes two after one
        // from E0 up, or three after one from F0 up, take bit 7 here.
        const Vec third = I::subs(I::template prev<2>(v, before), I::load(BLOCK.third));
        const Vec fourth = I::subs(I::template prev<3>(v, before), I::load(BLOCK.fourth));
        const Vec must_continue = (third | fourth) & I::load(BLOCK.high);
        error = error | (special ^ must_continue);
    }

    void check(const Block<I>& b) {
        constexpr int N = Block<I>::N;
        Vec any = b.v[0];
        for (int k = 1; k < N; ++k) any = any | b.v[k];
        if (!I::any_high(any)) {
            error = error | prev_incomplete;
            prev_incomplete = I::splat(0);
        } else {
            pair(b.v[0], prev);
            for (int k = 1; k < N; ++k) pair(b.v[k], b.v[k - 1]);
            prev_incomplete = I::subs(b.v[N - 1], I::load(INCOMPLETE_ABOVE + 64 - I::BYTES));
        }
        prev = b.v[N - 1];
    }

    bool bad() const { return I::any(error); }

    // Goes on from a previous window, whose last block is `block`: what check keeps of a
    // block follows from its bytes alone (a block without high bytes leaves nothing
    // incomplete), and of the errors only whether there were any.
    void resume(const uint8_t* block, bool was_bad) {
        prev = I::load(block + 64 - I::BYTES);
        prev_incomplete = I::subs(prev, I::load(INCOMPLETE_ABOVE + 64 - I::BYTES));
        error = I::splat(was_bad ? 0x80 : 0);
    }
};

constexpr uint64_t EVEN = 0x5555555555555555ull;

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
        if (!bs) {  // most blocks: only a run carried in from the last one can end here
            const uint64_t escaped = carry_odd;  // a run of odd length ends on byte 0
            prev_backslash = carry_even = carry_odd = 0;
            return escaped;
        }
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

template <class I>
inline void write_offsets(uint32_t* out, uint64_t bits, uint32_t base) {
    // Eight at a time with no test per offset: the index always has 64 spare entries, so
    // writing past the last offset of the block is harmless (it is overwritten later).
    const int count = __builtin_popcountll(bits);
    int i = 0;
    do {
        for (int k = 0; k < 8; ++k) {
            out[i + k] = base + I::trailing_zeros(bits);
            bits &= bits - 1;
        }
        i += 8;
    } while (i < count);
}

template <class I>
ScanError scan_blocks(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& st, Offsets& index) {
    IndexRoom room = index_begin(index);
    Escapes escapes{st.prev_backslash, st.carry_even, st.carry_odd};
    uint64_t in_string = st.in_string;  // all ones when the previous block ended inside a string
    uint64_t in_run = st.in_run;        // the last byte of the previous block began or continued a run
    uint64_t control = st.control;
    Utf8Check<I> utf8;
    utf8.resume(st.last, st.utf8_bad);

    // The last block is the rest of the document followed by spaces, from a copy, so that
    // nothing past the document is read; a padded document has them in place. It is a
    // block of spaces alone when the length is a multiple of 64: the UTF-8 check always
    // sees a space after the last byte.
    const bool final = to == len;
    const size_t full = final ? len / 64 : to / 64;
    alignas(64) uint8_t copy[64];
    const uint8_t* last = doc + full * 64;
    if (final && !st.padded) {
        std::memset(copy, ' ', sizeof copy);
        if (len > full * 64) std::memcpy(copy, last, len - full * 64);
        last = copy;
    }
    // The block loop, then the last block by itself: a loop free of the choice between
    // the document and the copy is the one the compiler makes fast.
    auto step = [&](const uint8_t* p, size_t at) __attribute__((always_inline)) {
        if (room.size - room.used < 64) [[unlikely]]
            room = index_grow(index, room, at < to ? to - at : 0);
        // 4 KiB ahead: a large document is often no longer in cache when loads gets it,
        // and the hardware alone does not fetch far enough ahead across pages.
        prefetch_read(doc, at + 4096);
        const Block<I> block = Block<I>::load(p);
        const Masks m = classify(block);
        utf8.check(block);

        const uint64_t quote = m.quote & ~escapes.next(m.backslash);
        // From each opening quote up to, not including, its closing quote.
        const uint64_t inside = I::prefix_xor(quote) ^ in_string;
        in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
        control |= m.control & inside;

        const uint64_t other = ~(m.structural | m.space | quote | inside);
        const uint64_t run_starts = other & ~((other << 1) | in_run);
        in_run = other >> 63;
        const uint64_t bits = (m.structural & ~inside) | (quote & inside) | run_starts;
        if (bits) {
            if constexpr (requires { I::write_offsets(room.data, bits, 0u); })
                I::write_offsets(room.data + room.used, bits, static_cast<uint32_t>(at));
            else
                write_offsets<I>(room.data + room.used, bits, static_cast<uint32_t>(at));
            room.used += static_cast<size_t>(__builtin_popcountll(bits));
        }
    };
    for (size_t b = from / 64; b < full; ++b) step(doc + b * 64, b * 64);
    if (final) step(last, full * 64);
    index_end(index, room);

    st.prev_backslash = escapes.prev_backslash;
    st.carry_even = escapes.carry_even;
    st.carry_odd = escapes.carry_odd;
    st.in_string = in_string;
    st.in_run = in_run;
    st.control = control;
    st.utf8_bad = utf8.bad();
    if (!final && to > from) std::memcpy(st.last, doc + to - 64, 64);

    if (in_string) return ScanError::OpenString;
    if (control) return ScanError::ControlInString;
    if (st.utf8_bad) return ScanError::BadUtf8;
    return ScanError::None;
}

}  // namespace
}  // namespace marlune::parser::detail
