// numpy values without numpy: the type cache from the module table, arrays through their
// array interface record, scalars from their layout.
//   element texts    one writer per element kind, rows, the walk over dimensions
//   datetime64       the unit from the dtype text, counts to civil dates
#include "numpy.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "cpython_layout.h"
#include "datetime.h"
#include "decline.h"
#include "errors.h"
#include "floattext.h"
#include "numtext.h"
#include "options.h"

namespace marlune {

namespace {

// The leading fields of numpy's published PyArrayInterface record, the payload of the
// __array_struct__ capsule. Only these are read.
struct ArrayInterface {
    int two;  // always 2
    int nd;
    char typekind;
    int itemsize;
    int flags;
    Py_intptr_t* shape;
    Py_intptr_t* strides;
    void* data;
};

constexpr int NPY_ARRAY_C_CONTIGUOUS = 0x0001;
constexpr int NPY_ARRAY_NOTSWAPPED = 0x0200;

// The element kind of each NumpyTypes slot; slot 0 is ndarray itself.
constexpr ElementKind SLOT_KIND[NumpyTypes::COUNT] = {
    ElementKind::Bool, ElementKind::F64, ElementKind::F32, ElementKind::F16, ElementKind::I8,
    ElementKind::I16,  ElementKind::I32, ElementKind::I64, ElementKind::U8,  ElementKind::U16,
    ElementKind::U32,  ElementKind::U64, ElementKind::Bool, ElementKind::Dt64,
};

// The slot holding type, or -1. Branch-free so that the fourteen comparisons vectorise.
inline int slot_of(const NumpyTypes& numpy, PyTypeObject* type) {
    auto* t = reinterpret_cast<PyObject*>(type);
    unsigned mask = 0;
    for (int i = 0; i < NumpyTypes::COUNT; ++i) mask |= static_cast<unsigned>(numpy.slot[i] == t) << i;
    mask &= numpy.usable;
    return mask ? __builtin_ctz(mask) : -1;
}

// Bytes of the value a scalar of each slot's type holds after its object header.
constexpr size_t SLOT_VALUE_SIZE[NumpyTypes::COUNT] = {0, 8, 4, 2, 1, 2, 4, 8, 1, 2, 4, 8, 1, 8};

// The slots whose values can be read where serialize_scalar reads them; ndarray is read
// through its capsule.
uint32_t usable_slots(PyObject* const (&slot)[NumpyTypes::COUNT]) {
    uint32_t usable = 0;
    for (int i = 0; i < NumpyTypes::COUNT; ++i) {
        if (!PyType_Check(slot[i])) continue;
        Py_ssize_t size = reinterpret_cast<PyTypeObject*>(slot[i])->tp_basicsize;
        if (size >= 0 && static_cast<size_t>(size) >= cpython::NUMPY_SCALAR_VALUE + SLOT_VALUE_SIZE[i]) usable |= 1u << i;
    }
    return usable;
}

// numpy has at most 64 dimensions; a record that claims more, or lacks the arrays the walk
// reads, is not one numpy made.
constexpr int MOST_DIMENSIONS = 64;

bool record_is_sound(const ArrayInterface& a) {
    if (a.two != 2 || a.nd < 0 || a.nd > MOST_DIMENSIONS) return false;
    if (a.nd == 0) return true;
    if (!a.shape || !a.strides) return false;
    bool empty = false;
    for (int d = 0; d < a.nd; ++d) empty |= a.shape[d] <= 0;
    return empty || a.data != nullptr;
}

inline NumpyOutcome outcome(Wrote kind) { return {kind, {}}; }
inline NumpyOutcome declined(Reason reason) { return {Wrote::Declined, std::move(reason)}; }

inline NumpyOutcome from_step(Wrote s, Reason& reason) {
    if (s == Wrote::Declined) return declined(std::move(reason));
    return outcome(s);
}

// ---- element texts ---------------------------------------------------------------------


// binary16 to binary32; exact, every binary16 value is a binary32 value.
inline float widen_half(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else if (exponent) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else {
        // zero or subnormal: mantissa × 2^-24
        float f = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -f : f;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

template <class F>
inline char* store_float(char* q, F v) {
    if (std::isfinite(v)) [[likely]]
        return write_float_text(q, v);
    std::memcpy(q, "null", 4);
    return q + 4;
}

// Element writers that store into room reserved ahead. SPAN bounds the bytes an element
// and the comma after it occupy; TOUCH bounds the bytes from the element's start that its
// store may write, comma included.
struct BoolW {
    static constexpr size_t SPAN = 6, TOUCH = 8;
    static char* store(char* q, const char* p) {
        static constexpr char TEXT[2][8] = {{'f', 'a', 'l', 's', 'e'}, {'t', 'r', 'u', 'e'}};
        bool b = load_unaligned<uint8_t>(p) != 0;
        std::memcpy(q, TEXT[b], 8);
        return q + 5 - b;
    }
};

struct F64W {
    // write_float_text may use all 24 bytes; the comma follows at most 24 bytes of text
    static constexpr size_t SPAN = 25, TOUCH = 25;
    static char* store(char* q, const char* p) { return store_float(q, load_unaligned<double>(p)); }
    // a whole row at once, which lets the float text overlap neighbouring values
    static char* store_row(char* q, const char* p, Py_intptr_t stride, Py_intptr_t n) {
        return write_float_row(q, p, stride, static_cast<size_t>(n));
    }
};

struct F32W {
    static constexpr size_t SPAN = 18, TOUCH = 24;
    static char* store(char* q, const char* p) { return store_float(q, load_unaligned<float>(p)); }
};

struct F16W {
    static constexpr size_t SPAN = 18, TOUCH = 24;
    static char* store(char* q, const char* p) { return store_float(q, widen_half(load_unaligned<uint16_t>(p))); }
};

template <class T, size_t LONGEST>
struct IntW {
    static constexpr size_t SPAN = LONGEST + 1, TOUCH = SPAN;
    static char* store(char* q, const char* p) {
        T v = load_unaligned<T>(p);
        using U = std::make_unsigned_t<T>;
        if constexpr (std::is_signed_v<T>) {
            *q = '-';
            q += v < 0;
            // the magnitude in the unsigned type: the most negative value needs no care
            U magnitude = v < 0 ? static_cast<U>(U{0} - static_cast<U>(v)) : static_cast<U>(v);
            return store_decimal(q, magnitude);
        } else {
            return store_decimal(q, v);
        }
    }
};

using I8W = IntW<int8_t, 4>;
using I16W = IntW<int16_t, 6>;
using I32W = IntW<int32_t, 11>;
using I64W = IntW<int64_t, 20>;
using U8W = IntW<uint8_t, 3>;
using U16W = IntW<uint16_t, 5>;
using U32W = IntW<uint32_t, 10>;
using U64W = IntW<uint64_t, 20>;

// What one array walk needs besides the element writer.
struct Walk {
    const WriteContext& c;
    const Py_intptr_t* shape;
    const Py_intptr_t* strides;
    int nd;
    Dt64Spec dt;     // datetime64 arrays only
    Reason& reason;  // set when the walk declines
};

template <class W>
concept Storing = requires(char* q, const char* p) { W::store(q, p); };

// datetime64 elements; the only writer that declines.
struct Dt64W {
    static Wrote write(Walk& w, const char* p) { return write_dt64(w.c, load_unaligned<int64_t>(p), w.dt, w.reason); }
};

// Arrays with a zero-length dimension: the walk never reaches an element.
struct NoElementW {
    static Wrote write(Walk&, const char*) { return Wrote::Done; }
};

template <class W>
inline Wrote element(Walk& w, const char* p) {
    if constexpr (Storing<W>) {
        Out& out = w.c.out;
        if (!out.reserve(W::TOUCH)) return Wrote::Failed;
        out.advance_to(W::store(out.pos(), p));
        return Wrote::Done;
    } else {
        return W::write(w, p);
    }
}

inline bool put(Out& out, const char* s, size_t n) {
    if (!out.reserve(n)) return false;
    out.put(s, n);
    return true;
}

// A newline and `spaces` spaces.
inline bool line(Out& out, size_t spaces) {
    if (!out.reserve(1 + spaces)) return false;
    char* q = out.pos();
    *q = '\n';
    std::memset(q + 1, ' ', spaces);
    out.len += 1 + spaces;
    return true;
}

constexpr Py_intptr_t CHUNK = 1024;

// The innermost dimension, compact: every element followed by a comma, the last comma
// turned into the closing bracket. Room for up to CHUNK elements is reserved at once.
template <class W>
Wrote row(Walk& w, Py_intptr_t n, Py_intptr_t stride, const char* base) {
    Out& out = w.c.out;
    if constexpr (Storing<W>) {
        for (Py_intptr_t i = 0; i < n;) {
            Py_intptr_t m = n - i < CHUNK ? n - i : CHUNK;
            // "[" + m − 1 spans + the last element's touch
            if (!out.reserve(1 + static_cast<size_t>(m - 1) * W::SPAN + W::TOUCH)) return Wrote::Failed;
            char* q = out.pos();
            if (i == 0) *q++ = '[';
            if constexpr (requires { W::store_row(q, base, stride, m); }) {
                q = W::store_row(q, base + i * stride, stride, m);
                i += m;
            } else {
                for (Py_intptr_t end = i + m; i < end; ++i) {
                    q = W::store(q, base + i * stride);
                    *q++ = ',';
                }
            }
            out.advance_to(q);
        }
        out.buf[out.len - 1] = ']';
        return Wrote::Done;
    } else {
        if (!put(out, "[", 1)) return Wrote::Failed;
        for (Py_intptr_t i = 0; i < n; ++i) {
            if (i > 0 && !put(out, ",", 1)) return Wrote::Failed;
            Wrote s = W::write(w, base + i * stride);
            if (s != Wrote::Done) return s;
        }
        return put(out, "]", 1) ? Wrote::Done : Wrote::Failed;
    }
}

// Dimension d of the array at base. Declines (datetime64 only) leave what was written for
// the caller to take back.
template <class W, bool INDENT>
Wrote walk(Walk& w, int d, const char* base) {
    Out& out = w.c.out;
    Py_intptr_t n = w.shape[d];
    if (n <= 0) return put(out, "[]", 2) ? Wrote::Done : Wrote::Failed;
    Py_intptr_t stride = w.strides[d];
    bool innermost = d + 1 == w.nd;
    if (!INDENT && innermost) return row<W>(w, n, stride, base);
    if (!put(out, "[", 1)) return Wrote::Failed;
    // each dimension indents as one more nested list would
    size_t spaces = 2 * (static_cast<size_t>(w.c.depth) + static_cast<size_t>(d) + 1);
    for (Py_intptr_t i = 0; i < n; ++i) {
        if (i > 0 && !put(out, ",", 1)) return Wrote::Failed;
        if (INDENT && !line(out, spaces)) return Wrote::Failed;
        const char* p = base + i * stride;
        Wrote s = innermost ? element<W>(w, p) : walk<W, INDENT>(w, d + 1, p);
        if (s != Wrote::Done) return s;
    }
    if (INDENT && !line(out, spaces - 2)) return Wrote::Failed;
    return put(out, "]", 1) ? Wrote::Done : Wrote::Failed;
}

template <class W>
Wrote walk_array(Walk& w, const char* data) {
    return w.c.options & opt::INDENT_2 ? walk<W, true>(w, 0, data) : walk<W, false>(w, 0, data);
}

Wrote walk_kind(Walk& w, ElementKind kind, const char* data) {
    switch (kind) {
    case ElementKind::Bool:
        return walk_array<BoolW>(w, data);
    case ElementKind::F16:
        return walk_array<F16W>(w, data);
    case ElementKind::F32:
        return walk_array<F32W>(w, data);
    case ElementKind::F64:
        return walk_array<F64W>(w, data);
    case ElementKind::I8:
        return walk_array<I8W>(w, data);
    case ElementKind::I16:
        return walk_array<I16W>(w, data);
    case ElementKind::I32:
        return walk_array<I32W>(w, data);
    case ElementKind::I64:
        return walk_array<I64W>(w, data);
    case ElementKind::U8:
        return walk_array<U8W>(w, data);
    case ElementKind::U16:
        return walk_array<U16W>(w, data);
    case ElementKind::U32:
        return walk_array<U32W>(w, data);
    case ElementKind::U64:
        return walk_array<U64W>(w, data);
    case ElementKind::Dt64:
        return walk_array<Dt64W>(w, data);
    }
    return Wrote::Failed;
}

// One value written alone, as a scalar.
template <class W>
Wrote store_one(Out& out, const char* p) {
    if (!out.reserve(W::TOUCH)) return Wrote::Failed;
    out.advance_to(W::store(out.pos(), p));
    return Wrote::Done;
}

// Element kind of an array from its interface record; false for unsupported dtypes.
bool array_kind(const ArrayInterface& a, ElementKind& kind) {
    switch (a.typekind) {
    case 'b':
        kind = ElementKind::Bool;
        return a.itemsize == 1;
    case 'f':
        switch (a.itemsize) {
        case 2: kind = ElementKind::F16; return true;
        case 4: kind = ElementKind::F32; return true;
        case 8: kind = ElementKind::F64; return true;
        }
        return false;
    case 'i':
        switch (a.itemsize) {
        case 1: kind = ElementKind::I8; return true;
        case 2: kind = ElementKind::I16; return true;
        case 4: kind = ElementKind::I32; return true;
        case 8: kind = ElementKind::I64; return true;
        }
        return false;
    case 'u':
        switch (a.itemsize) {
        case 1: kind = ElementKind::U8; return true;
        case 2: kind = ElementKind::U16; return true;
        case 4: kind = ElementKind::U32; return true;
        case 8: kind = ElementKind::U64; return true;
        }
        return false;
    case 'M':
        kind = ElementKind::Dt64;
        return a.itemsize == 8;
    }
    return false;
}

// A reason that carries obj's dtype text; Failed when that text cannot be had.
NumpyOutcome decline_with_dtype(TypeCache& types, PyObject* obj, Reason::Kind kind) {
    PyObject* text = dtype_str(types, obj);
    if (!text) return outcome(Wrote::Failed);
    return declined(Reason::with_dtype(kind, text));
}

// The checks and the walk, for a record that is numpy's; the capsule is held by the caller.
NumpyOutcome check_and_walk(const WriteContext& c, PyObject* obj, const ArrayInterface& a) {
    TypeCache& types = c.types;
    // numpy hands out a flags word of 0 for arrays with named fields, so void elements, which are
    // never written anyway, are judged by their type alone
    if (a.typekind != 'V') {
        if (!(a.flags & NPY_ARRAY_C_CONTIGUOUS)) {
            PyObject* shape = shape_text(a.shape, a.nd);
            if (!shape) return outcome(Wrote::Failed);
            return declined(Reason::not_contiguous(shape, a.flags));
        }
        if (!(a.flags & NPY_ARRAY_NOTSWAPPED)) return decline_with_dtype(types, obj, Reason::Kind::NotNativeEndian);
    }
    if (a.nd < 1) return decline_with_dtype(types, obj, Reason::Kind::ZeroDim);
    ElementKind kind;
    if (!array_kind(a, kind)) return decline_with_dtype(types, obj, Reason::Kind::UnsupportedDtype);

    Reason reason;
    Walk w{c, a.shape, a.strides, a.nd, {1, Dt64Unit::Generic}, reason};
    const char* data = static_cast<const char*>(a.data);
    if (kind == ElementKind::Dt64) {
        bool empty = false;
        for (int d = 0; d < a.nd; ++d) empty |= a.shape[d] <= 0;
        if (empty) return from_step(walk_array<NoElementW>(w, data), reason);
        Wrote s = dt64_unit(types, obj, w.dt, reason);
        if (s != Wrote::Done) return from_step(s, reason);
    }
    size_t start = c.out.len;
    Wrote s = walk_kind(w, kind, data);
    // nothing of a declined array stays in the output: default or the error takes its place
    if (s == Wrote::Declined) c.out.len = start;
    return from_step(s, reason);
}

NumpyOutcome serialize_array(const WriteContext& c, PyObject* obj) {
    PyObject* capsule = PyObject_GetAttr(obj, c.types.array_struct_name);
    if (!capsule) return outcome(Wrote::Failed);
    auto* a = static_cast<const ArrayInterface*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!a || !record_is_sound(*a)) {
        PyObject* cause = PyErr_GetRaisedException();
        Py_DECREF(capsule);
        raise_type_error_caused_by(PyUnicode_FromString("numpy array is malformed"), cause);
        return outcome(Wrote::Failed);
    }
    // the capsule keeps the array's memory alive while it is read
    NumpyOutcome result = check_and_walk(c, obj, *a);
    Py_DECREF(capsule);
    return result;
}

NumpyOutcome serialize_scalar(const WriteContext& c, PyObject* obj, ElementKind kind) {
    const char* value = reinterpret_cast<const char*>(obj) + cpython::NUMPY_SCALAR_VALUE;
    Reason reason;
    Wrote s = Wrote::Failed;
    switch (kind) {
    case ElementKind::Bool: s = store_one<BoolW>(c.out, value); break;
    case ElementKind::F16: s = store_one<F16W>(c.out, value); break;
    case ElementKind::F32: s = store_one<F32W>(c.out, value); break;
    case ElementKind::F64: s = store_one<F64W>(c.out, value); break;
    case ElementKind::I8: s = store_one<I8W>(c.out, value); break;
    case ElementKind::I16: s = store_one<I16W>(c.out, value); break;
    case ElementKind::I32: s = store_one<I32W>(c.out, value); break;
    case ElementKind::I64: s = store_one<I64W>(c.out, value); break;
    case ElementKind::U8: s = store_one<U8W>(c.out, value); break;
    case ElementKind::U16: s = store_one<U16W>(c.out, value); break;
    case ElementKind::U32: s = store_one<U32W>(c.out, value); break;
    case ElementKind::U64: s = store_one<U64W>(c.out, value); break;
    case ElementKind::Dt64: {
        Dt64Spec spec;
        s = dt64_unit(c.types, obj, spec, reason);
        if (s == Wrote::Done) s = write_dt64(c, load_unaligned<int64_t>(value), spec, reason);
        break;
    }
    }
    return from_step(s, reason);
}

// ---- datetime64 ------------------------------------------------------------------------

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

constexpr int64_t US_PER_DAY = 86400000000;
constexpr int64_t FIRST_DAY = -719528;  // 0000-01-01
constexpr int64_t LAST_DAY = 2932896;   // 9999-12-31

inline i128 floor_div(i128 a, int64_t b) {  // b > 0
    i128 q = a / b;
    return q - (a % b < 0);
}

}  // namespace

Lookup refresh_numpy(TypeCache& types) {
    PyObject* module;
    int found = PyDict_GetItemRef(PyImport_GetModuleDict(), types.numpy_module_name, &module);
    if (found < 0) return Lookup::Failed;
    if (found == 0) return Lookup::Absent;
    if (module == types.numpy_module) {
        Py_DECREF(module);
        return Lookup::Absent;
    }
    types.clear_numpy();
    if (!PyModule_Check(module)) {
        Py_DECREF(module);
        return Lookup::Absent;
    }
    PyObject* dict = PyModule_GetDict(module);
    PyObject* slot[NumpyTypes::COUNT] = {};
    Lookup result = Lookup::Found;
    for (int i = 0; i < NumpyTypes::COUNT && result == Lookup::Found; ++i) {
        PyObject* key = PyUnicode_InternFromString(NumpyTypes::NAMES[i]);
        if (!key) {
            result = Lookup::Failed;
            break;
        }
        found = PyDict_GetItemRef(dict, key, &slot[i]);
        Py_DECREF(key);
        if (found <= 0) result = found < 0 ? Lookup::Failed : Lookup::Absent;
    }
    if (result != Lookup::Found) {
        for (PyObject* t : slot) Py_XDECREF(t);
        Py_DECREF(module);
        return result;
    }
    // A lookup above may have run Python code that refilled the cache meanwhile.
    types.clear_numpy();
    std::memcpy(types.numpy.slot, slot, sizeof slot);
    types.numpy.usable = usable_slots(slot);
    types.numpy_module = module;
    return Lookup::Found;
}

PyObject* dtype_str(TypeCache& types, PyObject* obj) {
    PyObject* dtype = PyObject_GetAttr(obj, types.dtype_name);
    if (!dtype) return nullptr;
    PyObject* str = PyObject_GetAttr(dtype, types.str_name);
    Py_DECREF(dtype);
    // the texts quote it as UTF-8: anything that has none fails here, as a str with lone
    // surrogates does
    if (str && !PyUnicode_AsUTF8AndSize(str, nullptr)) Py_CLEAR(str);
    return str;
}

Wrote dt64_unit(TypeCache& types, PyObject* obj, Dt64Spec& spec, Reason& reason) {
    PyObject* text = dtype_str(types, obj);
    if (!text) return Wrote::Failed;
    Py_ssize_t size;
    const char* t = PyUnicode_AsUTF8AndSize(text, &size);  // cached by dtype_str: cannot fail
    auto n = static_cast<size_t>(size);
    auto unit = [&](int64_t multiplier, Dt64Unit u) {
        Py_DECREF(text);
        spec = {multiplier, u};
        return Wrote::Done;
    };
    auto fail = [&] {
        reason = Reason::with_dtype(Reason::Kind::Dt64Dtype, text);  // the reason keeps it
        return Wrote::Declined;
    };
    if (n < 3 || t[1] != 'M' || t[2] != '8' || (t[0] != '<' && t[0] != '=' && t[0] != '>' && t[0] != '|'))
        return fail();
    if (n == 3) return unit(1, Dt64Unit::Generic);
    if (n < 6 || t[3] != '[' || t[n - 1] != ']') return fail();
    size_t i = 4, end = n - 1;
    int64_t multiplier = 1;
    if (t[i] >= '0' && t[i] <= '9') {
        multiplier = 0;
        for (; i < end && t[i] >= '0' && t[i] <= '9'; ++i) {
            int digit = t[i] - '0';
            if (multiplier > (INT64_MAX - digit) / 10) return fail();
            multiplier = multiplier * 10 + digit;
        }
        if (multiplier == 0) return fail();
    }
    size_t len = end - i;
    for (uint8_t u = 0; u < static_cast<uint8_t>(Dt64Unit::Generic); ++u) {
        const char* code = DT64_UNITS[u].code;
        if (std::strlen(code) == len && std::memcmp(code, t + i, len) == 0)
            return unit(multiplier, static_cast<Dt64Unit>(u));
    }
    return fail();
}

Wrote write_dt64(const WriteContext& c, int64_t value, Dt64Spec spec, Reason& reason) {
    Out& out = c.out;
    if (value == INT64_MIN) return put(out, "null", 4) ? Wrote::Done : Wrote::Failed;  // NaT
    if (spec.unit == Dt64Unit::Generic) {
        reason = Reason::generic_unit(value);
        return Wrote::Declined;
    }
    auto unrepresentable = [&] {
        reason = Reason::unrepresentable(value, spec.multiplier, static_cast<uint8_t>(spec.unit));
        return Wrote::Declined;
    };
    // |p| < 2^126: exact
    i128 p = static_cast<i128>(value) * spec.multiplier;
    DateTimeFields f{};
    auto unit = static_cast<int>(spec.unit);
    if (spec.unit == Dt64Unit::Years || spec.unit == Dt64Unit::Months) {
        i128 year = p;
        f.month = 1;
        if (spec.unit == Dt64Unit::Months) {
            year = floor_div(p, 12);
            f.month = static_cast<uint8_t>(p - 12 * year + 1);
        }
        year += 1970;
        if (year < 0 || year > 9999) return unrepresentable();
        f.year = static_cast<uint16_t>(year);
        f.day = 1;
    } else {
        i128 us;
        if (spec.unit <= Dt64Unit::Milliseconds) {
            // the product must fit 128 bits; the scales are not powers of two, so the
            // bound is symmetric
            i128 limit = static_cast<i128>(~static_cast<u128>(0) >> 1) / static_cast<i128>(DT64_UNITS[unit].scale);
            if (p > limit || p < -limit) return unrepresentable();
            us = p * DT64_UNITS[unit].scale;
        } else if (spec.unit == Dt64Unit::Microseconds) {
            us = p;
        } else {
            us = floor_div(p, DT64_UNITS[unit].scale);  // toward minus infinity: −1 ns is −1 µs
        }
        i128 days128 = floor_div(us, US_PER_DAY);
        if (days128 < FIRST_DAY || days128 > LAST_DAY) return unrepresentable();
        auto days = static_cast<int64_t>(days128);
        auto rest = static_cast<int64_t>(us - days128 * US_PER_DAY);
        // civil date in 400-year eras counted from 0000-03-01
        int64_t z = days + 719468;
        int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        auto doe = static_cast<uint32_t>(z - era * 146097);
        uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        uint32_t mp = (5 * doy + 2) / 153;
        uint32_t month = mp < 10 ? mp + 3 : mp - 9;
        f.year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + 400 * era + (month <= 2));
        f.month = static_cast<uint8_t>(month);
        f.day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
        f.hour = static_cast<uint8_t>(rest / 3600000000);
        f.minute = static_cast<uint8_t>(rest / 60000000 % 60);
        f.second = static_cast<uint8_t>(rest / 1000000 % 60);
        f.microsecond = static_cast<uint32_t>(rest % 1000000);
    }
    return write_datetime(out, f, (c.options & opt::NAIVE_UTC) != 0, 0, c.options) ? Wrote::Done : Wrote::Failed;
}

NumpyOutcome serialize_numpy(WriteContext& c, PyObject* obj, PyTypeObject* type, bool& probed) {
    TypeCache& types = c.types;
    int slot = types.numpy_module ? slot_of(types.numpy, type) : -1;
    if (slot < 0) {
        // the module table is looked at once per call, and only for an unknown type
        if (probed) return outcome(Wrote::NotMine);
        probed = true;
        switch (refresh_numpy(types)) {
        case Lookup::Failed:
            return outcome(Wrote::Failed);
        case Lookup::Absent:
            return outcome(Wrote::NotMine);
        case Lookup::Found:
            break;
        }
        slot = slot_of(types.numpy, type);
        if (slot < 0) return outcome(Wrote::NotMine);
    }
    if (slot == 0) return serialize_array(c, obj);
    return serialize_scalar(c, obj, SLOT_KIND[slot]);
}

}  // namespace marlune
