/*
 * Drops and visits the references a TypeCache owns. The three clear methods together release
 * exactly the objects that traverse reports to the garbage collector, so a new object field
 * belongs in both places.
 */
#include "types.h"

namespace marlune {

void TypeCache::clear_numpy() {
    Py_CLEAR(numpy_module);
    // By reference, so that Py_CLEAR nulls the slot and not a copy.
    for (PyObject*& t : numpy.slot) Py_CLEAR(t);
    // The bits vouch for slots that are now null.
    numpy.usable = 0;
}

void TypeCache::clear_datetime() {
    Py_CLEAR(datetime_capi);
    Py_CLEAR(datetime_type);
    Py_CLEAR(date_type);
    Py_CLEAR(time_type);
    Py_CLEAR(timedelta_type);
}

void TypeCache::clear_names() {
    Py_CLEAR(datetime_module_name);
    Py_CLEAR(numpy_module_name);
    Py_CLEAR(capi_attr_name);
    Py_CLEAR(utcoffset_name);
    Py_CLEAR(array_struct_name);
    Py_CLEAR(dtype_name);
    Py_CLEAR(str_name);
}

int TypeCache::traverse(visitproc visit, void* arg) {
    for (PyObject* t : numpy.slot) Py_VISIT(t);
    Py_VISIT(numpy_module);
    Py_VISIT(datetime_capi);
    Py_VISIT(datetime_type);
    Py_VISIT(date_type);
    Py_VISIT(time_type);
    Py_VISIT(timedelta_type);
    Py_VISIT(datetime_module_name);
    Py_VISIT(numpy_module_name);
    Py_VISIT(capi_attr_name);
    Py_VISIT(utcoffset_name);
    Py_VISIT(array_struct_name);
    Py_VISIT(dtype_name);
    Py_VISIT(str_name);
    return 0;
}

}  // namespace marlune
