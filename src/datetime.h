// Dates and times as ISO 8601 text, written from the objects' packed fields.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "out.h"
#include "types.h"
#include "write_context.h"

namespace marlune {

// The date/time types one dumps call recognises, borrowed from the module state.
struct DatetimeTypes {
    uintptr_t loaded;  // 0 or 1
    PyObject* datetime;
    PyObject* date;
    PyObject* time;
    PyObject* timedelta;
};

// A broken-down date and time of day; the calendar is proleptic Gregorian.
struct DateTimeFields {
    uint32_t microsecond;  // 0 to 999999
    uint16_t year;         // 0 to 9999
    uint8_t month;         // 1 to 12
    uint8_t day;           // 1 to 31
    uint8_t hour;          // 0 to 23
    uint8_t minute;        // 0 to 59
    uint8_t second;        // 0 to 59
};

// The longest texts the writers below produce.
inline constexpr size_t OFFSET_MAX = 16;                     // +00:00:00.000001
inline constexpr size_t DATETIME_MAX = 1 + 10 + 1 + 15 + OFFSET_MAX + 1;  // quoted, with offset

// Stores the quoted date-time (offset suffix only when has_offset) at p, which must have
// room for DATETIME_MAX bytes, and returns the end. Reads OPT_OMIT_MICROSECONDS and
// OPT_UTC_Z from options.
char* store_datetime(char* p, const DateTimeFields& f, bool has_offset, int64_t offset_us, uint32_t options);
// Stores the offset suffix (at most OFFSET_MAX bytes) and returns the end. Zero is "Z"
// with OPT_UTC_Z, else +00:00; seconds and microseconds appear only when not zero.
char* store_offset(char* p, int64_t offset_us, uint32_t options);

// The same, appended to out; false only when memory runs out (MemoryError set).
bool write_datetime(Out& out, const DateTimeFields& f, bool has_offset, int64_t offset_us, uint32_t options);
bool write_offset(Out& out, int64_t offset_us, uint32_t options);

// Fills the cache's date/time types from the datetime C API capsule of an already imported
// _datetime module (never importing it) and copies them into snapshot. Absent when the
// interpreter has no usable _datetime; Failed with an exception set.
Lookup load_datetime(TypeCache& types, DatetimeTypes& snapshot);

// Writes obj when its type is exactly datetime, date or time and OPT_PASSTHROUGH_DATETIME
// is off (Done or Failed); NotMine otherwise.
Wrote datetime_like(WriteContext& c, PyObject* obj, PyTypeObject* type, const DatetimeTypes& dt);

// The UTC offset of an aware object.
struct Offset {
    enum class Kind : uint8_t { None, Some, Failed } kind;
    int64_t micros;  // east of UTC positive; meaningful for Some
};

// Asks tzinfo.utcoffset(arg); a result that is not a timedelta strictly within a day is
// handed to obj.utcoffset() so that the datetime module reports what is wrong with it.
// kind is "datetime" or "time", for the message of a failure.
Offset utcoffset_of(TypeCache& types, PyObject* obj, PyObject* tzinfo, PyObject* arg, const char* kind,
                    PyObject* timedelta_type);

// Replaces the pending exception with TypeError "<kind>.utcoffset() raised <Type>: <text>",
// caused by it.
void utcoffset_raised(const char* kind);

}  // namespace marlune
