#include "decode.h"

namespace marlune {

PyObject* loads(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "loads is not implemented yet");
    return nullptr;
}

PyObject* stage1_switch(PyObject*, PyObject* const*, Py_ssize_t) {
    PyErr_SetString(PyExc_NotImplementedError, "the parser is not built yet");
    return nullptr;
}

}  // namespace marlune
