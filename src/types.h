// The per-interpreter cache of Python types and names that dumps and loads look up
// lazily: the date/time types, the numpy types and the interned attribute names.
#pragma once

#include <Python.h>

#include <cstdint>

namespace marlune {

// numpy's types, looked up in its module dict; compared by identity only.
struct NumpyTypes {
    static constexpr int COUNT = 14;
    // Slot order; the element kind of slot i (i >= 1) follows the same order.
    static constexpr const char* NAMES[COUNT] = {
        "ndarray", "float64", "float32", "float16", "int8",   "int16",  "int32",
        "int64",   "uint8",   "uint16",  "uint32",  "uint64", "bool_",  "datetime64",
    };

    PyObject* slot[COUNT];
    // Bit i: slot i may be taken as numpy's. A scalar type qualifies only when its
    // instances are large enough to hold the value where it is read; a module that merely
    // borrows numpy's name and type names must not make us read past its objects.
    uint32_t usable;
};

struct TypeCache {
    PyObject* datetime_capi;
    PyObject* datetime_type;
    PyObject* date_type;
    PyObject* time_type;
    PyObject* timedelta_type;
    PyObject* numpy_module;
    NumpyTypes numpy;
    PyObject* datetime_module_name;
    PyObject* numpy_module_name;
    PyObject* capi_attr_name;
    PyObject* utcoffset_name;
    PyObject* array_struct_name;
    PyObject* dtype_name;
    PyObject* str_name;

    // Empties numpy_module and then the fourteen type slots.
    void clear_numpy();
    void clear_datetime();
    void clear_names();
    int traverse(visitproc visit, void* arg);
};

static_assert(sizeof(TypeCache) == 28 * sizeof(void*));

// The outcome of filling part of the cache from a module the interpreter has loaded.
enum class Lookup : uint8_t {
    Found,
    Absent,  // no such module, or not one that qualifies
    Failed,  // a Python exception is pending
};

}  // namespace marlune
