"""numpy datetime64 scalars and arrays: every unit and multiplier, NaT, the generic unit,
the representable range and the date/time options."""

import datetime as dt
import random

import pytest

np = pytest.importorskip("numpy")

from marlune import (  # noqa: E402
    OPT_INDENT_2,
    OPT_NAIVE_UTC,
    OPT_OMIT_MICROSECONDS,
    OPT_SERIALIZE_NUMPY,
    OPT_UTC_Z,
    dumps,
)

NP = OPT_SERIALIZE_NUMPY
PREFIX = "marlune can't write this numpy object natively: "
RANGE = "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"
UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"]
NAMES = "years months weeks days hours minutes seconds milliseconds microseconds nanoseconds " \
        "picoseconds femtoseconds attoseconds".split()  # fmt: skip
NAT = -(2**63)


def nd(value, option=0, **kw):
    return dumps(value, option=NP | option, **kw)


def dt64(value, unit):
    """A datetime64 scalar with the raw count value (numpy refuses some counts as input)."""
    return np.array([value], dtype=np.int64).view(f"M8[{unit}]")[0]


def generic(values):
    return np.array(values, dtype=np.int64).view("M8")


@pytest.mark.parametrize(
    "value, unit, text",
    [
        (1, "Y", "1971-01-01T00:00:00"),
        (8029, "Y", "9999-01-01T00:00:00"),
        (-1970, "Y", "0000-01-01T00:00:00"),
        (-1, "M", "1969-12-01T00:00:00"),
        (14, "M", "1971-03-01T00:00:00"),
        (-1, "3M", "1969-10-01T00:00:00"),
        (1, "2W", "1970-01-15T00:00:00"),
        (-1, "D", "1969-12-31T00:00:00"),
        (11016, "D", "2000-02-29T00:00:00"),
        (-25508, "D", "1900-03-01T00:00:00"),
        (-719469, "D", "0000-02-29T00:00:00"),
        (-719528, "D", "0000-01-01T00:00:00"),
        (2932896, "D", "9999-12-31T00:00:00"),
        (1, "h", "1970-01-01T01:00:00"),
        (90, "m", "1970-01-01T01:30:00"),
        (5, "25s", "1970-01-01T00:02:05"),
        (253402300799, "s", "9999-12-31T23:59:59"),
        (-62167219200, "s", "0000-01-01T00:00:00"),
        (3, "10ms", "1970-01-01T00:00:00.030000"),
        (253402300799999, "ms", "9999-12-31T23:59:59.999000"),
        (1, "us", "1970-01-01T00:00:00.000001"),
        (253402300799999999, "us", "9999-12-31T23:59:59.999999"),
        (-1, "ns", "1969-12-31T23:59:59.999999"),
        (1999, "ns", "1970-01-01T00:00:00.000001"),
        (-1, "as", "1969-12-31T23:59:59.999999"),
        (2**63 - 1, "as", "1970-01-01T00:00:09.223372"),
        (-(2**63) + 1, "ps", "1969-09-16T05:57:07.963145"),
        (2**63 - 1, "ns", "2262-04-11T23:47:16.854775"),
    ],
)
def test_texts(value, unit, text):
    expected = f'"{text}"'.encode()
    assert nd(dt64(value, unit)) == expected
    assert nd(np.array([value, value], dtype=np.int64).view(f"M8[{unit}]")) == b"[" + expected + b"," + expected + b"]"


@pytest.mark.parametrize("unit", UNITS)
def test_zero_is_the_epoch_in_every_unit(unit):
    assert nd(dt64(0, unit)) == b'"1970-01-01T00:00:00"'


@pytest.mark.parametrize("unit", UNITS + ["7D", "1000ns"])
def test_nat_is_null(unit):
    assert nd(dt64(NAT, unit)) == b"null"
    assert nd(np.array([NAT, 0, NAT], dtype=np.int64).view(f"M8[{unit}]")) == b'[null,"1970-01-01T00:00:00",null]'


def test_generic_unit():
    assert nd(generic([NAT, NAT])) == b"[null,null]"
    assert nd(generic([NAT])[0]) == b"null"
    assert nd(generic([[], []])) == b"[[],[]]"
    for value in (generic([1])[0], generic([NAT, 5])):
        with pytest.raises(TypeError) as info:
            nd(value)
        assert str(info.value) == "unsupported numpy.datetime64 unit: generic"
        assert "(value=" in info.value.__notes__[0]


@pytest.mark.parametrize(
    "value, unit, message",
    [
        (2932897, "D", "2932897 days"),
        (-719529, "D", "-719529 days"),
        (8030, "Y", "8030 years"),
        (-1971, "Y", "-1971 years"),
        (8030 * 12, "M", "96360 months"),
        (-1970 * 12 - 1, "M", "-23641 months"),
        (1000, "10Y", "1000 years × 10"),
        (2**62, "W", "4611686018427387904 weeks"),
        (-(2**63) + 1, "W", "-9223372036854775807 weeks"),
        # numpy's largest multiplier
        (2**63 - 1, "2147483647Y", "9223372036854775807 years × 2147483647"),
        (-(2**63) + 1, "2147483647M", "-9223372036854775807 months × 2147483647"),
        (2**63 - 1, "2147483647W", "9223372036854775807 weeks × 2147483647"),
        (-(2**63) + 1, "2147483647ms", "-9223372036854775807 milliseconds × 2147483647"),
        (2**63 - 1, "2147483647fs", "9223372036854775807 femtoseconds × 2147483647"),
        (253402300800, "s", "253402300800 seconds"),
        (-62167219201, "s", "-62167219201 seconds"),
        (253402300800000000, "us", "253402300800000000 microseconds"),
        (2**62, "m", "4611686018427387904 minutes"),
        (2**62, "h", "4611686018427387904 hours"),
    ],
)
def test_out_of_range(value, unit, message):
    message = "unrepresentable numpy.datetime64: " + message
    array = np.zeros(12, dtype=np.int64)
    array[9] = value  # the tenth element
    array = array.view(f"M8[{unit}]").reshape(3, 4)
    for obj in (dt64(value, unit), array):
        with pytest.raises(TypeError) as info:
            nd([obj])
        assert str(info.value) == message
        assert info.value.__notes__ == [f"{PREFIX}{message} ({RANGE})"]
        # nothing of the array stays in the output; default's result takes its place
        assert nd({"a": [1, obj], "b": 2}, default=lambda o: "d") == b'{"a":[1,"d"],"b":2}'
        assert nd({"a": [1, obj], "b": 2}, OPT_INDENT_2, default=lambda o: None) == dumps(
            {"a": [1, None], "b": 2}, option=OPT_INDENT_2
        )


@pytest.mark.parametrize(
    "option, text",
    [
        (0, "1970-01-01T00:00:00.999999"),
        (OPT_NAIVE_UTC, "1970-01-01T00:00:00.999999+00:00"),
        (OPT_NAIVE_UTC | OPT_UTC_Z, "1970-01-01T00:00:00.999999Z"),
        (OPT_UTC_Z, "1970-01-01T00:00:00.999999"),
        (OPT_OMIT_MICROSECONDS, "1970-01-01T00:00:00"),
        (OPT_OMIT_MICROSECONDS | OPT_NAIVE_UTC | OPT_UTC_Z, "1970-01-01T00:00:00Z"),
    ],
)
def test_options(option, text):
    for unit, value in (("us", 999999), ("ns", 999999999)):
        assert nd(dt64(value, unit), option) == f'"{text}"'.encode()
    assert nd(dt64(NAT, "us"), option) == b"null"


def python_text(value, unit, multiplier):
    """The expected text through Python's datetime (years 1 and later)."""
    count = value * multiplier
    epoch = dt.datetime(1970, 1, 1)
    if unit == "Y":
        return epoch.replace(year=1970 + count).isoformat()
    if unit == "M":
        year, month = divmod(count, 12)
        return epoch.replace(year=1970 + year, month=month + 1).isoformat()
    scale = {"W": 604800 * 10**6, "D": 86400 * 10**6, "h": 3600 * 10**6, "m": 60 * 10**6, "s": 10**6, "ms": 1000}
    divisor = {"us": 1, "ns": 1000, "ps": 10**6, "fs": 10**9, "as": 10**12}
    micros = count * scale[unit] if unit in scale else count // divisor[unit]
    return (epoch + dt.timedelta(microseconds=micros)).isoformat()


@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize("multiplier", [1, 3, 1000])
def test_random_values_match_python_datetime(unit, multiplier):
    rng = random.Random(f"{unit}{multiplier}")
    first = dt.datetime(1, 1, 1) - dt.datetime(1970, 1, 1)
    last = dt.datetime(9999, 12, 31, 23, 59, 59, 999999) - dt.datetime(1970, 1, 1)
    if unit in ("Y", "M"):
        per_year = {"Y": 1, "M": 12}[unit]
        low, high = (-1969 * per_year) // multiplier + 1, (8029 * per_year) // multiplier
    else:
        micros = {"W": 604800 * 10**6, "D": 86400 * 10**6, "h": 3600 * 10**6, "m": 60 * 10**6, "s": 10**6,
                  "ms": 1000, "us": 1, "ns": 1e-3, "ps": 1e-6, "fs": 1e-9, "as": 1e-12}[unit] * multiplier  # fmt: skip
        low = max(-(2**63) + 1, int(first / dt.timedelta(microseconds=1) / micros) + 1)
        high = min(2**63 - 1, int(last / dt.timedelta(microseconds=1) / micros) - 1)
    values = [rng.randint(low, high) for _ in range(2000)] + [low, high, 0, -1, 1]
    array = np.array(values, dtype=np.int64).view(f"M8[{multiplier}{unit}]")
    expected = "[" + ",".join(f'"{python_text(v, unit, multiplier)}"' for v in values) + "]"
    assert nd(array) == expected.encode()
