// dumps: Python objects to UTF-8 JSON bytes.
#pragma once

#include <Python.h>

namespace marlune {

PyObject* dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace marlune
