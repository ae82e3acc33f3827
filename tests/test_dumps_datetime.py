"""Dates, datetimes and times: their text under every option, offsets, tzinfo failures,
and how the date/time types are found without ever importing the module."""

import itertools
import random
from datetime import date, datetime, time, timedelta, timezone, tzinfo

import pytest

import marlune
from marlune import (
    OPT_NAIVE_UTC,
    OPT_OMIT_MICROSECONDS,
    OPT_PASSTHROUGH_DATETIME,
    OPT_UTC_Z,
    dumps,
)

from support import needs_debug_python, refcount_growth, run_python

DATE_OPTIONS = (OPT_NAIVE_UTC, OPT_OMIT_MICROSECONDS, OPT_UTC_Z)
# every combination of the options that shape date/time text
ALL_OPTION_SETS = [sum(c) for n in range(4) for c in itertools.combinations(DATE_OPTIONS, n)]


def text(obj, option=0):
    return dumps(obj, option=option).decode()


def tz(**kw):
    return timezone(timedelta(**kw))


class Tz(tzinfo):
    """A tzinfo whose utcoffset runs the given function and records its arguments."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def utcoffset(self, dt):
        self.calls.append(dt)
        return self.fn()


# ---- exact texts -----------------------------------------------------------------------


@pytest.mark.parametrize("option", ALL_OPTION_SETS)
@pytest.mark.parametrize(
    "value, expected",
    [
        (date(2024, 2, 29), "2024-02-29"),
        (date(1, 1, 1), "0001-01-01"),
        (date(999, 12, 31), "0999-12-31"),
        (date(9999, 12, 31), "9999-12-31"),
        (date(2000, 10, 9), "2000-10-09"),
    ],
)
def test_date_ignores_every_option(value, option, expected):
    assert text(value, option) == f'"{expected}"'


NAIVE = datetime(2024, 1, 2, 3, 4, 5)
NAIVE_US = datetime(2024, 1, 2, 3, 4, 5, 7)


@pytest.mark.parametrize(
    "value, option, expected",
    [
        (NAIVE, 0, "2024-01-02T03:04:05"),
        (NAIVE_US, 0, "2024-01-02T03:04:05.000007"),
        (NAIVE_US, OPT_OMIT_MICROSECONDS, "2024-01-02T03:04:05"),
        (datetime(2024, 1, 2, 3, 4, 5, 999999), 0, "2024-01-02T03:04:05.999999"),
        (datetime(2024, 1, 2, 3, 4, 5, 120000), 0, "2024-01-02T03:04:05.120000"),
        (NAIVE, OPT_NAIVE_UTC, "2024-01-02T03:04:05+00:00"),
        (NAIVE, OPT_NAIVE_UTC | OPT_UTC_Z, "2024-01-02T03:04:05Z"),
        (NAIVE, OPT_UTC_Z, "2024-01-02T03:04:05"),
        (NAIVE_US, OPT_NAIVE_UTC | OPT_OMIT_MICROSECONDS, "2024-01-02T03:04:05+00:00"),
        (NAIVE_US, OPT_NAIVE_UTC | OPT_UTC_Z | OPT_OMIT_MICROSECONDS, "2024-01-02T03:04:05Z"),
        (datetime(1, 1, 1), 0, "0001-01-01T00:00:00"),
        (datetime(9999, 12, 31, 23, 59, 59, 999999), 0, "9999-12-31T23:59:59.999999"),
        (datetime(45, 6, 7, 8, 9, 10), 0, "0045-06-07T08:09:10"),
        # aware
        (NAIVE.replace(tzinfo=timezone.utc), 0, "2024-01-02T03:04:05+00:00"),
        (NAIVE.replace(tzinfo=timezone.utc), OPT_UTC_Z, "2024-01-02T03:04:05Z"),
        (NAIVE.replace(tzinfo=tz(hours=0)), OPT_UTC_Z | OPT_NAIVE_UTC, "2024-01-02T03:04:05Z"),
        (NAIVE.replace(tzinfo=tz(hours=-5)), OPT_NAIVE_UTC | OPT_UTC_Z, "2024-01-02T03:04:05-05:00"),
        (NAIVE_US.replace(tzinfo=tz(microseconds=1)), OPT_OMIT_MICROSECONDS, "2024-01-02T03:04:05+00:00:00.000001"),
        (NAIVE_US.replace(tzinfo=tz(hours=1)), OPT_OMIT_MICROSECONDS | OPT_UTC_Z, "2024-01-02T03:04:05+01:00"),
        # a tzinfo that answers None is naive
        (NAIVE.replace(tzinfo=Tz(lambda: None)), 0, "2024-01-02T03:04:05"),
        (NAIVE.replace(tzinfo=Tz(lambda: None)), OPT_NAIVE_UTC, "2024-01-02T03:04:05+00:00"),
        (NAIVE.replace(tzinfo=Tz(lambda: None)), OPT_NAIVE_UTC | OPT_UTC_Z, "2024-01-02T03:04:05Z"),
    ],
)
def test_datetime_text(value, option, expected):
    assert text(value, option) == f'"{expected}"'


@pytest.mark.parametrize(
    "value, option, expected",
    [
        (time(12, 30), 0, "12:30:00"),
        (time(0, 0), 0, "00:00:00"),
        (time(23, 59, 59, 999999), 0, "23:59:59.999999"),
        (time(23, 59, 59, 999999), OPT_OMIT_MICROSECONDS, "23:59:59"),
        (time(1, 2, 3, 40), 0, "01:02:03.000040"),
        # a naive time never gets an offset
        (time(12, 30), OPT_NAIVE_UTC, "12:30:00"),
        (time(12, 30), OPT_NAIVE_UTC | OPT_UTC_Z, "12:30:00"),
        (time(12, 30, tzinfo=Tz(lambda: None)), OPT_NAIVE_UTC, "12:30:00"),
        # an aware time's zero offset is +00:00 even under OPT_UTC_Z
        (time(12, 30, tzinfo=timezone.utc), 0, "12:30:00+00:00"),
        (time(12, 30, tzinfo=timezone.utc), OPT_UTC_Z | OPT_NAIVE_UTC, "12:30:00+00:00"),
        (time(12, 30, 0, 5, tzinfo=tz(hours=-3, minutes=-30)), OPT_OMIT_MICROSECONDS, "12:30:00-03:30"),
        (time(12, 30, 0, 5, tzinfo=tz(seconds=1, microseconds=5)), OPT_OMIT_MICROSECONDS, "12:30:00+00:00:01.000005"),
    ],
)
def test_time_text(value, option, expected):
    assert text(value, option) == f'"{expected}"'


@pytest.mark.parametrize(
    "offset, suffix",
    [
        (timedelta(0), "+00:00"),
        (timedelta(hours=-5), "-05:00"),
        (timedelta(hours=5, minutes=45, seconds=30), "+05:45:30"),
        (timedelta(microseconds=1), "+00:00:00.000001"),
        (timedelta(microseconds=-1), "-00:00:00.000001"),
        (timedelta(seconds=-1), "-00:00:01"),
        (timedelta(minutes=-30), "-00:30"),
        (timedelta(hours=14), "+14:00"),
        (timedelta(hours=23, minutes=59, seconds=59, microseconds=999999), "+23:59:59.999999"),
        (-timedelta(hours=23, minutes=59, seconds=59, microseconds=999999), "-23:59:59.999999"),
        (timedelta(hours=9, seconds=3), "+09:00:03"),
        (timedelta(hours=-9, microseconds=-250000), "-09:00:00.250000"),
        (timedelta(minutes=1, microseconds=10), "+00:01:00.000010"),
    ],
)
def test_offset_shapes(offset, suffix):
    # datetime.timezone, with and without a name, and a tzinfo written in Python
    for zone in (timezone(offset), timezone(offset, "name"), Tz(lambda: offset)):
        assert text(datetime(2020, 5, 6, 7, 8, 9, tzinfo=zone)) == f'"2020-05-06T07:08:09{suffix}"'
        assert text(time(7, 8, 9, tzinfo=zone)) == f'"07:08:09{suffix}"'
    # OPT_UTC_Z changes only a zero offset of a datetime; OPT_OMIT_MICROSECONDS never the offset
    expected = "Z" if offset == timedelta(0) else suffix
    value = datetime(2020, 5, 6, 7, 8, 9, 10, tzinfo=timezone(offset))
    assert text(value, OPT_UTC_Z | OPT_OMIT_MICROSECONDS) == f'"2020-05-06T07:08:09{expected}"'


def test_timedelta_subclass_is_an_offset():
    class Delta(timedelta):
        pass

    assert text(datetime(2020, 1, 1, tzinfo=Tz(lambda: Delta(hours=2)))) == '"2020-01-01T00:00:00+02:00"'


def test_fold_is_ignored():
    for zone in (None, tz(hours=3)):
        a = datetime(2021, 10, 31, 1, 30, fold=0, tzinfo=zone)
        b = a.replace(fold=1)
        assert text(a) == text(b) == text(a.replace(tzinfo=zone))
    assert text(time(1, 30, fold=1)) == text(time(1, 30, fold=0)) == '"01:30:00"'


def test_utcoffset_arguments_and_calls():
    zone = Tz(lambda: timedelta(hours=1))
    value = datetime(2020, 1, 1, tzinfo=zone)
    assert text([value, time(3, tzinfo=zone)]) == '["2020-01-01T00:00:00+01:00","03:00:00+01:00"]'
    # the datetime itself, and None for a time, as the datetime module passes them
    assert zone.calls == [value, None]
    assert zone.calls[0] is value


# ---- tzinfo failures -------------------------------------------------------------------


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Ünïcode(Exception):
    pass


def raiser(exc):
    def fn():
        raise exc

    return fn


@pytest.mark.parametrize(
    "exc, detail",
    [
        (ValueError("bad offset"), "ValueError: bad offset"),
        (ValueError(), "ValueError"),
        (KeyError("k"), "KeyError: 'k'"),
        (Unprintable("x"), "Unprintable"),
        (ValueError("lone \udc80 surrogate"), "ValueError"),
        (Ünïcode("é ✓"), "Ünïcode: é ✓"),
        (ZeroDivisionError("division by zero"), "ZeroDivisionError: division by zero"),
    ],
)
@pytest.mark.parametrize("kind", ["datetime", "time"])
def test_utcoffset_raising(kind, exc, detail):
    zone = Tz(raiser(exc))
    value = datetime(2020, 1, 1, tzinfo=zone) if kind == "datetime" else time(1, tzinfo=zone)
    with pytest.raises(TypeError) as info:
        dumps([1, value])
    assert str(info.value) == f"{kind}.utcoffset() raised {detail}"
    assert info.value.__cause__ is exc
    assert info.value.__suppress_context__
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(1), MemoryError()], ids=lambda e: type(e).__name__)
def test_utcoffset_interrupts_exits_and_memory_errors_pass_through(exc):
    with pytest.raises(BaseException) as info:
        dumps([1, datetime(2020, 1, 1, tzinfo=Tz(raiser(exc)))])
    assert info.value is exc


def test_utcoffset_raising_with_nul_in_text():
    exc = ValueError("a\0b")
    with pytest.raises(TypeError) as info:
        dumps(datetime(2020, 1, 1, tzinfo=Tz(raiser(exc))))
    assert str(info.value) == "marlune: error"
    assert info.value.__cause__ is exc


@pytest.mark.parametrize(
    "result",
    [5, "01:00", 1.5, timedelta(hours=24), timedelta(hours=-24), timedelta(days=3), timedelta(days=-1)],
)
@pytest.mark.parametrize("kind", ["datetime", "time"])
def test_utcoffset_unacceptable_result_is_judged_by_the_object(kind, result):
    zone = Tz(lambda: result)
    value = datetime(2020, 1, 1, tzinfo=zone) if kind == "datetime" else time(1, tzinfo=zone)
    with pytest.raises(Exception) as own:
        value.utcoffset()
    zone.calls.clear()
    with pytest.raises(TypeError) as info:
        dumps(value)
    assert str(info.value) == f"{kind}.utcoffset() raised {type(own.value).__name__}: {own.value}"
    assert type(info.value.__cause__) is type(own.value)
    assert str(info.value.__cause__) == str(own.value)
    # once by dumps, once more by the object's own utcoffset
    assert len(zone.calls) == 2


def test_utcoffset_failure_leaves_no_output_and_stops_at_first():
    zone = Tz(raiser(ValueError("x")))
    seen = []
    with pytest.raises(TypeError):
        dumps([datetime(2020, 1, 1, tzinfo=zone), object()], default=seen.append)
    assert seen == []


# ---- what is a date or time ------------------------------------------------------------


class MyDate(date):
    pass


class MyDateTime(datetime):
    pass


class MyTime(time):
    pass


SUBCLASS_VALUES = [MyDate(2020, 1, 2), MyDateTime(2020, 1, 2, 3), MyTime(4, 5)]


@pytest.mark.parametrize("value", SUBCLASS_VALUES, ids=lambda v: type(v).__name__)
def test_subclass_instances_go_to_default(value):
    assert dumps(value, default=lambda o: ["default", o.isoformat()]) == f'["default","{value.isoformat()}"]'.encode()
    with pytest.raises(TypeError) as info:
        dumps(value)
    assert str(info.value) == f"Type is not JSON serializable: {type(value).__name__}"
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "value, name",
    [
        (date(2020, 1, 2), "datetime.date"),
        (datetime(2020, 1, 2), "datetime.datetime"),
        (time(1, 2), "datetime.time"),
        (timedelta(1), "datetime.timedelta"),
        (timezone.utc, "datetime.timezone"),
    ],
)
def test_passthrough_datetime(value, name):
    calls = []

    def default(o):
        calls.append(o)
        return o.isoformat() if hasattr(o, "isoformat") else "other"

    expected = value.isoformat() if hasattr(value, "isoformat") else "other"
    assert dumps(value, default, OPT_PASSTHROUGH_DATETIME) == f'"{expected}"'.encode()
    assert calls == [value]
    with pytest.raises(TypeError, match=f"^Type is not JSON serializable: {name}$"):
        dumps([value], option=OPT_PASSTHROUGH_DATETIME | OPT_NAIVE_UTC)


def test_timedelta_and_tzinfo_are_not_written():
    for value, name in ((timedelta(seconds=1), "datetime.timedelta"), (tz(hours=1), "datetime.timezone")):
        with pytest.raises(TypeError, match=f"^Type is not JSON serializable: {name}$"):
            dumps(value)


def test_datetimes_as_dict_values_and_from_default():
    value = {"a": datetime(2020, 1, 1, tzinfo=tz(hours=1)), "b": [date(2020, 1, 2)]}
    assert dumps(value) == b'{"a":"2020-01-01T00:00:00+01:00","b":["2020-01-02"]}'
    assert dumps(object(), default=lambda o: time(1)) == b'"01:00:00"'


# ---- a large generated set compared with isoformat ---------------------------------------


def random_offset(rng):
    shape = rng.randrange(5)
    if shape == 0:
        return timedelta(0)
    if shape == 1:  # whole minutes
        return timedelta(minutes=rng.randint(-1439, 1439))
    if shape == 2:  # with seconds
        return timedelta(seconds=rng.randint(-86399, 86399))
    if shape == 3:  # with microseconds
        return timedelta(microseconds=rng.randint(-86399999999, 86399999999))
    return timedelta(microseconds=rng.choice([1, -1, 999999, -999999, 59999999, -60000001]))


def random_values(seed, n):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        year = rng.choice([rng.randint(1, 9999), rng.randint(1, 999), rng.randint(1900, 2100)])
        month = rng.randint(1, 12)
        day = rng.randint(1, 28 if month == 2 else 30)
        micro = rng.choice([0, rng.randint(0, 999999), rng.randint(1, 9)])
        fields = (rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), micro)
        zone = None if rng.random() < 0.4 else timezone(random_offset(rng))
        kind = rng.randrange(3)
        if kind == 0:
            out.append(datetime(year, month, day, *fields, tzinfo=zone, fold=rng.randint(0, 1)))
        elif kind == 1:
            out.append(date(year, month, day))
        else:
            out.append(time(*fields, tzinfo=zone, fold=rng.randint(0, 1)))
    return out


def expected_text(value, option):
    if option & OPT_OMIT_MICROSECONDS and not type(value) is date:
        value = value.replace(microsecond=0)
    iso = value.isoformat()
    if type(value) is datetime:
        if value.utcoffset() is None and option & OPT_NAIVE_UTC:
            iso += "+00:00"
        if option & OPT_UTC_Z and iso.endswith("+00:00"):
            iso = iso[:-6] + "Z"
    return f'"{iso}"'


@pytest.mark.parametrize("option", ALL_OPTION_SETS)
def test_generated_values_match_isoformat(option):
    values = random_values(5 + option, 4000)
    got = dumps(values, option=option)
    assert got == ("[" + ",".join(expected_text(v, option) for v in values) + "]").encode()


# ---- finding the date/time types -------------------------------------------------------


def test_module_imported_only_inside_default():
    out = run_python(
        """
        import sys
        import marlune
        assert "datetime" not in sys.modules and "_datetime" not in sys.modules, sorted(sys.modules)

        class Thing:
            pass

        # no date/time module, no default: nothing is imported
        marlune.dumps([1, "a", {"b": None}])
        assert "_datetime" not in sys.modules

        def default(obj):
            import datetime
            return [datetime.date(2020, 1, 2), datetime.datetime(2020, 1, 2, 3, tzinfo=datetime.timezone.utc)]

        print(marlune.dumps([Thing(), Thing()], default=default, option=marlune.OPT_UTC_Z).decode())
        """
    )
    assert out == '[["2020-01-02","2020-01-02T03:00:00Z"],["2020-01-02","2020-01-02T03:00:00Z"]]\n'


def test_module_table_decides_availability():
    out = run_python(
        """
        import sys, types
        import marlune

        import datetime
        real = sys.modules.pop("_datetime")
        value = datetime.date(2020, 1, 2)

        def attempt():
            try:
                return marlune.dumps(value).decode()
            except TypeError as exc:
                return str(exc)

        print(attempt())                              # no _datetime module at all
        print(marlune.dumps(value, default=lambda o: "via default").decode())
        fake = types.ModuleType("_datetime")
        sys.modules["_datetime"] = fake
        print(attempt())                              # a module without the capsule
        fake.datetime_CAPI = 5
        print(attempt())                              # something that is not a capsule
        import unicodedata
        fake.datetime_CAPI = unicodedata._ucnhash_CAPI
        print(attempt())                              # a capsule of another name
        sys.modules["_datetime"] = None
        print(attempt())                              # not a module
        sys.modules["_datetime"] = real
        print(attempt())                              # found; cached from now on
        del sys.modules["_datetime"]
        print(attempt())
        """
    )
    refused = "Type is not JSON serializable: datetime.date"
    assert out.splitlines() == [refused, '"via default"'] + [refused] * 4 + ['"2020-01-02"'] * 2


def test_module_table_lookup_error_fails_the_call():
    out = run_python(
        """
        import sys
        import marlune

        class Key(str):
            def __hash__(self):
                return hash("_datetime")
            def __eq__(self, other):
                raise LookupError("key compare")

        trap = Key("trap")
        sys.modules[trap] = None
        try:
            marlune.dumps(1)
        except LookupError as exc:
            print("raised", exc)
        del sys.modules[trap]
        print(marlune.dumps(1).decode())
        """
    )
    assert out.splitlines() == ["raised key compare", "1"]


def test_datetime_module_imported_after_first_call():
    out = run_python(
        """
        import marlune
        print(marlune.dumps([1]).decode())
        from datetime import datetime
        print(marlune.dumps([datetime(2020, 1, 1)]).decode())
        """
    )
    assert out.splitlines() == ["[1]", '["2020-01-01T00:00:00"]']


def test_sub_interpreters_each_use_their_own_types():
    out = run_python(
        """
        from concurrent import interpreters
        import marlune

        code = '''
        import marlune, datetime
        tz = datetime.timezone(datetime.timedelta(hours=-3, seconds=-1))
        value = [datetime.datetime(2020, 1, 2, 3, tzinfo=tz), datetime.date(1, 2, 3), datetime.time(4)]
        queue.put(marlune.dumps(value, option=marlune.OPT_UTC_Z))
        '''
        queue = interpreters.create_queue()
        subs = [interpreters.create() for _ in range(2)]  # isolated: each owns its GIL
        for interp in subs:
            interp.prepare_main(queue=queue)
            interp.exec(code)
        print(queue.get().decode())
        print(queue.get().decode())
        for interp in subs:
            interp.close()
        import datetime
        print(marlune.dumps(datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)).decode())
        """
    )
    expected = '["2020-01-02T03:00:00-03:00:01","0001-02-03","04:00:00"]'
    assert out.splitlines() == [expected, expected, '"2020-01-01T00:00:00+00:00"']


# ---- references ------------------------------------------------------------------------

LEAK_SETUP = """
import marlune
from datetime import datetime, time, timedelta, timezone, tzinfo

class Tz(tzinfo):
    def __init__(self, result):
        self.result = result
    def utcoffset(self, dt):
        if self.result is ValueError:
            raise ValueError("bad")  # a fresh one: a re-raised instance grows its traceback
        return self.result

raising = [datetime(2020, 1, 1, tzinfo=Tz(ValueError)), 1]
raising_time = [time(1, tzinfo=Tz(ValueError))]
bad_result = [1, datetime(2020, 1, 1, tzinfo=Tz(timedelta(days=2)))]
wrong_type = [time(1, tzinfo=Tz("x"))]
fine = [datetime(2020, 1, 1, 1, 2, 3, 4, tzinfo=Tz(timedelta(hours=-1))), time(1, tzinfo=timezone.utc),
        datetime(2020, 1, 1, tzinfo=Tz(None))]

def fails(value):
    try:
        marlune.dumps(value)
    except TypeError:
        return
    raise AssertionError("no failure")
"""


@needs_debug_python
@pytest.mark.parametrize(
    "body",
    [
        "fails(raising)",
        "fails(raising_time)",
        "fails(bad_result)",
        "fails(wrong_type)",
        "marlune.dumps(fine, option=marlune.OPT_NAIVE_UTC)",
    ],
)
def test_no_leaks(body):
    assert refcount_growth(LEAK_SETUP, body) == 0
