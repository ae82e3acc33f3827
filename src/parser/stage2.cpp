// Stage 2 of the parser: the grammar over the stage-1 index, building the flat entry
// sequence in one pass, without recursion.
#include <algorithm>

#include "parser/parser.h"
#include "parser/stage1.h"
#include "parser/tables.h"

namespace marlune::parser {

const char* kind_name(ParseErrorKind kind) {
    switch (kind) {
    case ParseErrorKind::none: return "none";
    case ParseErrorKind::too_large: return "too_large";
    case ParseErrorKind::bad_utf8: return "bad_utf8";
    case ParseErrorKind::stray_character: return "stray_character";
    case ParseErrorKind::value_expected: return "value_expected";
    case ParseErrorKind::no_value_start: return "no_value_start";
    case ParseErrorKind::colon_expected: return "colon_expected";
    case ParseErrorKind::key_expected: return "key_expected";
    case ParseErrorKind::trailing_content: return "trailing_content";
    case ParseErrorKind::bad_escape: return "bad_escape";
    case ParseErrorKind::bad_code_point: return "bad_code_point";
    case ParseErrorKind::bad_number: return "bad_number";
    case ParseErrorKind::too_deep: return "too_deep";
    }
    return "unknown";
}

bool same_entry(const Entry& a, const Entry& b) {
    if (a.kind != b.kind || a.count != b.count) return false;
    switch (a.kind) {
    case EntryKind::text:
        return a.ascii == b.ascii && std::memcmp(a.text, b.text, a.count) == 0;
    case EntryKind::object:
    case EntryKind::array:
        return a.subtree == b.subtree;
    case EntryKind::int64:
    case EntryKind::uint64:
    case EntryKind::float64:  // bit for bit: -0.0 differs from 0.0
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

ParseError grammar(uint8_t* in, Buffers& b) {
    using K = ParseErrorKind;
    const uint32_t* const first = b.index.data();
    const uint32_t* const end = first + b.index.size();
    const uint32_t* cur = first;
    Entry* const e0 = b.entries.data();
    Entry* e = e0;
    uint32_t* const stack = b.nesting.data();
    size_t depth = 0;
    const size_t limit = b.nesting_limit;
    size_t pos;
    ParseError err;

    if (cur == end) return {K::no_value_start, 0};

value:  // a value must start at *cur
    pos = *cur;
    switch (in[pos]) {
    case '{':
        if (depth == limit) return {K::too_deep, pos};
        e->kind = EntryKind::object;
        e->count = 0;
        stack[depth++] = static_cast<uint32_t>(e - e0);
        ++e;
        if (++cur == end) return {K::stray_character, cur[-1]};
        if (in[*cur] == '"') goto key;
        if (in[*cur] == '}') goto close;
        return {K::value_expected, *cur};
    case '[':
        if (depth == limit) return {K::too_deep, pos};
        e->kind = EntryKind::array;
        e->count = 0;
        stack[depth++] = static_cast<uint32_t>(e - e0);
        ++e;
        if (++cur == end) return {K::stray_character, cur[-1]};
        if (in[*cur] == ']') goto close;
        goto value;
    case '"':
        err = detail::parse_string(in, pos, b.strings, *e);
        if (err.kind != K::none) return err;
        break;
    case 't':
        if (!literal_at(in + pos, "true")) return {K::value_expected, pos};
        e->kind = EntryKind::true_;
        e->count = 0;
        break;
    case 'f':
        if (!literal_at(in + pos, "false")) return {K::value_expected, pos};
        e->kind = EntryKind::false_;
        e->count = 0;
        break;
    case 'n':
        if (!literal_at(in + pos, "null")) return {K::value_expected, pos};
        e->kind = EntryKind::null;
        e->count = 0;
        break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        err = detail::parse_number(in, pos, *e);
        if (err.kind != K::none) return err;
        e->count = 0;
        break;
    default:
        return {K::no_value_start, pos};
    }
    ++e;
    ++cur;

after_value:  // a value has ended; *cur (if any) is what follows it
    if (depth == 0) {
        if (cur == end) {
            b.entries.set_size(static_cast<size_t>(e - e0));
            return {K::none, 0};
        }
        if (e0->kind == EntryKind::object || e0->kind == EntryKind::array)
            return {K::no_value_start, cur[-1]};
        return {K::trailing_content, *first};
    }
    {
        Entry& top = e0[stack[depth - 1]];
        ++top.count;
        if (cur == end) return {K::stray_character, cur[-1]};
        const uint8_t c = in[*cur];
        if (top.kind == EntryKind::array) {
            if (c == ',') {
                if (++cur == end) return {K::stray_character, cur[-1]};
                goto value;
            }
            if (c == ']') goto close;
            return {K::value_expected, *cur};
        }
        if (c == ',') {
            if (++cur == end) return {K::stray_character, cur[-1]};
            if (in[*cur] == '"') goto key;
            return {K::key_expected, *cur};
        }
        if (c == '}') goto close;
        return {K::value_expected, *cur};
    }

close:  // *cur is the bracket that closes the innermost container
    {
        const uint32_t at = stack[--depth];
        e0[at].subtree = static_cast<uint64_t>(e - e0) - at - 1;
        ++cur;
        goto after_value;
    }

key:  // *cur is the opening quote of an object key
    err = detail::parse_string(in, *cur, b.strings, *e);
    if (err.kind != K::none) return err;
    ++e;
    if (++cur == end) return {K::stray_character, cur[-1]};
    if (in[*cur] != ':') return {K::colon_expected, *cur};
    if (++cur == end) return {K::stray_character, cur[-1]};
    goto value;
}

}  // namespace

ParseError parse_document(const uint8_t* data, size_t len, Buffers& b) {
    using K = ParseErrorKind;
    b.entries.clear();
    if (len > 0xFFFFFFFFu) return {K::too_large, 0};
    b.strings.clear();
    b.strings.reserve(len + 32);
    b.spaced.assign(data, len);
    b.index.clear();
    b.index.reserve(len / 8);

    switch (scan(b.spaced.data(), len, b.index)) {
    case ScanError::none: break;
    case ScanError::open_string:
    case ScanError::control_in_string: return {K::stray_character, 0};
    case ScanError::bad_utf8: return {K::bad_utf8, 0};
    }

    const size_t n = b.index.size();
    b.nesting.clear();
    b.nesting.reserve(std::min<size_t>(b.nesting_limit, n));
    // Every entry starts at an index offset of its own, so n entries always suffice.
    b.entries.reserve(n);
    return grammar(b.spaced.data(), b);
}

}  // namespace marlune::parser
