#include "errors.h"

#include <utility>

namespace marlune {

bool passes_through(PyObject* exc) {
    return !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
           PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError));
}

void raise_type_error_caused_by(PyObject* msg, PyObject* cause) {
    if (cause && passes_through(cause)) {
        Py_XDECREF(msg);
        PyErr_SetRaisedException(cause);
        return;
    }
    if (!msg) {
        Py_XDECREF(cause);
        return;
    }
    // A NUL would cut the text short wherever it is shown as a C string.
    if (PyUnicode_FindChar(msg, 0, 0, PY_SSIZE_T_MAX, 1) != -1)
        PyErr_SetString(PyExc_TypeError, "marlune: error");
    else
        PyErr_SetObject(PyExc_TypeError, msg);
    Py_DECREF(msg);
    if (!cause) return;
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        Py_DECREF(cause);
        return;
    }
    PyException_SetCause(exc, cause);
    PyErr_SetRaisedException(exc);
}

void raise_not_serializable(PyTypeObject* type, PyObject* cause) {
    // %s decodes with replacement: a type's name is not always valid UTF-8.
    raise_type_error_caused_by(PyUnicode_FromFormat("Type is not JSON serializable: %s", type->tp_name), cause);
}

void add_note(PyObject* note) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        Py_XDECREF(note);
        return;
    }
    PyObject* name = PyUnicode_InternFromString("add_note");  // interned: one name for every call
    if (name && note) {
        PyObject* result = PyObject_CallMethodOneArg(exc, name, note);
        Py_XDECREF(result);
    }
    // A note that cannot be attached is dropped and the exception survives, unless what
    // stopped it was running out of memory (or an interrupt): that is what the caller sees.
    if (PyObject* failure = PyErr_GetRaisedException()) {
        if (passes_through(failure)) std::swap(exc, failure);
        Py_DECREF(failure);
    }
    Py_XDECREF(note);
    Py_XDECREF(name);
    PyErr_SetRaisedException(exc);
}

}  // namespace marlune
