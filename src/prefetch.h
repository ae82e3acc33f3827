// Asking for memory that a loop will reach soon. The address is formed as an integer: it
// may lie past the object it is counted from, where pointer arithmetic would be undefined,
// and a prefetch never faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marlune {

// Internal linkage: units built for different instruction sets include this file.
static inline void prefetch_read(const void* base, size_t ahead) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) + ahead));
}

static inline void prefetch_write(const void* base, size_t ahead) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) + ahead), 1);
}

}  // namespace marlune
