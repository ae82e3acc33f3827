// numpy arrays and scalars, written natively with OPT_SERIALIZE_NUMPY.
#pragma once

#include <Python.h>

#include <cstdint>

#include "decline.h"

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

}  // namespace marlune
