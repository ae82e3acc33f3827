// loads: JSON text to Python objects.
#pragma once

#include <Python.h>

namespace marlune {

PyObject* loads(PyObject* module, PyObject* arg);

}  // namespace marlune
