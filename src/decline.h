// The texts that explain a numpy value dumps declined: the TypeError's message when no
// default takes the value, and the note attached either way.
#pragma once

#include <Python.h>

#include <cstdint>

#include "numpy.h"

namespace marlune {

// New str references; null with an exception set.
PyObject* reason_message(const Reason& reason);
// A fixed prefix, the message and, for most kinds, a detail in parentheses.
PyObject* reason_note(const Reason& reason);
// "(2, 3)", "(5,)" or "()".
PyObject* shape_text(const Py_intptr_t* shape, int nd);

}  // namespace marlune
