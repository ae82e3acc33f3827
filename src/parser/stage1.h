// Stage 1 of the parser: one pass over the whole document in 64-byte blocks that finds
// where every token starts, and validates what can be validated without the grammar.
//
// The implementations give identical results: AVX-512, AVX2 and SSE4.2 (all with
// PCLMULQDQ) on x86-64, NEON on aarch64, and a portable scalar one. The best one for the CPU (at or below
// MARLUNE_ISA's level, see cpu.h) is chosen on first use; tests force another with set_impl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace marlune::parser {

// Whole-document faults, in the order they take precedence when several apply.
enum class ScanError : uint8_t {
    None,
    OpenString,       // an odd number of unescaped quotes: a string runs to the end
    ControlInString,  // a byte below 0x20 inside a string
    BadUtf8,          // invalid UTF-8 anywhere in the document
};

enum class Impl : uint8_t { Scalar, Sse42, Avx2, Avx512, Neon };

// An allocator whose growth leaves new elements unset, for buffers whose every element is
// written before it is read: the index is refilled on every call, and a zero fill first
// would write it twice.
template <class T>
struct Unfilled : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unfilled<U>;
    };
    Unfilled() = default;
    template <class U>
    Unfilled(const Unfilled<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The index: byte offsets of tokens, in document order.
using Offsets = std::vector<uint32_t, Unfilled<uint32_t>>;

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
    alignas(64) uint8_t last[64] = {};                      // vector forms: the last block
};

// One document scanned window by window, with the same index and faults as scan gives for
// the whole of it. The implementation in use when it is made serves every window, so that
// switching meanwhile cannot mix two implementations' states.
class Scanner {
   public:
    Scanner();

    // Appends the offsets of bytes [from, to) of the len bytes at doc. from is where the
    // previous window ended (0 first) and a multiple of 64; to is a later multiple of 64,
    // or len for the last window. Reads nothing beyond the document. May throw bad_alloc.
    void window(const uint8_t* doc, size_t len, size_t from, size_t to, Offsets& index);
    // A control byte in a string or bad UTF-8 so far: the result cannot be None.
    bool faulty() const { return state_.control != 0 || state_.utf8_bad; }
    // The result, once the last window has been scanned.
    ScanError result() const;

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
