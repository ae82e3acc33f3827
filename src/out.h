// The output buffer of dumps: it writes straight into the bytes object that is returned.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace marlune {

// Length of the last successful dumps output on this thread; sizes the next buffer.
extern constinit thread_local size_t HINT;

// Plain heap memory, used only once a larger bytes object could not be had.
struct Spill {
    size_t cap;
    char* data;
    size_t len;
};

struct Out {
    Spill spill;
    PyObject* bytes;  // owned; null once spilled
    char* buf;        // output byte 0
    size_t len;       // bytes written
    size_t cap;       // bytes available at buf

    // A bytes object of at least 64 bytes sized from HINT; false with MemoryError set.
    bool start();

    // After reserve(n) succeeded, up to n bytes may be stored at pos() without checks.
    // It fails (MemoryError set) only when even plain memory cannot be had.
    [[nodiscard]] bool reserve(size_t n) {
        if (cap - len >= n) [[likely]]
            return true;
        return grow(n);
    }
    [[nodiscard]] bool grow(size_t additional);

    char* pos() { return buf + len; }
    void advance_to(char* end) { len = static_cast<size_t>(end - buf); }
    void put(char c) { buf[len++] = c; }
    void put(const char* s, size_t n) {
        std::memcpy(buf + len, s, n);
        len += n;
    }

    // The result of a successful call; the buffer is consumed either way.
    PyObject* finish();
    // Drops whatever the buffer holds after a failed call.
    void release();
};

// TypeError with a UTF-8 message; one holding a NUL byte is raised as "marlune: error".
void raise_type_error(const char* msg, size_t n);
inline void raise_type_error(const char* msg) { raise_type_error(msg, std::strlen(msg)); }
// An exception that no TypeError may stand in for: one that is not an Exception
// (KeyboardInterrupt, SystemExit, ...) or a MemoryError. `except TypeError:` must not
// swallow an interrupt, an exit or an out-of-memory.
bool passes_through(PyObject* exc);
// The same as raise_type_error, with cause (an owned reference, or null) as __cause__; a
// cause that passes_through is raised again as it is instead.
void raise_type_error_caused_by(const char* msg, size_t n, PyObject* cause);

}  // namespace marlune
