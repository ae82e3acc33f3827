// _stage1(name=None, /): lets the tests see and force the stage-1 implementation.
#include <cstring>

#include "decode.h"
#include "parser/stage1.h"

namespace marlune {

// Reports the name of the active stage-1 implementation and, when given the name of another,
// switches to that one. After a switch the result is the name that was active before, so passing
// it back restores the earlier state.
PyObject* stage1_switch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    using parser::Impl;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "_stage1 expected at most 1 argument, got %zd", nargs);
        return nullptr;
    }
    // Read before set_impl runs, since the result must name the implementation that the switch
    // replaces.
    const Impl previous = parser::active_impl();
    if (nargs == 0 || args[0] == Py_None) return PyUnicode_FromString(parser::impl_name(previous));

    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "_stage1() argument must be str or None, not %.200s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    Py_ssize_t size;
    const char* name = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (!name) return nullptr;
    for (Impl impl : {Impl::scalar, Impl::sse42, Impl::avx2, Impl::avx512}) {
        const char* known = parser::impl_name(impl);
        // Equal lengths come first: they keep memcmp within both strings and turn away a mere
        // prefix of a known name or a name with an embedded null.
        if (static_cast<size_t>(size) != std::strlen(known) || std::memcmp(name, known, size) != 0)
            continue;
        if (!parser::set_impl(impl)) {
            PyErr_Format(PyExc_ValueError, "stage-1 implementation %s is not supported by this CPU",
                         known);
            return nullptr;
        }
        return PyUnicode_FromString(parser::impl_name(previous));
    }
    PyErr_Format(PyExc_ValueError, "unknown stage-1 implementation %R", args[0]);
    return nullptr;
}

}  // namespace marlune
