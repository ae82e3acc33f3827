#include "numpy.h"

namespace marlune {

// Native numpy support is not built yet: every object goes on to default.
NumpyOutcome serialize_numpy(Encoder&, PyObject*, PyTypeObject*) {
    return {NumpyOutcome::Kind::NotNumpy, {}};
}

}  // namespace marlune
