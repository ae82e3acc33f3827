// The switches of the kernel families chosen at run time, for tests and the benchmark:
// `_stage1`, `_utf8_text` and `_float_rows`. Called with no argument (or None), one names
// the implementation in use; called with a name, it selects that implementation and returns
// the previous one's name. ValueError for a name that is unknown or that this CPU lacks.
#pragma once

#include <Python.h>

namespace marlune {

PyObject* stage1_switch(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* utf8_text_switch(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* float_rows_switch(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
// `_loads_window`: the bytes loads runs stage 1 over at a time, a positive multiple of 64
// or 0 for the whole document first; with no argument (or None) the size in use, else
// the previous one. ValueError for any other size.
PyObject* loads_window_switch(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// MARLUNE_ISA (cpu.h) unset, empty, or a level this CPU and build can run; otherwise false
// with a ValueError set that names the variable and the accepted levels. Checked when the
// module is made, so that a bad value fails the import.
bool check_isa_cap();

}  // namespace marlune
