#include "out.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace marlune {

constinit thread_local size_t last_output_size = 0;

namespace {

// A large buffer is fresh memory from the system almost every time (malloc maps it
// anew), and filling it faults in every 4 KiB page: for outputs of some megabytes that
// costs more than writing them. Where the kernel gives huge pages on request, asking for
// them on the buffer's whole 2 MiB blocks takes hundreds of faults down to a few.
void advise_large(char* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    if (n < HUGE_PAGE) return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGE_PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace

bool Out::start() {
    size_t c = std::max<size_t>(64, last_output_size + last_output_size / 8);
    spill = {0, nullptr, 0};
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(c));
    if (!bytes && c > 64 && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        // The hint is a guess from an earlier call; a call that may need little must not
        // fail because that much memory is gone now. Start small and grow as usual.
        PyErr_Clear();
        c = 64;
        bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(c));
    }
    if (!bytes) return false;
    buf = PyBytes_AS_STRING(bytes);
    len = 0;
    cap = c;
    advise_large(buf, cap);
    return true;
}

bool Out::grow(size_t additional) {
    size_t want = std::max(2 * cap, len + additional);
    if (bytes) {
        PyObject* bigger = want <= static_cast<size_t>(PY_SSIZE_T_MAX)
                               ? PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want))
                               : nullptr;
        if (bigger) {
            std::memcpy(PyBytes_AS_STRING(bigger), buf, len);
            Py_DECREF(bytes);
            bytes = bigger;
            buf = PyBytes_AS_STRING(bigger);
            cap = want;
            advise_large(buf, cap);
            return true;
        }
        // Keep going in plain memory; the result is copied out at the end.
        PyErr_Clear();
        char* mem = static_cast<char*>(std::malloc(want));
        if (!mem) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(mem, buf, len);
        Py_CLEAR(bytes);
        std::free(spill.data);
        spill = {want, mem, len};
        buf = mem;
        cap = want;
        return true;
    }
    spill.len = len;
    if (spill.cap < want) {
        char* mem = static_cast<char*>(std::realloc(spill.data, want));
        if (!mem) {
            PyErr_NoMemory();
            return false;
        }
        spill.data = mem;
        spill.cap = want;
    }
    buf = spill.data;
    cap = spill.cap;
    return true;
}

PyObject* Out::finish() {
    if (bytes) {
        PyObject* result = bytes;
        bytes = nullptr;
        if (len != cap && _PyBytes_Resize(&result, static_cast<Py_ssize_t>(len)) < 0) return nullptr;
        return result;
    }
    PyObject* result = PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(len));
    std::free(spill.data);
    spill = {0, nullptr, 0};
    return result;
}

void Out::release() {
    Py_CLEAR(bytes);
    std::free(spill.data);
    spill = {0, nullptr, 0};
}

}  // namespace marlune
