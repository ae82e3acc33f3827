// Stage 2 of the parser: the grammar over the stage-1 index, building the flat entry
// sequence in one pass, without recursion.
#include <algorithm>

#include "parser/numbers.h"
#include "parser/parser.h"
#include "parser/stage1.h"
#include "parser/strings.h"
#include "parser/tables.h"
#include "prefetch.h"

namespace marlune::parser {

const char* kind_name(ParseErrorKind kind) {
    switch (kind) {
    case ParseErrorKind::None: return "none";
    case ParseErrorKind::TooLarge: return "too_large";
    case ParseErrorKind::BadUtf8: return "bad_utf8";
    case ParseErrorKind::StrayCharacter: return "stray_character";
    case ParseErrorKind::ValueExpected: return "value_expected";
    case ParseErrorKind::NoValueStart: return "no_value_start";
    case ParseErrorKind::ColonExpected: return "colon_expected";
    case ParseErrorKind::KeyExpected: return "key_expected";
    case ParseErrorKind::TrailingContent: return "trailing_content";
    case ParseErrorKind::BadEscape: return "bad_escape";
    case ParseErrorKind::BadCodePoint: return "bad_code_point";
    case ParseErrorKind::BadNumber: return "bad_number";
    case ParseErrorKind::TooDeep: return "too_deep";
    }
    return "unknown";
}

bool same_entry(const Entry& a, const Entry& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case EntryKind::Text:
        return a.count == b.count && a.ascii == b.ascii && std::memcmp(a.text, b.text, a.count) == 0;
    case EntryKind::Object:
    case EntryKind::Array:
        return a.count == b.count && a.subtree == b.subtree;
    case EntryKind::Int64:
    case EntryKind::Uint64:
    case EntryKind::Float64:  // bit for bit: -0.0 differs from 0.0
        return a.u == b.u;
    default:
        return true;
    }
}

void SpacedCopy::assign(const uint8_t* doc, size_t len) {
    if (capacity_ < len + 64) {
        const size_t size = (len + 64 + 31) & ~size_t{31};
        void* block = std::aligned_alloc(32, size);
        if (!block) throw std::bad_alloc();
        std::free(data_);
        data_ = static_cast<uint8_t*>(block);
        capacity_ = size;
    }
    std::memcpy(data_, doc, len);
    std::memset(data_ + len, ' ', 64);
}

Buffers::Buffers() {
    strings.reserve(32);
    const uint8_t nothing = 0;
    spaced.assign(&nothing, 0);
}

namespace {

template <size_t N>
inline bool literal_at(const uint8_t* p, const char (&word)[N]) {
    return std::memcmp(p, word, N - 1) == 0 && TERMINATOR[p[N - 1]];
}

// The index ends with a sentinel offset that points at the padding after the document:
// a space, which no token starts with. So the loop never compares with the end; reading
// a space where a token is due means the document ended there.
constexpr uint8_t END = ' ';

// Count and kind of the innermost open container, packed with its entry's position when
// it is set aside while an inner container is open.
constexpr uint32_t ARRAY_FLAG = 0x80000000u;  // counts stay far below: each element takes 2 bytes

// What the byte that starts a value starts, dense so the dispatch is one table jump.
enum class Start : uint8_t { None, Object, Array, String, True, False, Null, Number, End };

struct StartTable {
    Start of[256];
    constexpr StartTable() : of{} {
        of[static_cast<uint8_t>('{')] = Start::Object;
        of[static_cast<uint8_t>('[')] = Start::Array;
        of[static_cast<uint8_t>('"')] = Start::String;
        of[static_cast<uint8_t>('t')] = Start::True;
        of[static_cast<uint8_t>('f')] = Start::False;
        of[static_cast<uint8_t>('n')] = Start::Null;
        of[static_cast<uint8_t>('-')] = Start::Number;
        for (int c = '0'; c <= '9'; ++c) of[c] = Start::Number;
        of[END] = Start::End;
    }
};
constexpr StartTable VALUE_START;

// The bytes that the grammar only ever meets after a value or a key: ] } , :
struct CloserTable {
    bool of[256];
    constexpr CloserTable() : of{} {
        for (uint8_t c : {']', '}', ',', ':'}) of[c] = true;
    }
};
constexpr CloserTable CLOSERS;

// The grammar over the index. Tokens are read in `doc` up to the index entry `split`, and
// from it on in `tail`: the padded copy of the end of the document, addressed by document
// offsets. The two labels that parse tokens, value and key, check whether they have come
// that far. `split` is never beyond the last entry that is not a closing bracket, comma or
// colon, and the grammar either parses that entry at one of those labels or stops at it
// with an error: so every byte read before the switch is one of the document's own.
ParseError grammar(const uint8_t* doc, const uint8_t* tail, const uint32_t* split, Buffers& b) {
    using K = ParseErrorKind;
    const uint32_t* const first = b.index.data();
    const uint32_t* const sentinel = first + b.index.size() - 1;
    const uint32_t* cur = first;
    Entry* const e0 = b.entries.data();
    Entry* e = e0;
    uint64_t* const stack = b.nesting.data();
    size_t depth = 0;  // open containers
    const size_t limit = b.nesting_limit;
    uint32_t top = 0;    // entry of the innermost open container
    uint32_t count = 0;  // its members so far, with ARRAY_FLAG for an array
    size_t pos;
    uint8_t c;
    ParseError err;
    const uint8_t* in = doc;

    // the token at *cur, or the end: the document stopped where more was required
    auto ended = [&](K kind) -> ParseError {
        if (in[*cur] == END) return {K::StrayCharacter, cur[-1]};
        return {kind, *cur};
    };

    if (cur == sentinel) return {K::NoValueStart, 0};  // blank: never from loads

value:  // a value must start at *cur
    if (cur >= split) [[unlikely]]
        in = tail;
    pos = *cur;
    prefetch_read(in, pos + 2048);  // a large document's start has left the cache by now
    switch (VALUE_START.of[in[pos]]) {
    case Start::Object:
        if (depth == limit) return {K::TooDeep, pos};
        stack[depth++] = (static_cast<uint64_t>(top) << 32) | count;
        top = static_cast<uint32_t>(e - e0);
        count = 0;
        e->kind = EntryKind::Object;
        ++e;
        c = in[*++cur];
        if (c == '"') goto key;
        if (c == '}') goto close;
        return ended(K::ValueExpected);
    case Start::Array:
        if (depth == limit) return {K::TooDeep, pos};
        stack[depth++] = (static_cast<uint64_t>(top) << 32) | count;
        top = static_cast<uint32_t>(e - e0);
        count = ARRAY_FLAG;
        e->kind = EntryKind::Array;
        ++e;
        if (in[*++cur] == ']') goto close;
        goto value;
    case Start::String:
        err = detail::parse_string(in, pos, b.strings, *e);
        if (err.kind != K::None) return err;
        break;
    case Start::True:
        if (!literal_at(in + pos, "true")) return {K::ValueExpected, pos};
        e->kind = EntryKind::True;
        break;
    case Start::False:
        if (!literal_at(in + pos, "false")) return {K::ValueExpected, pos};
        e->kind = EntryKind::False;
        break;
    case Start::Null:
        if (!literal_at(in + pos, "null")) return {K::ValueExpected, pos};
        e->kind = EntryKind::Null;
        break;
    case Start::Number:
        err = detail::parse_number(in, pos, *e);
        if (err.kind != K::None) return err;
        break;
    case Start::End:
        return {K::StrayCharacter, cur[-1]};
    case Start::None:
        return {K::NoValueStart, pos};
    default:
        __builtin_unreachable();  // the table holds only the cases above: no range check
    }
    ++e;
    ++cur;

after_value:  // a value has ended; *cur is what follows it
    if (depth == 0) {
        if (cur == sentinel) {
            b.entries.set_size(static_cast<size_t>(e - e0));
            return {K::None, 0};
        }
        if (e0->kind == EntryKind::Object || e0->kind == EntryKind::Array)
            return {K::NoValueStart, cur[-1]};
        return {K::TrailingContent, *first};
    }
    ++count;
    c = in[*cur];
    if (count & ARRAY_FLAG) {
        if (c == ',') {
            ++cur;
            goto value;
        }
        if (c == ']') goto close;
        return ended(K::ValueExpected);
    }
    if (c == ',') {
        if (in[*++cur] == '"') goto key;
        return ended(K::KeyExpected);
    }
    if (c == '}') goto close;
    return ended(K::ValueExpected);

close:  // *cur closes the innermost container
    e0[top].count = count & ~ARRAY_FLAG;
    e0[top].subtree = static_cast<uint64_t>(e - e0) - top - 1;
    --depth;
    top = static_cast<uint32_t>(stack[depth] >> 32);
    count = static_cast<uint32_t>(stack[depth]);
    ++cur;
    goto after_value;

key:  // *cur is the opening quote of an object key
    if (cur >= split) [[unlikely]]
        in = tail;
    pos = *cur;
    err = detail::parse_string(in, pos, b.strings, *e);
    if (err.kind != K::None) return err;
    ++e;
    if (in[*++cur] != ':') return ended(K::ColonExpected);
    ++cur;
    goto value;
}

}  // namespace

ParseError parse_document(const uint8_t* data, size_t len, Buffers& b) {
    using K = ParseErrorKind;
    b.entries.clear();
    if (len > 0xFFFFFFFFu) return {K::TooLarge, 0};
    b.strings.clear();
    b.strings.reserve(len + 32);
    b.index.clear();
    b.index.reserve(len / 8);

    switch (scan(data, len, b.index)) {
    case ScanError::None: break;
    case ScanError::OpenString:
    case ScanError::ControlInString: return {K::StrayCharacter, 0};
    case ScanError::BadUtf8: return {K::BadUtf8, 0};
    }

    const size_t n = b.index.size();
    b.index.push_back(static_cast<uint32_t>(len));  // the sentinel
    b.nesting.clear();
    b.nesting.reserve(std::min<size_t>(b.nesting_limit, n));
    // Every entry starts at an index offset of its own, so n entries always suffice.
    b.entries.reserve(n);

    // A token ends before the next index offset, and stage 2 reads at most 32 bytes past
    // a token's end. So the tokens before the last one that starts 64 bytes or more before
    // the end are read in place; from that one on (it may run into the last 64 bytes),
    // tokens are read in a padded copy.
    size_t split = n;  // the sentinel, at len, lies within the last 64 bytes
    while (split > 0 && b.index[split - 1] + size_t{64} > len) --split;
    if (split > 0) --split;
    // Nor after the last entry that the grammar parses or stops at (see grammar).
    size_t last = n;
    while (last > 0 && CLOSERS.of[data[b.index[last - 1]]]) --last;
    if (last == 0) split = 0;
    else if (last - 1 < split) split = last - 1;
    const size_t from = b.index[split];
    b.spaced.assign(data + from, len - from);
    // The copy addressed by document offsets: computed as an integer, since the address
    // it stands for lies outside the copy.
    const auto* tail = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(b.spaced.data()) - from);
    return grammar(data, tail, b.index.data() + split, b);
}

}  // namespace marlune::parser
