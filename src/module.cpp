// The module marlune.marlune: definition, per-interpreter state, start-up and teardown.
#include "module.h"

#include <cstdlib>

#include "decode.h"
#include "encode.h"
#include "strfast.h"
#include "switches.h"

namespace marlune {
namespace {

// Runs once for each module object. Every failure returns -1 and leaves what was already stored in
// the state, so module_clear() and module_free() must cope with a state filled only up to some
// step.
int module_exec(PyObject* module) {
    if (!check_isa_cap()) return -1;
    ModuleState* st = state_of(module);
    st->decode_error = nullptr;

    // Zeroed memory makes each slot's object null, which marks it empty; module_clear() walks all
    // 2048 slots and would otherwise release garbage pointers. At 16 bytes a slot this is 32768
    // bytes.
    auto* entries = static_cast<KeyStrEntry*>(std::calloc(KeyStrCache::SIZE, sizeof(KeyStrEntry)));
    // Tried only once entries exists, so the one null test below covers both allocations; free()
    // accepts the null entries of the first case.
    auto* cache = entries ? static_cast<KeyStrCache*>(std::malloc(sizeof(KeyStrCache))) : nullptr;
    if (!cache) {
        std::free(entries);
        PyErr_NoMemory();
        return -1;
    }
    *cache = {entries, KeyStrCache::SIZE};
    // Stored only when both fields are filled. From here module_free() releases the cache, so the
    // later error returns need not.
    st->key_cache = cache;

    TypeCache& t = st->types;
    struct Name {
        PyObject** field;
        const char* text;
    };
    const Name names[] = {
        {&t.datetime_module_name, "_datetime"}, {&t.numpy_module_name, "numpy"},
        {&t.capi_attr_name, "datetime_CAPI"},   {&t.utcoffset_name, "utcoffset"},
        {&t.array_struct_name, "__array_struct__"}, {&t.dtype_name, "dtype"},
        {&t.str_name, "str"},
    };
    // Interned once here, so that attribute and dict lookups such as those in dtype_str() and
    // refresh_numpy() reuse one str object and can match it by identity.
    for (const Name& n : names) {
        *n.field = PyUnicode_InternFromString(n.text);
        if (!*n.field) return -1;
    }

    PyObject* json = PyImport_ImportModule("json");
    if (!json) return -1;
    PyObject* base = PyObject_GetAttrString(json, "JSONDecodeError");
    Py_DECREF(json);
    if (!base) return -1;
    // A new class for each module object, since heap objects must not be shared between
    // interpreters with separate GILs. It holds its own reference to base, so ours can go right
    // after.
    PyObject* cls = PyErr_NewException("marlune.JSONDecodeError", base, nullptr);
    Py_DECREF(base);
    if (!cls) return -1;
    // The state takes over the reference from PyErr_NewException. ready_state() accepts the module
    // from this point, so whatever its callers rely on in the cache and the names has to be set up
    // above.
    st->decode_error = cls;
    // PyModule_AddObjectRef takes a reference of its own, so the one in the state stays valid even
    // if Python code deletes the module attribute.
    if (PyModule_AddObjectRef(module, "JSONDecodeError", cls) < 0) return -1;
    // No new class: the name is an alias of TypeError, and catching either one catches the same
    // exceptions.
    if (PyModule_AddObjectRef(module, "JSONEncodeError", PyExc_TypeError) < 0) return -1;

    struct Constant {
        const char* name;
        uint32_t value;
    };
    const Constant constants[] = {
        {"OPT_APPEND_NEWLINE", opt::APPEND_NEWLINE},
        {"OPT_INDENT_2", opt::INDENT_2},
        {"OPT_NAIVE_UTC", opt::NAIVE_UTC},
        {"OPT_NON_STR_KEYS", opt::NON_STR_KEYS},
        {"OPT_OMIT_MICROSECONDS", opt::OMIT_MICROSECONDS},
        {"OPT_PASSTHROUGH_DATACLASS", opt::PASSTHROUGH_DATACLASS},
        {"OPT_PASSTHROUGH_DATETIME", opt::PASSTHROUGH_DATETIME},
        {"OPT_PASSTHROUGH_SUBCLASS", opt::PASSTHROUGH_SUBCLASS},
        {"OPT_SERIALIZE_DATACLASS", opt::SERIALIZE_DATACLASS},
        {"OPT_SERIALIZE_NUMPY", opt::SERIALIZE_NUMPY},
        {"OPT_SERIALIZE_UUID", opt::SERIALIZE_UUID},
        {"OPT_SORT_KEYS", opt::SORT_KEYS},
        {"OPT_STRICT_INTEGER", opt::STRICT_INTEGER},
        {"OPT_UTC_Z", opt::UTC_Z},
    };
    for (const Constant& c : constants)
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return -1;

    // Three outcomes: negative fails the import, 0 turns the fast path off, and a positive result
    // turns it on.
    int probed = strfast::probe();
    if (probed < 0) return -1;
    // The flag lies outside ModuleState, so each interpreter that loads the module stores to the
    // same one, possibly at the same time under separate GILs; hence the atomic. Relaxed order is
    // enough because no other data is published through it.
    strfast::enabled.store(probed != 0, std::memory_order_relaxed);
    if (PyModule_AddObjectRef(module, "_str_fastpath", probed ? Py_True : Py_False) < 0)
        return -1;
    // CMakeLists.txt reads the version from pyproject.toml, its only home.
    return PyModule_AddStringConstant(module, "__version__", MARLUNE_VERSION) < 0 ? -1 : 0;
}

// Reports owned references to the cycle collector. The strs in the key cache are left out: a str
// refers to no other object and cannot be part of a cycle.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* st = state_of(module);
    if (!st) return 0;
    Py_VISIT(st->decode_error);
    return st->types.traverse(visit, arg);
}

// May run twice, from the collector and again from module_free(), so it nulls what it releases.
// With decode_error null, ready_state() refuses later calls. The cache memory itself stays
// allocated, with its slots empty.
int module_clear(PyObject* module) {
    ModuleState* st = state_of(module);
    if (!st) return 0;
    Py_CLEAR(st->decode_error);
    if (KeyStrCache* cache = st->key_cache)
        for (size_t i = 0; i < cache->size; ++i) Py_CLEAR(cache->entries[i].object);
    st->types.clear_datetime();
    st->types.clear_numpy();
    st->types.clear_names();
    return 0;
}

// The references must go first, because module_clear() reaches them through the entries array
// freed below. The state is null if the module was never executed, and key_cache is null if
// start-up failed before storing it.
void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
    ModuleState* st = state_of(static_cast<PyObject*>(module));
    if (st && st->key_cache) {
        std::free(st->key_cache->entries);
        std::free(st->key_cache);
        st->key_cache = nullptr;
    }
}

// The flags must match each function's real signature, because CPython picks the calling
// convention from them; the casts hide a mismatch from the compiler. In each docstring, the part
// before the "--" line becomes __text_signature__. The null row ends the table.
PyMethodDef METHODS[] = {
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps)),
     METH_FASTCALL | METH_KEYWORDS,
     "dumps(obj, /, default=None, option=None)\n--\n\nSerialize obj to JSON bytes.\n"
     "\n"
     "Writes compact UTF-8 JSON for str, int (-2**63 to 2**64-1), float (NaN and\n"
     "infinity as null), bool, None, dict with str keys, list, tuple, subclasses\n"
     "of str, int, dict and list, and datetime.datetime, date and time. Any other\n"
     "object is passed to default(obj) and its result written in its place;\n"
     "without default, or when default raises, TypeError (JSONEncodeError) is raised.\n"
     "\n"
     "option is an int made by or-ing these flags (None means 0):\n"
     "  OPT_APPEND_NEWLINE         end the output with a newline\n"
     "  OPT_INDENT_2               pretty-print with two-space indentation\n"
     "  OPT_NAIVE_UTC              write naive datetimes as UTC (+00:00)\n"
     "  OPT_NON_STR_KEYS           not supported: dumps refuses it with TypeError\n"
     "  OPT_OMIT_MICROSECONDS      leave out the microseconds of datetimes and times\n"
     "  OPT_PASSTHROUGH_DATACLASS  accepted, no effect\n"
     "  OPT_PASSTHROUGH_DATETIME   hand datetimes, dates and times to default\n"
     "  OPT_PASSTHROUGH_SUBCLASS   hand subclasses of str, int, dict, list to default\n"
     "  OPT_SERIALIZE_DATACLASS    accepted, no effect (its value is 0)\n"
     "  OPT_SERIALIZE_NUMPY        write numpy arrays and scalars natively\n"
     "  OPT_SERIALIZE_UUID         accepted, no effect (its value is 0)\n"
     "  OPT_SORT_KEYS              sort dict keys by code point\n"
     "  OPT_STRICT_INTEGER         refuse integers beyond +-(2**53 - 1)\n"
     "  OPT_UTC_Z                  write a zero UTC offset of a datetime as Z"},
    {"loads", loads, METH_O,
     "loads(obj, /)\n--\n\nDeserialize JSON from bytes, bytearray, memoryview, or str.\n"
     "\n"
     "Parses strict RFC 8259 JSON into dict, list, str, int, float, bool and None.\n"
     "Integers from -2**63 to 2**64-1 become int, every other number float; at\n"
     "most 1024 nested arrays and objects; duplicate keys keep the last value.\n"
     "Bad input raises JSONDecodeError, a subclass of json.JSONDecodeError (and\n"
     "ValueError) with msg, doc, pos, lineno and colno."},
    {"_stage1", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stage1_switch)),
     METH_FASTCALL, "_stage1(name=None, /)\n--\n\nFor tests: the parser's stage-1 implementation."},
    {"_utf8_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(utf8_text_switch)), METH_FASTCALL,
     "_utf8_text(name=None, /)\n--\n\nFor tests: the decoder of non-ASCII text; returns the previous one."},
    {"_loads_window", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads_window_switch)),
     METH_FASTCALL,
     "_loads_window(size=None, /)\n--\n\nFor tests: the bytes loads scans at a time (0: all at once)."},
    {"_scratch_bytes", scratch_bytes, METH_NOARGS,
     "_scratch_bytes()\n--\n\nFor measurements: the parser scratch the last loads on this thread held."},
    {"_breakdown", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(breakdown)), METH_FASTCALL,
     "_breakdown(op, doc, number, /)\n--\n\nFor measurements: nanoseconds of loads by part (stage1, stage2, build)."},
    {"_float_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(float_rows_switch)), METH_FASTCALL,
     "_float_rows(name=None, /)\n--\n\nFor tests: the implementation of float rows; returns the previous one."},
    {nullptr, nullptr, 0, nullptr},
};

// Using an exec slot selects multi-phase initialization, which the per-interpreter GIL support
// needs. Py_MOD_GIL_USED makes a free-threaded Python turn its GIL on when it imports the module.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The definition is static and shared by all interpreters, so it holds nothing that belongs to
// one; the size given here makes CPython allocate a separate ModuleState for each module object.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "marlune.marlune",
    "Fast JSON that is safe in per-interpreter-GIL sub-interpreters.",
    sizeof(ModuleState),
    METHODS,
    SLOTS,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace marlune

// Returns the definition, not a module: the import system then creates the module object and runs
// module_exec() on it. The name after PyInit_ must equal the last part of the module's dotted
// name.
PyMODINIT_FUNC PyInit_marlune() { return PyModuleDef_Init(&marlune::MODULE_DEF); }
