// Stage 2's windows of the index, and parse_document: the grammar (grammar.h) with the
// flat entry sequence as its sink.
#include <algorithm>

#include "parser/grammar.h"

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

// The bytes that the grammar only ever meets after a value or a key: ] } , :
struct CloserTable {
    bool of[256];
    constexpr CloserTable() : of{} {
        for (uint8_t c : {']', '}', ',', ':'}) of[c] = true;
    }
};
constexpr CloserTable CLOSERS;

// The entry sequence: containers come first and get their member count and subtree size
// when they close. The room is the whole document's, reserved before.
class EntriesSink {
   public:
    explicit EntriesSink(Buffers& b) : b_(b), e0_(b.entries.data()), open_(b.open.data()) {}

    Entry* begin(Entry*& end) {
        end = e0_ + b_.entries.capacity();
        return e0_;
    }
    Entry* full(Entry* e, Entry*&) { return e; }  // never: one entry per index offset at most
    Buffer<uint8_t>& strings() { return b_.strings; }
    void string_room(size_t, Entry*) {}
    Entry* open_object(Entry* e) { return open(e, EntryKind::Object); }
    Entry* open_array(Entry* e) { return open(e, EntryKind::Array); }
    Entry* close_object(Entry* e, uint32_t members) { return close(e, members); }
    Entry* close_array(Entry* e, uint32_t elements) { return close(e, elements); }
    void end(Entry* e) { b_.entries.set_size(static_cast<size_t>(e - e0_)); }

   private:
    Entry* open(Entry* e, EntryKind kind) {
        *open_++ = static_cast<uint32_t>(e - e0_);
        e->kind = kind;
        return e + 1;
    }
    Entry* close(Entry* e, uint32_t members) {
        Entry& c = e0_[*--open_];
        c.count = members;
        c.subtree = static_cast<uint64_t>(e - &c) - 1;
        return e;
    }

    Buffers& b_;
    Entry* const e0_;
    uint32_t* open_;
};

// Values checked and dropped: a small batch written over and over, texts with escapes
// resolved and forgotten.
class CheckSink {
   public:
    static constexpr size_t BATCH = 256;
    explicit CheckSink(Buffers& b) : b_(b), e0_(b.entries.data()) {}

    Entry* begin(Entry*& end) {
        end = e0_ + BATCH;
        return e0_;
    }
    Entry* full(Entry*, Entry*& end) { return begin(end); }
    Buffer<uint8_t>& strings() { return b_.strings; }
    void string_room(size_t n, Entry*) {
        if (b_.strings.size() + n <= b_.strings.capacity()) return;
        b_.strings.clear();
        b_.strings.reserve(n);
    }
    Entry* open_object(Entry* e) { return e + 1; }
    Entry* open_array(Entry* e) { return e + 1; }
    Entry* close_object(Entry* e, uint32_t) { return e; }
    Entry* close_array(Entry* e, uint32_t) { return e; }
    void end(Entry*) {}

   private:
    Buffers& b_;
    Entry* const e0_;
};

}  // namespace

Feed::Feed(const uint8_t* doc_, size_t len, size_t window, bool padded, Buffers& b)
    : doc(doc_),
      len_(len),
      window_(window == 0 ? 0 : std::max<size_t>(64, window & ~size_t{63})),  // whole blocks
      padded_(padded),
      b_(b),
      scanner_(padded) {
    b.index.clear();
    // Room for an offset per eight bytes of a window (or of the whole document); a denser
    // one grows it as the scan goes, by at most its own size: a window of n bytes has at
    // most n offsets, and a scan may write 64 beyond them.
    const size_t span = window && window + TAIL < len ? window + TAIL : len;
    b.index.reserve(span / 8 + 64 + LOOKAHEAD + 2);
}

bool Feed::start(const uint32_t*& cur, const uint8_t*& in) {
    in = doc;
    return fill(0, cur, in);
}

bool Feed::pass(const uint32_t*& cur, const uint8_t*& in) {
    if (cur < limit_) {  // at the split
        in = tail_;
        in_tail_ = true;
        set_gate();
        return true;
    }
    // One entry behind cur stays, for the positions of errors at the end of a value.
    size_t at = static_cast<size_t>(cur - b_.index.data());
    if (at > 1) {
        b_.index.erase(b_.index.begin(), b_.index.begin() + static_cast<std::ptrdiff_t>(at - 1));
        at = 1;
    }
    return fill(at, cur, in);
}

bool Feed::fill(size_t at, const uint32_t*& cur, const uint8_t*& in) {
    Offsets& index = b_.index;
    while (!last_ && index.size() - at <= LOOKAHEAD) {
        const size_t rest = len_ - scanned_;
        const size_t to = window_ == 0 || rest <= window_ + TAIL ? len_ : scanned_ + window_;
        scanner_.window(doc, len_, scanned_, to, index);
        scanned_ = to;
        last_ = to == len_;
        if (scanner_.faulty()) return false;
    }
    if (!last_) {
        limit_ = index.data() + index.size() - LOOKAHEAD;
        split_ = index.data() + index.size();
        cur = index.data() + at;
        set_gate();
        return true;
    }
    if (scanner_.result() != ScanError::None) return false;  // a string open to the end
    const size_t n = index.size();
    index.push_back(static_cast<uint32_t>(len_));
    const uint32_t* const data = index.data();
    cur = data + at;
    sentinel = data + n;
    limit_ = sentinel + 1;
    if (padded_) {
        tail_ = doc;
        split_ = sentinel + 1;
        set_gate();
        return true;
    }
    // A token ends before the next offset, and the grammar reads at most 32 bytes past a
    // token's end. So the tokens before the last one that starts 64 bytes or more before
    // the end are read in place; from that one on (it may run into the last 64 bytes),
    // tokens are read in a padded copy. Every token before this window had its next one
    // more than TAIL bytes before the end, so cur is at or before that one.
    size_t s = n;  // the sentinel, at len, lies within the last 64 bytes
    while (s > at && data[s - 1] + size_t{64} > len_) --s;
    if (s > at) --s;
    // Nor after the last entry that the grammar parses at a label or stops at: the labels
    // switch to the copy, and nothing else reads the sentinel's byte before one of them.
    size_t last = n;
    while (last > at && CLOSERS.of[doc[data[last - 1]]]) --last;
    if (last == at) s = at;
    else if (last - 1 < s) s = last - 1;
    split_ = data + s;
    const size_t from = data[s];
    b_.spaced.assign(doc + from, len_ - from);
    // The copy addressed by document offsets: computed as an integer, since the address
    // it stands for lies outside the copy.
    tail_ = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(b_.spaced.data()) - from);
    // Perhaps only closing brackets, commas and colons are left, which no label switches at.
    if (cur >= split_) {
        in = tail_;
        in_tail_ = true;
    }
    set_gate();
    return true;
}

ScanError Feed::finish() {
    while (!last_) {
        b_.index.clear();  // not read any more: only the faults matter
        const size_t rest = len_ - scanned_;
        const size_t to = window_ == 0 || rest <= window_ + TAIL ? len_ : scanned_ + window_;
        scanner_.window(doc, len_, scanned_, to, b_.index);
        scanned_ = to;
        last_ = to == len_;
    }
    return scanner_.result();
}

ParseError parse_document(const uint8_t* data, size_t len, Buffers& b, size_t window, bool padded) {
    b.entries.clear();
    if (len > 0xFFFFFFFFu) return {ParseErrorKind::TooLarge, 0};
    b.strings.clear();
    b.strings.reserve(len + 32);
    // Every entry starts at an index offset of its own, and a document of n bytes has at
    // most n of them.
    b.entries.reserve(len + 1);
    b.open.reserve(b.nesting_limit);
    EntriesSink sink(b);
    return parse_into(data, len, window, padded, b, sink);
}

ParseError check_document(const uint8_t* data, size_t len, Buffers& b, size_t window) {
    b.entries.clear();
    if (len > 0xFFFFFFFFu) return {ParseErrorKind::TooLarge, 0};
    b.strings.clear();
    b.strings.reserve(std::min<size_t>(len, 16 << 10) + 32);
    b.entries.reserve(CheckSink::BATCH);
    CheckSink sink(b);
    return parse_into(data, len, window, false, b, sink);
}

}  // namespace marlune::parser
