// dumps: the encoder, from the exact core types to UTF-8 JSON.
//   scalars          None, bools, ints (53- and 64-bit limits), floats
//   strings          the escape scan, values and keys
//   containers       lists, tuples and dicts, compact and indented, sorted keys, and
//                    the per-thread table of key texts
//   dumps            the entry point: arguments, options, the output buffer
//   other objects    subclasses, dates, numpy, default and refusals: everything that may
//                    run Python code, and the key epochs that follow it
#include "encode.h"

#include <array>
#include <cmath>
#include <cstring>

#include "cpython_layout.h"
#include "datetime.h"
#include "decline.h"
#include "errors.h"
#include "floattext.h"
#include "module.h"
#include "numpy.h"
#include "strfast.h"
#include "swar.h"

#include <cpython_datetime.h>

namespace marlune {

// ---- scalars ---------------------------------------------------------------------------

namespace {

// The decimal text of an integer, after a ',' when COMMA.
template <bool COMMA>
bool write_integer(Out& out, bool negative, uint64_t magnitude) {
    unsigned digits = decimal_length(magnitude);
    unsigned n = COMMA + negative + digits;
    if (!out.reserve(n)) return false;
    char* p = out.pos();
    if (COMMA) *p = ',';
    integer_text(p + n, digits, negative, magnitude);
    out.len += n;
    return true;
}

}  // namespace

namespace {

constexpr uint64_t MAX_53 = (uint64_t{1} << 53) - 1;


// Sign and magnitude of an int within the limits of the options; false with TypeError set.
inline bool int_parts(Encoder& e, PyObject* obj, bool* negative, uint64_t* magnitude) {
    if (cpython::small_magnitude(obj, negative, magnitude)) [[likely]] {
        if (*negative && *magnitude > uint64_t{1} << 63) {
            raise_type_error(e.options & opt::STRICT_INTEGER ? "Integer exceeds 53-bit range"
                                                             : "Integer exceeds 64-bit range");
            return false;
        }
    } else {
        int overflow;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow) {
            if (e.options & opt::STRICT_INTEGER) {
                raise_type_error("Integer exceeds 53-bit range");
                return false;
            }
            if (overflow < 0) {
                raise_type_error("Integer exceeds 64-bit range");
                return false;
            }
            unsigned long long u = PyLong_AsUnsignedLongLong(obj);
            if (u == ~0ULL && PyErr_Occurred()) {
                PyErr_Clear();
                raise_type_error("Integer exceeds 64-bit range");
                return false;
            }
            *negative = false;
            *magnitude = u;
            return true;
        }
        if (v == -1 && PyErr_Occurred()) return false;
        *negative = v < 0;
        *magnitude = *negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }
    if ((e.options & opt::STRICT_INTEGER) && *magnitude > MAX_53) [[unlikely]] {
        raise_type_error("Integer exceeds 53-bit range");
        return false;
    }
    return true;
}

template <bool COMMA>
inline bool int_as(Encoder& e, PyObject* obj) {
    bool negative;
    uint64_t magnitude;
    return int_parts(e, obj, &negative, &magnitude) && write_integer<COMMA>(e.out, negative, magnitude);
}

template <bool COMMA>
inline bool float_as(Encoder& e, PyObject* obj) {
    double v = PyFloat_AS_DOUBLE(obj);
    if (!e.out.reserve(24 + COMMA)) return false;
    char* p = e.out.pos();
    if (COMMA) *p++ = ',';
    if (std::isfinite(v)) [[likely]] {
        e.out.advance_to(write_float_text(p, v));
    } else {
        std::memcpy(p, "null", 4);
        e.out.advance_to(p + 4);
    }
    return true;
}

// The compact array of two finite floats. The digits of both are worked out before
// either is written, so that the processor overlaps the two.
inline bool float_pair(Out& out, double x, double y) {
    if (!out.reserve(1 + 24 + 1 + 24 + 1)) return false;
    char* p = out.pos();
    *p++ = '[';
    p = write_float_pair(p, x, y);
    *p++ = ']';
    out.advance_to(p);
    return true;
}

// "true", "false" or "null" (True, False or None) in the 5 bytes at p; returns the end.
inline char* literal_text(char* p, PyObject* obj) {
    if (obj == Py_True) {
        std::memcpy(p, "true", 4);
        return p + 4;
    }
    if (obj == Py_False) {
        std::memcpy(p, "false", 5);
        return p + 5;
    }
    std::memcpy(p, "null", 4);
    return p + 4;
}

// "true", "false" or "null".
template <bool COMMA>
inline bool literal_as(Out& out, PyObject* obj) {
    if (!out.reserve(5 + COMMA)) return false;
    char* p = out.pos();
    if (COMMA) *p++ = ',';
    out.advance_to(literal_text(p, obj));
    return true;
}

}  // namespace

bool Encoder::int_(PyObject* obj) { return int_as<false>(*this, obj); }

bool Encoder::float_(PyObject* obj) { return float_as<false>(*this, obj); }

bool Encoder::enter() {
    if (depth >= MAX_DEPTH) [[unlikely]] {
        raise_type_error("Recursion limit reached");
        return false;
    }
    if (!stack_room()) [[unlikely]]
        return false;
    ++depth;
    return true;
}

bool Encoder::check_stack() {
    if (Py_EnterRecursiveCall(" while writing JSON")) return false;
    Py_LeaveRecursiveCall();  // a check only: the stack is what is counted
    stack_mark = stack_here() - STACK_STEP;
    return true;
}

// ---- strings ---------------------------------------------------------------------------

namespace {

constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}

}  // namespace

// Escape class of each byte: 0 copies it, 'u' writes \u00XX, anything else \ and itself.
constexpr std::array<char, 256> ESCAPE = make_escape_table();

namespace {

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

namespace {

// Copies r < 16 bytes with a few overlapping moves, all inside d[0..r).
inline void copy_short(char* d, const char* s, size_t r) {
    if (r >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + r - 8, s + r - 8, 8);
    } else if (r >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + r - 4, s + r - 4, 4);
    } else if (r) {
        d[0] = s[0];
        d[r / 2] = s[r / 2];
        d[r - 1] = s[r - 1];
    }
}

// True when none of the n < 16 bytes at s needs escaping. Every byte is read (some
// twice, by overlapping loads) into one vector or word, so one test decides.
inline bool short_is_plain(const char* s, size_t n) {
#ifdef MARLUNE_VECTOR16
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        return !swar::escape_mask16(swar::words16(a, b));
    }
    uint64_t w;
    unsigned used;  // low bytes of w that hold text; the zeros above would test as control
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        w = a | uint64_t{b} << 32;
        used = 0xFF;
    } else {
        if (n == 0) return true;
        w = static_cast<unsigned char>(s[0]) | uint64_t{static_cast<unsigned char>(s[n / 2])} << 8 |
            uint64_t{static_cast<unsigned char>(s[n - 1])} << 16;
        used = 0x7;
    }
    return !(swar::escape_mask16(swar::words16(w, 0)) & used);
#else
    if (n >= 8) return !(swar::escape_marks(swar::load(s)) | swar::escape_marks(swar::load(s + n - 8)));
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        return !swar::escape_marks(a | static_cast<uint64_t>(b) << 32);
    }
    if (n == 0) return true;
    // s[0], s[n / 2] and s[n - 1] are all the bytes; spaces (never escaped) fill the word.
    uint64_t w = 0x2020202020000000ULL | static_cast<unsigned char>(s[0]) |
                 uint64_t{static_cast<unsigned char>(s[n / 2])} << 8 |
                 uint64_t{static_cast<unsigned char>(s[n - 1])} << 16;
    return !swar::escape_marks(w);
#endif
}

// The string from its first byte on, after the opening quote at d, when it is long or
// needs escaping; reserved as escaped() does. Kept out of line so that the short plain
// strings, most keys and many values, take a path with few registers and constants.
template <bool COLON>
[[gnu::noinline]] bool escaped_scan(Out& out, char* d, const char* s, size_t n) {
    size_t i = 0;
    for (;;) {
        // Plain bytes at full width, until the next byte to escape or the end.
        while (i + 16 <= n) {
            unsigned k = swar::copy_block(d, s + i);
            i += k;
            d += k;
            if (k < 16) goto escape;
        }
#ifdef MARLUNE_VECTOR16
        if (n >= 16) {
            // The last 16 input bytes, of which the r not yet copied are tested.
            size_t r = n - i;
            unsigned mask = swar::escape_mask16(s + n - 16) >> (16 - r);
            size_t k = mask ? static_cast<size_t>(__builtin_ctz(mask)) : r;
            copy_short(d, s + i, k);
            i += k;
            d += k;
            if (mask) goto escape;
            goto done;
        }
#endif
        while (i + 8 <= n) {
            if (swar::escape_marks(swar::load(s + i))) break;
            std::memcpy(d, s + i, 8);
            i += 8;
            d += 8;
        }
        for (; i < n; ++i, ++d) {
            if (ESCAPE[static_cast<unsigned char>(s[i])]) goto escape;
            *d = s[i];
        }
        goto done;

    escape: {
        auto c = static_cast<unsigned char>(s[i]);
        char cls = ESCAPE[c];
        d[0] = '\\';
        if (cls == 'u') {
            std::memcpy(d + 1, "u00", 3);
            d[4] = HEX[c >> 4];
            d[5] = HEX[c & 15];
            d += 6;
        } else {
            d[1] = cls;
            d += 2;
        }
        ++i;
        out.advance_to(d);
        if (!out.reserve(n - i + 23)) return false;
        d = out.pos();
    }
    }
done:
    *d++ = '"';
    if (COLON) *d++ = ':';
    out.advance_to(d);
    return true;
}

// The quoted, escaped string, preceded by PREFIX ('{' or ',') unless it is 0, and
// followed by ':' when COLON (dict keys).
template <char PREFIX, bool COLON>
bool escaped(Out& out, const char* s, size_t n) {
    if (!out.reserve(n + 18 + (PREFIX != 0) + COLON)) return false;
    char* d = out.pos();
    if (PREFIX) *d++ = PREFIX;
    *d++ = '"';
    if (n < 16 && short_is_plain(s, n)) [[likely]] {
        copy_short(d, s, n);
        d += n;
        *d++ = '"';
        if (COLON) *d++ = ':';
        out.advance_to(d);
        return true;
    }
    return escaped_scan<COLON>(out, d, s, n);
}

}  // namespace

bool write_escaped(Out& out, const char* s, size_t n) { return escaped<0, false>(out, s, n); }

namespace {

// The general path of a compact-layout key: prefix, the escaped key and ':'.
inline bool escaped_key(Out& out, char prefix, const char* s, size_t n) {
    return prefix == '{' ? escaped<'{', true>(out, s, n) : escaped<',', true>(out, s, n);
}

}  // namespace

namespace {

template <bool COMMA>
inline bool str_as(Encoder& e, PyObject* obj) {
    strfast::Utf8 u = strfast::utf8_of(obj);
    if (!u.data) [[unlikely]] {
        if (strfast::take_surrogate_error()) raise_type_error("str is not valid UTF-8: surrogates not allowed");
        return false;
    }
    return escaped<COMMA ? ',' : 0, false>(e.out, u.data, static_cast<size_t>(u.size));
}

}  // namespace

bool Encoder::str(PyObject* obj) { return str_as<false>(*this, obj); }

// ---- containers ------------------------------------------------------------------------

namespace {

// Values written without running Python code, which need no reference of their own.
inline bool is_plain(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           obj == Py_None;
}

[[gnu::always_inline]] inline bool key_utf8(PyObject* key, const char** text, size_t* size) {
    if (!PyUnicode_Check(key)) [[unlikely]] {
        raise_type_error("Dict key must be str");
        return false;
    }
    strfast::Utf8 u = strfast::utf8_of(key);
    if (!u.data) [[unlikely]] {
        if (strfast::take_surrogate_error()) raise_type_error("str is not valid UTF-8: surrogates not allowed");
        return false;
    }
    *text = u.data;
    *size = static_cast<size_t>(u.size);
    return true;
}

template <bool INDENT>
[[gnu::always_inline]] inline bool serialize_as(Encoder& e, PyObject* obj);
template <bool INDENT>
bool dict_as(Encoder& e, PyObject* obj);

constinit thread_local KeyTextTable key_texts = {};

}  // namespace

constinit const KeySlot NO_KEY_SLOT = {};

namespace {

// Room left after a compact-layout key for its value: an integer's text, sign included.
constexpr size_t VALUE_ROOM = 21;

inline size_t key_slot_index(const Encoder& e, const PyObject* key) {
    auto a = reinterpret_cast<uintptr_t>(key);
    return (a >> 4 ^ a >> 10) & e.key_mask;
}

// True when none of the n <= 24 bytes at s needs escaping.
inline bool key_is_plain(const char* s, size_t n) {
    if (n < 16) return short_is_plain(s, n);
    return !(swar::escape_marks(swar::load(s)) | swar::escape_marks(swar::load(s + 8)) |
             swar::escape_marks(swar::load(s + n - 8)));
}

// Stores prefix and the slot's key text at the output position, under one reservation
// that also holds the value's VALUE_ROOM bytes; returns where the value goes. The length
// is not updated: the caller writes the value and then sets it.
[[gnu::always_inline]] inline char* put_slot(Out& out, const KeySlot& slot, char prefix) {
    if (!out.reserve(1 + KeySlot::TEXT + VALUE_ROOM)) return nullptr;
    char* d = out.pos();
    d[0] = prefix;
    std::memcpy(d + 1, slot.text, KeySlot::TEXT);
    return d + 1 + slot.size;
}

// put_key for a key not remembered under the current epoch.
[[gnu::noinline]] char* put_key_slow(Encoder& e, PyObject* key, char prefix) {
    const char* text;
    size_t size;
    if (!key_utf8(key, &text, &size)) return nullptr;
    if (size <= KeySlot::TEXT - 3) {
        if (!e.keys) {
            e.keys = &key_texts;
            e.key_slots = key_texts.slots;
            e.key_mask = KeyTextTable::SLOTS - 1;
            e.key_epoch = ++key_texts.epoch;
        }
        KeySlot& slot = e.keys->slots[key_slot_index(e, key)];
        // A slot left by an earlier epoch still serves a key with the same text, as the
        // key of the last call usually is.
        if (slot.size == size + 3 && swar::same_bytes(slot.text + 1, text, size)) {
            slot.key = reinterpret_cast<uintptr_t>(key);
            slot.epoch = e.key_epoch;
            return put_slot(e.out, slot, prefix);
        }
        if (key_is_plain(text, size)) {
            slot.key = reinterpret_cast<uintptr_t>(key);
            slot.epoch = e.key_epoch;
            std::memset(slot.text, 0, KeySlot::TEXT);
            slot.text[0] = '"';
            std::memcpy(slot.text + 1, text, size);
            slot.text[size + 1] = '"';
            slot.text[size + 2] = ':';
            slot.size = size + 3;
            // Written from the str, not from the slot: reading back what was just stored
            // piecewise would wait for the stores to complete.
            if (!e.out.reserve(1 + KeySlot::TEXT + VALUE_ROOM)) return nullptr;
            char* d = e.out.pos();
            d[0] = prefix;
            d[1] = '"';
            std::memcpy(d + 2, text, size);
            d[size + 2] = '"';
            d[size + 3] = ':';
            return d + size + 4;
        }
    }
    if (!escaped_key(e.out, prefix, text, size) || !e.out.reserve(VALUE_ROOM)) return nullptr;
    return e.out.pos();
}

// A compact-layout key after prefix ('{' or ','), with its ':'; returns where its value
// goes, with room for VALUE_ROOM bytes, or null on failure. The length is not updated.
// Objects share their keys (a decoder makes one str per distinct key), so most keys are
// met again and copied whole from their slot without looking at the str.
[[gnu::always_inline]] inline char* put_key(Encoder& e, PyObject* key, char prefix) {
    const KeySlot& slot = e.key_slots[key_slot_index(e, key)];
    if (slot.key == reinterpret_cast<uintptr_t>(key) && slot.epoch == e.key_epoch) [[likely]]
        return put_slot(e.out, slot, prefix);
    return put_key_slow(e, key, prefix);
}

// A newline and two spaces per level.
bool line_break(Out& out, uint32_t depth) {
    size_t n = 1 + 2 * static_cast<size_t>(depth);
    if (!out.reserve(n)) return false;
    char* p = out.pos();
    p[0] = '\n';
    std::memset(p + 1, ' ', n - 1);
    out.len += n;
    return true;
}

inline bool put_byte(Out& out, char c) {
    if (!out.reserve(1)) return false;
    out.put(c);
    return true;
}

// In the compact layout the first key also opens the object: its '{' shares the key's
// reservation.
template <bool INDENT>
bool write_key(Encoder& e, const char* text, size_t size, bool first) {
    if (!INDENT) return escaped_key(e.out, first ? '{' : ',', text, size);
    if (!first && !put_byte(e.out, ',')) return false;
    if (INDENT && !line_break(e.out, e.depth)) return false;
    if (!write_escaped(e.out, text, size)) return false;
    if (INDENT) {
        if (!e.out.reserve(2)) return false;
        e.out.put(": ", 2);
        return true;
    }
    return put_byte(e.out, ':');
}

// Drops the reference that protected obj. When it was the last one (Python code run
// meanwhile dropped the others), freeing obj may free keys and run more code.
inline void release(Encoder& e, PyObject* obj) {
    bool last = Py_REFCNT(obj) == 1;
    Py_DECREF(obj);
    if (last) [[unlikely]]
        e.new_key_epoch();
}

// Serializes an element of a container that Python code run meanwhile could free.
template <bool INDENT>
inline bool element(Encoder& e, PyObject* item) {
    if (!e.may_run_python || is_plain(item)) return serialize_as<INDENT>(e, item);
    Py_INCREF(item);
    bool ok = serialize_as<INDENT>(e, item);
    release(e, item);
    return ok;
}

template <bool INDENT>
bool close(Encoder& e, char bracket) {
    --e.depth;
    if (INDENT && !line_break(e.out, e.depth)) return false;
    return put_byte(e.out, bracket);
}

inline bool empty(Encoder& e, const char* text) {
    --e.depth;
    if (!e.out.reserve(2)) return false;
    e.out.put(text, 2);
    return true;
}

// An array element in the compact layout, after a ',' when COMMA. Scalars write the comma
// under their own reservation.
template <bool COMMA, bool PROTECT>
inline bool compact_item(Encoder& e, PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
    if (type == &PyUnicode_Type) return str_as<COMMA>(e, item);
    if (type == &PyLong_Type) return int_as<COMMA>(e, item);
    if (type == &PyFloat_Type) return float_as<COMMA>(e, item);
    if (type == &PyBool_Type || item == Py_None) return literal_as<COMMA>(e.out, item);
    if (COMMA && !put_byte(e.out, ',')) return false;
    // Objects in arrays (records) go straight to the dict writer when nothing needs
    // protecting, one call level less than through element().
    if (!PROTECT || !e.may_run_python) {
        if (type == &PyDict_Type) return dict_as<false>(e, item);
        if (!PROTECT) return serialize_as<false>(e, item);
    }
    return element<false>(e, item);
}

// A list of two finite floats, as pairs of coordinates often are; false when obj is not
// one (nothing written then).
inline bool is_float_pair(PyObject* list, double* x, double* y) {
    PyObject* a = PyList_GET_ITEM(list, 0);
    PyObject* b = PyList_GET_ITEM(list, 1);
    if (Py_TYPE(a) != &PyFloat_Type || Py_TYPE(b) != &PyFloat_Type) return false;
    *x = PyFloat_AS_DOUBLE(a);
    *y = PyFloat_AS_DOUBLE(b);
    return std::isfinite(*x) && std::isfinite(*y);
}

template <bool INDENT>
bool list_as(Encoder& e, PyObject* obj) {
    Py_ssize_t size = PyList_GET_SIZE(obj);
    if (!e.enter()) return false;
    if (size == 0) return empty(e, "[]");
    double x, y;
    if (!INDENT && size == 2 && is_float_pair(obj, &x, &y)) {
        --e.depth;
        return float_pair(e.out, x, y);
    }
    if (!put_byte(e.out, '[')) return false;
    // The size is read afresh: Python code run by an element may change the list.
    if (INDENT) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            if (i > 0 && !put_byte(e.out, ',')) return false;
            if (!line_break(e.out, e.depth)) return false;
            if (!element<INDENT>(e, PyList_GET_ITEM(obj, i))) return false;
        }
    } else {
        if (!compact_item<false, true>(e, PyList_GET_ITEM(obj, 0))) return false;
        for (Py_ssize_t i = 1; i < PyList_GET_SIZE(obj); ++i)
            if (!compact_item<true, true>(e, PyList_GET_ITEM(obj, i))) return false;
    }
    return close<INDENT>(e, ']');
}

template <bool INDENT>
bool tuple_as(Encoder& e, PyObject* obj) {
    Py_ssize_t size = PyTuple_GET_SIZE(obj);
    if (!e.enter()) return false;
    if (size == 0) return empty(e, "[]");
    if (!put_byte(e.out, '[')) return false;
    if (INDENT) {
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (i > 0 && !put_byte(e.out, ',')) return false;
            if (!line_break(e.out, e.depth)) return false;
            if (!serialize_as<INDENT>(e, PyTuple_GET_ITEM(obj, i))) return false;
        }
    } else {
        if (!compact_item<false, false>(e, PyTuple_GET_ITEM(obj, 0))) return false;
        for (Py_ssize_t i = 1; i < size; ++i)
            if (!compact_item<true, false>(e, PyTuple_GET_ITEM(obj, i))) return false;
    }
    return close<INDENT>(e, ']');
}

struct SortItem {
    const char* text;
    size_t size;
    PyObject* key;  // owned, keeps text alive
    PyObject* value;  // owned
};

inline bool key_less(const SortItem& a, const SortItem& b) {
    size_t n = a.size < b.size ? a.size : b.size;
    int c = std::memcmp(a.text, b.text, n);
    return c < 0 || (c == 0 && a.size < b.size);
}

// Stable: insertion sort on short runs, then merging through tmp.
void sort_items(SortItem* items, SortItem* tmp, size_t n) {
    constexpr size_t RUN = 8;
    for (size_t start = 0; start < n; start += RUN) {
        size_t end = start + RUN < n ? start + RUN : n;
        for (size_t i = start + 1; i < end; ++i) {
            SortItem x = items[i];
            size_t j = i;
            for (; j > start && key_less(x, items[j - 1]); --j) items[j] = items[j - 1];
            items[j] = x;
        }
    }
    SortItem* from = items;
    SortItem* to = tmp;
    for (size_t width = RUN; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = lo + width < n ? lo + width : n;
            size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t a = lo, b = mid, k = lo;
            while (a < mid && b < hi) to[k++] = key_less(from[b], from[a]) ? from[b++] : from[a++];
            while (a < mid) to[k++] = from[a++];
            while (b < hi) to[k++] = from[b++];
        }
        SortItem* t = from;
        from = to;
        to = t;
    }
    if (from != items) std::memcpy(items, from, n * sizeof(SortItem));
}

// Out of line: inlined into dict_as it would enlarge the frame and prologue that every
// unsorted dict pays for.
template <bool INDENT>
[[gnu::noinline]] bool dict_sorted(Encoder& e, PyObject* obj) {
    size_t m = static_cast<size_t>(PyDict_GET_SIZE(obj));
    uint64_t epoch = e.key_epoch;
    // A snapshot: Python code run by a value cannot change what is written.
    auto* items = static_cast<SortItem*>(PyMem_Malloc(2 * m * sizeof(SortItem)));
    if (!items) {
        PyErr_NoMemory();
        return false;
    }
    size_t count = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (count < m && PyDict_Next(obj, &pos, &key, &value))
        items[count++] = {nullptr, 0, Py_NewRef(key), Py_NewRef(value)};
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) ok = key_utf8(items[i].key, &items[i].text, &items[i].size);
    if (ok) {
        if (count > 1) sort_items(items, items + count, count);
        for (size_t i = 0; i < count && ok; ++i)
            ok = write_key<INDENT>(e, items[i].text, items[i].size, i == 0) &&
                 serialize_as<INDENT>(e, items[i].value);
    }
    for (size_t i = 0; i < count; ++i) {
        Py_DECREF(items[i].value);
        Py_DECREF(items[i].key);
    }
    PyMem_Free(items);
    // Once Python code has run, releasing the snapshot may free objects and run more.
    if (e.key_epoch != epoch) e.new_key_epoch();
    return ok && close<INDENT>(e, '}');
}

template <bool INDENT>
bool dict_as(Encoder& e, PyObject* obj) {
    if (!e.enter()) return false;
    if (PyDict_GET_SIZE(obj) == 0) return empty(e, "{}");
    if (INDENT && !put_byte(e.out, '{')) return false;  // else written with the first key
    if (e.options & opt::SORT_KEYS) return dict_sorted<INDENT>(e, obj);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!INDENT) {
            char* d = put_key(e, key, first ? '{' : ',');
            if (!d) return false;
            first = false;
            PyTypeObject* type = Py_TYPE(value);
            // Ids and counts, and empty lists (no items yet), are the commonest values:
            // they share the key's reservation.
            if (type == &PyLong_Type) {
                bool negative;
                uint64_t magnitude;
                if (!int_parts(e, value, &negative, &magnitude)) return false;
                unsigned digits = decimal_length(magnitude);
                d += negative + digits;
                integer_text(d, digits, negative, magnitude);
                e.out.advance_to(d);
                continue;
            }
            if (type == &PyList_Type && PyList_GET_SIZE(value) == 0 && e.depth < Encoder::MAX_DEPTH) {
                std::memcpy(d, "[]", 2);
                e.out.advance_to(d + 2);
                continue;
            }
            e.out.advance_to(d);
        } else {
            const char* text;
            size_t size;
            if (!key_utf8(key, &text, &size) || !write_key<INDENT>(e, text, size, first)) return false;
            first = false;
        }
        if (!e.may_run_python || is_plain(value)) {
            if (!serialize_as<INDENT>(e, value)) return false;
        } else {
            Py_INCREF(key);
            Py_INCREF(value);
            bool ok = serialize_as<INDENT>(e, value);
            release(e, value);
            release(e, key);
            if (!ok) return false;
        }
    }
    return close<INDENT>(e, '}');
}

template <bool INDENT>
[[gnu::always_inline]] inline bool serialize_as(Encoder& e, PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return str_as<false>(e, obj);
    if (type == &PyLong_Type) return int_as<false>(e, obj);
    if (type == &PyFloat_Type) return float_as<false>(e, obj);
    if (type == &PyBool_Type || obj == Py_None) return literal_as<false>(e.out, obj);
    if (type == &PyDict_Type) return dict_as<INDENT>(e, obj);
    if (type == &PyList_Type) {
        // Empty lists are common values (no items yet); they skip the call.
        if (PyList_GET_SIZE(obj) == 0 && e.depth < Encoder::MAX_DEPTH) {
            if (!e.out.reserve(2)) return false;
            e.out.put("[]", 2);
            return true;
        }
        return list_as<INDENT>(e, obj);
    }
    if (type == &PyTuple_Type) return tuple_as<INDENT>(e, obj);
    return serialize_other(e, obj, type);
}

}  // namespace

bool Encoder::serialize(PyObject* obj) {
    return options & opt::INDENT_2 ? serialize_as<true>(*this, obj) : serialize_as<false>(*this, obj);
}

bool Encoder::list(PyObject* obj) {
    return options & opt::INDENT_2 ? list_as<true>(*this, obj) : list_as<false>(*this, obj);
}

bool Encoder::tuple(PyObject* obj) {
    return options & opt::INDENT_2 ? tuple_as<true>(*this, obj) : tuple_as<false>(*this, obj);
}

bool Encoder::dict(PyObject* obj) {
    return options & opt::INDENT_2 ? dict_as<true>(*this, obj) : dict_as<false>(*this, obj);
}

// ---- dumps -----------------------------------------------------------------------------

namespace {

// Takes the date/time types from the module state when the date/time module is loaded.
// Returns false only with an exception set.
bool snapshot_datetime(TypeCache& types, DatetimeTypes& snapshot) {
    if (types.datetime_capi) {
        snapshot = {1, types.datetime_type, types.date_type, types.time_type, types.timedelta_type};
        return true;
    }
    snapshot = {0, nullptr, nullptr, nullptr, nullptr};
    return load_datetime(types, snapshot) != Lookup::Failed;
}

}  // namespace

PyObject* dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0) {
        raise_type_error("dumps() missing required argument 'obj' (pos 1)");
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "dumps() takes at most 3 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* obj = args[0];
    PyObject* default_ = nargs > 1 ? args[1] : nullptr;
    PyObject* option = nargs > 2 ? args[2] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (nargs == 1 && PyUnicode_CompareWithASCIIString(name, "default") == 0) {
                default_ = value;
            } else if (nargs <= 2 && PyUnicode_CompareWithASCIIString(name, "option") == 0) {
                option = value;
            } else {
                raise_type_error("dumps() got an unexpected or duplicate keyword argument");
                return nullptr;
            }
        }
    }
    if (default_ == Py_None) default_ = nullptr;
    if (default_ && !PyCallable_Check(default_)) {
        raise_type_error("default must be a callable");
        return nullptr;
    }
    uint32_t options = 0;
    if (option && option != Py_None) {
        if (!PyLong_Check(option)) {
            raise_type_error("Invalid opts");
            return nullptr;
        }
        long long v = PyLong_AsLongLong(option);
        if (static_cast<unsigned long long>(v) > opt::MASK) {
            PyErr_Clear();
            raise_type_error("Invalid opts");
            return nullptr;
        }
        options = static_cast<uint32_t>(v);
    }
    if (options & opt::NON_STR_KEYS) {
        raise_type_error("marlune does not support OPT_NON_STR_KEYS");
        return nullptr;
    }

    ModuleState* state = ready_state(module);
    if (!state) [[unlikely]]
        return nullptr;
    Encoder e(state->types, default_, options);
    if (!snapshot_datetime(e.types, e.datetime_types)) return nullptr;
    if (!e.out.start()) return nullptr;
    e.may_run_python = e.datetime_types.loaded || default_ || (options & opt::SERIALIZE_NUMPY);

    if (!e.serialize(obj) || ((options & opt::APPEND_NEWLINE) && !put_byte(e.out, '\n'))) return nullptr;
    last_output_size = e.out.len;
    return e.out.finish();
}

// ---- other objects ---------------------------------------------------------------------

namespace {

// Whether writing a date or time may have called its tzinfo's utcoffset: only those that
// carry a tzinfo.
inline bool may_have_called_tzinfo(PyObject* obj, PyTypeObject* type, const DatetimeTypes& dt) {
    auto* t = reinterpret_cast<PyObject*>(type);
    return (t == dt.datetime || t == dt.time) && reinterpret_cast<PyDateTime_Time*>(obj)->hastzinfo;
}

// The date/time text of obj, when it is one; NotMine otherwise.
inline Wrote write_datetime_like(Encoder& e, PyObject* obj, PyTypeObject* type) {
    WriteContext c = e.context();
    Wrote w = datetime_like(c, obj, type, e.datetime_types);
    if (w != Wrote::NotMine && may_have_called_tzinfo(obj, type, e.datetime_types)) e.new_key_epoch();
    return w;
}

// What one call of default gave.
struct Replacement {
    PyObject* obj;  // owned; null on failure, with an exception set
    // on failure: default raised and a TypeError stands for it (else the nesting limit
    // stopped it, or what default raised passes through as it is)
    bool refused;
};

// Calls default with obj, unless default_depth replacements are already nested too deep.
Replacement call_default(const Encoder& e, PyObject* obj) {
    if (e.default_depth > Encoder::MAX_DEPTH) [[unlikely]] {
        raise_type_error("default serializer exceeds recursion limit");
        return {nullptr, false};
    }
    PyObject* replacement = PyObject_CallOneArg(e.default_, obj);
    if (replacement) return {replacement, false};
    PyObject* exc = PyErr_GetRaisedException();
    if (exc && passes_through(exc)) {
        // no refusal text or note may dress up an interrupt or an out-of-memory
        PyErr_SetRaisedException(exc);
        return {nullptr, false};
    }
    raise_not_serializable(Py_TYPE(obj), exc);
    return {nullptr, true};
}

// Serializes what default returned, one replacement level deeper; consumes replacement.
bool write_replacement(Encoder& e, PyObject* replacement) {
    e.new_key_epoch();  // default ran
    // A default of C code (default=type, say) runs no Python code that would check the
    // stack, and its replacements nest apart from the container levels.
    if (!e.stack_room()) [[unlikely]] {
        Py_DECREF(replacement);
        return false;
    }
    ++e.default_depth;
    bool ok = e.serialize(replacement);
    --e.default_depth;
    Py_DECREF(replacement);
    e.new_key_epoch();  // releasing it may have freed objects and run Python code
    return ok;
}

}  // namespace

// Every way of running Python code during a call (default, utcoffset, numpy lookups) is
// here; each is followed by a new key epoch.
bool serialize_other(Encoder& e, PyObject* obj, PyTypeObject* type) {
    if (e.datetime_types.loaded) {
        Wrote w = write_datetime_like(e, obj, type);
        if (w != Wrote::NotMine) return w == Wrote::Done;
    }
    if (!(e.options & opt::PASSTHROUGH_SUBCLASS)) {
        unsigned long flags = type->tp_flags;
        if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) return e.str(obj);
        if (flags & Py_TPFLAGS_LONG_SUBCLASS) return e.int_(obj);
        if (flags & Py_TPFLAGS_DICT_SUBCLASS) return e.dict(obj);
        if (flags & Py_TPFLAGS_LIST_SUBCLASS) return e.list(obj);
    }
    // Python code run since the call began (default, utcoffset) may have imported the
    // date/time module.
    if (!e.datetime_types.loaded && e.may_run_python && !(e.options & opt::PASSTHROUGH_DATETIME)) {
        bool loaded = snapshot_datetime(e.types, e.datetime_types);
        e.new_key_epoch();
        if (!loaded) return false;
        if (e.datetime_types.loaded) {
            Wrote w = write_datetime_like(e, obj, type);
            if (w != Wrote::NotMine) return w == Wrote::Done;
        }
    }
    if (e.options & opt::SERIALIZE_NUMPY) {
        WriteContext c = e.context();
        NumpyOutcome n = serialize_numpy(c, obj, type, e.numpy_probed);
        e.new_key_epoch();
        switch (n.wrote) {
        case Wrote::Done:
            return true;
        case Wrote::Failed:
            return false;
        case Wrote::Declined:
            return write_declined(e, obj, n.reason);
        case Wrote::NotMine:
            break;
        }
    }
    if (e.default_) {
        Replacement r = call_default(e, obj);
        return r.obj && write_replacement(e, r.obj);
    }
    raise_not_serializable(type);
    return false;
}

bool write_declined(Encoder& e, PyObject* obj, const Reason& reason) {
    if (e.default_) {
        Replacement r = call_default(e, obj);
        if (r.obj) return write_replacement(e, r.obj);
        // After the nesting limit, or for what passes through, the bare exception is the
        // whole story.
        if (!r.refused) return false;
    } else {
        PyObject* message = reason_message(reason);
        if (!message) return false;
        raise_type_error_caused_by(message, nullptr);
    }
    // The note is made with the refusal set aside; if it cannot be made, the MemoryError
    // stands in place of a refusal without its explanation.
    PyObject* refusal = PyErr_GetRaisedException();
    if (!refusal || passes_through(refusal)) {
        PyErr_SetRaisedException(refusal);
        return false;
    }
    PyObject* note = reason_note(reason);
    if (!note) {
        Py_XDECREF(refusal);
        return false;
    }
    PyErr_SetRaisedException(refusal);
    add_note(note);
    return false;
}

}  // namespace marlune
