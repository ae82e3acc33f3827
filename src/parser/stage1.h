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

// The implementation scan uses now, and forcing one (false when the CPU lacks it).
Impl active_impl();
bool set_impl(Impl impl);
Impl best_impl();
bool impl_supported(Impl impl);  // by this CPU and build
const char* impl_name(Impl impl);

}  // namespace marlune::parser
