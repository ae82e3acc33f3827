#include "decline.h"

#include <cstring>
#include <new>
#include <utility>

#include "encode.h"
#include "out.h"

namespace marlune {

// ---- texts -----------------------------------------------------------------------------

namespace {

constexpr const char* UNIT_NAMES[] = {
    "years",        "months",      "weeks",        "days",         "hours",
    "minutes",      "seconds",     "milliseconds", "microseconds", "nanoseconds",
    "picoseconds",  "femtoseconds", "attoseconds", "generic",
};
constexpr uint8_t UNIT_COUNT = sizeof UNIT_NAMES / sizeof UNIT_NAMES[0];

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

void append_decimal(std::string& to, int64_t v) {
    char digits[20];
    int n = 0;
    uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m);
    if (v < 0) to.push_back('-');
    while (n) to.push_back(digits[--n]);
}

void append_hex(std::string& to, uint32_t v) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) to.push_back(digits[--n]);
}

void append_dtype(std::string& to, const std::string& dtype) {
    to += "dtype.str='";
    append_utf8_lossy(to, dtype.data(), dtype.size());
    to.push_back('\'');
}

}  // namespace

void append_utf8_lossy(std::string& to, const char* s, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            to.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t need;  // continuation bytes
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            to += REPLACEMENT;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence; a broken one is one replacement.
        size_t k = 1;
        while (k <= need && i + k < n) {
            unsigned char b = p[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
            ++k;
        }
        if (k == need + 1) {
            to.append(s + i, k);
        } else {
            to += REPLACEMENT;
        }
        i += k;
    }
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        append_decimal(s, shape[i]);
    }
    if (shape.size() == 1) s.push_back(',');
    s.push_back(')');
    return s;
}

std::string reason_message(const Reason& r) {
    using K = Reason::Kind;
    switch (r.kind) {
    case K::NotContiguous:
        return "numpy array is not C contiguous; use ndarray.tolist() in default";
    case K::NotNativeEndian:
        return "numpy array is not native-endianness";
    case K::ZeroDim:
    case K::UnsupportedDtype:
        return "unsupported datatype in numpy array";
    case K::GenericUnit:
        return "unsupported numpy.datetime64 unit: generic";
    case K::Dt64Dtype: {
        std::string s = "unsupported numpy.datetime64 dtype: ";
        append_utf8_lossy(s, r.dtype.data(), r.dtype.size());
        return s;
    }
    case K::Unrepresentable: {
        std::string s = "unrepresentable numpy.datetime64: ";
        append_decimal(s, r.value);
        s.push_back(' ');
        if (r.unit < UNIT_COUNT) {
            s += UNIT_NAMES[r.unit];
        } else {
            s += "unit ";
            append_decimal(s, r.unit);
        }
        if (r.multiplier != 1) {
            s += " \xC3\x97 ";  // U+00D7
            append_decimal(s, r.multiplier);
        }
        return s;
    }
    }
    return "unsupported numpy value";
}

std::string reason_note(const Reason& r) {
    using K = Reason::Kind;
    std::string s = "marlune can't write this numpy object natively: ";
    s += reason_message(r);
    if (r.kind == K::Dt64Dtype) return s;
    s += " (";
    switch (r.kind) {
    case K::NotContiguous:
        s += "flags=0x";
        append_hex(s, static_cast<uint32_t>(r.flags));
        s += ", shape=";
        s += shape_text(r.shape);
        break;
    case K::ZeroDim:
        s += "0-d array, ";
        append_dtype(s, r.dtype);
        break;
    case K::NotNativeEndian:
    case K::UnsupportedDtype:
        append_dtype(s, r.dtype);
        break;
    case K::GenericUnit:
        s += "value=";
        append_decimal(s, r.value);
        s += "; a generic-unit datetime64 has no unit, so its value has no meaning";
        break;
    case K::Unrepresentable:
        s += "outside 0000-01-01T00:00:00 \xE2\x80\xA6 9999-12-31T23:59:59.999999";  // U+2026
        break;
    case K::Dt64Dtype:
        break;
    }
    s.push_back(')');
    return s;
}

// ---- exceptions ------------------------------------------------------------------------

void add_note(const char* utf8, size_t n) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyObject* name = PyUnicode_InternFromString("add_note");  // interned: one name for every call
    PyObject* note = name ? PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(n), "replace") : nullptr;
    if (note) {
        PyObject* result = PyObject_CallMethodOneArg(exc, name, note);
        Py_XDECREF(result);
    }
    // A note that cannot be attached is dropped and the exception survives, unless what
    // stopped it was running out of memory (or an interrupt): that is what the caller sees.
    if (PyObject* failure = PyErr_GetRaisedException()) {
        if (passes_through(failure))
            std::swap(exc, failure);
        Py_DECREF(failure);
    }
    Py_XDECREF(note);
    Py_XDECREF(name);
    PyErr_SetRaisedException(exc);
}

void raise_not_serializable(PyTypeObject* type, PyObject* cause) {
    static constexpr char PREFIX[] = "Type is not JSON serializable: ";
    try {
        std::string msg = PREFIX;
        append_utf8_lossy(msg, type->tp_name, std::strlen(type->tp_name));
        raise_type_error_caused_by(msg.data(), msg.size(), cause);
    } catch (const std::bad_alloc&) {
        Py_XDECREF(cause);
        PyErr_NoMemory();
    }
}

bool decline(Encoder& e, PyObject* obj, Reason reason) {
    if (e.default_) {
        DefaultOutcome d = invoke_default(e.default_, e.default_depth, obj);
        if (d.replacement) return write_replacement(e, d.replacement);
        // After the nesting limit the bare message is the whole story.
        if (!d.raised) return false;
    }
    try {
        std::string note = reason_note(reason);
        if (!e.default_) {
            std::string msg = reason_message(reason);
            raise_type_error(msg.data(), msg.size());
        }
        add_note(note.data(), note.size());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();  // in place of a TypeError without its texts
    }
    return false;
}

}  // namespace marlune
