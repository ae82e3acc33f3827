// numpy arrays and scalars, written natively with OPT_SERIALIZE_NUMPY. numpy is never
// imported or linked: its types come from the interpreter's module table, arrays are read
// through the __array_struct__ capsule and scalars from their object layout.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "decline.h"
#include "types.h"

namespace marlune {

struct Encoder;

// What the numpy branch did with an object.
struct NumpyOutcome {
    enum class Kind : uint8_t {
        NotNumpy,  // not one of the cached numpy types: the dispatch goes on to default
        Written,   // its text is in the output
        Failed,    // a Python exception is pending
        Declined,  // recognised but not writable natively; nothing of it is in the output
    };
    Kind kind;
    Reason reason;  // meaningful when Declined
};

// The numpy branch of the fallback dispatch; only called with OPT_SERIALIZE_NUMPY.
NumpyOutcome serialize_numpy(Encoder& e, PyObject* obj, PyTypeObject* type);

// Element types written natively; slots 1 to 13 of NumpyTypes map to them.
enum class ElementKind : uint8_t { Bool, F16, F32, F64, I8, I16, I32, I64, U8, U16, U32, U64, Dt64 };

// datetime64 units; the index is the unit of Reason::unrepresentable.
enum class Dt64Unit : uint8_t {
    Years, Months, Weeks, Days, Hours, Minutes, Seconds,
    Milliseconds, Microseconds, Nanoseconds, Picoseconds, Femtoseconds, Attoseconds,
    Generic,
};

enum class Bind : uint8_t { Bound, NotBound, Failed };

// Fills the cache from the numpy module in the interpreter's module table, unless the cache
// already came from that very object. Bound only when all fourteen names were found.
Bind refresh_numpy(TypeCache& types);

// obj.dtype.str as bytes; false with an exception set.
bool dtype_str(TypeCache& types, PyObject* obj, std::string& text);

// The outcome of a step that may also decline.
enum class Step : uint8_t { Written, Declined, Failed };

struct Dt64Spec {
    int64_t multiplier;  // at least 1
    Dt64Unit unit;
};

// The unit of a datetime64 scalar or array, from its dtype text ("<M8[10ms]").
Step dt64_unit(TypeCache& types, PyObject* obj, Dt64Spec& spec, Reason& reason);

// One datetime64 value as a quoted naive date-time, or null for NaT; writes nothing when it
// declines (generic unit, outside the years 0 to 9999).
Step write_dt64(Encoder& e, int64_t value, Dt64Spec spec, Reason& reason);

}  // namespace marlune
