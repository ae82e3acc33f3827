// The CPython object layouts read directly rather than through the C API, and the functions
// used from beyond it, in one place.
// Each hot path that reads one saves a call per value; each offset is checked here against
// the interpreter's own declarations where it has them, so a CPython that moves a field
// breaks the build, not the output.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace marlune::cpython {

// ---- str: the compact layouts (read by strfast, whose start-up probe also checks them) ----
namespace str {
inline constexpr size_t LENGTH = 16;       // Py_ssize_t, code points
inline constexpr size_t STATE = 32;        // the state bit field
inline constexpr size_t ASCII_DATA = 40;   // the text of a compact ASCII str
inline constexpr size_t UTF8_LENGTH = 40;  // Py_ssize_t, of a compact non-ASCII str
inline constexpr size_t UTF8 = 48;         // char*, its cached UTF-8 form or null
inline constexpr uint32_t COMPACT = 0x20;  // state bits
inline constexpr uint32_t ASCII = 0x40;

static_assert(offsetof(PyASCIIObject, length) == LENGTH);
static_assert(offsetof(PyASCIIObject, state) == STATE);
static_assert(sizeof(PyASCIIObject) == ASCII_DATA);
static_assert(offsetof(PyCompactUnicodeObject, utf8_length) == UTF8_LENGTH);
static_assert(offsetof(PyCompactUnicodeObject, utf8) == UTF8);
}  // namespace str

// ---- int: the magnitude of one of at most 64 bits, from its digits ----
// False when it has more, and on builds whose digits are not 30 bits (those go through the
// C API).
inline bool small_magnitude(PyObject* obj, bool* negative, uint64_t* magnitude) {
#if PyLong_SHIFT == 30
    auto* num = reinterpret_cast<PyLongObject*>(obj);
    uintptr_t tag = num->long_value.lv_tag;
    size_t ndigits = tag >> _PyLong_NON_SIZE_BITS;
    const digit* d = num->long_value.ob_digit;
    *negative = (tag & _PyLong_SIGN_MASK) == 2;
    switch (ndigits) {
        case 0:
            *magnitude = 0;
            return true;
        case 1:
            *magnitude = d[0];
            return true;
        case 2:
            *magnitude = d[0] | uint64_t{d[1]} << 30;
            return true;
        case 3:
            if (d[2] >> 4) return false;
            *magnitude = d[0] | uint64_t{d[1]} << 30 | uint64_t{d[2]} << 60;
            return true;
        default:
            return false;
    }
#else
    (void)obj, (void)negative, (void)magnitude;
    return false;
#endif
}

// ---- datetime.timezone, whose layout the public header does not declare ----
struct TimeZoneObject {
    PyObject_HEAD
    PyObject* offset;  // a timedelta strictly within a day
    PyObject* name;
};

// ---- numpy scalars: the value follows the object header ----
inline constexpr size_t NUMPY_SCALAR_VALUE = sizeof(PyObject);

}  // namespace marlune::cpython

// ---- functions the interpreter exports beside its C API ----
// Declared as in CPython 3.14's internal dict header.
extern "C" {
// The dict the interpreter's own {k: v, ...} display makes: sized for its members at once,
// with the compact table of str keys when every key is a str, where PyDict_New and
// PyDict_SetItem would regrow the table as it fills (three times for 40 keys). It copies
// its references.
PyObject* _PyDict_FromItems(PyObject* const* keys, Py_ssize_t keys_offset, PyObject* const* values,
                            Py_ssize_t values_offset, Py_ssize_t length);
// PyDict_SetItem taking the references to key and value, on failure too.
int _PyDict_SetItem_Take2(PyDictObject* dict, PyObject* key, PyObject* value);
}
