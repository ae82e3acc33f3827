"""Allocation failures: every allocation of representative dumps and loads calls fails in
turn, alone ("only the nth") and with all that follow it ("from the nth on").

Each call must then return exactly what it returns unfailed, or raise MemoryError: never
another exception, a wrong result or a crash. The sweeps run in a fresh interpreter, so a
crash fails the test instead of ending pytest. On the debug interpreter the same sweeps,
repeated, must leave no reference and no memory block behind.
"""

import importlib.util
import json

import pytest

from support import DEBUG_PYTHON, needs_debug_python, run_python

pytest.importorskip("_testcapi")

SWEEP = r'''
import datetime as dt
import decimal
import gc
import json
import sys

import _testcapi

import marlune
from marlune import dumps, loads

try:
    import numpy as np
except ImportError:
    np = None

SORT, INDENT, NP = marlune.OPT_SORT_KEYS, marlune.OPT_INDENT_2, marlune.OPT_SERIALIZE_NUMPY


def text(unit, n):
    # a new str each time: a cached UTF-8 form would hide the allocation that makes it
    return unit * n


def mixed():
    return {
        "ascii": "plain ascii text, nothing to escape",
        text("é", 100): text("é", 100),
        "cjk": text("日本語", 20),
        "emoji": [text("🔥", 10), text("aé", 3)],
        "escapes": 'q"b\\n\nt\tc\x01',
        "ints": [0, -1, 7, 2**31, -(2**63), 2**64 - 1, 12345678901234],
        "floats": [0.1, -2.5e-300, 1e16, 1.0, float("nan"), float("-inf")],
        "nested": {"b": [1, {"c": [True, None, False, []]}, ()], "a": {"z": {}, "y": ["q", (1, "r")]}},
        text("ключ", 2): ("t", 2, 3.5),
    }


class Zone(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(hours=-3, seconds=7)


def datetimes():
    return [
        dt.datetime(2024, 5, 17, 8, 30, 1, 250, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
        dt.datetime(2001, 2, 3, 4, 5, 6, tzinfo=dt.timezone.utc),
        dt.datetime(1999, 12, 31, 23, 59, 59, 999999, tzinfo=Zone()),
        {"naive": dt.datetime(2020, 1, 1), "date": dt.date(2024, 2, 29), "time": dt.time(8, 30, tzinfo=Zone())},
    ]


def replace(o):
    if isinstance(o, (set, frozenset)):
        return sorted(o)
    if isinstance(o, decimal.Decimal):
        return str(o)
    return {"type": type(o).__name__, "items": [text("é", 20), 1.5]}


class Odd:
    pass


def refuse(o):
    raise ValueError(text("no ", 30) + type(o).__name__)


class Raising(dt.tzinfo):
    def utcoffset(self, d):
        raise ValueError(text("bad offset ", 20) + "é")


def with_default():
    return [{3, 1, 2}, decimal.Decimal("1.25"), Odd(), {"k": frozenset("ab"), "n": [Odd(), text("ü", 30)]}]


def spilling():
    return ["x" * 3000, text("é", 2000), list(range(2000)), {"k" * 40: [text("ж", 500)] * 4}]


# numpy objects are made once: under the debug interpreter numpy itself gains references
# as it makes them, and as it answers dtype.str of datetime64 dtypes
if np is not None:
    ARRAYS = {
        "f8": np.arange(40, dtype=np.float64) / 7,
        "i4": np.arange(12, dtype=np.int32).reshape(3, 4),
        "u1": np.array([0, 255], dtype=np.uint8),
        "b": np.array([True, False]),
        "f2": np.array([0.5, 65504], dtype=np.float16),
        "scalars": [np.float32(0.1), np.int64(-5), np.bool_(True), np.uint64(2**64 - 1)],
    }
    STAMPS = [np.array([0, 10**9], dtype="M8[s]"), np.array([[1, 2]], dtype="M8[D]"),
              np.array(["NaT", "2024-02-29T12:30:00.25"], dtype="M8[ms]")]
    STAMP_SCALARS = [np.datetime64("2024-02-29T12:30:00.25"), np.datetime64("NaT"), np.datetime64(5, "D"),
                     np.datetime64(10**15, "us"), np.datetime64(-1, "3M")]
    DECLINED = [np.arange(6).reshape(2, 3).T, np.arange(3, dtype=">i4"), np.array([1j]), np.array(5)]


def mixed_json():
    return json.dumps(mixed(), ensure_ascii=False).replace("NaN", "1.5").replace("-Infinity", "-1e300")


DOC = mixed_json()
DOC_BYTES = DOC.encode()
ESCAPED = json.dumps(
    {text("é\n", 40): [text('é"\\/\b\f\n\r\t', 10), "🔥 \u2028 \x01", text("\U0001f525x", 20), "\\u" * 50],
     "plain": "a" * 100, "s\tk": {"ü": "\u00fc\u00e9"}},
    ensure_ascii=True,
).encode()
MANY_KEYS = json.dumps(
    {"distinct": {"k%d" % i: i for i in range(2500)},
     "rows": [{"id": i, "name": "n%d" % i, "tags": ["a", "b"], "x" * 70: None} for i in range(40)]}
).encode()

# Long enough that the values of open containers outgrow the pending stack and move into
# their lists and dicts early, with strings among the values that moved before a failure.
FLUSHED = json.dumps(
    {"a": ["ab", list(range(200)) * 15, [i / 4 for i in range(3000)], [i * 1000 for i in range(1200)],
           {"b": ["cd", {"k%d" % i: i % 200 for i in range(700)}, list(range(200)) * 10]}]}
).encode()


def fresh_str(s):
    return s[:-1] + s[-1:]


# name: (function, its arguments (made anew for every call), what runs before each call)
KINDS = {
    "dumps mixed": (dumps, lambda: (mixed(),), None),
    "dumps mixed sorted indent": (dumps, lambda: (mixed(), None, SORT | INDENT | marlune.OPT_APPEND_NEWLINE), None),
    "dumps datetime": (dumps, lambda: (datetimes(), None, marlune.OPT_UTC_Z), None),
    "dumps default": (dumps, lambda: (with_default(), replace, SORT), None),
    "dumps refused": (dumps, lambda: ([text("é", 80), {"k": [1, Odd()]}],), None),
    "dumps numpy": (dumps, lambda: (dict(ARRAYS), None, NP), None),
    "dumps numpy datetime64": (dumps, lambda: (list(STAMPS), None, NP | INDENT), None),
    "dumps numpy datetime64 scalar": (dumps, lambda: (list(STAMP_SCALARS), None, NP), None),
    "dumps numpy declined": (dumps, lambda: (DECLINED[:1], None, NP), None),
    "dumps numpy declined default": (dumps, lambda: (list(DECLINED), lambda o: [o.shape, text("é", 20)], NP), None),
    "dumps default raises": (dumps, lambda: ({"a": [1, Odd()]}, refuse), None),
    "dumps utcoffset raises": (dumps, lambda: ([1, dt.datetime(2020, 1, 1, tzinfo=Raising())],), None),
    # the previous output was small: the first buffer is too, and the output grows and spills
    "dumps spill": (dumps, lambda: (spilling(),), lambda: dumps(None)),
    "loads bytes": (loads, lambda: (DOC_BYTES,), None),
    "loads str": (loads, lambda: (fresh_str(DOC),), None),
    "loads bytearray": (loads, lambda: (bytearray(DOC_BYTES),), None),
    "loads memoryview": (loads, lambda: (memoryview(DOC_BYTES),), None),
    "loads escapes": (loads, lambda: (ESCAPED,), None),
    "loads many keys": (loads, lambda: (MANY_KEYS,), None),
    "loads flushed containers": (loads, lambda: (FLUSHED,), None),
    "loads invalid": (loads, lambda: (b'{"a": [1, 2.5, "x\\u00e9", {"k": []}], "b": {"c": tru}}',), None),
    "loads invalid str": (loads, lambda: (fresh_str('{"é": [1, "жж"], "b": [nul]}'),), None),
}


def attempt(fn, args, start, stop):
    _testcapi.set_nomemory(start, stop)
    try:
        result = fn(*args)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return None, exc
    _testcapi.remove_mem_hooks()
    return result, None


def same(a, b):
    """Equal values of exactly the same types, all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b and repr(a) == repr(b)
    return a == b


def describe(exc):
    if exc is None:
        return None
    return (type(exc).__name__, str(exc), getattr(exc, "__notes__", None), repr(exc.__cause__))


def check(expected, got):
    """None when an attempt's outcome is acceptable: what the unfailed call gives, or
    MemoryError. Else what was wrong with it."""
    result, exc = got
    if exc is None:
        if expected[1] is None and same(result, expected[0]):
            return None
        return f"returned {result!r:.200}"
    if type(exc) is MemoryError:
        return None
    if expected[1] is not None and describe(exc) == describe(expected[1]):
        return None
    return f"raised {describe(exc)}"


def sweep(kind, stride=None):
    """Fails each allocation of one call kind in turn; stride (for the leak check) takes
    every stride-th point of a long sweep instead of all."""
    fn, make, before = KINDS[kind]
    if before:
        before()
    expected = attempt(fn, make(), 10**9, 0)  # the hooks in place, nothing failing
    assert expected[1] is None or kind.endswith(("invalid", "invalid str", "refused", "declined", "raises")), expected

    def run(start, stop):
        args = make()
        if before:
            before()
        return attempt(fn, args, start, stop)

    def completes(n):
        got = run(n, 0)
        return type(got[1]) is not MemoryError and check(expected, got) is None

    # The number of allocations the call makes: the least n from which on every allocation
    # may fail and the call still completes, by doubling and then halving.
    hi = 16
    while not completes(hi):
        hi *= 2
    lo = hi // 2 if hi > 16 else -1
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if completes(mid):
            hi = mid
        else:
            lo = mid
    count = hi
    # Every single failure, and a few past the count, which moves a little with the state
    # of the interpreter's free lists; every failure from the nth on, in at most about a
    # thousand steps, and the last few.
    only = list(range(0, count + 8, stride or 1))
    step = stride or max(1, count // 1000)
    from_ = sorted(set(range(0, count + 1, step)) | set(range(max(0, count - 8), count + 1)))
    faults = []
    for mode, points in (("only", only), ("from", from_)):
        for i, n in enumerate(points):
            fault = check(expected, run(n, n + 1 if mode == "only" else 0))
            if fault:
                faults.append(f"{mode} {n}: {fault}")
            if i % 256 == 255:
                gc.collect()
    if fn is dumps and before is None and expected[1] is None:
        # The first allocation is the buffer sized from the previous output (this one, over
        # the least size); when only it fails, a smaller one must do.
        assert len(expected[0]) > 64
        got = run(0, 1)
        if got[1] is not None or not same(got[0], expected[0]):
            faults.append(f"only 0, the buffer sized from the previous output: {describe(got[1])}")
    return {"kind": kind, "count": count, "only": len(only), "from": len(from_), "faults": faults}


def totals():
    # CPython's method cache keeps a reference to each name it was last looked up by, in a
    # slot chosen by the name's address: a name made anew for each lookup (the "add_note"
    # of a refusal's note) stays alive there until another lookup evicts it, so with
    # allocation failures moving addresses about the readings drift by dozens of blocks
    # either way. Its entries own only such names, so emptying it hides no leak.
    sys._clear_internal_caches()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def growth(step):
    """What one more run of step adds to the totals: two runs less one, so that what the
    readings themselves hold cancels out, after a run that leaves what every run leaves
    (the last exception's remains, say)."""
    step()
    r0 = totals()
    step()
    r1 = totals()
    step()
    step()
    r2 = totals()
    return [(r2[j] - r1[j]) - (r1[j] - r0[j]) for j in (0, 1)]


def main(kind, leaks):
    gc.disable()
    report = sweep(kind)
    if leaks:
        # the first sweep warmed every cache, and a run with nothing to do warms the
        # measuring code itself
        growth(lambda: None)
        stride = max(1, report["count"] // 300)
        report["growth"] = growth(lambda: sweep(kind, stride))
    print(json.dumps(report))
'''

KINDS = [
    "dumps mixed",
    "dumps mixed sorted indent",
    "dumps datetime",
    "dumps default",
    "dumps refused",
    "dumps numpy",
    "dumps numpy datetime64",
    "dumps numpy datetime64 scalar",
    "dumps numpy declined",
    "dumps numpy declined default",
    "dumps default raises",
    "dumps utcoffset raises",
    "dumps spill",
    "loads bytes",
    "loads str",
    "loads bytearray",
    "loads memoryview",
    "loads escapes",
    "loads many keys",
    "loads flushed containers",
    "loads invalid",
    "loads invalid str",
]
HAS_NUMPY = importlib.util.find_spec("numpy") is not None
# Calls that read dtype.str (datetime64 units, the notes of byte-swapped and 0-d values):
# under the debug interpreter numpy's answer moves the reference total by itself (+1 for a
# datetime64 dtype, -1 for a byte-swapped one), so only memory blocks tell a leak there.
# "dumps numpy declined" refuses a non-contiguous array, whose note names no dtype.
NUMPY_DTYPE_STR = {"dumps numpy datetime64", "dumps numpy declined default"}


def run_sweep(kind, *, leaks=False):
    if "numpy" in kind and not HAS_NUMPY:
        pytest.skip("numpy is not installed")
    out = run_python(SWEEP + f"\nmain({kind!r}, {leaks})\n", executable=DEBUG_PYTHON if leaks else None, timeout=600)
    report = json.loads(out.strip().splitlines()[-1])
    print(f"{kind}: {report['count']} allocations; {report['only']} single failures, "
          f"{report['from']} failures from the nth on")  # fmt: skip
    return report


@pytest.mark.parametrize("kind", KINDS)
def test_every_allocation_failure_gives_the_result_or_memory_error(kind):
    report = run_sweep(kind)
    assert not report["faults"], "\n".join(report["faults"])


@needs_debug_python
@pytest.mark.parametrize("kind", KINDS)
def test_allocation_failures_leak_nothing(kind):
    if kind == "dumps numpy datetime64 scalar":
        # numpy's own: when an allocation fails as it makes a datetime64 scalar's dtype, it
        # releases its generic datetime64 dtype once too often (and says so) and leaks blocks
        pytest.skip("numpy itself leaks here")
    report = run_sweep(kind, leaks=True)
    assert not report["faults"], "\n".join(report["faults"])
    refs, blocks = report["growth"]
    assert blocks == 0, report["growth"]
    if kind not in NUMPY_DTYPE_STR:
        assert refs == 0, report["growth"]
