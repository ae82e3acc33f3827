// A Python interpreter with one extra built-in module, _decline_probe, that reaches the
// decline path and the reason texts directly, before any numpy code produces reasons.
// Linked with the extension's units (CMake target decline_probe); tests/test_dumps_decline.py
// runs it.
//
//   texts(kind, *payload) -> (message: bytes, note: bytes)
//   decline(obj, default, option, kind, *payload) -> bytes
//       writes "[1," then declines obj with the reason, then "]"
//   note(exc or None, text: bytes) -> what is pending after add_note with exc pending
//   strange() -> an object whose type name is not valid UTF-8
//
// kind and payload: "NotContiguous", shape (tuple of int), flags (int);
// "NotNativeEndian" / "ZeroDim" / "UnsupportedDtype" / "Dt64Dtype", dtype (bytes);
// "GenericUnit", value; "Unrepresentable", value, multiplier, unit index.

#include <Python.h>

#include <cstring>

#include <vector>

#include "decline.h"
#include "encode.h"
#include "errors.h"

namespace {

using marlune::Reason;

bool as_i64(PyObject* o, int64_t* v) {
    long long x = PyLong_AsLongLong(o);
    if (x == -1 && PyErr_Occurred()) return false;
    *v = x;
    return true;
}

// The bytes as text, each invalid sequence replaced, as the texts quote them.
PyObject* as_text(PyObject* o) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return nullptr;
    return PyUnicode_DecodeUTF8(p, n, "replace");
}

// Reads kind and payload from args[0..n).
bool make_reason(PyObject* const* args, Py_ssize_t n, Reason* r) {
    if (n < 1 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "kind name expected");
        return false;
    }
    const char* kind = PyUnicode_AsUTF8(args[0]);
    if (!kind) return false;
    auto want = [&](Py_ssize_t k) {
        if (n == k + 1) return true;
        PyErr_Format(PyExc_TypeError, "%s takes %zd payload values", kind, k);
        return false;
    };
    using K = Reason::Kind;
    struct Named {
        const char* name;
        K kind;
    };
    static constexpr Named DTYPE_KINDS[] = {
        {"NotNativeEndian", K::NotNativeEndian},
        {"ZeroDim", K::ZeroDim},
        {"UnsupportedDtype", K::UnsupportedDtype},
        {"Dt64Dtype", K::Dt64Dtype},
    };
    for (const Named& d : DTYPE_KINDS) {
        if (std::strcmp(kind, d.name) == 0) {
            if (!want(1)) return false;
            PyObject* dtype = as_text(args[1]);
            if (!dtype) return false;
            *r = Reason::with_dtype(d.kind, dtype);
            return true;
        }
    }
    if (std::strcmp(kind, "NotContiguous") == 0) {
        if (!want(2)) return false;
        PyObject* shape = PySequence_Fast(args[1], "shape must be a sequence");
        if (!shape) return false;
        std::vector<Py_intptr_t> dims;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(shape); ++i) {
            int64_t d;
            if (!as_i64(PySequence_Fast_GET_ITEM(shape, i), &d)) {
                Py_DECREF(shape);
                return false;
            }
            dims.push_back(d);
        }
        Py_DECREF(shape);
        int64_t flags;
        if (!as_i64(args[2], &flags)) return false;
        PyObject* text = marlune::shape_text(dims.data(), static_cast<int>(dims.size()));
        if (!text) return false;
        *r = Reason::not_contiguous(text, static_cast<int32_t>(flags));
        return true;
    }
    if (std::strcmp(kind, "GenericUnit") == 0) {
        int64_t value;
        if (!want(1) || !as_i64(args[1], &value)) return false;
        *r = Reason::generic_unit(value);
        return true;
    }
    if (std::strcmp(kind, "Unrepresentable") == 0) {
        int64_t value, multiplier, unit;
        if (!want(3) || !as_i64(args[1], &value) || !as_i64(args[2], &multiplier) || !as_i64(args[3], &unit))
            return false;
        *r = Reason::unrepresentable(value, multiplier, static_cast<uint8_t>(unit));
        return true;
    }
    PyErr_Format(PyExc_ValueError, "unknown kind %s", kind);
    return false;
}

PyObject* texts(PyObject*, PyObject* const* args, Py_ssize_t n) {
    Reason r;
    if (!make_reason(args, n, &r)) return nullptr;
    PyObject* message = marlune::reason_message(r);
    PyObject* note = message ? marlune::reason_note(r) : nullptr;
    PyObject* result = note ? Py_BuildValue("(NN)", PyUnicode_AsUTF8String(message), PyUnicode_AsUTF8String(note))
                            : nullptr;
    Py_XDECREF(message);
    Py_XDECREF(note);
    return result;
}

marlune::TypeCache CACHE;  // empty: no date/time or numpy types

PyObject* decline(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n < 4) {
        PyErr_SetString(PyExc_TypeError, "decline(obj, default, option, kind, *payload)");
        return nullptr;
    }
    Reason r;
    if (!make_reason(args + 3, n - 3, &r)) return nullptr;
    long option = PyLong_AsLong(args[2]);
    if (option == -1 && PyErr_Occurred()) return nullptr;

    marlune::Encoder e(CACHE, args[1] == Py_None ? nullptr : args[1], static_cast<uint32_t>(option));
    if (!e.out.start() || !e.out.reserve(3)) return nullptr;
    e.out.put("[1,", 3);
    if (!marlune::write_declined(e, args[0], r) || !e.out.reserve(1)) return nullptr;
    e.out.put(']');
    return e.out.finish();
}

PyObject* note(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "note(exc, text)");
        return nullptr;
    }
    PyObject* text = as_text(args[1]);
    if (!text) return nullptr;
    if (args[0] != Py_None) PyErr_SetRaisedException(Py_NewRef(args[0]));
    marlune::add_note(text);
    PyObject* pending = PyErr_GetRaisedException();
    return pending ? pending : Py_NewRef(Py_None);
}

// Invalid UTF-8 in the middle, a truncated sequence at the end.
constexpr char STRANGE_NAME[] = "probe.bad\xff\xc3(name\xe2\x82";
PyType_Slot STRANGE_SLOTS[] = {{0, nullptr}};
PyType_Spec STRANGE_TYPE_DEF = {"probe.placeholder", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, STRANGE_SLOTS};

PyObject* strange(PyObject* module, PyObject*) {
    PyObject* type = PyObject_GetAttrString(module, "_strange_type");
    if (!type) return nullptr;
    PyObject* obj = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
    Py_DECREF(type);
    return obj;
}

PyMethodDef METHODS[] = {
    {"texts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(texts)), METH_FASTCALL, nullptr},
    {"decline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decline)), METH_FASTCALL, nullptr},
    {"note", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(note)), METH_FASTCALL, nullptr},
    {"strange", strange, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "_decline_probe", nullptr, -1, METHODS, nullptr, nullptr, nullptr, nullptr};

PyObject* init_probe() {
    PyObject* m = PyModule_Create(&MODULE);
    if (!m) return nullptr;
    // A type cannot be created under a name that is not UTF-8: make it under a valid one
    // and point tp_name at the raw bytes afterwards.
    PyObject* type = PyType_FromSpec(&STRANGE_TYPE_DEF);
    if (!type) {
        Py_DECREF(m);
        return nullptr;
    }
    reinterpret_cast<PyTypeObject*>(type)->tp_name = STRANGE_NAME;
    if (PyModule_Add(m, "_strange_type", type) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (PyImport_AppendInittab("_decline_probe", init_probe) < 0) return 1;
    return Py_BytesMain(argc, argv);
}
