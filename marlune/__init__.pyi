"""Fast JSON that is safe in per-interpreter-GIL sub-interpreters."""

import json
from collections.abc import Callable
from typing import Any, Final

__version__: Final[str]
"""The version of marlune, as in its package metadata."""

_str_fastpath: Final[bool]
"""True when start-up verified that str data can be read in place."""

def dumps(
    obj: Any,
    /,
    default: Callable[[Any], Any] | None = None,
    option: int | None = None,
) -> bytes:
    """Serialize obj to JSON bytes.

    Writes compact UTF-8 JSON for str, int (-2**63 to 2**64-1), float (NaN and
    infinity as null), bool, None, dict with str keys, list, tuple, subclasses
    of str, int, dict and list, and datetime.datetime, date and time. Any other
    object is passed to default(obj) and its result written in its place (up to
    255 replacements inside each other); without default, or when default
    raises, TypeError (JSONEncodeError) is raised, with the error of default as
    its __cause__.

    option is an int made by or-ing the OPT_ constants (None means 0); any
    other value raises TypeError("Invalid opts").
    """

def loads(obj: bytes | bytearray | memoryview | str, /) -> Any:
    """Deserialize JSON from bytes, bytearray, memoryview, or str.

    Parses strict RFC 8259 JSON into dict, list, str, int, float, bool and
    None. Integers from -2**63 to 2**64-1 become int, every other number
    float; at most 1024 nested arrays and objects; duplicate keys keep the
    last value. Bad input raises JSONDecodeError.
    """

class JSONDecodeError(json.JSONDecodeError):
    """Raised by loads for input that is not valid JSON.

    A subclass of json.JSONDecodeError, and so of ValueError.
    """

    msg: str
    """The message without the position, such as "unexpected character"."""
    doc: str
    """The document being parsed, as text (invalid UTF-8 shown as U+FFFD)."""
    pos: int
    """The character index in doc where parsing failed."""
    lineno: int
    """The line of pos, from 1."""
    colno: int
    """The column of pos, from 1."""

JSONEncodeError = TypeError
"""The built-in TypeError itself: every refusal of dumps raises it."""

OPT_APPEND_NEWLINE: Final = 1024
"""dumps: end the output with a newline."""

OPT_INDENT_2: Final = 1
"""dumps: pretty-print with two-space indentation."""

OPT_NAIVE_UTC: Final = 2
"""dumps: write datetimes without tzinfo as UTC (+00:00)."""

OPT_NON_STR_KEYS: Final = 4
"""Not supported: dumps refuses it with TypeError, since dict keys must be str."""

OPT_OMIT_MICROSECONDS: Final = 8
"""dumps: leave out the microseconds of datetimes and times."""

OPT_PASSTHROUGH_DATACLASS: Final = 2048
"""Accepted by dumps, no effect: dataclasses always go to default."""

OPT_PASSTHROUGH_DATETIME: Final = 512
"""dumps: hand datetimes, dates and times to default instead of writing them."""

OPT_PASSTHROUGH_SUBCLASS: Final = 256
"""dumps: hand subclasses of str, int, dict and list to default."""

OPT_SERIALIZE_DATACLASS: Final = 0
"""Accepted by dumps, no effect (its value is 0)."""

OPT_SERIALIZE_NUMPY: Final = 16
"""dumps: write numpy arrays and scalars natively."""

OPT_SERIALIZE_UUID: Final = 0
"""Accepted by dumps, no effect (its value is 0): UUIDs go to default."""

OPT_SORT_KEYS: Final = 32
"""dumps: sort dict keys by code point."""

OPT_STRICT_INTEGER: Final = 64
"""dumps: refuse integers beyond +-(2**53 - 1) with TypeError."""

OPT_UTC_Z: Final = 128
"""dumps: write a zero UTC offset of a datetime as Z instead of +00:00."""
