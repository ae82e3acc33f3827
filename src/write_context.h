// What the writers beside the encoder (dates and times, numpy) get of a dumps call, and
// what they report back: they see the output, the options and the type cache, never the
// encoder itself.
#pragma once

#include <cstdint>

#include "out.h"
#include "types.h"

namespace marlune {

struct WriteContext {
    Out& out;
    TypeCache& types;
    uint32_t options;
    uint32_t depth;  // containers open around the value, for indentation
};

// What a writer did with a value.
enum class Wrote : uint8_t {
    Done,      // its text is in the output
    NotMine,   // not a value of its kind; nothing written
    Declined,  // of its kind but not writable natively; nothing of it is in the output
    Failed,    // a Python exception is pending
};

}  // namespace marlune
