// The exceptions that end a failed dumps call: TypeErrors with their causes and notes, and
// the rule for what no TypeError may stand in for.
#pragma once

#include <Python.h>

namespace marlune {

// TypeError with a message that is plain ASCII text.
inline void raise_type_error(const char* ascii) { PyErr_SetString(PyExc_TypeError, ascii); }

// An exception that no TypeError may stand in for: one that is not an Exception
// (KeyboardInterrupt, SystemExit, ...) or a MemoryError. `except TypeError:` must not
// swallow an interrupt, an exit or an out-of-memory.
bool passes_through(PyObject* exc);

// TypeError with message msg and cause as its __cause__; consumes both (each may be
// null: a null msg means making it failed, and that failure stays pending). A message
// holding a NUL is raised as "marlune: error"; a cause that passes_through is raised
// again as it is instead.
void raise_type_error_caused_by(PyObject* msg, PyObject* cause);

// TypeError "Type is not JSON serializable: " and the type's name; consumes cause (or null).
void raise_not_serializable(PyTypeObject* type, PyObject* cause = nullptr);

// Attaches note (consumed; a str) to the pending exception through its add_note method.
// Never replaces the pending exception, unless attaching failed for lack of memory or was
// interrupted; with no exception pending it does nothing.
void add_note(PyObject* note);

}  // namespace marlune
