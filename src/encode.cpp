#include "encode.h"

#include <array>
#include <cmath>
#include <cstring>

#include "datetime.h"
#include "decline.h"
#include "floattext.h"
#include "module.h"
#include "numpy.h"
#include "strfast.h"
#include "swar.h"

namespace marlune {

// ---- scalars ---------------------------------------------------------------------------

namespace {

constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t POW10[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

inline unsigned decimal_length(uint64_t v) {
    // floor(log10) estimated from the bit length, corrected by one comparison
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
    unsigned guess = (bits * 1233) >> 12;
    return guess + (v >= POW10[guess]) + (v == 0);
}

// Writes exactly n = decimal_length(v) digits ending at end.
inline void write_digits(char* end, uint64_t v) {
    while (v >= 100) {
        unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + pair, 2);
    }
    if (v >= 10) {
        std::memcpy(end - 2, DIGIT_PAIRS + v * 2, 2);
    } else {
        end[-1] = static_cast<char>('0' + v);
    }
}

bool write_integer(Out& out, bool negative, uint64_t magnitude) {
    unsigned n = decimal_length(magnitude) + negative;
    if (!out.reserve(n)) return false;
    char* p = out.pos();
    *p = '-';
    write_digits(p + n, magnitude);
    out.len += n;
    return true;
}

constexpr long long MAX_53 = 9007199254740991LL;

}  // namespace

bool Encoder::int_(PyObject* obj) {
    long long v;
    auto* num = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(num)) {
        v = static_cast<long long>(PyUnstable_Long_CompactValue(num));
    } else {
        int overflow;
        v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow) {
            if (options & opt::STRICT_INTEGER) {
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
            return write_integer(out, false, u);
        }
        if (v == -1 && PyErr_Occurred()) return false;
    }
    if ((options & opt::STRICT_INTEGER) && (v > MAX_53 || v < -MAX_53)) {
        raise_type_error("Integer exceeds 53-bit range");
        return false;
    }
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return write_integer(out, v < 0, magnitude);
}

bool Encoder::float_(PyObject* obj) {
    double v = PyFloat_AS_DOUBLE(obj);
    if (std::isfinite(v)) [[likely]] {
        if (!out.reserve(24)) return false;
        out.advance_to(write_float_text(out.pos(), v));
        return true;
    }
    if (!out.reserve(4)) return false;
    out.put("null", 4);
    return true;
}

bool Encoder::enter() {
    if (depth >= MAX_DEPTH) [[unlikely]] {
        raise_type_error("Recursion limit reached");
        return false;
    }
    ++depth;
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

bool write_escaped(Out& out, const char* s, size_t n) {
    if (!out.reserve(n + 18)) return false;
    char* d = out.pos();
    *d++ = '"';
    size_t i = 0;
    for (;;) {
        // Plain bytes at full width, until the next byte to escape or the end.
        while (i + 16 <= n) {
            unsigned k = swar::copy_block(d, s + i);
            i += k;
            d += k;
            if (k < 16) goto escape;
        }
        while (i + 8 <= n) {
            uint64_t w = swar::load(s + i);
            if (swar::escape_marks(w)) break;
            std::memcpy(d, s + i, 8);
            i += 8;
            d += 8;
        }
        for (; i < n; ++i, ++d) {
            if (ESCAPE[static_cast<unsigned char>(s[i])]) goto escape;
            *d = s[i];
        }
        *d++ = '"';
        out.advance_to(d);
        return true;

    escape: {
        unsigned char c = static_cast<unsigned char>(s[i]);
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
}

bool Encoder::str(PyObject* obj) {
    strfast::Utf8 u = strfast::utf8_of(obj);
    if (!u.data) [[unlikely]] {
        PyErr_Clear();
        raise_type_error("str is not valid UTF-8: surrogates not allowed");
        return false;
    }
    return write_escaped(out, u.data, static_cast<size_t>(u.size));
}

// ---- containers ------------------------------------------------------------------------

namespace {

// Values written without running Python code, which need no reference of their own.
inline bool is_plain(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           obj == Py_None;
}

bool key_utf8(PyObject* key, const char** text, size_t* size) {
    if (!PyUnicode_Check(key)) [[unlikely]] {
        raise_type_error("Dict key must be str");
        return false;
    }
    strfast::Utf8 u = strfast::utf8_of(key);
    if (!u.data) [[unlikely]] {
        PyErr_Clear();
        raise_type_error("str is not valid UTF-8: surrogates not allowed");
        return false;
    }
    *text = u.data;
    *size = static_cast<size_t>(u.size);
    return true;
}

template <bool INDENT>
bool serialize_as(Encoder& e, PyObject* obj);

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

template <bool INDENT>
bool write_key(Encoder& e, const char* text, size_t size, bool first) {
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

// Serializes an element of a container that Python code run meanwhile could free.
template <bool INDENT>
inline bool element(Encoder& e, PyObject* item) {
    if (!e.may_run_python || is_plain(item)) return serialize_as<INDENT>(e, item);
    Py_INCREF(item);
    bool ok = serialize_as<INDENT>(e, item);
    Py_DECREF(item);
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

template <bool INDENT>
bool list_as(Encoder& e, PyObject* obj) {
    Py_ssize_t size = PyList_GET_SIZE(obj);
    bool entered = e.enter();
    if (!entered) return false;
    if (size == 0) return empty(e, "[]");
    if (!put_byte(e.out, '[')) return false;
    // The size is read afresh: Python code run by an element may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        if (i > 0 && !put_byte(e.out, ',')) return false;
        if (INDENT && !line_break(e.out, e.depth)) return false;
        if (!element<INDENT>(e, PyList_GET_ITEM(obj, i))) return false;
    }
    return close<INDENT>(e, ']');
}

template <bool INDENT>
bool tuple_as(Encoder& e, PyObject* obj) {
    Py_ssize_t size = PyTuple_GET_SIZE(obj);
    if (!e.enter()) return false;
    if (size == 0) return empty(e, "[]");
    if (!put_byte(e.out, '[')) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (i > 0 && !put_byte(e.out, ',')) return false;
        if (INDENT && !line_break(e.out, e.depth)) return false;
        if (!serialize_as<INDENT>(e, PyTuple_GET_ITEM(obj, i))) return false;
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

template <bool INDENT>
bool dict_sorted(Encoder& e, PyObject* obj) {
    size_t m = static_cast<size_t>(PyDict_GET_SIZE(obj));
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
    return ok && close<INDENT>(e, '}');
}

template <bool INDENT>
bool dict_as(Encoder& e, PyObject* obj) {
    if (!e.enter()) return false;
    if (PyDict_GET_SIZE(obj) == 0) return empty(e, "{}");
    if (!put_byte(e.out, '{')) return false;
    if (e.options & opt::SORT_KEYS) return dict_sorted<INDENT>(e, obj);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        const char* text;
        size_t size;
        if (!key_utf8(key, &text, &size)) return false;
        if (!write_key<INDENT>(e, text, size, first)) return false;
        first = false;
        if (!e.may_run_python || is_plain(value)) {
            if (!serialize_as<INDENT>(e, value)) return false;
        } else {
            Py_INCREF(key);
            Py_INCREF(value);
            bool ok = serialize_as<INDENT>(e, value);
            Py_DECREF(value);
            Py_DECREF(key);
            if (!ok) return false;
        }
    }
    return close<INDENT>(e, '}');
}

template <bool INDENT>
bool serialize_as(Encoder& e, PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return e.str(obj);
    if (type == &PyLong_Type) return e.int_(obj);
    if (type == &PyFloat_Type) return e.float_(obj);
    if (type == &PyBool_Type) {
        if (!e.out.reserve(5)) return false;
        if (obj == Py_True)
            e.out.put("true", 4);
        else
            e.out.put("false", 5);
        return true;
    }
    if (obj == Py_None) {
        if (!e.out.reserve(4)) return false;
        e.out.put("null", 4);
        return true;
    }
    if (type == &PyDict_Type) return dict_as<INDENT>(e, obj);
    if (type == &PyList_Type) return list_as<INDENT>(e, obj);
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
    return load_datetime(types, snapshot) != LoadResult::Failed;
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

    ModuleState* state = state_of(module);
    Encoder e;
    if (!snapshot_datetime(state->types, e.datetime_types)) return nullptr;
    if (!e.out.start()) return nullptr;
    e.default_ = default_;
    e.types = &state->types;
    e.options = options;
    e.depth = 0;
    e.default_depth = 0;
    e.may_run_python = e.datetime_types.loaded || default_ || (options & opt::SERIALIZE_NUMPY);
    e.numpy_probed = false;

    if (!e.serialize(obj) || ((options & opt::APPEND_NEWLINE) && !put_byte(e.out, '\n'))) {
        e.out.release();
        return nullptr;
    }
    HINT = e.out.len;
    return e.out.finish();
}

// ---- other objects ---------------------------------------------------------------------

bool serialize_other(Encoder& e, PyObject* obj, PyTypeObject* type) {
    if (e.datetime_types.loaded) {
        DateTimeOutcome d = datetime_like(e, obj, type, e.datetime_types);
        if (d != DateTimeOutcome::NotDateTime) return d == DateTimeOutcome::Written;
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
        if (!snapshot_datetime(*e.types, e.datetime_types)) return false;
        if (e.datetime_types.loaded) {
            DateTimeOutcome d = datetime_like(e, obj, type, e.datetime_types);
            if (d != DateTimeOutcome::NotDateTime) return d == DateTimeOutcome::Written;
        }
    }
    if (e.options & opt::SERIALIZE_NUMPY) {
        NumpyOutcome n = serialize_numpy(e, obj, type);
        switch (n.kind) {
        case NumpyOutcome::Kind::Written:
            return true;
        case NumpyOutcome::Kind::Failed:
            return false;
        case NumpyOutcome::Kind::Declined:
            return decline(e, obj, std::move(n.reason));
        case NumpyOutcome::Kind::NotNumpy:
            break;
        }
    }
    if (e.default_) {
        DefaultOutcome d = invoke_default(e.default_, e.default_depth, obj);
        return d.replacement && write_replacement(e, d.replacement);
    }
    raise_not_serializable(type);
    return false;
}

DefaultOutcome invoke_default(PyObject* default_, uint32_t default_depth, PyObject* obj) {
    if (default_depth > 254) [[unlikely]] {
        raise_type_error("default serializer exceeds recursion limit");
        return {nullptr, false};
    }
    PyObject* replacement = PyObject_CallOneArg(default_, obj);
    if (replacement) return {replacement, false};
    raise_not_serializable(Py_TYPE(obj), PyErr_GetRaisedException());
    return {nullptr, true};
}

bool write_replacement(Encoder& e, PyObject* replacement) {
    ++e.default_depth;
    bool ok = e.serialize(replacement);
    --e.default_depth;
    Py_DECREF(replacement);
    return ok;
}

}  // namespace marlune
