// The module object's per-interpreter state and the option flags of dumps.
#pragma once

#include <Python.h>

#include <cstdint>

#include "types.h"

namespace marlune {

// dumps option bits, published as the module's OPT_* constants.
namespace opt {
inline constexpr uint32_t INDENT_2 = 1;
inline constexpr uint32_t NAIVE_UTC = 2;
inline constexpr uint32_t NON_STR_KEYS = 4;
inline constexpr uint32_t OMIT_MICROSECONDS = 8;
inline constexpr uint32_t SERIALIZE_NUMPY = 16;
inline constexpr uint32_t SORT_KEYS = 32;
inline constexpr uint32_t STRICT_INTEGER = 64;
inline constexpr uint32_t UTC_Z = 128;
inline constexpr uint32_t PASSTHROUGH_SUBCLASS = 256;
inline constexpr uint32_t PASSTHROUGH_DATETIME = 512;
inline constexpr uint32_t APPEND_NEWLINE = 1024;
inline constexpr uint32_t PASSTHROUGH_DATACLASS = 2048;
inline constexpr uint32_t SERIALIZE_DATACLASS = 0;
inline constexpr uint32_t SERIALIZE_UUID = 0;
inline constexpr uint32_t MASK = 4095;
}  // namespace opt

// One slot of the decoder's key cache: a short ASCII key and the hash of its bytes.
struct KeyCacheEntry {
    uint64_t hash;
    PyObject* object;  // owned str, or null
};
static_assert(sizeof(KeyCacheEntry) == 16);

struct KeyCache {
    static constexpr size_t SIZE = 2048;
    KeyCacheEntry* entries;
    size_t size;  // always SIZE
};

struct ModuleState {
    PyObject* decode_error;  // the module's JSONDecodeError class
    KeyCache* key_cache;     // owned
    TypeCache types;
};
static_assert(sizeof(ModuleState) == 30 * sizeof(void*));

inline ModuleState* state_of(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace marlune
