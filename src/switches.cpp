/*
 * Reports and changes, on request from Python, which implementation a kernel family uses, and
 * checks the MARLUNE_ISA setting. The switches that take a name share run_switch, driven by a
 * constant Family record with the accepted names, a getter and a setter; the window switch follows
 * the same protocol with a size. Each reads the current value before changing it, so that the old
 * one can be returned.
 */
#include "switches.h"

#include <iterator>
#include <span>
#include <string_view>

#include <string>

#include "cpu.h"
#include "decode.h"
#include "floattext.h"
#include "parser/stage1.h"

namespace marlune {
namespace {

using parser::Impl;

// Stage 1's implementations, one per level, named as cpu::LEVEL_NAMES names them.
constexpr Impl STAGE1_IMPLS[] = {Impl::Scalar, Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon};
// The table is indexed by cpu::Level below, so a level without an entry would read past its end.
// This checks the count only; the order must be kept by hand.
static_assert(std::size(STAGE1_IMPLS) == std::size(cpu::LEVEL_NAMES));

struct Family {
    const char* switch_name;  // as Python calls it
    const char* what;         // in messages
    std::span<const std::string_view> names;
    const char* (*active)();
    bool (*select)(std::string_view name);  // false when this CPU lacks it
};

PyObject* run_switch(const Family& f, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 1 argument, got %zd", f.switch_name, nargs);
        return nullptr;
    }
    // Held across select() below, so the name active() returns must outlive the change of
    // implementation.
    const char* previous = f.active();
    if (nargs == 0 || args[0] == Py_None) return PyUnicode_FromString(previous);
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be str or None, not %.200s", f.switch_name,
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(args[0], &size);
    // A str with lone surrogates has no UTF-8 form; the exception is already set.
    if (!text) return nullptr;
    const std::string_view name(text, static_cast<size_t>(size));
    // Matching the list first lets a false from select() be reported as a missing CPU feature,
    // apart from an unknown name.
    for (std::string_view known : f.names) {
        if (name != known) continue;
        if (!f.select(name)) {
            PyErr_Format(PyExc_ValueError, "%s implementation %s is not supported by this CPU", f.what, text);
            return nullptr;
        }
        return PyUnicode_FromString(previous);
    }
    // %R quotes the argument itself, which may hold NUL characters that would cut a %s short.
    PyErr_Format(PyExc_ValueError, "unknown %s implementation %R", f.what, args[0]);
    return nullptr;
}

const char* stage1_active() { return parser::impl_name(parser::active_impl()); }

bool stage1_select(std::string_view name) {
    for (Impl impl : STAGE1_IMPLS)
        if (name == parser::impl_name(impl)) return parser::set_impl(impl);
    return false;
}

constexpr std::string_view FLOAT_ROWS_NAMES[] = {"default", "avx2"};

constexpr Family STAGE1{"_stage1", "stage-1", cpu::LEVEL_NAMES, stage1_active, stage1_select};
constexpr Family UTF8_TEXT{"_utf8_text", "text decoder", UTF8_TEXT_NAMES, utf8_text_impl, set_utf8_text_impl};
constexpr Family FLOAT_ROWS{"_float_rows", "float row", FLOAT_ROWS_NAMES, float_rows_impl, set_float_rows_impl};

// Stage 1 has an implementation for every level: the levels of this architecture's chain,
// or only those this CPU and build can run.
std::string chain_levels(bool runnable) {
    std::string names;
    for (cpu::Level level : cpu::CHAIN) {
        const Impl impl = STAGE1_IMPLS[static_cast<size_t>(level)];
        // Skipped before the separator is added, so the list has no empty items.
        if (runnable && !parser::impl_supported(impl)) continue;
        if (!names.empty()) names += ", ";
        names += parser::impl_name(impl);
    }
    return names;
}

}  // namespace

bool check_isa_cap() {
    const cpu::Cap& cap = cpu::isa_cap();
    if (!cap.set && !cap.unknown) return true;
    const char* value = std::getenv("MARLUNE_ISA");
    // Tested before cap.level is used, since an unrecognised value names no level to look up.
    if (cap.unknown) {
        PyErr_Format(PyExc_ValueError,
                     "MARLUNE_ISA='%.100s' is not an instruction-set level: use one of %s, or leave it unset",
                     value ? value : "", chain_levels(false).c_str());
        return false;
    }
    const Impl impl = STAGE1_IMPLS[static_cast<size_t>(cap.level)];
    if (parser::impl_supported(impl)) return true;
    PyErr_Format(PyExc_ValueError, "MARLUNE_ISA='%s': this CPU (or this build) cannot run it; it can run %s",
                 parser::impl_name(impl), chain_levels(true).c_str());
    return false;
}

PyObject* stage1_switch(PyObject*, PyObject* const* args, Py_ssize_t nargs) { return run_switch(STAGE1, args, nargs); }

PyObject* utf8_text_switch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_switch(UTF8_TEXT, args, nargs);
}

PyObject* float_rows_switch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_switch(FLOAT_ROWS, args, nargs);
}

PyObject* loads_window_switch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "_loads_window expected at most 1 argument, got %zd", nargs);
        return nullptr;
    }
    const size_t previous = loads_window();
    if (nargs == 0 || args[0] == Py_None) return PyLong_FromSize_t(previous);
    const size_t size = PyLong_AsSize_t(args[0]);
    // SIZE_MAX is both the error result and a possible argument, hence the second test; as a real
    // argument it is refused below, as SIZE_MAX % 64 is 63.
    if (size == static_cast<size_t>(-1) && PyErr_Occurred()) return nullptr;
    // 0 passes both tests and 4294967296 is the largest size accepted; 100 fails with remainder
    // 36.
    if (size % 64 != 0 || size > (size_t{1} << 32)) {
        PyErr_Format(PyExc_ValueError, "_loads_window size must be 0 or a multiple of 64 up to 4 GiB, not %zu",
                     size);
        return nullptr;
    }
    set_loads_window(size);
    return PyLong_FromSize_t(previous);
}

}  // namespace marlune
