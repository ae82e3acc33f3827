// The output buffer of dumps: it writes straight into the bytes object that is returned.
// Plain memory in, bytes out: it raises nothing but MemoryError.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace marlune {

// Length of the last successful dumps output on this thread; sizes the next buffer.
extern constinit thread_local size_t last_output_size;

// Plain heap memory, used only once a larger bytes object could not be had.
struct Spill {
    size_t cap;
    char* data;
    size_t len;
};

// Whatever the buffer still holds when it goes out of scope (a failed call) is dropped.
struct Out {
    Spill spill = {0, nullptr, 0};
    PyObject* bytes = nullptr;  // owned; null once spilled
    char* buf = nullptr;        // output byte 0
    size_t len = 0;             // bytes written
    size_t cap = 0;             // bytes available at buf

    Out() = default;
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { release(); }

    // A bytes object of at least 64 bytes sized from last_output_size; false with
    // MemoryError set.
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

  private:
    void release();
};

}  // namespace marlune
