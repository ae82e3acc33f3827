// Values dumps cannot write: why a numpy value was declined, the texts that explain it,
// and the TypeErrors that end a failed call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace marlune {

struct Encoder;

// Why a recognised numpy value is not written natively. It is data, not an exception: the
// decline path decides whether default gets the value or a TypeError explains it.
struct Reason {
    enum class Kind : uint8_t {
        NotContiguous,     // shape, flags
        NotNativeEndian,   // dtype
        ZeroDim,           // dtype
        UnsupportedDtype,  // dtype
        GenericUnit,       // value
        Dt64Dtype,         // dtype
        Unrepresentable,   // value, multiplier, unit
    };

    Kind kind = Kind::NotContiguous;
    uint8_t unit = 0;          // datetime64 unit index, 0 (years) to 13 (generic)
    int32_t flags = 0;         // the array interface flags word
    int64_t value = 0;         // the raw datetime64 count
    int64_t multiplier = 1;    // the datetime64 unit multiplier
    std::vector<int64_t> shape;
    std::string dtype;         // dtype.str as bytes; not necessarily valid UTF-8

    static Reason not_contiguous(std::vector<int64_t> shape, int32_t flags) {
        Reason r;
        r.kind = Kind::NotContiguous;
        r.shape = std::move(shape);
        r.flags = flags;
        return r;
    }
    // NotNativeEndian, ZeroDim, UnsupportedDtype or Dt64Dtype.
    static Reason with_dtype(Kind kind, std::string dtype) {
        Reason r;
        r.kind = kind;
        r.dtype = std::move(dtype);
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

// The TypeError text of a reason when no default takes the value. UTF-8.
std::string reason_message(const Reason& reason);
// The exception note: a fixed prefix, the message and, for most kinds, a detail in
// parentheses. UTF-8.
std::string reason_note(const Reason& reason);
// "(2, 3)", "(5,)" or "()".
std::string shape_text(const std::vector<int64_t>& shape);

// Appends n bytes as UTF-8, each invalid sequence replaced by U+FFFD the way Python's
// "replace" error handler does it, so the text can always become a str.
void append_utf8_lossy(std::string& to, const char* s, size_t n);

// Attaches a note to the pending exception through its add_note method. Never fails and
// never replaces the pending exception; without one it does nothing.
void add_note(const char* utf8, size_t n);

// TypeError "Type is not JSON serializable: " and the type's name; cause (owned, or null)
// becomes its __cause__.
void raise_not_serializable(PyTypeObject* type, PyObject* cause = nullptr);

// A declined value: written through default when there is one, else refused with the
// reason's message and note. Same result as Encoder::serialize.
bool decline(Encoder& e, PyObject* obj, Reason reason);

}  // namespace marlune
