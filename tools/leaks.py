"""Leak check: every public call kind of marlune, on its success and error paths, repeated
on the debug interpreter (python3.14-dbg) until the figures settle.

    ./dev leaks [--quick] [--only TEXT ...] [--list] [--plant]

Prints one row per call kind: what one call adds to sys.gettotalrefcount() (references),
to sys.getallocatedblocks() (blocks of Python's allocator) and to the bytes the C heap has
handed out (mallinfo2: the parser's scratch, std::string texts and the plain memory of a
spilled output buffer are seen only there), and the verdict. Exits 1 when a kind leaks.

How a kind is measured. Its body (one call, or a few of one kind) runs a while first, which
fills every cache a call may fill: the thread's output size hint, the key cache, the
date/time and numpy type caches, free lists, specialized bytecode. Then come rounds of N
runs, each between two readings taken after gc.collect(); the growth of a kind is its
smallest growth over the rounds, divided by N. A leak repeats in every round, noise (a
free list or arena that fills, a cache entry replaced) does not; a kind that still shows
growth gets more rounds before it is called a leak. Readings hold objects of their own: a
control kind with an empty body measures that, and it is taken off every kind. A costly
kind (a sub-interpreter made, used and ended) runs fewer times; making an interpreter moves
the C heap by hundreds of bytes either way, so only its references and blocks are judged.

numpy. Under the debug interpreter numpy moves the reference total by itself: by +3 for
each array it makes, +1 (array) or +2 (scalar) each time it answers dtype.str for a
datetime64 dtype, -1 for a byte-swapped one. So the numpy objects are made once, before
any measuring, and never in a body; and a kind whose calls make marlune read dtype.str
(datetime64 units; byte-swapped, 0-d and unsupported values, whose refusal names their
dtype) has a baseline body that reads dtype.str of the same objects the same number of
times, without marlune. The baseline is measured like a kind and its growth is taken off.

--plant adds two kinds that leak on purpose, one reference and one block per call and 64
bytes of C heap per call, to show that the check sees both (the suite's test runs with it).
"""

import argparse
import ctypes
import datetime as dt
import decimal
import enum
import gc
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import marlune  # noqa: E402
from marlune import JSONDecodeError, dumps, loads  # noqa: E402

try:
    import numpy as np
except ImportError:
    np = None
try:
    import _testcapi
except ImportError:
    _testcapi = None
try:
    from concurrent import interpreters
except ImportError:
    interpreters = None

if not hasattr(sys, "gettotalrefcount"):
    sys.exit("leaks: needs the debug interpreter (python3.14-dbg), as ./dev leaks runs it")

# ---- readings -------------------------------------------------------------------------------


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]  # fmt: skip


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _Mallinfo2
except (OSError, AttributeError):
    _mallinfo2 = None


def readings():
    gc.collect()
    heap = 0
    if _mallinfo2 is not None:
        info = _mallinfo2()
        heap = info.uordblks + info.hblkhd
    return sys.gettotalrefcount(), sys.getallocatedblocks(), heap


# ---- checking that a body takes the path it is meant to -------------------------------------


class WrongPath(Exception):
    pass


def refused(exc_type, text, fn, *args, **kwargs):
    """fn(*args, **kwargs) must raise exc_type (exactly) whose message starts with text."""
    try:
        fn(*args, **kwargs)
    except BaseException as exc:
        if type(exc) is not exc_type or not str(exc).startswith(text):
            raise WrongPath(f"expected {exc_type.__name__}({text!r}...), got {exc!r}") from exc
        return
    raise WrongPath(f"expected {exc_type.__name__}({text!r}...), got no error")


def gives(expected, fn, *args, **kwargs):
    result = fn(*args, **kwargs)
    if result != expected:
        raise WrongPath(f"expected {expected!r:.80}, got {result!r:.80}")


# ---- the call kinds -------------------------------------------------------------------------

SORT, INDENT, NEWLINE = marlune.OPT_SORT_KEYS, marlune.OPT_INDENT_2, marlune.OPT_APPEND_NEWLINE
NP = marlune.OPT_SERIALIZE_NUMPY


def text(unit, n):
    # a new str each run: its UTF-8 form is made by the call, not cached from the last one
    return unit * n


class S(str):
    pass


class I(int):  # noqa: E742
    pass


class D(dict):
    pass


class L(list):
    pass


class F(float):
    pass


class Color(enum.IntEnum):
    RED = 1


class Odd:
    pass


class Zone(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(hours=-3, minutes=-30)


class RaisingZone(dt.tzinfo):
    def utcoffset(self, d):
        raise ValueError("no offset here")


class BadZone(dt.tzinfo):
    def utcoffset(self, d):
        return "nine"


def deep(n, leaf=None):
    v = leaf if leaf is not None else []
    for _ in range(n):
        v = [v]
    return v


def deep_dict(n):
    v = {}
    for _ in range(n):
        v = {"k": v}
    return v


DEEP_OK = deep(253)
DEEP_BAD = [DEEP_OK, [[{"k": [[]]}]]]
DEEP_DICT_BAD = deep_dict(300)
BIG = ["x" * 3000, "\n\t\"" * 500, list(range(1500)), {"é" * 10: 1.5, "k": [None] * 300}]
UTC = dt.timezone.utc
PLUS = dt.timezone(dt.timedelta(hours=5, minutes=30))
NAIVE = dt.datetime(2024, 5, 17, 8, 30, 1, 250)


def chain_default(n):
    """A default that hands back a new unsupported object n times, then a str."""
    count = [0]

    def default(o):
        count[0] += 1
        return Odd() if count[0] < n else "end"

    return default


def raising_default(o):
    raise ValueError("nope " + type(o).__name__)


def memory_default(o):
    raise MemoryError


def interrupt_default(o):
    raise KeyboardInterrupt


def with_failing_allocation(n, fn, *args):
    _testcapi.set_nomemory(n, n + 1)
    try:
        fn(*args)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()


def on_thread(fn):
    t = threading.Thread(target=fn)
    t.start()
    t.join()


DOC = dumps({"a": [1, -2, 2**63, 2**64 - 1, 1.5, -0.0, 1e300, True, False, None], "s": "plain",
             "é": "жé🔥" * 5, "nested": {"k": [{"x": []}, {}], "e": ""}})  # fmt: skip
DOC_STR = DOC.decode()
ESCAPED = rb'{"a\n": "q\"b\\s\/\b\f\n\r\t", "u": "\u00e9\u2028\ud83d\ude00", "long": "' + b"\\n" * 80 + b'"}'
KEYS = b"[" + b",".join(b'{"id": %d, "name": "n", "tags": [], "kind": "k%d"}' % (i, i % 7) for i in range(50)) + b"]"
MANY_KEYS = (b"{" + b",".join(b'"key%d": %d' % (i, i) for i in range(3000)) + b"}")
LONG_KEYS = b'{"' + b"k" * 80 + b'": 1, "\xc3\xa9t\xc3\xa9": 2, "a\\u0041": 3}'
BIG_DOC = dumps([{"id": i, "text": "t%d" % i * 3, "v": [i * 0.5, None]} for i in range(20000)])


class B(bytes):
    pass


class BA(bytearray):
    pass


def decode_errors():
    for doc in DECODE_ERRORS:
        try:
            loads(doc)
        except JSONDecodeError:
            continue
        raise WrongPath(f"{doc!r} decoded")


DECODE_ERRORS = [
    b"", b"   ", b"[1, \xff]", b'["abc', b"[1,]", b'{"a" 1}', b"{1: 2}", b"[1] x", b'["\\x"]', b'["\\ud800"]',
    b"[01]", b"[1e]", b"-", b"[" * 1025 + b"]" * 1025, b"tru", b'{"a": [1, 2', "[1, é".encode(),
    "[1, \u00e9]", bytearray(b"[1,]"), b'"\xed\xa0\x80"',
]  # fmt: skip


def kinds():
    """(name, body, baseline or None, cost); a body makes one call or a few of one kind, and
    a costly one runs cost times fewer."""
    k = []

    def add(name, body, baseline=None, cost=1):
        k.append((name, body, baseline, cost))

    # dumps: the core types
    add("dumps str ascii", lambda: gives(b'"hello, world"', dumps, "hello, world"))
    add("dumps str non-ascii (new str)", lambda: dumps([text("é", 40), text("日本", 20), text("🔥", 5)]))
    add("dumps str non-ascii (UTF-8 cached)", lambda: dumps(CACHED_TEXT))
    add("dumps str escapes", lambda: dumps('q"b\\n\nt\tc\x01\x1f\x7f</script>' * 3))
    add("dumps str surrogate", lambda: refused(TypeError, "str is not valid UTF-8", dumps, ["ok", "\ud800"]))
    add("dumps int small", lambda: dumps([0, 1, -1, 255, -(2**31), 2**31]))
    add("dumps int 64-bit", lambda: dumps([2**63 - 1, -(2**63), 2**64 - 1, 10**18]))
    add("dumps int too large", lambda: [refused(TypeError, "Integer exceeds 64-bit", dumps, [1, v])
                                        for v in (2**64, -(2**63) - 1, 10**40)])  # fmt: skip
    add("dumps float", lambda: dumps([0.1, 1.5, 1e16, 5e-324, -0.0, 1.7976931348623157e308, 123456.789]))
    add("dumps float nan/inf", lambda: gives(b"[null,null,null]", dumps, [float("nan"), float("inf"), -float("inf")]))
    add("dumps bool/None", lambda: gives(b"[true,false,null]", dumps, [True, False, None]))
    add("dumps dict", lambda: dumps({"a": 1, "b": "x", "c": None, "é": 2.5}))
    add("dumps list", lambda: dumps([1, "a", [], [2, [3]]]))
    add("dumps tuple", lambda: dumps((1, ("a", ()), [()])))
    add("dumps nested", lambda: dumps({"a": [1, (2, 3), {"b": "c" * 40}], "d": {}, "e": (), "f": deep(50)}))
    add("dumps nested 254 deep", lambda: dumps(DEEP_OK))
    add("dumps subclasses", lambda: dumps([S("s"), I(5), D(a=L([1])), L([D()]), Color.RED, {S("k"): 1}]))
    add("dumps big output (grows)", lambda: on_thread(lambda: dumps(BIG)), lambda: on_thread(lambda: None))
    add("dumps in a new thread", lambda: on_thread(lambda: dumps({"a": [1, "é"]})), lambda: on_thread(lambda: None))
    # dumps: date and time
    add("dumps datetime naive", lambda: gives(b'"2024-05-17T08:30:01.000250"', dumps, NAIVE))
    add("dumps datetime utc/fixed", lambda: dumps([NAIVE.replace(tzinfo=UTC), NAIVE.replace(tzinfo=PLUS)]))
    add("dumps datetime python tzinfo", lambda: dumps([NAIVE.replace(tzinfo=Zone()), dt.time(1, 2, tzinfo=Zone())]))
    add("dumps date/time", lambda: dumps([dt.date(2024, 2, 29), dt.time(8, 30, 0, 5), dt.time(1, tzinfo=PLUS)]))
    add("dumps utcoffset raises", lambda: [
        refused(TypeError, "datetime.utcoffset() raised ValueError", dumps, [1, NAIVE.replace(tzinfo=RaisingZone())]),
        refused(TypeError, "time.utcoffset() raised ValueError", dumps, dt.time(1, tzinfo=RaisingZone()))])
    add("dumps utcoffset bad result", lambda: refused(TypeError, "datetime.utcoffset() raised", dumps,
                                                      NAIVE.replace(tzinfo=BadZone())))  # fmt: skip
    # dumps: options
    add("option sort keys", lambda: dumps({"b": [1, {"z": 1, "y": [2]}], "a": (S("s"),), "é": {}, text("ü", 3): 1},
                                          option=SORT))  # fmt: skip
    add("option indent + newline", lambda: dumps({"b": [1, {"z": []}], "a": [{}]}, option=INDENT | NEWLINE))
    add("option sort + indent", lambda: dumps({"b": [1, {"z": 1, "a": [2]}], "a": []}, option=INDENT | SORT))
    add("option naive utc", lambda: gives(b'"2024-05-17T08:30:01.000250+00:00"', dumps, NAIVE,
                                          option=marlune.OPT_NAIVE_UTC))  # fmt: skip
    add("option utc z", lambda: dumps([NAIVE.replace(tzinfo=UTC)], option=marlune.OPT_UTC_Z))
    add("option omit microseconds", lambda: dumps([NAIVE, dt.time(1, 2, 3, 4)], option=marlune.OPT_OMIT_MICROSECONDS))
    add("option strict integer", lambda: [dumps([2**53 - 1], option=marlune.OPT_STRICT_INTEGER),
                                          refused(TypeError, "Integer exceeds 53-bit", dumps, [2**53],
                                                  option=marlune.OPT_STRICT_INTEGER)])  # fmt: skip
    add("option passthrough datetime", lambda: [
        gives(b'["x"]', dumps, [NAIVE], default=lambda o: "x", option=marlune.OPT_PASSTHROUGH_DATETIME),
        refused(TypeError, "Type is not JSON serializable: datetime.date", dumps, dt.date(2000, 1, 1),
                option=marlune.OPT_PASSTHROUGH_DATETIME)])
    add("option passthrough subclass", lambda: [
        gives(b'["S","D"]', dumps, [S("a"), D()], default=lambda o: type(o).__name__,
              option=marlune.OPT_PASSTHROUGH_SUBCLASS),
        refused(TypeError, "Type is not JSON serializable: I", dumps, [I(1)], option=marlune.OPT_PASSTHROUGH_SUBCLASS)])
    add("option no-effect flags", lambda: dumps([1], option=marlune.OPT_PASSTHROUGH_DATACLASS
                                                | marlune.OPT_SERIALIZE_DATACLASS | marlune.OPT_SERIALIZE_UUID))
    # dumps: default and refusals
    add("default returns a replacement", lambda: dumps([{1, 2}, decimal.Decimal("1.5"), Odd(), F(2.5)],
                                                       default=lambda o: [type(o).__name__, text("é", 5)]))
    add("default chain of replacements", lambda: gives(b'"end"', dumps, Odd(), default=chain_default(30)))
    add("default raises", lambda: refused(TypeError, "Type is not JSON serializable: Odd", dumps, [1, Odd()],
                                          default=raising_default))  # fmt: skip
    add("default raises MemoryError/KeyboardInterrupt", lambda: [
        refused(MemoryError, "", dumps, [Odd()], default=memory_default),
        refused(KeyboardInterrupt, "", dumps, {"a": Odd()}, default=interrupt_default)])
    add("default recursion limit", lambda: refused(TypeError, "default serializer exceeds recursion limit",
                                                   dumps, [Odd()], default=lambda o: o))  # fmt: skip
    add("default calls dumps and loads", lambda: dumps([Odd()], default=lambda o: loads(dumps({"in": [1, "é"]}))))
    add("refused type", lambda: [refused(TypeError, "Type is not JSON serializable", dumps, {"a": [1, v]})
                                 for v in ({1}, b"x", 1j, F(1.5), Odd())])  # fmt: skip
    add("refused type, sorted", lambda: refused(TypeError, "Type is not JSON serializable: Odd", dumps,
                                                {"b": [1, Odd()], "a": 1}, option=SORT))  # fmt: skip
    add("non-str keys", lambda: [refused(TypeError, "Dict key must be str", dumps, {"a": 1, key: 2}, option=opt)
                                 for key in (1, None, (1,)) for opt in (0, SORT)])  # fmt: skip
    add("surrogate key", lambda: [refused(TypeError, "str is not valid UTF-8", dumps, {"a": [1], "\udc00": 3},
                                          option=opt) for opt in (0, SORT)])  # fmt: skip
    add("too deep", lambda: [refused(TypeError, "Recursion limit reached", dumps, v, option=opt)
                             for v in (DEEP_BAD, DEEP_DICT_BAD) for opt in (0, SORT, INDENT)])  # fmt: skip
    add("invalid args", invalid_args)

    # dumps: numpy
    if np is not None:
        add("numpy bool/int arrays", lambda: dumps(NP_INTS, option=NP))
        add("numpy float arrays", lambda: dumps(NP_FLOATS, option=NP))
        add("numpy shapes (2-d, empty, sorted + indent)", lambda: dumps(NP_SHAPES, option=NP | SORT | INDENT))
        add("numpy scalars", lambda: dumps(NP_SCALARS, option=NP))
        add("numpy datetime64 arrays", lambda: dumps(NP_STAMPS, option=NP),
            lambda: [a.dtype.str for a in NP_STAMPS if a.size])
        add("numpy datetime64 scalars", lambda: dumps(NP_STAMP_SCALARS, option=NP),
            lambda: [a.dtype.str for a in NP_STAMP_SCALARS])
        for name, value, reads in NP_DECLINED:
            add(f"numpy declined: {name}", lambda v=value: refused(TypeError, "", dumps, [v], option=NP),
                lambda v=value, r=reads: [v.dtype.str for _ in range(r)])
            add(f"numpy declined: {name}, default", lambda v=value: dumps([v], option=NP, default=lambda o: o.shape),
                lambda v=value, r=reads: [v.dtype.str for _ in range(r)])
        add("numpy declined, default raises", lambda: refused(TypeError, "Type is not JSON serializable", dumps,
                                                               [NP_DECLINED[0][1]], option=NP, default=raising_default))
        add("numpy without the option", lambda: [refused(TypeError, "Type is not JSON serializable: numpy", dumps,
                                                         [v]) for v in (NP_INTS[0], NP_SCALARS[0])])

    # loads
    add("loads bytes", lambda: loads(DOC))
    add("loads bytearray", lambda: loads(bytearray(DOC)))
    add("loads memoryview", lambda: loads(memoryview(DOC)))
    add("loads str ascii", lambda: loads('{"a": [1, 2.5, "x", null, true]}'))
    add("loads str non-ascii (new str)", lambda: loads(DOC_STR[:-1] + DOC_STR[-1:]))
    add("loads subclasses", lambda: [loads(B(DOC)), loads(BA(DOC)), loads(S(DOC_STR))])
    add("loads numbers", lambda: loads(b"[0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615,"
                                       b" 18446744073709551616, -9223372036854775809, 1.5, -0.0, 1e308, 1e-400,"
                                       b" 0.1e1, 123456789012345678901234567890]"))
    add("loads strings", lambda: loads('["", "a", "' + "x" * 100 + '", "é", "日本語", "🔥", "' + "é" * 70 + '"]'))
    add("loads escapes", lambda: loads(ESCAPED))
    add("loads literals and empties", lambda: loads(b'[true, false, null, [], {}, [[]], {"a": {}}, ""]'))
    add("loads duplicate keys", lambda: gives({"a": 2}, loads, b'{"a": [1], "a": 2}'))
    add("loads key cache (shared keys)", lambda: loads(KEYS))
    add("loads key cache (evictions)", lambda: loads(MANY_KEYS))
    add("loads long/non-ascii/escaped keys", lambda: loads(LONG_KEYS))
    add("loads 1024 deep", lambda: loads(b"[" * 1024 + b"]" * 1024))
    add("loads big document", lambda: loads(BIG_DOC))
    add("loads in a new thread", lambda: on_thread(lambda: loads(DOC)), lambda: on_thread(lambda: None))
    add("loads decode errors", decode_errors)
    add("loads invalid input type", lambda: [refused(JSONDecodeError, "Input must be bytes", loads, v)
                                             for v in (1, None, [b"[]"], 1.5)])  # fmt: skip
    add("loads non-contiguous memoryview", lambda: refused(BufferError, "", loads, memoryview(b"[1,2,3,4]")[::2]))
    add("loads surrogate str", lambda: refused(JSONDecodeError, "str is not valid UTF-8", loads, '["\ud800"]'))
    add("loads argument count", lambda: [refused(TypeError, "", loads), refused(TypeError, "", loads, b"1", b"2")])

    # a sub-interpreter of its own GIL imports the module, calls, and is ended: the module
    # state, its caches and the key cache go with it
    if interpreters is not None:
        # making and ending an interpreter moves the C heap by hundreds of bytes either way:
        # only the references and blocks of this one tell
        add("sub-interpreter: import, dumps, loads", lambda: in_interpreter(SUB_CODE),
            lambda: in_interpreter(SUB_BASE), cost=30)

    # allocation failures on the way (the leak test of every point is tests/test_nomemory.py)
    if _testcapi is not None:
        add("dumps failed allocations", lambda: on_thread(lambda: [
            with_failing_allocation(n, dumps, BIG) for n in range(6)]), lambda: on_thread(lambda: None))
        add("dumps failed sort snapshot",
            lambda: with_failing_allocation(1, dumps, {"b": [1], "a": S("x")}, None, SORT))
        add("loads failed allocations", lambda: [with_failing_allocation(n, loads, DOC) for n in range(25)])
    return k


SUB_PATH = f"import sys\nsys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r})\nimport datetime\n"
SUB_BASE = SUB_PATH + "datetime.date(2020, 1, 1).isoformat()\n"
SUB_CODE = SUB_PATH + (
    "import marlune\n"
    "marlune.dumps({'b': [1, 'é', datetime.date(2020, 1, 1)], 'a': None}, option=marlune.OPT_SORT_KEYS)\n"
    "marlune.loads(b'[{\"key\": [1, 2.5, \"x\"]}, {\"key\": {}}]')\n"
)


def in_interpreter(code):
    interp = interpreters.create()
    try:
        interp.exec(code)
    finally:
        interp.close()


def invalid_args():
    for args, kwargs, message in INVALID_ARGS:
        refused(TypeError, message, dumps, *args, **kwargs)


INVALID_ARGS = [
    ((), {}, "dumps() missing required argument 'obj' (pos 1)"),
    ((), {"option": 0}, "dumps() missing required argument 'obj' (pos 1)"),
    ((1, None, 0, 0), {}, "dumps() takes at most 3 positional arguments (4 given)"),
    ((1, None), {"default": None}, "dumps() got an unexpected or duplicate keyword argument"),
    ((1,), {"options": 0}, "dumps() got an unexpected or duplicate keyword argument"),
    ((1,), {"default": 5}, "default must be a callable"),
    ((1,), {"option": -1}, "Invalid opts"),
    ((1,), {"option": 2**70}, "Invalid opts"),
    ((1,), {"option": "1"}, "Invalid opts"),
    ((1,), {"option": 1.0}, "Invalid opts"),
    ((1, None, 4), {}, "marlune does not support OPT_NON_STR_KEYS"),
]

CACHED_TEXT = ["é" * 40, "日本" * 20]
dumps(CACHED_TEXT)  # makes (and caches) their UTF-8 forms

if np is not None:
    NP_INTS = [np.array([True, False]), np.array([-128, 127], dtype=np.int8), np.array([0, 255], dtype=np.uint8),
               np.array([-32768, 9], dtype=np.int16), np.array([65535], dtype=np.uint16),
               np.array([-(2**31)], dtype=np.int32), np.array([2**32 - 1], dtype=np.uint32),
               np.arange(-50, 50, dtype=np.int64), np.array([2**64 - 1, 0], dtype=np.uint64)]  # fmt: skip
    NP_FLOATS = [np.arange(100, dtype=np.float64) / 7, np.array([np.nan, np.inf, 0.1], dtype=np.float32),
                 np.array([0.5, 65504, -0.0], dtype=np.float16)]  # fmt: skip
    NP_SHAPES = {"b": np.arange(24, dtype=np.int32).reshape(2, 3, 4), "a": np.zeros((2, 0)), "c": np.arange(10)[7:],
                 "d": np.zeros(0, dtype="M8[s]")}  # fmt: skip
    NP_SCALARS = [np.float64(1.5), np.float32(0.1), np.float16(0.1), np.bool_(True), np.int8(-128), np.int16(7),
                  np.int32(-7), np.int64(2**62), np.uint8(255), np.uint16(1), np.uint32(2), np.uint64(2**64 - 1)]
    NP_STAMPS = [np.array([0, 10**9], dtype="M8[s]"), np.array([[1, 2]], dtype="M8[D]"),
                 np.array(["NaT", "2024-02-29T12:30:00.25"], dtype="M8[ms]"), np.array([7], dtype="M8[25s]")]
    NP_STAMP_SCALARS = [np.datetime64("2024-02-29T12:30:00.25"), np.datetime64("NaT"), np.datetime64(5, "D"),
                        np.datetime64(-1, "3M")]  # fmt: skip
    _late = np.zeros(12, dtype="M8[D]")
    _late[9] = np.datetime64(2932897, "D")
    # name, value, dtype.str reads that marlune makes to refuse it
    NP_DECLINED = [
        ("not contiguous", np.arange(6).reshape(2, 3).T, 0),
        ("byte-swapped", np.arange(3, dtype=">i4"), 1),
        ("0-d", np.array(5), 1),
        ("complex", np.array([1j]), 1),
        ("timedelta64", np.array([1], dtype="m8[s]"), 1),
        ("datetime64 generic unit", np.array([0, 1], dtype=np.int64).view("M8"), 1),
        ("datetime64 out of range", _late, 1),
        ("complex scalar", np.complex128(1j), 0),
    ]


def plant():
    # one reference (held in a list) and one block per call: what a forgotten Py_DECREF does
    _PLANTED.append(object())


def plant_heap():
    # 64 bytes of C heap per call: what a forgotten free does
    _LIBC.malloc(64)


_PLANTED = []
_LIBC = ctypes.CDLL(None)
_LIBC.malloc.restype = ctypes.c_void_p
_LIBC.malloc.argtypes = [ctypes.c_size_t]


# ---- measuring ------------------------------------------------------------------------------


def growth(body, loops, rounds):
    """Per-round growths (references, blocks, heap bytes) of loops runs of body, after a
    warm-up."""
    for _ in range(max(loops // 4, 20 if loops > 20 else 2)):
        body()
    out = []
    for _ in range(rounds):
        before = readings()
        for _ in range(loops):
            body()
        after = readings()
        out.append(tuple(a - b for a, b in zip(after, before)))
    return out


def smallest(rounds):
    return tuple(min(r[i] for r in rounds) for i in range(3))


# A kind leaks when one call keeps at least half a reference or block on the smallest round,
# or 24 bytes of C heap (the heap hands out at least 32 for the smallest allocation; making
# and ending a thread alone moves it by a few bytes per call).
LIMITS = (0.5, 0.5, 24.0)


def leaks(figures, heap_counts):
    return any(v >= lim for v, lim in zip(figures, LIMITS if heap_counts else LIMITS[:2]))


def measure(body, baseline, control, loops, rounds, extra, heap_counts):
    """Growth per call of body, less its baseline and the control; more rounds while it
    looks like a leak."""
    got = growth(body, loops, rounds)
    base = growth(baseline, loops, rounds) if baseline else None

    def per_call():
        g = smallest(got)
        b = smallest(base) if base else control
        return tuple((g[i] - b[i]) / loops for i in range(3))

    for _ in range(extra):
        if not leaks(per_call(), heap_counts):
            break
        got += growth(body, loops, rounds)
        if base is not None:
            base += growth(baseline, loops, rounds)
    return per_call()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs per kind (the suite's test)")
    parser.add_argument("--only", action="append", default=[], metavar="TEXT", help="kinds whose name has TEXT")
    parser.add_argument("--list", action="store_true", help="list the kinds and exit")
    parser.add_argument("--plant", action="store_true", help="add two kinds that leak on purpose")
    args = parser.parse_args()

    todo = kinds()
    if args.plant:
        todo.append(("planted leak (on purpose)", plant, None, 1))
        todo.append(("planted heap leak (on purpose)", plant_heap, None, 1))
    if args.only:
        todo = [t for t in todo if any(s in t[0] for s in args.only)]
    if args.list:
        print("\n".join(name for name, _, _, _ in todo))
        return 0
    loops, rounds, extra = (50, 3, 2) if args.quick else (150, 4, 3)

    # every body once: each must take the path its name says
    broken = []
    for name, body, _, _ in todo:
        try:
            body()
        except WrongPath as exc:
            broken.append(f"{name}: {exc}")
    if broken:
        print("leaks: these kinds no longer take their path:\n  " + "\n  ".join(broken), file=sys.stderr)
        return 2

    start = time.monotonic()
    control = smallest(growth(lambda: None, loops, rounds))
    width = max(len(name) for name, _, _, _ in todo)
    print(f"{'kind':<{width}}  {'refs/call':>9}  {'blocks/call':>11}  {'heap B/call':>11}  verdict")
    leaking = []
    for name, body, baseline, cost in todo:
        # what the readings hold themselves is the same for any number of calls
        figures = measure(body, baseline, control, max(4, loops // cost), rounds, extra, cost == 1)
        leak = leaks(figures, cost == 1)
        refs, blocks, heap = figures
        if leak:
            leaking.append(name)
        heap_text = f"{heap:11.1f}" if cost == 1 else f"{'-':>11}"
        print(f"{name:<{width}}  {refs:9.2f}  {blocks:11.2f}  {heap_text}  {'LEAK' if leak else 'ok'}", flush=True)
    print(f"\n{len(todo)} kinds, {loops} calls (costly ones fewer) x {rounds}+ rounds each, "
          f"{time.monotonic() - start:.0f} s"
          + ("" if np is not None else "; numpy not installed: its kinds left out")
          + ("" if _mallinfo2 is not None else "; no mallinfo2: heap bytes not measured"))
    if leaking:
        print(f"leaking: {', '.join(leaking)}")
        return 1
    print("no leaks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
