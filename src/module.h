// The module object's per-interpreter state.
#pragma once

#include <Python.h>

#include <cstdint>

#include "options.h"
#include "types.h"

namespace marlune {

// One slot of the decoder's key cache: a short ASCII key and the hash of its bytes.
struct KeyStrEntry {
    uint64_t hash;
    PyObject* object;  // owned str, or null
};
static_assert(sizeof(KeyStrEntry) == 16);

struct KeyStrCache {
    static constexpr size_t SIZE = 2048;
    KeyStrEntry* entries;
    size_t size;  // always SIZE
};

struct ModuleState {
    PyObject* decode_error;  // the module's JSONDecodeError class
    KeyStrCache* key_cache;     // owned
    TypeCache types;
};
static_assert(sizeof(ModuleState) == 30 * sizeof(void*));

inline ModuleState* state_of(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of a module that is initialized (its error class is made after the cache and
// the names) and not cleared; else null, with SystemError set. A module object exists, and
// holds its functions, before its state does (importlib.util.module_from_spec without
// exec_module), after a failed initialization, and after it is cleared.
inline ModuleState* ready_state(PyObject* module) {
    ModuleState* st = state_of(module);
    if (st && st->decode_error) [[likely]]
        return st;
    PyErr_SetString(PyExc_SystemError, "marlune: the module is not initialized");
    return nullptr;
}

}  // namespace marlune
