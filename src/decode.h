// loads: JSON text to Python objects.
#pragma once

#include <Python.h>

namespace marlune {

PyObject* loads(PyObject* module, PyObject* arg);

// _stage1(name=None): for tests, names the parser's stage-1 implementation in use and,
// given a name ("scalar", "sse42", "avx2"), switches to it.
PyObject* stage1_switch(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace marlune
