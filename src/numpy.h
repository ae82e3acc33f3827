// numpy arrays and scalars, written natively with OPT_SERIALIZE_NUMPY. numpy is never
// imported or linked: its types come from the interpreter's module table, arrays are read
// through the __array_struct__ capsule and scalars from their object layout.
#pragma once

#include <Python.h>

#include <cstdint>

#include "types.h"
#include "write_context.h"

namespace marlune {

// datetime64 units, in numpy's order; the index into DT64_UNITS.
enum class Dt64Unit : uint8_t {
    Years, Months, Weeks, Days, Hours, Minutes, Seconds,
    Milliseconds, Microseconds, Nanoseconds, Picoseconds, Femtoseconds, Attoseconds,
    Generic,
};

struct Dt64UnitInfo {
    const char* code;  // in the dtype text: "<M8[ms]"
    const char* name;  // in messages
    // Microseconds per count for weeks to milliseconds; the divisor of a count for
    // nanoseconds to attoseconds; 0 where the calendar decides (years, months).
    int64_t scale;
};

inline constexpr Dt64UnitInfo DT64_UNITS[] = {
    {"Y", "years", 0},
    {"M", "months", 0},
    {"W", "weeks", 604800000000},
    {"D", "days", 86400000000},
    {"h", "hours", 3600000000},
    {"m", "minutes", 60000000},
    {"s", "seconds", 1000000},
    {"ms", "milliseconds", 1000},
    {"us", "microseconds", 1},
    {"ns", "nanoseconds", 1000},
    {"ps", "picoseconds", 1000000},
    {"fs", "femtoseconds", 1000000000},
    {"as", "attoseconds", 1000000000000},
    {"", "generic", 0},
};
inline constexpr uint8_t DT64_UNIT_COUNT = sizeof DT64_UNITS / sizeof DT64_UNITS[0];
static_assert(DT64_UNIT_COUNT == static_cast<uint8_t>(Dt64Unit::Generic) + 1);

// Why a recognised numpy value is not written natively. It is data, not an exception: the
// encoder decides whether default gets the value or a TypeError explains it (decline.h
// has the texts).
struct Reason {
    enum class Kind : uint8_t {
        NotContiguous,     // flags, text: the shape
        NotNativeEndian,   // text: dtype.str
        ZeroDim,           // text: dtype.str
        UnsupportedDtype,  // text: dtype.str
        GenericUnit,       // value
        Dt64Dtype,         // text: dtype.str
        Unrepresentable,   // value, multiplier, unit
    };

    Kind kind = Kind::NotContiguous;
    uint8_t unit = 0;        // datetime64 unit index
    int32_t flags = 0;       // the array interface flags word
    int64_t value = 0;       // the raw datetime64 count
    int64_t multiplier = 1;  // the datetime64 unit multiplier
    PyObject* text = nullptr;  // owned str, or null

    Reason() = default;
    Reason(Reason&& o) noexcept
        : kind(o.kind), unit(o.unit), flags(o.flags), value(o.value), multiplier(o.multiplier), text(o.text) {
        o.text = nullptr;
    }
    Reason& operator=(Reason&& o) noexcept {
        if (this != &o) {
            Py_XSETREF(text, o.text);
            o.text = nullptr;
            kind = o.kind;
            unit = o.unit;
            flags = o.flags;
            value = o.value;
            multiplier = o.multiplier;
        }
        return *this;
    }
    Reason(const Reason&) = delete;
    Reason& operator=(const Reason&) = delete;
    ~Reason() { Py_XDECREF(text); }

    // Consume text (a str; null with an exception pending gives an empty reason, which
    // the caller turns into a failure).
    static Reason not_contiguous(PyObject* shape_text, int32_t flags) {
        Reason r;
        r.kind = Kind::NotContiguous;
        r.text = shape_text;
        r.flags = flags;
        return r;
    }
    // NotNativeEndian, ZeroDim, UnsupportedDtype or Dt64Dtype.
    static Reason with_dtype(Kind kind, PyObject* dtype) {
        Reason r;
        r.kind = kind;
        r.text = dtype;
        return r;
    }
    static Reason generic_unit(int64_t value) {
        Reason r;
        r.kind = Kind::GenericUnit;
        r.value = value;
        return r;
    }
    static Reason unrepresentable(int64_t value, int64_t multiplier, uint8_t unit) {
        Reason r;
        r.kind = Kind::Unrepresentable;
        r.value = value;
        r.multiplier = multiplier;
        r.unit = unit;
        return r;
    }
};

// What the numpy branch did with an object; reason is meaningful when Declined.
struct NumpyOutcome {
    Wrote wrote;
    Reason reason;
};

// The numpy branch of the fallback dispatch; only called with OPT_SERIALIZE_NUMPY.
// probed: the module table was already looked at during this call (it is looked at once
// per call, and only for an unknown type).
NumpyOutcome serialize_numpy(WriteContext& c, PyObject* obj, PyTypeObject* type, bool& probed);

// Element types written natively; slots 1 to 13 of NumpyTypes map to them.
enum class ElementKind : uint8_t { Bool, F16, F32, F64, I8, I16, I32, I64, U8, U16, U32, U64, Dt64 };

// Fills the cache from the numpy module in the interpreter's module table, unless the cache
// already came from that very object. Found only when all fourteen names were found.
Lookup refresh_numpy(TypeCache& types);

// obj.dtype.str, a new reference; null with an exception set.
PyObject* dtype_str(TypeCache& types, PyObject* obj);

struct Dt64Spec {
    int64_t multiplier;  // at least 1
    Dt64Unit unit;
};

// The unit of a datetime64 scalar or array, from its dtype text ("<M8[10ms]"): Done,
// Declined or Failed.
Wrote dt64_unit(TypeCache& types, PyObject* obj, Dt64Spec& spec, Reason& reason);

// One datetime64 value as a quoted naive date-time, or null for NaT; writes nothing when it
// declines (generic unit, outside the years 0 to 9999).
Wrote write_dt64(const WriteContext& c, int64_t value, Dt64Spec spec, Reason& reason);

}  // namespace marlune
