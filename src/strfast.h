// Reading the UTF-8 bytes of a str without a copy.
//
// CPython keeps the text of an ASCII str right after its header, and caches the UTF-8
// form of other compact strings in two header fields. probe() checks at start-up that
// this interpreter lays strings out that way; only then does utf8_of read them directly.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpython_layout.h"

namespace marlune::strfast {

// Process-wide: every interpreter of one process computes the same value, and interpreters
// with their own GIL may store it while others read it, hence atomic (relaxed: it is a
// plain load and store on every CPU we build for).
extern std::atomic<bool> enabled;

// True when the direct reading agrees with the C API on the probe texts.
// Fails (returns -1 with an exception set) only when a probe string cannot be made.
int probe();

namespace layout = cpython::str;

struct Utf8 {
    const char* data;  // null on failure, with the exception of the C API set
    Py_ssize_t size;
};

inline Utf8 utf8_of(PyObject* str) {
    if (enabled.load(std::memory_order_relaxed)) {
        const char* base = reinterpret_cast<const char*>(str);
        uint32_t state;
        std::memcpy(&state, base + layout::STATE, sizeof state);
        if ((state & (layout::COMPACT | layout::ASCII)) == (layout::COMPACT | layout::ASCII)) {
            Py_ssize_t n;
            std::memcpy(&n, base + layout::LENGTH, sizeof n);
            return {base + layout::ASCII_DATA, n};
        }
        if (state & layout::COMPACT) {
            const char* p;
            std::memcpy(&p, base + layout::UTF8, sizeof p);
            if (p) {
                Py_ssize_t n;
                std::memcpy(&n, base + layout::UTF8_LENGTH, sizeof n);
                return {p, n};
            }
        }
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    return {p, n};
}

// After a failed utf8_of: true, with the error cleared, when the str holds lone surrogates,
// which callers report in their own words. Any other failure, MemoryError above all, stays
// pending and must pass on as it is.
inline bool take_surrogate_error() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace marlune::strfast
