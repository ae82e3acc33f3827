/*
 * Builds Python strings that describe a declined numpy value from the fields of a Reason. Each
 * public function creates a PyUnicodeWriter, appends pieces in reading order, and passes the
 * writer with a success flag to finish, which yields the str or null. The note reuses the
 * message's writer function, so both texts share the same wording and differ by the prefix and the
 * detail.
 */
#include "decline.h"

namespace marlune {

namespace {

constexpr char NOTE_PREFIX[] = "marlune can't write this numpy object natively: ";
// The ellipsis is spelled as UTF-8 bytes, so this text has to go in as a %s argument, which is
// decoded as UTF-8; a format string must be ASCII.
constexpr char RANGE[] = "outside 0000-01-01T00:00:00 \xE2\x80\xA6 9999-12-31T23:59:59.999999";  // U+2026
constexpr char GENERIC[] = "; a generic-unit datetime64 has no unit, so its value has no meaning";

// The message, written to w; false with an exception set.
bool write_message(PyUnicodeWriter* w, const Reason& r) {
    using K = Reason::Kind;
    switch (r.kind) {
    case K::NotContiguous:
        return PyUnicodeWriter_WriteASCII(w, "numpy array is not C contiguous; use ndarray.tolist() in default", -1) == 0;
    case K::NotNativeEndian:
        return PyUnicodeWriter_WriteASCII(w, "numpy array is not native-endianness", -1) == 0;
    case K::ZeroDim:
    case K::UnsupportedDtype:
        return PyUnicodeWriter_WriteASCII(w, "unsupported datatype in numpy array", -1) == 0;
    case K::GenericUnit:
        return PyUnicodeWriter_WriteASCII(w, "unsupported numpy.datetime64 unit: generic", -1) == 0;
    case K::Dt64Dtype:
        return PyUnicodeWriter_Format(w, "unsupported numpy.datetime64 dtype: %U", r.text) == 0;
    case K::Unrepresentable:
        // The bound check guards the DT64_UNITS lookup: a unit beyond the table is printed as its
        // number instead of a name.
        if (r.unit < DT64_UNIT_COUNT) {
            if (PyUnicodeWriter_Format(w, "unrepresentable numpy.datetime64: %lld %s", static_cast<long long>(r.value),
                                       DT64_UNITS[r.unit].name) < 0)
                return false;
        } else if (PyUnicodeWriter_Format(w, "unrepresentable numpy.datetime64: %lld unit %d",
                                          static_cast<long long>(r.value), int{r.unit}) < 0) {
            return false;
        }
        // formats are ASCII: U+00D7 goes in as an argument
        return r.multiplier == 1 ||
               PyUnicodeWriter_Format(w, " %s %lld", "\xC3\x97", static_cast<long long>(r.multiplier)) == 0;
    }
    // Reached only when kind holds none of the values listed above, since every case returns.
    return PyUnicodeWriter_WriteASCII(w, "unsupported numpy value", -1) == 0;
}

// The detail in parentheses that the note adds after the message.
bool write_detail(PyUnicodeWriter* w, const Reason& r) {
    using K = Reason::Kind;
    switch (r.kind) {
    case K::NotContiguous:
        return PyUnicodeWriter_Format(w, " (flags=0x%x, shape=%U)", static_cast<unsigned>(r.flags), r.text) == 0;
    case K::ZeroDim:
        return PyUnicodeWriter_Format(w, " (0-d array, dtype.str='%U')", r.text) == 0;
    case K::NotNativeEndian:
    case K::UnsupportedDtype:
        return PyUnicodeWriter_Format(w, " (dtype.str='%U')", r.text) == 0;
    case K::GenericUnit:
        // GENERIC starts with its own semicolon, so a value of 5 gives " (value=5; a generic-unit
        // datetime64 has ...)".
        return PyUnicodeWriter_Format(w, " (value=%lld%s)", static_cast<long long>(r.value), GENERIC) == 0;
    case K::Unrepresentable:
        return PyUnicodeWriter_Format(w, " (%s)", RANGE) == 0;
    case K::Dt64Dtype:
        return true;  // the message says it all
    }
    return true;
}

// Consumes the writer on both paths, so callers must not touch w afterwards. When ok is false, the
// exception set by the failed write stays pending.
PyObject* finish(PyUnicodeWriter* w, bool ok) {
    if (!ok) {
        PyUnicodeWriter_Discard(w);
        return nullptr;
    }
    return PyUnicodeWriter_Finish(w);
}

}  // namespace

PyObject* reason_message(const Reason& r) {
    PyUnicodeWriter* w = PyUnicodeWriter_Create(0);
    return w ? finish(w, write_message(w, r)) : nullptr;
}

PyObject* reason_note(const Reason& r) {
    PyUnicodeWriter* w = PyUnicodeWriter_Create(0);
    if (!w) return nullptr;
    // The && chain fixes the order of the text and stops at the first failed write, so no further
    // call runs with an exception pending.
    return finish(w, PyUnicodeWriter_WriteASCII(w, NOTE_PREFIX, sizeof NOTE_PREFIX - 1) == 0 &&
                         write_message(w, r) && write_detail(w, r));
}

PyObject* shape_text(const Py_intptr_t* shape, int nd) {
    PyUnicodeWriter* w = PyUnicodeWriter_Create(0);
    if (!w) return nullptr;
    bool ok = PyUnicodeWriter_WriteChar(w, '(') == 0;
    for (int i = 0; ok && i < nd; ++i)
        ok = PyUnicodeWriter_Format(w, i ? ", %zd" : "%zd", static_cast<Py_ssize_t>(shape[i])) == 0;
    // A single dimension needs the trailing comma of a Python tuple: shape {5} goes "(", "5", ",",
    // ")". With nd 0 the loop and this step add nothing, leaving "()".
    if (ok && nd == 1) ok = PyUnicodeWriter_WriteChar(w, ',') == 0;
    if (ok) ok = PyUnicodeWriter_WriteChar(w, ')') == 0;
    return finish(w, ok);
}

}  // namespace marlune
