// The JSON parser: validates a document and hands its values to a sink (grammar.h): loads
// builds Python objects with one, parse_document makes a flat sequence of entries. Plain
// C++ with no Python types, so that a standalone program (tests, the fuzzer) can drive it.
//
// Allocation failures throw std::bad_alloc; callers inside the extension catch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "parser/buffer.h"
#include "parser/stage1.h"

namespace marlune::parser {

enum class ParseErrorKind : uint8_t {
    None,
    TooLarge,        // more than 4294967295 bytes
    BadUtf8,
    StrayCharacter,  // open string, control byte in a string, or a document that ends early
    ValueExpected,
    NoValueStart,
    ColonExpected,
    KeyExpected,
    TrailingContent,
    BadEscape,
    BadCodePoint,
    BadNumber,
    TooDeep,
};

// A short name of each kind, for diagnostics and the fuzzer.
const char* kind_name(ParseErrorKind kind);

struct ParseError {
    ParseErrorKind kind;
    size_t offset;  // byte offset into the document
};

enum class EntryKind : uint8_t { Text, Object, Array, Int64, Uint64, Float64, True, False, Null };

// One JSON value or object key, 16 bytes. Containers come before their members; a member
// is its key entry followed by the entries of its value.
struct Entry {
    EntryKind kind;
    uint8_t ascii;   // text: every byte is below 0x80
    uint32_t count;  // text: byte length; object: members; array: elements; else unset
    union {
        const char* text;  // text: into the document or the parser's buffers
        uint64_t subtree;  // object, array: number of entries after this one that it owns
        int64_t i;
        uint64_t u;
        double d;
    };
};
static_assert(sizeof(Entry) == 16);

// True when two entries carry the same value (text compared by content).
bool same_entry(const Entry& a, const Entry& b);

// A copy of the document's last tokens followed by 64 bytes of spaces (0x20), in a 32-byte
// aligned block: stage 2 reads words and blocks past the token it parses, which near the
// end of the document would run past it. Earlier tokens are read in the document itself.
class SpacedCopy {
   public:
    SpacedCopy() = default;
    SpacedCopy(const SpacedCopy&) = delete;
    SpacedCopy& operator=(const SpacedCopy&) = delete;
    ~SpacedCopy() { std::free(data_); }

    void assign(const uint8_t* doc, size_t len);
    uint8_t* data() { return data_; }
    size_t capacity() const { return capacity_; }

   private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// Everything the parser reuses from call to call on a thread. Nothing is ever shrunk.
struct Buffers {
    static constexpr uint32_t NESTING_LIMIT = 1024;

    Buffer<uint8_t> strings;      // the resolved texts of the strings with escapes
    Offsets index;                // stage 1: structural offsets and value starts, a window's
    SpacedCopy spaced;            // the end of the document, padded
    Buffer<uint64_t> nesting;     // the member count of every enclosing open container
    uint32_t nesting_limit = NESTING_LIMIT;
    Buffer<Entry> entries;        // parse_document's result
    Buffer<uint32_t> open;        // parse_document: the entries of the open containers

    Buffers();
};

// Parses the len bytes at data, reading nothing beyond them, with stage 1 run `window` bytes
// at a time (a multiple of 64; 0: the whole document at once), as loads does. On success the
// kind is none and `buffers.entries` holds the document's entries, whose text points into
// data, `buffers.spaced` or `buffers.strings`: valid while data is and until the next parse
// with these buffers. On failure, the kind and the byte offset of the first fault.
// padded: data is followed by 64 spaces, which may be read, as loads' copies are.
ParseError parse_document(const uint8_t* data, size_t len, Buffers& buffers, size_t window = 0,
                          bool padded = false);

// Validates the document as parse_document does and keeps nothing of its values: the
// parser's own cost, for measurements.
ParseError check_document(const uint8_t* data, size_t len, Buffers& buffers, size_t window);

}  // namespace marlune::parser
