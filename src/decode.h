// loads: JSON text to Python objects.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "numtext.h"

namespace marlune {

PyObject* loads(PyObject* module, PyObject* arg);

// The decoders of non-ASCII text by name; the one in use (the widest this CPU has and
// MARLUNE_ISA allows), and choosing one by name (false when unknown or not supported by
// this CPU).
inline constexpr std::string_view UTF8_TEXT_NAMES[] = {"default", "avx2", "avx512"};
const char* utf8_text_impl();
bool set_utf8_text_impl(std::string_view name);

// _scratch_bytes(): for measurements, the bytes of parser scratch (working copy, index,
// pending values, ...) that the last loads call on this thread held when it ended.
PyObject* scratch_bytes(PyObject* module, PyObject* unused);

// _breakdown("loads", doc, number): for measurements, the nanoseconds that `number` loads of
// the bytes doc spend in stage 1 ("stage1", timed alone), in the grammar ("stage2": the
// parser without objects, less stage 1) and in making the objects ("build": the rest).
PyObject* breakdown(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The bytes of the document that stage 1 scans at a time, a multiple of 64 (0: the whole
// document first); tests make it small so that few bytes cross many window edges.
size_t loads_window();
void set_loads_window(size_t bytes);

// The key cache's hash of the n bytes at p, which must be followed by 8 readable bytes:
// eight bytes per multiply, then the zero-extended tail.
inline uint64_t key_hash(const char* p, size_t n) {
    constexpr uint64_t K = 0x517CC1B727220A95u;
    auto load = [](const char* q) { return load_le64(q); };
    uint64_t h = n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) h = (load(p + i) ^ std::rotr(h, 59)) * K;
    const size_t rest = n - i;
    const uint64_t tail = rest ? load(p + i) & (~uint64_t{0} >> (64 - 8 * rest)) : 0;
    return (tail ^ std::rotr(h, 59)) * K;
}

}  // namespace marlune
