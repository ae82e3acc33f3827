// Stage 1 of the parser: one pass over the whole document in 64-byte blocks that finds
// where every token starts, and validates what can be validated without the grammar.
//
// The implementations give identical results: AVX-512, AVX2 and SSE4.2 (all with
// PCLMULQDQ) on x86-64, NEON on aarch64, and a portable scalar one. The best one for the CPU (at or below
// MARLUNE_ISA's level, see cpu.h) is chosen on first use; tests force another with set_impl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "parser/buffer.h"

namespace marlune::parser {

// Whole-document faults, in the order they take precedence when several apply.
enum class ScanError : uint8_t {
    None,
    OpenString,       // an odd number of unescaped quotes: a string runs to the end
    ControlInString,  // a byte below 0x20 inside a string
    BadUtf8,          // invalid UTF-8 anywhere in the document
};

enum class Impl : uint8_t { Scalar, Sse42, Avx2, Avx512, Neon };

// The index: byte offsets of tokens, in document order. The scan writes whole blocks of
// offsets into the room past its size and then sets the size, so a call that needs no more
// room than the last one touches no allocation.
class Offsets : public Buffer<uint32_t> {
   public:
    // Exactly n, or the capacity if larger: the callers size the index's room themselves.
    void reserve(size_t n) { Buffer::reserve(n, n); }
    void push_back(uint32_t v) {
        if (size() == capacity()) Buffer::reserve(size() + 1);
        (*this)[size()] = v;
        set_size(size() + 1);
    }
    uint32_t* begin() { return data(); }
    uint32_t* end() { return data() + size(); }
    const uint32_t* begin() const { return data(); }
    const uint32_t* end() const { return data() + size(); }
    void assign(const uint32_t* first, const uint32_t* last) {
        const auto n = static_cast<size_t>(last - first);
        reserve(n);
        if (n) std::memmove(data(), first, n * sizeof(uint32_t));
        set_size(n);
    }
    // Removes [first, last), moving the later elements down.
    void erase(uint32_t* first, uint32_t* last) {
        const uint32_t* const stop = end();
        if (last != stop) std::memmove(first, last, static_cast<size_t>(stop - last) * sizeof(uint32_t));
        set_size(size() - static_cast<size_t>(last - first));
    }
    friend bool operator==(const Offsets& a, const Offsets& b) {
        return a.size() == b.size() &&
               (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(uint32_t)) == 0);
    }
};

// Scans the `len` bytes at `doc`, reading nothing beyond them, and appends to `index` the
// offset of, in document order:
//   - every { } [ ] : , outside strings;
//   - every opening quote;
//   - the first byte of every other run of bytes outside strings that are neither
//     white space (space, tab, LF, CR) nor one of the above, when that run follows white
//     space, a structural character, the end of a string or the start of the document.
// So "12x" yields one offset (the 1), and "\"a\"x" two (the quote and the x).
// The index is complete and meaningful only when the result is ScanError::None.
ScanError scan(const uint8_t* doc, size_t len, Offsets& index);

// What a scan carries from one window of a document to the next: inside a string or not,
// a pending escape, the byte class at the end, the faults so far and the UTF-8 check's
// state. Each implementation reads the fields it uses, in its own form.
struct ScanState {
    uint64_t in_string = 0;
    uint64_t in_run = 0;
    uint64_t prev_backslash = 0;  // the vector forms' escape carries; for scalar, escape_next
    uint64_t carry_even = 0;
    uint64_t carry_odd = 0;
    uint64_t control = 0;
    bool utf8_bad = false;
    uint8_t utf8_need = 0, utf8_lo = 0x80, utf8_hi = 0xBF;  // scalar: the open sequence
    // The document is followed by 64 spaces that may be read: the vector forms take its
    // last block in place rather than from a padded copy of their own.
    bool padded = false;
    alignas(64) uint8_t last[64] = {};  // vector forms: the last block
};

// One document scanned window by window, with the same index and faults as scan gives for
// the whole of it. The implementation in use when it is made serves every window, so that
// switching meanwhile cannot mix two implementations' states.
class Scanner {
   public:
    // padded: as ScanState's.
    explicit Scanner(bool padded = false);

    // Appends the offsets of bytes [from, to) of the len bytes at doc. from is where the
    // previous window ended (0 first) and a multiple of 64; to is a later multiple of 64,
    // or len for the last window. Reads nothing beyond the document, or beyond the 64 bytes
    // after it when padded. May throw bad_alloc.
    void window(const uint8_t* doc, size_t len, size_t from, size_t to, Offsets& index);
    // A control byte in a string or bad UTF-8 so far: the result cannot be None.
    bool faulty() const { return state_.control != 0 || state_.utf8_bad; }
    // The result, once the last window has been scanned.
    ScanError result() const {
        if (state_.in_string) return ScanError::OpenString;
        if (state_.control) return ScanError::ControlInString;
        if (state_.utf8_bad) return ScanError::BadUtf8;
        return ScanError::None;
    }

   private:
    ScanError (*fn_)(const uint8_t*, size_t, size_t, size_t, ScanState&, Offsets&);
    ScanState state_;
};

// The implementation scan uses now, and forcing one (false when the CPU lacks it).
Impl active_impl();
bool set_impl(Impl impl);
Impl best_impl();
bool impl_supported(Impl impl);  // by this CPU and build
const char* impl_name(Impl impl);

}  // namespace marlune::parser
