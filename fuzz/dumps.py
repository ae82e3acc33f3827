#!/usr/bin/env python3
"""A differential fuzzer of marlune.dumps.

Every case is made from (seed, case number) alone: an object graph of each type dumps
writes or refuses, random options, and in some cases hooks that run while the graph is
written (default, tzinfo.utcoffset, __del__, gc callbacks). Three kinds of case:

- plain: nothing changes the graph. The output must be the standard json module's text of
  the same value (floats in this library's layout, date/time values as their text), a
  refusal must be the documented TypeError, and no object's reference count may move.
- mirrored: default and utcoffset change lists and dict values as they are written. The
  graph is built twice: dumps writes one, a reference walk that makes the same changes at
  the same points writes the other, and both must agree.
- chaos: hooks clear, grow and rekey containers, free objects whose finalizers change more,
  and run with gc thresholds of 1 and gc callbacks. The call must return valid JSON or raise
  TypeError (or what a hook raised), and nothing may leak or be freed early.

    fuzz/dumps.py --seconds 60          run cases in a worker process, so that a crash is recorded
    fuzz/dumps.py --seed N --case K     one case again, in this process
    fuzz/dumps.py --replay FILE         a case saved under build/fuzz/crashes/

Exit status 0 when every case passed, 1 otherwise.
"""

import os

# numpy's thread pool is of no use here
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import collections
import ctypes
import datetime as dt
import enum
import gc
import json
import math
import mmap
import random
import re
import struct
import subprocess
import sys
import time
import traceback
import warnings
import types
import weakref
from pathlib import Path

import marlune

try:
    import numpy as np
except ImportError:
    np = None

try:
    import _testcapi
except ImportError:
    _testcapi = None

try:
    import zoneinfo

    ZONES = [zoneinfo.ZoneInfo(k) for k in ("Europe/Paris", "America/St_Johns", "Asia/Kathmandu", "Africa/Monrovia", "UTC")]
except Exception:  # no time zone data
    ZONES = []

# casts of random values to narrow float types overflow, as they are meant to
warnings.filterwarnings("ignore", category=RuntimeWarning, module=__name__)

TOP = Path(__file__).resolve().parents[1]
CRASHES = TOP / "build" / "fuzz" / "crashes"

INDENT = marlune.OPT_INDENT_2
SORT = marlune.OPT_SORT_KEYS
NAIVE_UTC = marlune.OPT_NAIVE_UTC
OMIT_US = marlune.OPT_OMIT_MICROSECONDS
UTC_Z = marlune.OPT_UTC_Z
PT_DATETIME = marlune.OPT_PASSTHROUGH_DATETIME
PT_SUBCLASS = marlune.OPT_PASSTHROUGH_SUBCLASS
NUMPY = marlune.OPT_SERIALIZE_NUMPY
STRICT = marlune.OPT_STRICT_INTEGER
NEWLINE = marlune.OPT_APPEND_NEWLINE
OPTION_NAMES = [n for n in dir(marlune) if n.startswith("OPT_") and getattr(marlune, n)]
FLAGS = [getattr(marlune, n) for n in OPTION_NAMES if n != "OPT_NON_STR_KEYS"]
MAX_DEPTH = 254  # nested containers
MAX_DEFAULT_DEPTH = 254  # default is refused once this many replacements are open

# Containers are read through these, never through methods a subclass may override.
d_len, d_keys, d_items, d_get, d_set, d_del, d_has, d_clear = (
    dict.__len__, dict.keys, dict.items, dict.__getitem__, dict.__setitem__, dict.__delitem__,
    dict.__contains__, dict.clear)
l_len, l_get, l_set, l_del, l_ins, l_ext, l_clear, l_rev = (
    list.__len__, list.__getitem__, list.__setitem__, list.__delitem__, list.insert, list.extend,
    list.clear, list.reverse)


def tp_name(t):
    """The C-level name of a type, as the refusal message spells it."""
    # tp_name follows the variable-size object header (refcount, type, size)
    return ctypes.c_char_p.from_address(id(t) + 3 * ctypes.sizeof(ctypes.c_void_p)).value.decode()


def plain_str(s):
    """The text of a str or of a subclass's storage, as an exact str."""
    return str.encode(s, "utf-8", "surrogatepass").decode("utf-8", "surrogatepass")


def has_surrogate(s):
    try:
        str.encode(s, "utf-8")
    except UnicodeEncodeError:
        return True
    return False


def passes_through(exc):
    """What dumps raises unchanged instead of wrapping it in a TypeError."""
    return not isinstance(exc, Exception) or isinstance(exc, MemoryError)


def opt_text(option):
    if option is None:
        return "None"
    names = [n for n in OPTION_NAMES if option & getattr(marlune, n)]
    return " | ".join(names) or "0"


# ---- float texts ---------------------------------------------------------------------


def split_digits(text):
    """Digits and decimal exponent of the first digit, from a repr-like text of a positive
    finite number ('1.5e-07', '123.25', '1e+16')."""
    mantissa, _, exp = text.partition("e")
    whole, _, frac = mantissa.partition(".")
    digits = (whole + frac).lstrip("0")
    shift = len(whole + frac) - len(digits)  # leading zeros dropped
    e = int(exp or 0) + len(whole) - 1 - shift
    return digits.rstrip("0") or "0", e


def layout(negative, digits, e, low, high):
    sign = "-" if negative else ""
    n = len(digits)
    if e < low or e > high:
        return f"{sign}{digits[0]}{'.' + digits[1:] if n > 1 else ''}e{'+' if e >= 0 else '-'}{abs(e)}"
    if e >= n - 1:
        return f"{sign}{digits}{'0' * (e + 1 - n)}.0"
    if e < 0:
        return f"{sign}0.{'0' * (-e - 1)}{digits}"
    return f"{sign}{digits[: e + 1]}.{digits[e + 1:]}"


def float_text(x):
    """This library's text of a finite float: repr's shortest digits, fixed notation for
    decimal exponents from -5 to 15."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    digits, e = split_digits(repr(abs(x)))
    return layout(x < 0, digits, e, -5, 15)


def single_text(x):
    """The text of a finite binary32 value: numpy's shortest digits, fixed notation for
    decimal exponents from -6 to 12."""
    if x == 0:
        return "-0.0" if np.signbit(x) else "0.0"
    digits, e = split_digits(np.format_float_scientific(abs(x), unique=True, trim="-"))
    return layout(bool(np.signbit(x)), digits, e, -6, 12)


# ---- the objects of a graph ----------------------------------------------------------


class Str(str):
    def __str__(self):
        raise AssertionError("dumps called __str__ of a str subclass")


class Int(int):
    def __int__(self):
        raise AssertionError("dumps called __int__ of an int subclass")

    def __index__(self):
        raise AssertionError("dumps called __index__ of an int subclass")


class Level(enum.IntEnum):
    LOW = 0
    TOP = 2**64 - 1
    BOTTOM = -(2**63)


class Color(str, enum.Enum):
    RED = "réd"
    ESCAPED = 'a"\\\n\x01'
    ASTRAL = "😀𝄞"


class Dict(dict):
    def items(self):
        raise AssertionError("dumps called items of a dict subclass")

    def keys(self):
        raise AssertionError("dumps called keys of a dict subclass")

    def __iter__(self):
        raise AssertionError("dumps called __iter__ of a dict subclass")

    def __getitem__(self, key):
        raise AssertionError("dumps called __getitem__ of a dict subclass")

    def __len__(self):
        raise AssertionError("dumps called __len__ of a dict subclass")


class List(list):
    def __iter__(self):
        raise AssertionError("dumps called __iter__ of a list subclass")

    def __getitem__(self, index):
        raise AssertionError("dumps called __getitem__ of a list subclass")

    def __len__(self):
        raise AssertionError("dumps called __len__ of a list subclass")


class MyDate(dt.date):
    pass


class MyDateTime(dt.datetime):
    pass


class MyTime(dt.time):
    pass


class Opaque:
    """An object only default can write."""

    __slots__ = ("__weakref__",)


class Stop(BaseException):
    """An exception that is not an Exception: dumps must let it through as it is."""


if np is not None:

    class SubArray(np.ndarray):
        pass


SELF = object()  # a Hook whose default result is the hook itself


class Hook:
    """An unsupported object: default runs its actions, then returns its result or raises."""

    __slots__ = ("index", "result", "exc", "actions", "fin", "__weakref__")

    def fire(self, world):
        world.run(self.actions)
        if self.exc is not None:
            raise self.exc
        r = self.result
        if r is SELF:
            return self
        if type(r) is Factory:
            return r.make()
        return r

    def __repr__(self):
        return f"<Hook#{self.index}>"


class Factory:
    """A result made afresh at every call, so that dumps holds its only reference."""

    __slots__ = ("make",)

    def __init__(self, make):
        self.make = make

    def __repr__(self):
        return "<fresh value>"


class Fin:
    """Runs actions when it is freed."""

    __slots__ = ("world", "actions", "__weakref__")

    def __init__(self, world, actions):
        self.world = world
        self.actions = actions

    def __del__(self):
        w = self.world
        if w is not None:
            w.run(self.actions)


class Tz(dt.tzinfo):
    """A tzinfo written in Python: runs actions, then answers result or raises exc."""

    def __init__(self, result, exc=None, world=None, actions=()):
        self.result = result
        self.exc = exc
        self.world = world
        self.actions = actions

    def utcoffset(self, when):
        if self.world is not None:
            self.world.run(self.actions)
        if self.exc is not None:
            raise self.exc
        return self.result

    def dst(self, when):
        return None

    def tzname(self, when):
        return None

    def __repr__(self):
        return f"Tz({self.result!r}, exc={self.exc!r}, actions={list(self.actions)!r})"


# ---- the world of one case -----------------------------------------------------------


class World:
    """One graph with everything its hooks act on."""

    def __init__(self, mode):
        self.mode = mode
        self.root = None
        self.conts = []  # lists and dicts that actions change, by index
        self.hooks = []
        self.excs = []  # every exception a hook may raise
        self.weak = []  # weak references to objects that must be gone after the case
        self.tzs = []
        self.budget = 0
        self.serial = 0
        self.policy = None  # what default does with objects that are not hooks
        self.fallback_exc = None
        self.default = None
        self.gc_actions = ()
        self.garbage_fins = 0
        self.fake_numpy = False

    def run(self, actions):
        for a in actions:
            if self.budget <= 0:
                return
            self.budget -= 1
            try:
                apply_action(self, a)
            except (IndexError, KeyError):
                # a collection run by an allocation inside the action (gc callbacks,
                # finalizers) changed the container under it
                pass

    def resolve(self, arg):
        kind, x = arg
        if kind == "v":
            return x
        if kind == "c":
            return self.conts[x % len(self.conts)] if self.conts else None
        if kind == "h":
            return self.hooks[x % len(self.hooks)] if self.hooks else None
        # "fresh": new objects of text sizes around the remembered-key limit
        self.serial += 1
        n = [1, 8, 20, 21, 22, 30][x % 6]
        return {f"f{self.serial:04d}{j}".ljust(n, "x"): [self.serial, j] for j in range(3)}


def fresh_key(world, like):
    """A new str of the length of like, with another text (a freed key's address is likely
    to be taken by it)."""
    world.serial += 1
    n = len(like) if isinstance(like, str) else 4
    tag = f"{world.serial:x}"
    return ("z" + tag + "_" * n)[:n] if n > len(tag) else tag


def apply_action(world, action):
    # where: the index of the container acted on (one being written around the hook, as
    # often as not), or -1 for any
    op, where, target, arg = action
    if op == "gc":
        gc.collect(0 if target % 4 else 1)
        return
    if op == "drop":
        h = world.hooks[target % len(world.hooks)] if world.hooks else None
        if h is not None:
            h.fin = None
            if world.mode == "chaos":
                h.result = None
        return
    if not world.conts:
        return
    c = world.conts[where if where >= 0 else target % len(world.conts)]
    if c is None:  # a tuple or a container no action changes
        return
    value = world.resolve(arg)
    chaos = world.mode == "chaos"
    if isinstance(c, list):
        n = l_len(c)
        if op == "clear":
            l_clear(c)
        elif op == "grow":
            l_ext(c, [value] * (1 + target % 40))
        elif op == "del" and n:
            l_del(c, target % n)
        elif op == "ins":
            l_ins(c, target % (n + 1), value)
        elif op in ("set", "rekey") and n:
            l_set(c, target % n, value)
        elif op == "rev":
            l_rev(c)
        return
    keys = list(d_keys(c))
    n = len(keys)
    if op == "set" or (op in ("ins", "grow") and not chaos):
        if n:
            d_set(c, keys[target % n], value)
    elif op == "del":
        if n:
            d_del(c, keys[target % n])
    elif not chaos:
        return  # for dicts, only value changes and deletions have a reference
    elif op == "clear":
        d_clear(c)
    elif op in ("grow", "ins"):
        for j in range(1 + target % 30):
            world.serial += 1
            d_set(c, f"g{world.serial}".ljust(8 + j % 16, "."), value)
    elif op == "rekey":
        items = list(d_items(c))
        d_clear(c)
        for k, v in items:
            d_set(c, fresh_key(world, k), v)


LIST_OPS = ["clear", "grow", "del", "ins", "set", "set", "rev", "gc"]
CHAOS_OPS = LIST_OPS + ["rekey", "rekey", "drop", "drop"]


# ---- the generator -------------------------------------------------------------------

POOLS = [
    "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789 _-",
    "".join(map(chr, range(32))) + '"\\/\x7f',
    "éüßñ€£¥©®µ¶·½\xa0\xff",
    "日本語中文한국어ひらがなカタカナ\u2028\u2029\ufeff\uffff\ue000",
    "😀🔥🎉𝄞𐍈\U0010ffff\U00010000",
]
SURROGATES = "\ud800\udbff\udc00\udfff"
STR_LENGTHS = [0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 20, 21, 22, 23, 24, 25, 31, 32, 33, 63, 64, 65, 100]
KEY_LENGTHS = [0, 1, 3, 7, 8, 15, 16, 18, 19, 20, 21, 22, 24, 30]
EDGE_INTS = [0, 1, -1, 9, 10, 99, 100, 127, -128, 255, 256, 2**15, 2**16 - 1, 2**30 - 1, 2**30, 2**31 - 1,
             -(2**31), 2**32 - 1, 2**32, 99999999, 100000000, 999999999, 10**9, 2**53 - 1, 2**53, -(2**53 - 1),
             -(2**53), 2**60 - 1, 2**60, 2**62, 10**15, 10**16 - 1, 10**18, 10**19, 2**63 - 1, 2**63,
             -(2**63), -(2**63 - 1), 2**64 - 1, 2**64 - 2]
BAD_INTS = [2**64, 2**64 + 7, -(2**63) - 1, 2**100, -(2**70), 10**30]
SPECIAL_FLOATS = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
                  2.225073858507201e-308, 1.7976931348623157e308, 1e16, 1e15, 9999999999999998.0, 1e-5, 1e-6,
                  0.00001234, 0.1, 0.5, 1.5, 100.0, 123456789012345.67, 1e23, 1e22, 2**53 + 0.0, -1e-7]
OFFSET_EDGES = [0, 1, -1, 999999, -999999, 59999999, -60000001, 86399999999, -86399999999]


class Gen:
    """Builds a World from a random stream; the same stream builds the same world."""

    def __init__(self, rng, mode):
        self.rng = rng
        self.mode = mode
        self.w = World(mode)
        self.nodes = 0
        self.max_nodes = rng.choice([10, 40, 120, 300])
        self.poison = rng.choice([0, 0, 0, 0.004, 0.02])  # rate of values that are refused
        self.hook_rate = {"plain": rng.choice([0, 0.02, 0.06]), "mirror": 0.08, "chaos": 0.1}[mode]
        self.dt_rate = rng.choice([0, 0.03, 0.1])
        self.np_rate = rng.choice([0, 0.04, 0.12, 0.3]) if np is not None else 0
        self.open = []  # indexes of the containers being made
        self.key_pool = [self.text(self.rng.choice(KEY_LENGTHS)) for _ in range(rng.randint(1, 12))]

    # -- scalars

    def text(self, n=None):
        rng = self.rng
        if n is None:
            n = rng.choice(STR_LENGTHS) if rng.random() < 0.97 else rng.choice([200, 1000, 4100])
        pool = "".join(rng.sample(POOLS, rng.choice([1, 1, 1, 2, 3])))
        return "".join(rng.choices(pool, k=n))

    def string(self):
        rng = self.rng
        s = self.text()
        if rng.random() < self.poison * 5:
            i = rng.randint(0, len(s))
            s = s[:i] + rng.choice(SURROGATES) + s[i:]
        r = rng.random()
        if r < 0.05:
            return Str(s)
        if r < 0.07:
            return rng.choice(list(Color))
        if r < 0.08 and np is not None:
            return np.str_(s)
        return s

    def integer(self):
        rng = self.rng
        if rng.random() < self.poison * 5:
            v = rng.choice(BAD_INTS)
        elif rng.random() < 0.4:
            v = rng.choice(EDGE_INTS)
        else:
            v = rng.getrandbits(rng.randint(1, 64))
            if v <= 2**63 and rng.random() < 0.5:
                v = -v
        r = rng.random()
        if r < 0.05:
            return Int(v)
        if r < 0.07:
            return rng.choice(list(Level))
        return v

    def floating(self):
        rng = self.rng
        kind = rng.randrange(6)
        if kind == 0:
            return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if kind == 1:
            return rng.choice(SPECIAL_FLOATS)
        if kind == 2:  # subnormal
            x = struct.unpack("<d", rng.getrandbits(52).to_bytes(8, "little"))[0]
            return -x if rng.random() < 0.5 else x
        if kind == 3:
            return round(rng.uniform(-1000, 1000), rng.randrange(8))
        if kind == 4:
            return float(10 ** rng.randrange(-30, 30)) * rng.choice([1, -1, 1.5, 9.999999999999998])
        return rng.random() * 10 ** rng.randrange(-320, 300)

    def key(self):
        rng = self.rng
        r = rng.random()
        if r < self.poison * 3:
            return rng.choice([1, None, 2.5, (1,), b"k", True, "a\udc80b"])
        if r < 0.45:
            return rng.choice(self.key_pool)
        if r < 0.5:
            return Str(self.text(rng.choice(KEY_LENGTHS)))
        return self.text(rng.choice(KEY_LENGTHS))

    # -- date and time

    def offset(self):
        rng = self.rng
        shape = rng.randrange(6)
        if shape == 0:
            return dt.timedelta(0)
        if shape == 1:
            return dt.timedelta(minutes=rng.randint(-1439, 1439))
        if shape == 2:
            return dt.timedelta(seconds=rng.randint(-86399, 86399))
        if shape == 3:
            return dt.timedelta(microseconds=rng.randint(-86399999999, 86399999999))
        if shape == 4:
            return dt.timedelta(microseconds=rng.choice(OFFSET_EDGES))
        return dt.timedelta(hours=rng.randint(-23, 23), minutes=rng.choice([0, 30, 45]))

    def tzinfo(self):
        rng = self.rng
        r = rng.random()
        if r < 0.35:
            return None
        if r < 0.45:
            return dt.timezone.utc
        if r < 0.65:
            off = self.offset()
            return dt.timezone(off, self.text(3)) if rng.random() < 0.3 else dt.timezone(off)
        if r < 0.72 and ZONES:
            return rng.choice(ZONES)
        # a tzinfo written in Python
        result, exc = rng.choice([self.offset(), self.offset(), None]), None
        if rng.random() < self.poison * 10:
            bad = rng.randrange(4)
            if bad == 0:
                result = rng.choice([5, "01:00", dt.timedelta(hours=24), dt.timedelta(days=-1), dt.timedelta(days=3)])
            else:
                exc = self.exception()
        actions = ()
        if self.mode != "plain" and rng.random() < 0.6:
            actions = self.actions()
        tz = Tz(result, exc, self.w if actions else None, actions)
        self.w.tzs.append(tz)
        self.w.weak.append(weakref.ref(tz))
        return tz

    def moment(self):
        rng = self.rng
        year = rng.choice([rng.randint(1, 9999), rng.randint(1, 999), rng.randint(1890, 2100), 1, 9999])
        month = rng.randint(1, 12)
        day = rng.randint(1, 28)
        micro = rng.choice([0, 0, rng.randint(0, 999999), rng.randint(1, 9), 999999, 120000])
        clock = (rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), micro)
        kind = rng.randrange(7)
        sub = rng.random() < 0.05
        fold = rng.randint(0, 1)
        if kind <= 2:
            cls = MyDateTime if sub else dt.datetime
            return cls(year, month, day, *clock, tzinfo=self.tzinfo(), fold=fold)
        if kind <= 4:
            return (MyDate if sub else dt.date)(year, month, day)
        if kind == 5:
            return (MyTime if sub else dt.time)(*clock, tzinfo=self.tzinfo(), fold=fold)
        return rng.choice([dt.timedelta(seconds=5), dt.timezone.utc])  # refused

    # -- numpy

    def np_dtype(self):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return np.dtype(rng.choice(["c8", "c16", "U3", "S2", "O", "m8[s]", "g", "V4"]))
        if r < 0.3:
            unit = rng.choice(["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "us", "ns"])
            mult = rng.choice([1, 1, 1, 1, 2, 3, 7, 10, 15, 25, 100, 1000, 123456])
            if rng.random() < 0.05:
                return np.dtype("M8")
            return np.dtype(f"M8[{mult}{unit}]" if mult != 1 else f"M8[{unit}]")
        return np.dtype(rng.choice(["?", "f2", "f4", "f8", "f8", "i1", "i2", "i4", "i8", "u1", "u2", "u4",
                                    "u8", "q", "Q"]))

    def dt64_ints(self, dtype, n):
        rng = self.rng
        unit, mult = np.datetime_data(dtype)
        lo, hi = dt64_range(unit, mult)
        out = []
        for _ in range(n):
            r = rng.random()
            if r < 0.1:
                v = -(2**63)  # NaT
            elif r < 0.75 and lo is not None:
                v = rng.randint(lo, hi)
            elif r < 0.85 and lo is not None:
                v = rng.choice([lo, hi, lo - 1, hi + 1])
            else:
                v = rng.getrandbits(64) - 2**63
            out.append(max(-(2**63), min(2**63 - 1, v)))
        return out

    def np_array(self):
        rng = self.rng
        dtype = self.np_dtype()
        ndim = rng.choice([0, 1, 1, 1, 2, 2, 3, 4])
        shape = tuple(rng.choice([0, 1, 1, 2, 3, 4, 5]) for _ in range(ndim))
        if ndim == 1 and rng.random() < 0.1 and dtype.kind in "biuf" and dtype.itemsize != 2:
            shape = (rng.choice([1023, 1024, 1025, 2500]),)
        n = math.prod(shape)
        if dtype.kind == "M":
            a = np.array(self.dt64_ints(dtype, n), dtype=np.int64).view(dtype)
        elif dtype.kind in "biuf":
            if dtype.kind == "f" and rng.random() < 0.5:
                a = np.array([self.floating() for _ in range(n)], dtype=np.float64).astype(dtype)
            else:
                a = np.frombuffer(rng.randbytes(n * dtype.itemsize), dtype=dtype).copy()
                if dtype.kind == "b" and rng.random() < 0.7:
                    a = a.view(np.uint8) & 1
                    a = a.view(np.bool_)
        elif dtype.kind == "O":
            a = np.array([rng.randint(0, 9) for _ in range(n)] + [None], dtype=object)[:n]
        else:
            a = np.zeros(n, dtype=dtype)
        a = a.reshape(shape)
        form = rng.randrange(10)
        if form == 0 and ndim >= 1 and shape[-1] > 1:
            a = a[..., ::2]
        elif form == 1 and ndim >= 2:
            a = a.T
        elif form == 2 and dtype.itemsize > 1 and dtype.kind != "O":
            a = a.astype(dtype.newbyteorder())
        elif form == 3 and ndim >= 1 and shape[0] > 1:
            a = a[1:]
        elif form == 4:
            a = np.asfortranarray(a)
        elif form == 5:
            a.flags.writeable = False
        if rng.random() < 0.04:
            a = a.view(SubArray)
        return a

    def np_scalar(self):
        rng = self.rng
        dtype = self.np_dtype()
        if dtype.kind == "M":
            if dtype.str.endswith("M8"):
                return np.datetime64("NaT")
            return np.array(self.dt64_ints(dtype, 1), dtype=np.int64).view(dtype)[0]
        if dtype.kind in "biuf":
            if dtype.kind == "f":
                return dtype.type(self.floating())
            return np.frombuffer(rng.randbytes(dtype.itemsize), dtype=dtype)[0] if dtype.kind != "b" else np.bool_(rng.random() < 0.5)
        if dtype.kind == "U":
            return np.str_(self.text())
        return np.zeros(1, dtype=dtype)[0]

    # -- hooks

    def exception(self):
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            exc = rng.choice([KeyboardInterrupt("hook"), SystemExit(3), Stop("hook"), MemoryError("hook")])
        else:
            exc = rng.choice([ValueError, KeyError, TypeError, RuntimeError, ZeroDivisionError])(self.text(rng.choice([0, 5, 12])))
        self.w.excs.append(exc)
        return exc

    def action(self):
        rng = self.rng
        ops = CHAOS_OPS if self.mode == "chaos" else LIST_OPS
        op = rng.choice(ops)
        r = rng.random()
        if r < 0.4:
            arg = ("v", self.scalar())
        elif r < 0.55:
            arg = ("c", rng.randrange(1000))
        elif r < 0.7:
            arg = ("h", rng.randrange(1000))
        elif r < 0.8 and self.mode == "chaos":
            arg = ("fresh", rng.randrange(6))
        else:
            arg = ("v", self.value(3))
        where = rng.choice(self.open) if self.open and rng.random() < 0.6 else -1
        return (op, where, rng.randrange(1000), arg)

    def actions(self):
        return tuple(self.action() for _ in range(self.rng.choice([1, 1, 2, 3, 5])))

    def hook(self, depth):
        rng = self.rng
        w = self.w
        h = Hook()
        h.index = len(w.hooks)
        w.hooks.append(h)
        w.weak.append(weakref.ref(h))
        h.actions = self.actions() if self.mode != "plain" and rng.random() < 0.8 else ()
        h.exc = self.exception() if rng.random() < max(self.poison * 10, 0.02) else None
        h.fin = None
        r = rng.random()
        if r < 0.03:
            h.result = SELF
        elif r < 0.08:
            h.result = [h] if rng.random() < 0.5 else self.hook(depth + 1) if depth < 8 else None
        elif r < 0.2 and self.mode == "chaos":
            world, acts = w, self.actions()

            def make(world=world, acts=acts):
                inner = Hook()
                inner.index = -1
                inner.actions, inner.exc, inner.result = (), None, "inner"
                inner.fin = Fin(world, acts)
                return [inner, {"fresh": inner}]

            h.result = Factory(make)
        else:
            h.result = self.value(depth + 1)
        if self.mode == "chaos" and rng.random() < 0.4:
            h.fin = Fin(w, self.actions())
            w.weak.append(weakref.ref(h.fin))
        return h

    def default_chain(self):
        """Hooks that hand each other on for about the replacement limit."""
        n = self.rng.choice([MAX_DEFAULT_DEPTH, MAX_DEFAULT_DEPTH + 1, MAX_DEFAULT_DEPTH + 2, self.rng.randint(200, 260)])
        last = "end"
        for _ in range(n):
            h = Hook()
            h.index = len(self.w.hooks)
            h.actions, h.exc, h.fin, h.result = (), None, None, last
            self.w.hooks.append(h)
            last = h
        return last

    # -- containers

    def container(self, depth):
        # The container's place among those that actions change is taken before its
        # items are made, so that hooks among them can act on it.
        index = len(self.w.conts)
        self.w.conts.append(None)
        self.open.append(index)
        c = self.items(depth)
        self.open.pop()
        if type(c) in (list, dict, List, Dict):
            self.w.conts[index] = c
        if type(c) in (List, Dict):
            self.w.weak.append(weakref.ref(c))
        return c

    def items(self, depth):
        rng = self.rng
        n = rng.choice([0, 1, 2, 2, 3, 4, 5, 8]) if rng.random() < 0.95 else rng.randint(9, 60)
        kind = rng.randrange(20)
        if kind < 7:
            c = [self.value(depth + 1) for _ in range(n)]
            if n == 2 and rng.random() < 0.3:
                c = [self.floating(), self.floating()]
            return List(c) if kind == 6 else c
        if kind < 10:
            return tuple(self.value(depth + 1) for _ in range(n))
        d = {}
        for _ in range(n):
            d[self.key()] = self.value(depth + 1)
        if n > 2 and rng.random() < 0.1:  # holes left by deletions
            for k in list(d)[: n // 2]:
                del d[k]
        if kind == 17:
            od = collections.OrderedDict(d)
            if d and rng.random() < 0.5:
                od.move_to_end(next(iter(d)))
            return od
        if kind == 18:
            return collections.defaultdict(list, d)
        return Dict(d) if kind == 19 else d

    def deep(self):
        """A chain of containers about the nesting limit deep."""
        rng = self.rng
        depth = rng.choice([MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1, rng.randint(200, 260)])
        kinds = rng.sample(["list", "dict", "tuple", "List", "Dict"], rng.randint(1, 3))
        v = rng.choice([None, [], {}, (), [1.5, -2.5], "x", 7, List(), Dict()])
        if rng.random() < self.hook_rate * 5:
            v = self.hook(9)
        key = rng.choice(self.key_pool) if rng.random() < 0.5 else "k"
        for i in range(depth - (isinstance(v, (list, dict, tuple)) and 1)):
            kind = kinds[i % len(kinds)]
            if kind == "list":
                v = [v]
            elif kind == "List":
                v = List([v])
            elif kind == "tuple":
                v = (v,)
            elif kind == "dict":
                v = {key: v}
            else:
                v = Dict({key: v})
        return v

    # -- any value

    def scalar(self):
        r = self.rng.random()
        if r < 0.4:
            return self.string()
        if r < 0.7:
            return self.integer()
        if r < 0.92:
            return self.floating()
        return self.rng.choice([None, True, False])

    def value(self, depth=0):
        rng = self.rng
        self.nodes += 1
        r = rng.random()
        if r < self.hook_rate:
            return self.hook(depth)
        r = rng.random()
        if r < self.dt_rate:
            return self.moment()
        if r < self.dt_rate + self.np_rate:
            if self.nodes < self.max_nodes:
                return self.np_array() if rng.random() < 0.6 else self.np_scalar()
        if rng.random() < self.poison:
            return rng.choice([{1, 2}, b"bytes", 1j, Opaque(), bytearray(b"x"), MyDate(2020, 1, 2)])
        if depth < 6 and self.nodes < self.max_nodes and rng.random() < (0.55 if depth == 0 else 0.3):
            return self.container(depth)
        return self.scalar()

    def build(self):
        rng = self.rng
        w = self.w
        w.budget = rng.choice([5, 20, 60])
        roll = rng.random()
        if roll < 0.04:
            root = self.deep()
        elif roll < 0.06:
            root = [self.value(1), self.default_chain(), self.value(1)]
        else:
            root = self.value(0) if rng.random() < 0.15 else self.container(0)
            if rng.random() < 0.03:
                root = [root, self.deep()]
        w.root = root
        w.policy = rng.choice(["none", "name", "tolist", "tolist", "raise", "repr", "absent"])
        if w.policy == "raise":
            w.fallback_exc = self.exception()
        if w.policy == "absent" and not w.hooks:
            w.default = None
        else:
            w.default = make_default(w, rng.randrange(3))
        if self.mode == "chaos":
            if rng.random() < 0.5:
                w.gc_actions = self.actions()
            w.garbage_fins = rng.choice([0, 0, 1, 3])
            w.fake_numpy = np is not None and rng.random() < 0.05
        return w


def make_default(world, form):
    def fallback(obj):
        p = world.policy
        if p == "none":
            return None
        if p == "name":
            return type(obj).__name__
        if p == "raise":
            raise world.fallback_exc
        if p == "repr":
            return "object of " + type(obj).__name__
        # "tolist" (and "absent", for a default that is there only for hooks)
        if np is not None and isinstance(obj, (np.ndarray, np.generic)):
            return obj.tolist()
        if isinstance(obj, (dt.date, dt.time)):
            return obj.isoformat()
        if isinstance(obj, str):
            return plain_str(obj)
        if isinstance(obj, int):
            return int.__index__(obj)
        if isinstance(obj, dict):
            return {k: v for k, v in d_items(obj)}
        if isinstance(obj, list):
            return [l_get(obj, i) for i in range(l_len(obj))]
        return None if p == "absent" else type(obj).__name__

    def default(obj):
        if type(obj) is Hook:
            return obj.fire(world)
        return fallback(obj)

    if form == 0:
        return default

    class Callable:
        def __call__(self, obj):
            return default(obj)

    return Callable() if form == 1 else (lambda obj: default(obj))


# ---- datetime64 ----------------------------------------------------------------------

UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"]
UNIT_NAMES = ["years", "months", "weeks", "days", "hours", "minutes", "seconds", "milliseconds",
              "microseconds", "nanoseconds", "picoseconds", "femtoseconds", "attoseconds", "generic"]
US_PER = {"W": 604800000000, "D": 86400000000, "h": 3600000000, "m": 60000000, "s": 1000000, "ms": 1000, "us": 1}
PER_US = {"ns": 1000, "ps": 10**6, "fs": 10**9, "as": 10**12}
US_PER_DAY = 86400000000
FIRST_DAY, LAST_DAY = -719528, 2932896  # 0000-01-01 and 9999-12-31, in days from 1970-01-01
NAT = -(2**63)


def dt64_range(unit, mult):
    """The counts of a datetime64 unit that lie within years 0 to 9999."""
    if unit == "generic":
        return None, None
    if unit == "Y":
        lo, hi = -1970, 9999 - 1970
    elif unit == "M":
        lo, hi = -1970 * 12, (9999 - 1970) * 12 + 11
    elif unit in US_PER:
        lo, hi = FIRST_DAY * US_PER_DAY, (LAST_DAY + 1) * US_PER_DAY - 1
        s = US_PER[unit]
        return -((-lo) // (s * mult)), hi // (s * mult)
    else:
        s = PER_US[unit]
        lo, hi = FIRST_DAY * US_PER_DAY * s, ((LAST_DAY + 1) * US_PER_DAY) * s - 1
    return -((-lo) // mult), hi // mult


def dt64_spec(dtype_str):
    """(multiplier, unit) of a datetime64 dtype text, or None when dumps cannot read it."""
    m = re.fullmatch(r"[<=>|]M8(?:\[(\d*)(Y|M|W|D|h|m|s|ms|us|ns|ps|fs|as)\])?", dtype_str)
    if not m:
        return None
    if m.group(2) is None:
        return 1, "generic"
    mult = int(m.group(1)) if m.group(1) else 1
    return (mult, m.group(2)) if mult else None


def civil(days):
    """(year, month, day) of a day count from 1970-01-01, years 0 to 9999."""
    ordinal = days + dt.date(1970, 1, 1).toordinal()
    if ordinal >= 1:
        d = dt.date.fromordinal(ordinal)
        return d.year, d.month, d.day
    d = dt.date.fromordinal(ordinal + 146097)  # year 0 is year 400 of the next cycle
    return d.year - 400, d.month, d.day


def dt64_text(value, mult, unit, option):
    """The text of a datetime64 count, None for NaT, or a decline reason (a tuple)."""
    if value == NAT:
        return None
    if unit == "generic":
        return ("generic", value)
    p = value * mult
    hh = mm = ss = us = 0
    if unit in ("Y", "M"):
        year, month = (1970 + p, 1) if unit == "Y" else (1970 + p // 12, p % 12 + 1)
        day = 1
        if not 0 <= year <= 9999:
            return ("unrep", value, mult, unit)
    else:
        micro = p * US_PER[unit] if unit in US_PER else p // PER_US[unit]
        days, rest = divmod(micro, US_PER_DAY)
        if not FIRST_DAY <= days <= LAST_DAY:
            return ("unrep", value, mult, unit)
        year, month, day = civil(days)
        hh, rest = divmod(rest, 3600000000)
        mm, rest = divmod(rest, 60000000)
        ss, us = divmod(rest, 1000000)
    text = f"{year:04d}-{month:02d}-{day:02d}T{hh:02d}:{mm:02d}:{ss:02d}"
    if us and not option & OMIT_US:
        text += f".{us:06d}"
    if option & NAIVE_UTC:
        text += "Z" if option & UTC_Z else "+00:00"
    return text


NOTE_PREFIX = "marlune can't write this numpy object natively: "


def reason_message(r):
    kind = r[0]
    if kind == "contig":
        return "numpy array is not C contiguous; use ndarray.tolist() in default"
    if kind == "endian":
        return "numpy array is not native-endianness"
    if kind in ("zerod", "dtype"):
        return "unsupported datatype in numpy array"
    if kind == "generic":
        return "unsupported numpy.datetime64 unit: generic"
    if kind == "dt64dtype":
        return "unsupported numpy.datetime64 dtype: " + r[1]
    _, value, mult, unit = r
    return f"unrepresentable numpy.datetime64: {value} {UNIT_NAMES[UNITS.index(unit)]}" + (
        f" \u00d7 {mult}" if mult != 1 else "")


def reason_note(r):
    """The note, or (prefix, suffix) when part of it (numpy's flags) is not checked."""
    s = NOTE_PREFIX + reason_message(r)
    kind = r[0]
    if kind == "dt64dtype":
        return s
    if kind == "contig":
        return (s + " (flags=0x", f", shape={tuple(r[1])})")
    if kind == "zerod":
        return s + f" (0-d array, dtype.str='{r[1]}')"
    if kind in ("endian", "dtype"):
        return s + f" (dtype.str='{r[1]}')"
    if kind == "generic":
        return s + f" (value={r[1]}; a generic-unit datetime64 has no unit, so its value has no meaning)"
    return s + " (outside 0000-01-01T00:00:00 \u2026 9999-12-31T23:59:59.999999)"


# ---- the reference -------------------------------------------------------------------

NONCE = "@fz" + os.urandom(6).hex() + ":"
FLOAT_MARK = re.compile('"' + re.escape(NONCE) + r'(\d+)"')


class Refusal(Exception):
    """What dumps must raise: a TypeError with message (and cause and note), or, when kind
    is "pass", the exception exc itself."""

    def __init__(self, kind, message=None, cause=None, note=None, exc=None):
        super().__init__(kind, message)
        self.kind, self.message, self.cause, self.note, self.exc = kind, message, cause, note, exc


def refuse(message, cause=None, note=None, how="is"):
    if cause is not None and passes_through(cause):
        raise Refusal("pass", exc=cause)
    raise Refusal("type", message, (how, cause) if cause is not None else None, note)


def raise_utcoffset(kind, exc, how):
    if passes_through(exc):
        raise Refusal("pass", exc=exc)
    text = str(exc)
    message = f"{kind}.utcoffset() raised {tp_name(type(exc))}" + (f": {text}" if text else "")
    if "\0" in message:
        message = "marlune: error"  # a message with a NUL cannot be a C string
    raise Refusal("type", message, (how, exc))


class Reference:
    """The value that dumps writes, as plain lists, dicts, strs, ints and marked floats, for
    the json module to lay out. Walks the graph in dumps's order, calling default and
    utcoffset where dumps calls them, so that the first refusal is the one dumps raises."""

    def __init__(self, world, option):
        self.o = option
        self.default = world.default
        self.excs = world.excs
        self.depth = 0
        self.ddepth = 0
        self.floats = []
        self.slots = {}
        if np is not None:
            self.slots = {getattr(np, n): n for n in ("ndarray", "float64", "float32", "float16", "int8", "int16",
                                                       "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                                                       "bool_", "datetime64")}

    def output(self, root):
        v = self.conv(root)
        if self.o & INDENT:
            text = json.dumps(v, ensure_ascii=False, indent=2)
        else:
            text = json.dumps(v, ensure_ascii=False, separators=(",", ":"))
        text = FLOAT_MARK.sub(lambda m: self.floats[int(m.group(1))], text)
        out = text.encode()
        return out + b"\n" if self.o & NEWLINE else out

    def mark(self, text):
        self.floats.append(text)
        return f"{NONCE}{len(self.floats) - 1}"

    def enter(self):
        if self.depth >= MAX_DEPTH:
            refuse("Recursion limit reached")
        self.depth += 1

    def conv(self, obj):
        t = type(obj)
        if t is str:
            return self.str_(obj)
        if t is int:
            return self.int_(obj)
        if t is float:
            return self.mark(float_text(obj)) if math.isfinite(obj) else None
        if t is bool or obj is None:
            return obj
        if t is dict:
            return self.dict_(obj)
        if t is list:
            return self.list_(obj)
        if t is tuple:
            self.enter()
            out = [self.conv(x) for x in obj]
            self.depth -= 1
            return out
        return self.other(obj, t)

    def str_(self, s):
        if has_surrogate(s):
            refuse("str is not valid UTF-8: surrogates not allowed")
        return plain_str(s)

    def int_(self, obj):
        v = int.__index__(obj)
        if self.o & STRICT and abs(v) > 2**53 - 1:
            refuse("Integer exceeds 53-bit range")
        if not -(2**63) <= v <= 2**64 - 1:
            refuse("Integer exceeds 64-bit range")
        return v

    def key(self, k):
        if not isinstance(k, str):
            refuse("Dict key must be str")
        return self.str_(k)

    def dict_(self, d):
        self.enter()
        out = {}
        if d_len(d) and self.o & SORT:
            items = list(d_items(d))  # dumps writes a snapshot
            texts = [self.key(k) for k, _ in items]
            order = sorted(range(len(items)), key=lambda i: texts[i].encode())
            for i in order:
                out[texts[i]] = self.conv(items[i][1])
        elif d_len(d):
            # dumps walks the entries in place: a deleted entry not yet reached is skipped,
            # a value replaced before it is reached is written anew
            for k in list(d_keys(d)):
                if not d_has(d, k):
                    continue
                text = self.key(k)  # the key is written before its value
                out[text] = self.conv(d_get(d, k))
        self.depth -= 1
        return out

    def list_(self, lst):
        self.enter()
        out = []
        i = 0
        while i < l_len(lst):  # the length is read afresh: hooks may change the list
            out.append(self.conv(l_get(lst, i)))
            i += 1
        self.depth -= 1
        return out

    def other(self, obj, t):
        o = self.o
        if t in (dt.datetime, dt.date, dt.time) and not o & PT_DATETIME:
            return self.moment(obj, t)
        if not o & PT_SUBCLASS:
            if issubclass(t, str):
                return self.str_(obj)
            if issubclass(t, int):
                return self.int_(obj)
            if issubclass(t, dict):
                return self.dict_(obj)
            if issubclass(t, list):
                return self.list_(obj)
        if o & NUMPY and t in self.slots:
            return self.numpy(obj, t)
        return self.call_default(obj, t)

    def call_default(self, obj, t, note=None):
        if self.default is None:
            refuse(f"Type is not JSON serializable: {tp_name(t)}")
        if self.ddepth > MAX_DEFAULT_DEPTH:
            refuse("default serializer exceeds recursion limit")
        try:
            r = self.default(obj)
        except BaseException as exc:
            # one the hooks hold is the very object; one made by the call (isoformat's own
            # error) is judged by type and text
            how = "is" if any(exc is e for e in self.excs) else "like"
            refuse(f"Type is not JSON serializable: {tp_name(t)}", exc, note, how)
        self.ddepth += 1
        v = self.conv(r)
        self.ddepth -= 1
        return v

    # date and time

    def offset(self, obj, tz, kind):
        """The utcoffset dumps uses, or None."""
        if type(tz) is dt.timezone:
            return tz.utcoffset(None)
        try:
            r = tz.utcoffset(obj if kind == "datetime" else None)
        except BaseException as exc:
            raise_utcoffset(kind, exc, "is")
        if r is None:
            return None
        if issubclass(type(r), dt.timedelta) and -dt.timedelta(days=1) < r < dt.timedelta(days=1):
            return r
        # the object's own utcoffset judges the value
        try:
            r = obj.utcoffset()
        except BaseException as exc:
            # the datetime module's own error: a new object, judged by type and text
            raise_utcoffset(kind, exc, "like")
        return r

    def moment(self, obj, t):
        o = self.o
        if t is dt.date:
            return obj.isoformat()
        off = None if obj.tzinfo is None else self.offset(obj, obj.tzinfo, "datetime" if t is dt.datetime else "time")
        naive = obj.replace(tzinfo=None, microsecond=0 if o & OMIT_US else obj.microsecond)
        text = naive.isoformat()
        if off is None:
            if t is dt.datetime and o & NAIVE_UTC:
                text += "Z" if o & UTC_Z else "+00:00"
        elif not off and t is dt.datetime and o & UTC_Z:
            text += "Z"
        else:
            text += dt.datetime(2000, 1, 2, tzinfo=dt.timezone(off)).isoformat()[19:]
        return text

    # numpy

    def numpy(self, obj, t):
        name = self.slots[t]
        if name == "ndarray":
            r = self.array(obj)
        else:
            r = self.np_scalar(obj, name)
        if isinstance(r, Declined):
            return self.decline(obj, t, r.reason)
        return r

    def decline(self, obj, t, reason):
        if self.default is not None:
            return self.call_default(obj, t, reason_note(reason))
        refuse(reason_message(reason), None, reason_note(reason))

    def elements(self, a, spec):
        """The values of a C-contiguous array in C order, or Declined."""
        flat = a.reshape(-1)
        k = a.dtype.kind
        if k == "b":
            return [bool(v) for v in flat.view(np.uint8).tolist()]
        if k in "iu":
            return flat.tolist()
        if k == "f":
            if a.dtype.itemsize == 8:
                return [self.mark(float_text(v)) if math.isfinite(v) else None for v in flat.tolist()]
            return [self.mark(single_text(v)) if np.isfinite(v) else None for v in flat.astype(np.float32)]
        out = []
        for v in flat.view(np.int64).tolist():
            r = dt64_text(v, spec[0], spec[1], self.o)
            if isinstance(r, tuple):
                return Declined(r)
            out.append(r)
        return out

    def array(self, a):
        # void elements are judged by their type alone (numpy gives arrays with named fields no flags)
        if a.dtype.kind != "V":
            if not a.flags.c_contiguous:
                return Declined(("contig", a.shape))
            if not a.dtype.isnative:
                return Declined(("endian", a.dtype.str))
        if a.ndim == 0:
            return Declined(("zerod", a.dtype.str))
        k, size = a.dtype.kind, a.dtype.itemsize
        if not (k == "b" and size == 1 or k == "f" and size in (2, 4, 8) or k in "iu" and size in (1, 2, 4, 8)
                or k == "M" and size == 8):
            return Declined(("dtype", a.dtype.str))
        spec = None
        if k == "M" and a.size:
            spec = dt64_spec(a.dtype.str)
            if spec is None:
                return Declined(("dt64dtype", a.dtype.str))
        values = self.elements(a, spec) if a.size else []
        if isinstance(values, Declined):
            return values
        return nest(values, a.shape)

    def np_scalar(self, x, name):
        if name == "float64":
            v = float(x)
            return self.mark(float_text(v)) if math.isfinite(v) else None
        if name in ("float32", "float16"):
            v = np.float32(x)
            return self.mark(single_text(v)) if np.isfinite(v) else None
        if name == "bool_":
            return bool(x)
        if name == "datetime64":
            spec = dt64_spec(x.dtype.str)
            if spec is None:
                return Declined(("dt64dtype", x.dtype.str))
            r = dt64_text(int(np.array(x).view(np.int64)), spec[0], spec[1], self.o)
            return Declined(r) if isinstance(r, tuple) else r
        return int(x)


class Declined:
    __slots__ = ("reason",)

    def __init__(self, reason):
        self.reason = reason


def nest(flat, shape):
    """flat, in C order, as nested lists of shape."""
    if len(shape) == 1:
        return list(flat)
    if 0 in shape:
        def empty(dims):
            return [] if dims[0] == 0 or len(dims) == 1 else [empty(dims[1:]) for _ in range(dims[0])]
        return empty(shape)
    step = len(flat) // shape[0]
    return [nest(flat[i * step:(i + 1) * step], shape[1:]) for i in range(shape[0])]


# ---- checks --------------------------------------------------------------------------


class Failure(Exception):
    pass


def reachable(world):
    """Every object of the graph and the hooks, once each."""
    seen = {}
    stack = [world.root, world.fallback_exc] + world.hooks + world.tzs + world.conts + world.excs
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen[id(o)] = o
        t = type(o)
        if isinstance(o, dict):
            for k, v in d_items(o):
                stack.append(k)
                stack.append(v)
        elif isinstance(o, list):
            stack.extend(l_get(o, i) for i in range(l_len(o)))
        elif t is tuple:
            stack.extend(o)
        elif t is Hook:
            stack.extend((o.result, o.exc, o.fin))
        elif t is Tz:
            stack.extend((o.result, o.exc))
        elif isinstance(o, (dt.datetime, dt.time)):
            stack.append(o.tzinfo)
    return list(seen.values())


def touch(world):
    """Uses every object left in the graph: what dumps freed too early is met here."""
    n = 0
    for o in reachable(world):
        if isinstance(o, str):
            n += hash(o) & 1
            str.encode(o, "utf-8", "surrogatepass")
        elif isinstance(o, (int, float)):
            n += int(o == o)
        elif np is not None and isinstance(o, np.ndarray):
            n += o.size + len(o.dtype.str)
    return n


def clear_tracebacks(world):
    # A raised exception holds the frames it passed, and they hold graph objects.
    for e in world.excs:
        e.__traceback__ = None
        e.__context__ = None


def release(world):
    """Breaks the cycles that run through date/time objects, which the collector cannot
    follow; returns the weak references that must be dead once the world is dropped."""
    for tz in world.tzs:
        tz.result = tz.exc = tz.world = None
        tz.actions = ()
    for h in world.hooks:
        if h.fin is not None:
            h.fin.world = None
    world.budget = 0
    world.default = None  # its closure holds the world
    clear_tracebacks(world)
    return list(world.weak)


def check_leaks(weak, what):
    # the youngest generation first: most of a case's objects are there
    for generation in (0, 1, 2):
        if not any(r() is not None for r in weak):
            return
        STATS.collections[generation] += 1
        gc.collect(generation)
    alive = [r() for r in weak if r() is not None]
    if alive:
        names = sorted({type(o).__name__ for o in alive})
        raise Failure(f"{what}: {len(alive)} objects outlived the case (leaked references?): {', '.join(names)}")


def check_error(got, exp, like, failing=False):
    """got: the exception dumps raised; exp: the Refusal. like: compare causes and passed
    exceptions by type and text (the reference walked its own copy of the graph)."""
    def same(a, b, how="is"):
        return a is b if not like and how == "is" else (type(a) is type(b) and str(a) == str(b))

    if exp.kind == "pass":
        if not same(got, exp.exc):
            raise Failure(f"expected {exp.exc!r} to pass through unchanged, got {type(got).__name__}: {got}")
        return
    if type(got) is not TypeError or str(got) != exp.message:
        raise Failure(f"expected TypeError({exp.message!r}), got {type(got).__name__}({str(got)!r})")
    cause = got.__cause__
    if exp.cause is None:
        if cause is not None:
            raise Failure(f"TypeError({exp.message!r}) has an unexpected __cause__ {cause!r}")
    elif not same(cause, exp.cause[1], exp.cause[0]):
        raise Failure(f"TypeError({exp.message!r}) has __cause__ {cause!r}, expected {exp.cause[1]!r}")
    notes = getattr(got, "__notes__", None) or []
    if failing and not notes:
        return  # a note that finds no memory is left out, by design
    if exp.note is None:
        if notes:
            raise Failure(f"TypeError({exp.message!r}) has unexpected notes {notes!r}")
    elif isinstance(exp.note, tuple):
        if len(notes) != 1 or not (notes[0].startswith(exp.note[0]) and notes[0].endswith(exp.note[1])):
            raise Failure(f"notes {notes!r}, expected one like {exp.note[0]!r}...{exp.note[1]!r}")
    elif notes != [exp.note]:
        raise Failure(f"notes {notes!r}, expected [{exp.note!r}]")


def strict_json(out):
    def constant(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(out, parse_constant=constant)


def random_option(rng):
    option = 0
    for f in FLAGS:
        if rng.random() < (0.5 if f == NUMPY else 0.2):
            option |= f
    return option


def call(world, option, rng):
    """dumps in one of the forms it may be called with; (output, exception)."""
    root, default = world.root, world.default
    form = rng.randrange(5)
    try:
        if form == 0:
            out = marlune.dumps(root, default, option)
        elif form == 1:
            out = marlune.dumps(root, default=default, option=option if option or rng.random() < 0.5 else None)
        elif form == 2:
            out = marlune.dumps(root, default, option=option)
        elif form == 3 and default is None:
            out = marlune.dumps(root, option=option) if option else marlune.dumps(root)
        else:
            out = marlune.dumps(root, default=default, option=option)
        return out, None
    except BaseException as e:  # noqa: BLE001 - every exception is judged by the caller
        return None, forget_frames(e)


def forget_frames(e):
    # the frames of an exception and of its causes would hold graph objects
    seen, x = set(), e
    while x is not None and id(x) not in seen:
        seen.add(id(x))
        x.__traceback__ = None
        x = x.__cause__ or x.__context__
    return e


def call_failing(world, option, start, count):
    """dumps with allocations start to start + count - 1 (counted from here) failing."""
    root, default = world.root, world.default
    _testcapi.set_nomemory(start, start + count)
    try:
        out = marlune.dumps(root, default, option)
    except BaseException as e:  # noqa: BLE001
        _testcapi.remove_mem_hooks()
        return None, forget_frames(e)
    _testcapi.remove_mem_hooks()
    return out, None


def check_arguments(rng):
    """The refusals of the arguments themselves; returns the number of calls."""
    cases = [
        ((), {}, "dumps() missing required argument 'obj' (pos 1)"),
        ((1, None, 0, 4), {}, "dumps() takes at most 3 positional arguments (4 given)"),
        ((1,), {"indent": 2}, "dumps() got an unexpected or duplicate keyword argument"),
        ((1, None), {"default": None}, "dumps() got an unexpected or duplicate keyword argument"),
        ((1,), {"default": 5}, "default must be a callable"),
        ((1, "x", 1 << 20), {}, "default must be a callable"),
        ((1,), {"option": rng.choice([1 << 12, -1, 2**64, 1.0, "1", 2**70])}, "Invalid opts"),
        ((1,), {"option": marlune.OPT_NON_STR_KEYS | random_option(rng)}, "marlune does not support OPT_NON_STR_KEYS"),
    ]
    for args, kwargs, message in cases:
        try:
            marlune.dumps(*args, **kwargs)
        except TypeError as e:
            if str(e) != message:
                raise Failure(f"dumps(*{args!r}, **{kwargs!r}) raised TypeError({str(e)!r}), expected {message!r}")
        else:
            raise Failure(f"dumps(*{args!r}, **{kwargs!r}) did not raise")
    return len(cases)


# ---- the cases -----------------------------------------------------------------------


class Stats:
    def __init__(self):
        self.collections = [0, 0, 0]
        self.execs = 0
        self.modes = collections.Counter()
        self.outcomes = collections.Counter()
        self.refusals = collections.Counter()
        self.actions = 0  # changes made by hooks during calls


STATS = Stats()


def case_mode(rng):
    r = rng.random()
    return "plain" if r < 0.55 else "mirror" if r < 0.8 else "chaos"


def build(seed, k, mode, part):
    return Gen(random.Random(f"{seed}/{k}/{part}"), mode).build()


def run_case(seed, k, stats):
    try:
        one_case(seed, k, stats)
    except Failure:
        raise
    except Exception:  # noqa: BLE001 - the fuzzer's own code met something it did not expect
        raise Failure("unexpected exception in the fuzzer:\n" + traceback.format_exc()) from None


UNRAISABLE = []


def unraisable(u):
    UNRAISABLE.append(f"{type(u.exc_value).__name__}: {u.exc_value} (in {u.object!r:.200})")


def one_case(seed, k, stats):
    UNRAISABLE.clear()
    rng = random.Random(f"{seed}/{k}")
    mode = case_mode(rng)
    stats.modes[mode] += 1
    if rng.random() < 0.02:
        stats.execs += check_arguments(rng)
    if mode == "plain":
        weak = plain_case(seed, k, rng, stats)
    elif mode == "mirror":
        weak = mirror_case(seed, k, rng, stats)
    else:
        weak = chaos_case(seed, k, rng, stats)
    check_leaks(weak, mode)
    if UNRAISABLE:
        raise Failure("an exception was raised where it could not be reported: " + UNRAISABLE[0])


def judge(out, err, expected, like, option, stats, failing=False):
    if isinstance(expected, Refusal):
        if err is None:
            raise Failure(f"dumps returned {out[:300]!r}, expected {expected.kind} {expected.message or expected.exc!r}")
        check_error(err, expected, like, failing)
        stats.outcomes["refused"] += 1
        stats.refusals[type(err).__name__ if expected.kind == "pass" else refusal_kind(expected.message)] += 1
        return
    if err is not None:
        raise Failure(f"dumps raised {type(err).__name__}: {err} (cause {err.__cause__!r}), expected {expected[:300]!r}")
    if out != expected:
        i = next((i for i in range(min(len(out), len(expected))) if out[i] != expected[i]), min(len(out), len(expected)))
        raise Failure(f"output differs from the reference at byte {i} (option {opt_text(option)}):\n"
                      f"  dumps:     {out[max(0, i - 80):i + 80]!r}\n  reference: {expected[max(0, i - 80):i + 80]!r}")
    stats.outcomes["written"] += 1


def refusal_kind(message):
    return re.sub(r"(: |utcoffset\(\) raised ).*", r"\1...", message, flags=re.S)


def expect(world, option):
    try:
        return Reference(world, option).output(world.root)
    except Refusal as r:
        return r


def plain_case(seed, k, rng, stats):
    world = build(seed, k, "plain", 0)
    # exceptions are held by what dumps raised, for as long as that is looked at
    objs = [o for o in reachable(world) if not isinstance(o, BaseException)]
    # numpy 2.4 mishandles failed allocations in datetime64.dtype and timedelta64.dtype
    # (they drop a reference to numpy's own dtype) and in str_.tolist() (a crash): no
    # failing allocations near those
    may_fail = _testcapi is not None and not (
        np is not None and any(isinstance(o, (np.datetime64, np.timedelta64, np.str_, np.bytes_, np.void))
                               for o in objs))
    for _ in range(rng.choice([1, 1, 2, 3])):
        option = random_option(rng)
        clear_tracebacks(world)
        before = [sys.getrefcount(o) for o in objs]
        failing = rng.random() < 0.08 and may_fail
        if failing:
            start = rng.choice([0, 1, 2, 3, 4, 5, 6, rng.randint(0, 40), rng.randint(0, 400)])
            out, err = call_failing(world, option, start, rng.choice([1, 1, 1, 2, 3]))
        else:
            out, err = call(world, option, rng)
        stats.execs += 1
        clear_tracebacks(world)
        after = [sys.getrefcount(o) for o in objs]
        if before != after:
            i = next(i for i in range(len(objs)) if before[i] != after[i])
            o = objs[i]
            raise Failure(f"reference count of a {type(o).__name__} ({repr(o)[:80]}) went from {before[i]} to "
                          f"{after[i]} (option {opt_text(option)}, outcome {type(err).__name__ if err else 'written'})")
        touch(world)
        expected = expect(world, option)
        clear_tracebacks(world)
        if failing and type(err) is MemoryError:
            stats.outcomes["out of memory"] += 1  # anywhere: any call may run out
        else:
            judge(out, err, expected, False, option, stats, failing)
        del out, err, expected
    return release(world)


def mirror_case(seed, k, rng, stats):
    world = build(seed, k, "mirror", 0)
    twin = build(seed, k, "mirror", 0)
    option = random_option(rng)
    budget = world.budget
    out, err = call(world, option, rng)
    stats.execs += 1
    stats.actions += budget - world.budget
    touch(world)
    expected = expect(twin, option)
    judge(out, err, expected, True, option, stats)
    del out, err, expected
    return release(world) + release(twin)


class FakeNumpy:
    """A module called numpy whose types are not numpy's."""

    def __init__(self, rng):
        self.module = types.ModuleType("numpy")
        names = ["ndarray", "float64", "float32", "float16", "int8", "int16", "int32", "int64", "uint8",
                 "uint16", "uint32", "uint64", "bool_", "datetime64"]
        Dtype = types.SimpleNamespace
        slotted = rng.random() < 0.5
        for n in names:
            ns = {"dtype": Dtype(str=rng.choice(["<M8[s]", "<f8", "|b1", "bogus", "<M8[3Y]"]))}
            if slotted:
                ns["__slots__"] = ("a", "b")
            if n == "ndarray":
                real = np.arange(6).reshape(2, 3) if rng.random() < 0.5 else None
                ns["__array_struct__"] = property(lambda self, real=real: real.__array_struct__ if real is not None else 7)
            setattr(self.module, n, type(n, (), ns))
        self.values = [getattr(self.module, rng.choice(names))() for _ in range(rng.randint(1, 4))]


def chaos_case(seed, k, rng, stats):
    world = build(seed, k, "chaos", 0)
    option = random_option(rng) | (NUMPY if world.fake_numpy else 0)
    saved_threshold = gc.get_threshold()
    callback = None
    real_numpy = sys.modules.get("numpy")
    try:
        if world.fake_numpy:
            fake = FakeNumpy(rng)
            sys.modules["numpy"] = fake.module
            root, world.root = world.root, [world.root, *fake.values]
        if world.gc_actions:
            def callback(phase, info, world=world):
                if phase == "start":
                    world.run(world.gc_actions)
            gc.callbacks.append(callback)
        for _ in range(world.garbage_fins):
            cycle = [Fin(world, tuple(("set", -1, i, ("fresh", i)) for i in range(3)))]
            cycle.append(cycle)
            del cycle
        if rng.random() < 0.5:
            gc.set_threshold(1, 1, 1)
        budget = world.budget
        out, err = call(world, option, rng)
        stats.execs += 1
        stats.actions += budget - world.budget
    finally:
        gc.set_threshold(*saved_threshold)
        if callback is not None:
            gc.callbacks.remove(callback)
        if world.fake_numpy:
            sys.modules["numpy"] = real_numpy
            world.root = root
    world.budget = 0  # finalizers that run from here on change nothing
    touch(world)
    if err is not None:
        if not (type(err) is TypeError or (passes_through(err) and any(err is e for e in world.excs))):
            raise Failure(f"dumps raised {type(err).__name__}: {err}; only TypeError or what a hook raised may come out")
        stats.outcomes["refused"] += 1
    else:
        try:
            strict_json(out)
        except ValueError as e:
            raise Failure(f"output is not JSON ({e}): {out[:300]!r}")
        if bool(option & NEWLINE) != out.endswith(b"\n"):
            raise Failure(f"output {out[-20:]!r} and OPT_APPEND_NEWLINE disagree")
        stats.outcomes["written"] += 1
    del out, err
    return release(world)


# ---- reports and replays -------------------------------------------------------------


def describe(seed, k):
    """The case as it is built, before any call, for the report."""
    rng = random.Random(f"{seed}/{k}")
    mode = case_mode(rng)
    world = build(seed, k, mode, 0)
    lines = [f"mode: {mode}", f"default: {'none' if world.default is None else world.policy}"]
    try:
        text = repr(world.root)
    except Exception as e:  # noqa: BLE001
        text = f"<repr failed: {e!r}>"
    lines.append("root = " + (text if len(text) < 3000 else text[:3000] + f"... ({len(text)} characters)"))
    for h in world.hooks[:40]:
        r = "SELF" if h.result is SELF else repr(h.result)[:200]
        lines.append(f"hook#{h.index}: result={r} exc={h.exc!r} actions={list(h.actions)!r}"[:600])
    for tz in world.tzs[:20]:
        lines.append(repr(tz)[:600])
    for h in world.hooks:
        if h.fin is not None:
            h.fin.world = None
    return "\n".join(lines)


def save_finding(seed, k, summary, details):
    CRASHES.mkdir(parents=True, exist_ok=True)
    path = CRASHES / f"dumps-{seed}-{k}.py"
    body = "\n".join("# " + line for line in details.splitlines())
    path.write_text(
        f"# marlune dumps fuzz finding: {summary.splitlines()[0][:200]}\n"
        f"# Replay: python3.14 fuzz/dumps.py --replay {path.relative_to(TOP)}\n"
        f"#     or: python3.14 fuzz/dumps.py --seed {seed} --case {k}\n"
        f"SEED = {seed}\nCASE = {k}\n\n{body}\n"
    )
    return path


def report(seed, k, failure):
    try:
        details = describe(seed, k)
    except Exception as e:  # noqa: BLE001
        details = f"<the case could not be described: {e!r}>"
    summary = str(failure)
    path = save_finding(seed, k, summary, summary + "\n" + details)
    print(f"\nFAIL seed {seed} case {k}: {summary}\n{details}\n", file=sys.stderr)
    print(f"reproduce: python3.14 fuzz/dumps.py --seed {seed} --case {k}   (saved: {path})", file=sys.stderr)


def run_one(seed, k):
    stats = STATS
    try:
        run_case(seed, k, stats)
    except Failure as f:
        report(seed, k, f)
        return 1
    print(f"seed {seed} case {k}: passed ({stats.execs} executions, {dict(stats.outcomes)})")
    return 0


def read_finding(path):
    text = Path(path).read_text()
    seed = int(re.search(r"^SEED = (\d+)$", text, re.M).group(1))
    k = int(re.search(r"^CASE = (\d+)$", text, re.M).group(1))
    return seed, k


class Progress:
    """The case being run, in a file the supervisor reads after a crash."""

    RUNNING, PASSED, FAILED = 0, 1, 2

    def __init__(self, path):
        self.file = open(path, "r+b") if path else None
        self.map = mmap.mmap(self.file.fileno(), 16) if self.file else None

    def at(self, k, state=0):
        if self.map is not None:
            self.map[:16] = struct.pack("<qq", k, state)


def work(seed, seconds, count, progress):
    sys.setrecursionlimit(20000)
    stats = STATS
    start = time.monotonic()
    k = 0
    failed = False
    while (count is None and time.monotonic() - start < seconds) or (count is not None and k < count):
        progress.at(k)
        try:
            run_case(seed, k, stats)
        except Failure as f:
            report(seed, k, f)
            failed = True
            break
        k += 1
    elapsed = time.monotonic() - start
    progress.at(k, Progress.FAILED if failed else Progress.PASSED)
    print(f"dumps fuzz: seed {seed}, {k + failed} cases ({', '.join(f'{m} {n}' for m, n in sorted(stats.modes.items()))}); "
          f"outcomes: {', '.join(f'{m} {n}' for m, n in sorted(stats.outcomes.items()))}")
    print(f"dumps fuzz: {stats.actions} changes made by hooks during the calls")
    print(f"dumps fuzz: {stats.execs} executions in {elapsed:.1f} s ({stats.execs / max(elapsed, 1e-9):.0f}/s)"
          f"{'; FAILED' if failed else ''}")
    print("dumps fuzz: refusals checked: " + "; ".join(f"{m} {n}" for m, n in stats.refusals.most_common()))
    return 1 if failed else 0


def supervise(args, seed):
    """Runs the cases in a worker; a worker that dies (a sanitizer report, a signal) has its
    case saved."""
    CRASHES.mkdir(parents=True, exist_ok=True)
    progress = CRASHES.parent / f"dumps-progress-{os.getpid()}"
    progress.write_bytes(struct.pack("<qq", -1, 0))
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", str(progress), "--seed", str(seed),
           "--seconds", str(args.seconds)]
    if args.count is not None:
        cmd += ["--count", str(args.count)]
    limit = args.seconds + 600 if args.count is None else None
    try:
        rc = subprocess.run(cmd, timeout=limit).returncode
        hung = False
    except subprocess.TimeoutExpired:
        rc, hung = None, True
    k, state = struct.unpack("<qq", progress.read_bytes())
    progress.unlink()
    if state == Progress.PASSED and rc == 0:
        return 0
    if state == Progress.FAILED:
        return 1
    what = "hung" if hung else f"died (exit status {rc})"
    print(f"\nFAIL seed {seed} case {k}: the worker {what} in this case", file=sys.stderr)
    if k >= 0:
        try:
            details = describe(seed, k)
        except Exception as e:  # noqa: BLE001
            details = f"<the case could not be described: {e!r}>"
        path = save_finding(seed, k, f"the worker {what}", f"the worker {what} in this case; rerun it to see the report\n"
                            + details)
        print(f"reproduce: python3.14 fuzz/dumps.py --seed {seed} --case {k}   (saved: {path})", file=sys.stderr)
    return 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--case", type=int, default=None, help="run this case of --seed only")
    p.add_argument("--count", type=int, default=None, help="run this many cases instead of --seconds")
    p.add_argument("--replay", metavar="FILE", help="a finding saved under build/fuzz/crashes/")
    p.add_argument("--worker", metavar="PROGRESS", help=argparse.SUPPRESS)
    args = p.parse_args()
    sys.setrecursionlimit(20000)
    sys.unraisablehook = unraisable
    if args.replay:
        seed, k = read_finding(args.replay)
        return run_one(seed, k)
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
    if args.case is not None:
        return run_one(seed, args.case)
    if args.worker:
        return work(seed, args.seconds, args.count, Progress(args.worker))
    print(f"dumps fuzz: seed {seed} ({marlune.__file__}; numpy {np.__version__ if np else 'absent'})", flush=True)
    return supervise(args, seed)


if __name__ == "__main__":
    sys.exit(main())
