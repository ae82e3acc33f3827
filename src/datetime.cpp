// datetime, date and time as ISO 8601 text.
//   text             the digit writers of dates, times and offsets
//   the types        the date/time types from the C API capsule, never importing it
//   offsets          utcoffset(): datetime.timezone read directly, others called
//   dispatch         the exact types, one call each
#include "datetime.h"

#include <array>
#include <cstring>

#include <cpython_datetime.h>

#include "cpython_layout.h"
#include "errors.h"
#include "numtext.h"
#include "options.h"
#include "out.h"
#include "strfast.h"

namespace marlune {

// ---- text ------------------------------------------------------------------------------

namespace {

// Values become text through small writers that store at p and return the place just after, so
// calls chain without a length being kept. None of them checks for room: the write_ functions and
// datetime_like reserve the longest form first, then advance the output to the returned pointer.
// load_datetime fills the type cache and snapshot that datetime_like compares against, and
// utcoffset_of settles an aware value's offset before its text is stored.
inline char* two(char* p, uint32_t v) {  // v < 256
    std::memcpy(p, &BYTE_PAIRS[2 * v], 2);
    return p + 2;
}

// Leading zeros are kept: 1234 is split into 0, 12 and 34 and comes out as 001234.
inline char* six(char* p, uint32_t v) {
    p = two(p, v / 10000 % 100);
    p = two(p, v / 100 % 100);
    return two(p, v % 100);
}

// Stores exactly ten characters. The year goes in as two pairs, so 987 becomes 9 and 87, giving
// 0987. The masks on month and day keep the index within the range two() accepts.
inline char* store_date(char* p, uint32_t year, uint32_t month, uint32_t day) {
    p = two(p, year / 100 % 100);
    p = two(p, year % 100);
    *p = '-';
    p = two(p + 1, month & 0xFF);
    *p = '-';
    return two(p + 1, day & 0xFF);
}

// Stores 8 characters, or 15 with a fraction. A zero microsecond has no fraction, and
// OMIT_MICROSECONDS drops a nonzero one without rounding the second.
inline char* store_time(char* p, uint32_t hour, uint32_t minute, uint32_t second, uint32_t microsecond,
                        uint32_t options) {
    p = two(p, hour & 0xFF);
    *p = ':';
    p = two(p + 1, minute & 0xFF);
    *p = ':';
    p = two(p + 1, second & 0xFF);
    if (microsecond && !(options & opt::OMIT_MICROSECONDS)) {
        *p = '.';
        p = six(p + 1, microsecond);
    }
    return p;
}

constexpr int64_t US_PER_SECOND = 1000000;
constexpr int64_t US_PER_MINUTE = 60 * US_PER_SECOND;
constexpr int64_t US_PER_HOUR = 60 * US_PER_MINUTE;

}  // namespace

// Stores up to 16 characters, without quotes. For -19800000000 microseconds the sign goes first,
// then the magnitude gives 5 hours and 30 minutes: -05:30.
char* store_offset(char* p, int64_t offset_us, uint32_t options) {
    if (offset_us == 0) {
        if (options & opt::UTC_Z) {
            *p = 'Z';
            return p + 1;
        }
        std::memcpy(p, "+00:00", 6);
        return p + 6;
    }
    *p++ = offset_us < 0 ? '-' : '+';
    // The negation is done in unsigned arithmetic, where even the lowest int64_t has a defined
    // magnitude.
    uint64_t a = offset_us < 0 ? 0 - static_cast<uint64_t>(offset_us) : static_cast<uint64_t>(offset_us);
    p = two(p, static_cast<uint32_t>(a / US_PER_HOUR % 100));
    *p++ = ':';
    p = two(p, static_cast<uint32_t>(a % US_PER_HOUR / US_PER_MINUTE));
    uint64_t seconds = a % US_PER_MINUTE / US_PER_SECOND;
    uint32_t micros = static_cast<uint32_t>(a % US_PER_SECOND);
    // Seconds are written when only the microseconds are nonzero too, since a fraction must follow
    // a seconds field: an offset of one microsecond is +00:00:00.000001.
    if (seconds || micros) {
        *p++ = ':';
        p = two(p, static_cast<uint32_t>(seconds));
    }
    if (micros) {
        *p++ = '.';
        p = six(p, micros);
    }
    return p;
}

namespace {

// Stores the value with its quotes, at most 44 characters: two quotes, 10 for the date, the T, 15
// for the time and 16 for the offset. Without has_offset, offset_us is ignored and the text stays
// naive.
[[gnu::always_inline]] inline char* store_datetime_inline(char* p, const DateTimeFields& f, bool has_offset,
                                                          int64_t offset_us, uint32_t options) {
    *p = '"';
    p = store_date(p + 1, f.year, f.month, f.day);
    *p = 'T';
    p = store_time(p + 1, f.hour, f.minute, f.second, f.microsecond, options);
    if (has_offset) p = store_offset(p, offset_us, options);
    *p = '"';
    return p + 1;
}

}  // namespace

// For callers that have their own memory: p must have room for the longest form, as nothing is
// checked here.
char* store_datetime(char* p, const DateTimeFields& f, bool has_offset, int64_t offset_us, uint32_t options) {
    return store_datetime_inline(p, f, has_offset, offset_us, options);
}

// False means that room could not be reserved, and nothing has been stored then.
bool write_datetime(Out& out, const DateTimeFields& f, bool has_offset, int64_t offset_us, uint32_t options) {
    if (!out.reserve(DATETIME_MAX)) return false;
    out.advance_to(store_datetime_inline(out.pos(), f, has_offset, offset_us, options));
    return true;
}

// Writes the bare offset, with no quotes around it.
bool write_offset(Out& out, int64_t offset_us, uint32_t options) {
    if (!out.reserve(OFFSET_MAX)) return false;
    out.advance_to(store_offset(out.pos(), offset_us, options));
    return true;
}

// ---- the types -------------------------------------------------------------------------

Lookup load_datetime(TypeCache& t, DatetimeTypes& snapshot) {
    if (!t.datetime_module_name) return Lookup::Absent;
    PyObject* module;
    // The lookup gives a new reference, and tells a missing key (0) from a raised error (-1). Only
    // the error becomes Failed; a missing module is simply Absent.
    int found = PyDict_GetItemRef(PyImport_GetModuleDict(), t.datetime_module_name, &module);
    if (found <= 0) return found < 0 ? Lookup::Failed : Lookup::Absent;
    // sys.modules may hold any object under a name, and PyModule_GetDict needs a real module.
    if (!PyModule_Check(module)) {
        Py_DECREF(module);
        return Lookup::Absent;
    }
    PyObject* capsule;
    found = PyDict_GetItemRef(PyModule_GetDict(module), t.capi_attr_name, &capsule);
    // The capsule is held by its own reference, so the module can be released before the result is
    // looked at.
    Py_DECREF(module);
    if (found <= 0) return found < 0 ? Lookup::Failed : Lookup::Absent;
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule, PyDateTime_CAPSULE_NAME));
    // An attribute that is not a capsule of the expected name sets an exception. It is cleared, so
    // that the caller sees Absent with no error pending.
    if (!api) {
        PyErr_Clear();
        Py_DECREF(capsule);
        return Lookup::Absent;
    }
    // The lookups above can run Python code (a key's __eq__), which could have loaded
    // the types through a nested call: keep the first set.
    if (t.datetime_capi) {
        Py_DECREF(capsule);
    } else {
        // The cache takes over the capsule's reference and adds one of its own for each type.
        t.datetime_capi = capsule;
        t.datetime_type = Py_NewRef(reinterpret_cast<PyObject*>(api->DateTimeType));
        t.date_type = Py_NewRef(reinterpret_cast<PyObject*>(api->DateType));
        t.time_type = Py_NewRef(reinterpret_cast<PyObject*>(api->TimeType));
        t.timedelta_type = Py_NewRef(reinterpret_cast<PyObject*>(api->DeltaType));
    }
    // Filled from the cache rather than from api, so it agrees with the set that was kept. The
    // pointers are borrowed from the cache.
    snapshot = {1, t.datetime_type, t.date_type, t.time_type, t.timedelta_type};
    return Lookup::Found;
}

// ---- offsets ---------------------------------------------------------------------------

namespace {

// A timedelta strictly between minus one day and one day, as microseconds.
bool offset_within_day(PyObject* r, PyObject* timedelta_type, int64_t* micros) {
    auto* td_type = reinterpret_cast<PyTypeObject*>(timedelta_type);
    // The exact type is compared first to spare the subtype walk; subclasses of timedelta are
    // accepted as well.
    if (Py_TYPE(r) != td_type && !PyType_IsSubtype(Py_TYPE(r), td_type)) return false;
    auto* d = reinterpret_cast<PyDateTime_Delta*>(r);
    // A timedelta keeps its sign in days alone, with seconds and microseconds never negative.
    // Minus one hour is days -1 and seconds 82800, which adds up to -3600 seconds. Days -1 with
    // nothing else is exactly minus 24 hours, and is refused.
    if (!(d->days == 0 || (d->days == -1 && (d->seconds | d->microseconds) != 0))) return false;
    *micros = (static_cast<int64_t>(d->days) * 86400 + d->seconds) * US_PER_SECOND + d->microseconds;
    return true;
}

// The offset of an exact datetime.timezone, read without the method call: the type can be
// neither subclassed nor patched, so its utcoffset always answers this very timedelta.
bool timezone_offset(const TypeCache& t, PyObject* tzinfo, PyObject* timedelta_type, int64_t* micros) {
    // Spares other tzinfo types (those written in Python, zoneinfo) the capsule lookup.
    PyTypeObject* type = Py_TYPE(tzinfo);
    // A mere filter: a static type of the same size can still be something else, so the type
    // itself is compared below, before the layout is relied on.
    if (type->tp_basicsize != sizeof(cpython::TimeZoneObject) || (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(t.datetime_capi, PyDateTime_CAPSULE_NAME));
    if (!api) [[unlikely]] {
        PyErr_Clear();
        return false;
    }
    // The UTC singleton is recognised by identity, without reading its timedelta.
    if (tzinfo == api->TimeZone_UTC) {
        *micros = 0;
        return true;
    }
    // The C API gives the UTC object but not the timezone type, so the type is taken from that
    // object.
    if (type != Py_TYPE(api->TimeZone_UTC)) return false;
    PyObject* offset = reinterpret_cast<cpython::TimeZoneObject*>(tzinfo)->offset;
    return Py_TYPE(offset) == reinterpret_cast<PyTypeObject*>(timedelta_type) &&
           offset_within_day(offset, timedelta_type, micros);
}

}  // namespace

// Replaces the pending exception with a type error that names the kind of value and has the
// original as its cause. Exceptions for which passes_through holds are put back unchanged.
void utcoffset_raised(const char* kind) {
    // Takes the exception out of the thread state, so that the calls below start with none
    // pending.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "utcoffset() failed without an exception");
        exc = PyErr_GetRaisedException();
    }
    if (passes_through(exc)) {
        PyErr_SetRaisedException(exc);
        return;
    }
    // The text is left out when it cannot be had (its __str__ raised, lone surrogates)
    // or is empty; running out of memory for it is reported as such.
    const char* type_name = Py_TYPE(exc)->tp_name;
    PyObject* msg = nullptr;
    if (PyObject* text = PyObject_Str(exc)) {
        strfast::Utf8 u = strfast::utf8_of(text);
        // The text is used only if it has a non-empty UTF-8 form; otherwise msg stays null and the
        // shorter message is made below.
        if (u.data && u.size) msg = PyUnicode_FromFormat("%s.utcoffset() raised %s: %U", kind, type_name, text);
        Py_DECREF(text);
    }
    if (!msg) {
        // Whatever went wrong while making the long message is pending here. It replaces the
        // original only if it passes through; otherwise it is dropped.
        if (PyObject* failure = PyErr_GetRaisedException()) {
            if (passes_through(failure)) {
                Py_DECREF(exc);
                PyErr_SetRaisedException(failure);
                return;
            }
            Py_DECREF(failure);
        }
        msg = PyUnicode_FromFormat("%s.utcoffset() raised %s", kind, type_name);
    }
    raise_type_error_caused_by(msg, exc);
}

// Tries the cheapest source first: no tzinfo, then an exact datetime.timezone, then the tzinfo's
// own method, and last the object's method. Failed is returned with an exception set. arg is what
// the tzinfo's method receives: the datetime itself, or None for a time.
[[gnu::noinline]] Offset utcoffset_of(TypeCache& t, PyObject* obj, PyObject* tzinfo, PyObject* arg, const char* kind,
                    PyObject* timedelta_type) {
    if (tzinfo == Py_None) return {Offset::Kind::None, 0};
    int64_t micros = 0;
    if (timezone_offset(t, tzinfo, timedelta_type, &micros)) return {Offset::Kind::Some, micros};
    PyObject* r = PyObject_CallMethodOneArg(tzinfo, t.utcoffset_name, arg);
    if (!r) {
        utcoffset_raised(kind);
        return {Offset::Kind::Failed, 0};
    }
    // None is tested first, so the range check sees only other results and micros is read only
    // after that check has passed.
    if (r == Py_None || offset_within_day(r, timedelta_type, &micros)) {
        bool none = r == Py_None;
        Py_DECREF(r);
        return none ? Offset{Offset::Kind::None, 0} : Offset{Offset::Kind::Some, micros};
    }
    // Let the object's own utcoffset validate the value and raise its error about it.
    Py_DECREF(r);
    // This asks the tzinfo a second time, through obj, and the new answer counts: if it is None or
    // within a day, it is used.
    r = PyObject_CallMethodNoArgs(obj, t.utcoffset_name);
    if (!r) {
        utcoffset_raised(kind);
        return {Offset::Kind::Failed, 0};
    }
    if (r == Py_None) {
        Py_DECREF(r);
        return {Offset::Kind::None, 0};
    }
    bool ok = offset_within_day(r, timedelta_type, &micros);
    Py_DECREF(r);
    if (!ok) {
        // The datetime module never lets this through; a stand-in could.
        PyErr_SetString(PyExc_ValueError, "offset must be a timedelta strictly between -timedelta(hours=24) "
                                          "and timedelta(hours=24)");
        // The ValueError just set becomes the cause of the same kind of type error as one raised
        // by utcoffset() itself.
        utcoffset_raised(kind);
        return {Offset::Kind::Failed, 0};
    }
    return {Offset::Kind::Some, micros};
}

// ---- dispatch --------------------------------------------------------------------------

Wrote datetime_like(WriteContext& c, PyObject* obj, PyTypeObject* type, const DatetimeTypes& dt) {
    if (c.options & opt::PASSTHROUGH_DATETIME) return Wrote::NotMine;
    auto* t = reinterpret_cast<PyObject*>(type);
    // Types are compared by identity, so instances of subclasses reach the end and are NotMine.
    if (t == dt.datetime) {
        auto* d = reinterpret_cast<PyDateTime_DateTime*>(obj);
        // Under NAIVE_UTC the offset starts out as a present zero. A naive datetime keeps it, and
        // so does one whose utcoffset() is None; a real offset replaces it.
        bool has_offset = c.options & opt::NAIVE_UTC;
        int64_t offset = 0;
        // The flag must be tested before tzinfo is read, because naive objects are allocated
        // without that field.
        if (d->hastzinfo) {
            Offset o = utcoffset_of(c.types, obj, d->tzinfo, obj, "datetime", dt.timedelta);
            if (o.kind == Offset::Kind::Failed) return Wrote::Failed;
            if (o.kind == Offset::Kind::Some) {
                has_offset = true;
                offset = o.micros;
            }
        }
        if (!c.out.reserve(DATETIME_MAX)) return Wrote::Failed;
        // Read after utcoffset: nothing needs to stay in registers across the call.
        DateTimeFields f = {
            static_cast<uint32_t>(d->data[7] << 16 | d->data[8] << 8 | d->data[9]),
            static_cast<uint16_t>(d->data[0] << 8 | d->data[1]),
            d->data[2],
            d->data[3],
            d->data[4],
            d->data[5],
            d->data[6],
        };
        // The fields were joined from big-endian bytes: year 2024 is stored as 7 and 232, and 7 *
        // 256 + 232 = 2024.
        c.out.advance_to(store_datetime_inline(c.out.pos(), f, has_offset, offset, c.options));
        return Wrote::Done;
    }
    if (t == dt.date) {
        auto* d = reinterpret_cast<PyDateTime_Date*>(obj);
        // Ten characters of date and two quotes.
        if (!c.out.reserve(12)) return Wrote::Failed;
        char* p = c.out.pos();
        *p++ = '"';
        p = store_date(p, static_cast<unsigned>(d->data[0] << 8 | d->data[1]), d->data[2], d->data[3]);
        *p++ = '"';
        c.out.advance_to(p);
        return Wrote::Done;
    }
    if (t == dt.time) {
        auto* d = reinterpret_cast<PyDateTime_Time*>(obj);
        bool has_offset = false;
        int64_t offset = 0;
        if (d->hastzinfo) {
            Offset o = utcoffset_of(c.types, obj, d->tzinfo, Py_None, "time", dt.timedelta);
            if (o.kind == Offset::Kind::Failed) return Wrote::Failed;
            // Unlike a datetime, a time without an offset stays naive even under NAIVE_UTC.
            has_offset = o.kind == Offset::Kind::Some;
            offset = o.micros;
        }
        // Quote, time with its fraction, offset, quote.
        if (!c.out.reserve(1 + 15 + OFFSET_MAX + 1)) return Wrote::Failed;
        char* p = c.out.pos();
        *p++ = '"';
        p = store_time(p, d->data[0], d->data[1], d->data[2],
                       static_cast<uint32_t>(d->data[3] << 16 | d->data[4] << 8 | d->data[5]), c.options);
        // A time has no date to be UTC on: its zero offset is always +00:00.
        if (has_offset)
            p = store_offset(p, offset, c.options & ~(opt::NAIVE_UTC | opt::UTC_Z | opt::PASSTHROUGH_DATETIME));
        *p++ = '"';
        c.out.advance_to(p);
        return Wrote::Done;
    }
    // Nothing has been written and no exception set, so the caller is free to try other handlers.
    return Wrote::NotMine;
}

}  // namespace marlune
