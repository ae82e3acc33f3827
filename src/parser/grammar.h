// Stage 2 of the parser: the grammar over the stage-1 index, in one pass without recursion,
// with stage 1 run window by window just ahead of it. What the grammar finds goes to a sink,
// a template parameter whose calls are inlined: the entry sequence of parse_document, or
// loads' builder of Python objects. Plain C++: a sink brings its own types.
//
// The grammar writes entries (parser.h) one after another where the sink says, keeping the
// place in a register; a sink provides:
//   Entry* begin(Entry*& end)      where the entries go, and the end of the room there
//   Entry* full(Entry* e, Entry*& end)
//                                  e has reached end: room again
//   Entry* open_object(Entry* e), open_array(Entry* e)
//   Entry* close_object(Entry* e, uint32_t members), close_array(Entry* e, uint32_t elements)
//                                  a container opens or closes at e: where the next entry goes
//   Buffer<uint8_t>& strings()     where a string with escapes is resolved (after its size)
//   void string_room(size_t n, Entry* e)
//                                  before the escapes of the string at e are resolved:
//                                  strings() must get n bytes free after its size, since a
//                                  resolved text of a source span of n - 32 bytes is written
//                                  there whole blocks at a time
//   void end(Entry* e)             the document is complete; its entries end before e
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "parser/numbers.h"
#include "parser/parser.h"
#include "parser/stage1.h"
#include "parser/strings.h"
#include "parser/tables.h"
#include "prefetch.h"

namespace marlune::parser {

// The index as the grammar reads it: the offsets of a window of the document at a time.
// Before the last window, the grammar stops LOOKAHEAD entries short of the end of what
// stage 1 has found, where `limit` points, and calls refill; the last window brings the
// sentinel (the document's length), and from then on `limit` is never reached.
class Feed {
   public:
    // The most entries that the grammar reads ahead of the one at a label, and one more.
    static constexpr size_t LOOKAHEAD = 4;
    // Windows before the last end at least this far from the end of the document, so
    // that every token read in place before the last window is far from the end.
    static constexpr size_t TAIL = 128;

    // window: bytes of stage 1 at a time, a multiple of 64; 0 for the whole document at once.
    // padded: the document is followed by 64 readable spaces (a private copy), so that no
    // token needs to be read in a padded copy of the end.
    Feed(const uint8_t* doc, size_t len, size_t window, bool padded, Buffers& b);

    // The first entry, after the first window. False when stage 1 has found a fault:
    // the grammar must stop (finish gives the fault).
    bool start(const uint32_t*& cur, const uint8_t*& in);
    // cur has reached the gate: more entries after it when it is at `limit` (cur moves with
    // the index), and the tail when it is at `split`. False as for start.
    bool pass(const uint32_t*& cur, const uint8_t*& in);
    // Once the grammar has stopped: the rest of the document scanned, and stage 1's result.
    ScanError finish();

    const uint8_t* const doc;
    // The first of limit and split that is still ahead: the grammar's one comparison.
    const uint32_t* gate = nullptr;
    const uint32_t* sentinel = nullptr;  // set with the last window

   private:
    bool fill(size_t at, const uint32_t*& cur, const uint8_t*& in);
    void set_gate() { gate = in_tail_ || limit_ < split_ ? limit_ : split_; }

    const uint32_t* limit_ = nullptr;
    // Tokens from here on are read in `tail_`: the padded copy of the end of the document,
    // addressed by document offsets. Beyond every entry before the last window.
    const uint32_t* split_ = nullptr;
    const uint8_t* tail_ = nullptr;
    bool in_tail_ = false;

    const size_t len_;
    const size_t window_;
    const bool padded_;
    size_t scanned_ = 0;
    bool last_ = false;
    Buffers& b_;
    Scanner scanner_;
};

namespace detail {

template <size_t N>
inline bool literal_at(const uint8_t* p, const char (&word)[N]) {
    return std::memcmp(p, word, N - 1) == 0 && TERMINATOR[p[N - 1]];
}

static_assert(static_cast<int>(EntryKind::False) == static_cast<int>(EntryKind::True) + 1);

// true or false at p, told apart with no branch: a column of flags, true and false in no
// order, would otherwise be mispredicted at about every other value. 1 for false, 0 for
// true, -1 for neither. Reads 8 bytes at p: within the reach past a token's end.
inline int boolean_at(const uint8_t* p) {
    const bool f = *p == 'f';
    const uint64_t word = load_le64(p);
    const uint64_t want = f ? 0x65736c6166u : 0x65757274u;  // "false", "true", little-endian
    const uint64_t mask = f ? 0xFFFFFFFFFFu : 0xFFFFFFFFu;
    if ((word & mask) != want || !TERMINATOR[p[4 + f]]) return -1;
    return f;
}

// The sentinel offset points at the padding after the document: a space, which no token
// starts with. So the loop never compares with the end; reading a space where a token is
// due means the document ended there.
constexpr uint8_t END = ' ';

// The member count of the innermost open container, with this flag for an array; the
// counts of enclosing ones wait on the nesting stack.
constexpr uint32_t ARRAY_FLAG = 0x80000000u;  // counts stay far below: each element takes 2 bytes

// What the byte that starts a value starts, dense so the dispatch is one table jump.
enum class Start : uint8_t { None, Object, Array, String, Bool, Null, Number, End };

struct StartTable {
    Start of[256];
    constexpr StartTable() : of{} {
        of[static_cast<uint8_t>('{')] = Start::Object;
        of[static_cast<uint8_t>('[')] = Start::Array;
        of[static_cast<uint8_t>('"')] = Start::String;
        of[static_cast<uint8_t>('t')] = Start::Bool;
        of[static_cast<uint8_t>('f')] = Start::Bool;
        of[static_cast<uint8_t>('n')] = Start::Null;
        of[static_cast<uint8_t>('-')] = Start::Number;
        for (int c = '0'; c <= '9'; ++c) of[c] = Start::Number;
        of[END] = Start::End;
    }
};
inline constexpr StartTable VALUE_START;

// A stop for a fault that stage 1 found: Feed::finish names it.
inline constexpr ParseError SCAN_FAULT{ParseErrorKind::StrayCharacter, 0};

}  // namespace detail

// The grammar. Tokens are read in the document up to the entry `split`, and from it on in
// the tail; the labels that parse tokens, value and key, check whether they have come that
// far (see Feed::fill for why that suffices), with the same comparison that finds the end
// of the entries at hand. Every other label reads at most LOOKAHEAD - 2 entries past one of
// those or a close, which check too. A function of its own: inlined into its caller, its
// loop kept less of its state in registers.
template <class Sink>
[[gnu::noinline]] ParseError grammar(Feed& feed, Sink& sink, Buffers& b) {
    using K = ParseErrorKind;
    using detail::ARRAY_FLAG;
    using detail::END;
    using detail::Start;
    // cur and in are handed to the feed as copies: a local whose address escapes to a call
    // would live in memory all through the loop.
    const uint32_t* cur;
    const uint8_t* in;
    {
        const uint32_t* at;
        const uint8_t* text;
        if (!feed.start(at, text)) return detail::SCAN_FAULT;
        cur = at;
        in = text;
    }
    if (cur == feed.sentinel) return {K::NoValueStart, 0};  // blank: never from loads
    const uint32_t* gate = feed.gate;
    const uint32_t* sentinel = feed.sentinel;
    const uint32_t first = *cur;
    const bool root_container = in[first] == '{' || in[first] == '[';
    uint64_t* stack = b.nesting.data();
    size_t depth = 0;  // open containers
    // The nesting stack grows with the depth, up to the limit: one comparison either way.
    size_t nesting_room = std::min<size_t>(b.nesting.capacity(), b.nesting_limit);
    auto deeper = [&] {
        if (depth == b.nesting_limit) return false;
        b.nesting.reserve(depth + 1);  // may throw bad_alloc
        stack = b.nesting.data();
        nesting_room = std::min<size_t>(b.nesting.capacity(), b.nesting_limit);
        return true;
    };
    uint32_t count = 0;  // members of the innermost open container so far, with ARRAY_FLAG
    Entry* end;
    Entry* e = sink.begin(end);
    size_t pos;
    uint8_t c;
    ParseError err;

    // the token at *cur, or the end: the document stopped where more was required
    auto ended = [&](K kind) -> ParseError {
        if (in[*cur] == END) return {K::StrayCharacter, cur[-1]};
        return {kind, *cur};
    };
    // A string with escapes at *cur: its resolved text is no longer than its source, which
    // ends before the next token, and is written 32 bytes at a time.
    auto room = [&] { sink.string_room(cur[1] - pos + 32, e); };
    // Entries up to the gate are there, and read in `in`.
#define MARLUNE_GATE()                                          \
    if (cur >= gate) [[unlikely]] {                             \
        const uint32_t* at = cur;                               \
        const uint8_t* text = in;                               \
        if (!feed.pass(at, text)) return detail::SCAN_FAULT;    \
        cur = at;                                               \
        in = text;                                              \
        gate = feed.gate;                                       \
        sentinel = feed.sentinel;                               \
    }

value:  // a value must start at *cur
    MARLUNE_GATE();
    pos = *cur;
    prefetch_read(in, pos + 2048);  // a large document's start has left the cache by now
    switch (detail::VALUE_START.of[in[pos]]) {
    case Start::Object:
        if (depth == nesting_room && !deeper()) return {K::TooDeep, pos};
        stack[depth++] = count;
        count = 0;
        e = sink.open_object(e);
        if (e == end) [[unlikely]]
            e = sink.full(e, end);
        c = in[*++cur];
        if (c == '"') goto key;
        if (c == '}') goto close_object;
        return ended(K::ValueExpected);
    case Start::Array:
        if (depth == nesting_room && !deeper()) return {K::TooDeep, pos};
        stack[depth++] = count;
        count = ARRAY_FLAG;
        e = sink.open_array(e);
        if (e == end) [[unlikely]]
            e = sink.full(e, end);
        if (in[*++cur] == ']') goto close_array;
        goto value;
    case Start::String:
        err = detail::parse_string(in, pos, sink.strings(), *e, room);
        if (err.kind != K::None) return err;
        break;
    case Start::Bool: {
        const int f = detail::boolean_at(in + pos);
        if (f < 0) return {K::ValueExpected, pos};
        e->kind = static_cast<EntryKind>(static_cast<int>(EntryKind::True) + f);
        break;
    }
    case Start::Null:
        if (!detail::literal_at(in + pos, "null")) return {K::ValueExpected, pos};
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
    if (++e == end) [[unlikely]]
        e = sink.full(e, end);
    ++cur;

after_value:  // a value has ended; *cur is what follows it
    if (depth == 0) {
        if (cur == sentinel) {
            sink.end(e);
            return {K::None, 0};
        }
        if (root_container) return {K::NoValueStart, cur[-1]};
        return {K::TrailingContent, first};
    }
    ++count;
    c = in[*cur];
    if (count & ARRAY_FLAG) {
        if (c == ',') {
            ++cur;
            goto value;
        }
        if (c == ']') goto close_array;
        return ended(K::ValueExpected);
    }
    if (c == ',') {
        if (in[*++cur] == '"') goto key;
        return ended(K::KeyExpected);
    }
    if (c == '}') goto close_object;
    return ended(K::ValueExpected);

close_array:  // *cur closes the innermost container, an array
    e = sink.close_array(e, count & ~ARRAY_FLAG);
    if (e == end) [[unlikely]]
        e = sink.full(e, end);
    count = static_cast<uint32_t>(stack[--depth]);
    ++cur;
    MARLUNE_GATE();
    goto after_value;

close_object:  // *cur closes the innermost container, an object
    e = sink.close_object(e, count);
    if (e == end) [[unlikely]]
        e = sink.full(e, end);
    count = static_cast<uint32_t>(stack[--depth]);
    ++cur;
    MARLUNE_GATE();
    goto after_value;

key:  // *cur is the opening quote of an object key
    MARLUNE_GATE();
    pos = *cur;
    err = detail::parse_string(in, pos, sink.strings(), *e, room);
    if (err.kind != K::None) return err;
    if (++e == end) [[unlikely]]
        e = sink.full(e, end);
    if (in[*++cur] != ':') return ended(K::ColonExpected);
    ++cur;
    goto value;
#undef MARLUNE_GATE
}

// Parses the len bytes at data, reading nothing beyond them (nor beyond the 64 spaces after
// them when padded), with stage 1 run `window` bytes at a time (0: all at once), handing
// the values to sink. Every fault of stage 1 anywhere in the document takes precedence over
// a fault of the grammar: after the grammar stops, the rest of the document is scanned.
template <class Sink>
ParseError parse_into(const uint8_t* data, size_t len, size_t window, bool padded, Buffers& b, Sink& sink) {
    using K = ParseErrorKind;
    if (len > 0xFFFFFFFFu) return {K::TooLarge, 0};
    b.nesting.clear();
    b.nesting.reserve(std::min<size_t>(b.nesting_limit, 64));
    Feed feed(data, len, window, padded, b);
    const ParseError err = grammar(feed, sink, b);
    switch (feed.finish()) {
    case ScanError::None: return err;
    case ScanError::OpenString:
    case ScanError::ControlInString: return {K::StrayCharacter, 0};
    case ScanError::BadUtf8: return {K::BadUtf8, 0};
    }
    return err;
}

}  // namespace marlune::parser
