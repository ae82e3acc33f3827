"""Stress: threads and sub-interpreters that own their GIL call dumps and loads at once, with
every result checked, for a bounded time.

    ./dev stress [--seconds N] [--threads N] [--seed N]

The main interpreter keeps --threads worker threads busy, each making a random number of
calls and then exiting (so per-thread buffers are made and torn down all the time), beside a
thread that rewrites a bytearray the workers parse. Two long-running sub-interpreters do the
same with their own threads; one of them also rewrites a bytearray of the main interpreter
through a memoryview, without any lock, while the others parse it. One more thread creates,
uses and destroys sub-interpreters in a loop, and runs one of them on its own OS thread from
inside a `default` of the main interpreter's dumps.

Every call's result is compared with what it must be: values with the standard json module's
reading of the corpus, bytes with the output computed once at start (itself checked against
json), errors by type, message and position. Exit status 1 on any wrong result or unexpected
exception, 0 otherwise. A hang ends the run through faulthandler with every thread's stack.
"""

import argparse
import datetime as dt
import enum
import itertools
import json
import math
import random
import struct
import sys
import threading
import time
import traceback
from collections import Counter
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
CORPUS = TOOLS.parent.parent / "shared" / "corpus"

# Calls counted in the summary; every one must have happened in a run of a few seconds.
KINDS = (
    "corpus.loads", "corpus.dumps", "gen.loads", "gen.dumps", "large.loads", "large.dumps",
    "numpy.dumps", "default.raise", "default.reenter", "error.loads", "error.dumps",
    "bytearray.loads", "racy.loads", "nested.interp",
)
# Expectations that --corrupt can spoil, to show that the checks catch a wrong result.
CORRUPTIBLE = ("corpus.loads", "gen.dumps", "error.loads", "default.reenter")
# Turns per round of a worker: the slow kinds less often, so that every kind gets its share.
WEIGHTS = {"large.loads": 1, "large.dumps": 1, "corpus.loads": 2, "corpus.dumps": 2, "racy.loads": 2}
KEPT_FAILURES = 8  # failures kept with their details, per interpreter
SETUP_LIMIT = 600  # seconds for every interpreter to build its cases
SUB_THREADS = 2  # worker threads in each long-running sub-interpreter


class Wrong(Exception):
    """A call gave something other than what it must give."""


# ---- results ------------------------------------------------------------------------------


class Tally:
    """Calls per kind and failures of one interpreter, filled by its threads."""

    def __init__(self, label):
        self.label = label
        self.lock = threading.Lock()
        self.counts = Counter()
        self.failures = 0
        self.first = []
        self.threads = 0

    def add(self, counts):
        with self.lock:
            self.counts.update(counts)

    def fail(self, text):
        with self.lock:
            self.failures += 1
            if len(self.first) < KEPT_FAILURES:
                self.first.append(f"[{self.label}] {text}")

    def export(self):
        with self.lock:
            return {"counts": dict(self.counts), "failures": self.failures, "first": list(self.first),
                    "threads": self.threads}

    def merge(self, exported):
        with self.lock:
            self.counts.update(exported["counts"])
            self.failures += exported["failures"]
            self.threads += exported["threads"]
            room = KEPT_FAILURES - len(self.first)
            self.first.extend(exported["first"][:max(room, 0)])


def unexpected(exc):
    return f"unexpected {type(exc).__name__}: {exc}\n" + "".join(traceback.format_exception(exc))


# ---- comparison and the reference form of values ---------------------------------------------


def same(a, b):
    """Equal with types, float bits and dict key order alike."""
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return struct.pack("<d", a) == struct.pack("<d", b)
    if type(a) is list:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def sorted_pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise ValueError(f"keys out of order: {keys}")
    return dict(pairs)


def short(value, limit=160):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"first difference at byte {i}: {a[max(i - 20, 0):i + 20]!r} vs {b[max(i - 20, 0):i + 20]!r}"
    return f"lengths {len(a)} vs {len(b)}"


def expect_bytes(got, want, what):
    """what: a text, or a function that makes one (only called on a mismatch)."""
    if got != want:
        what = what() if callable(what) else what
        raise Wrong(f"{what}: output differs from the expected {len(want)} bytes; {first_difference(got, want)}")


class Opt:
    """The option flags, read once marlune is imported."""

    def __init__(self, m):
        for name in dir(m):
            if name.startswith("OPT_"):
                setattr(self, name[4:], getattr(m, name))


def date_text(value, opt, o):
    if isinstance(value, dt.datetime):
        if opt & o.OMIT_MICROSECONDS:
            value = value.replace(microsecond=0)
        if value.tzinfo is None and opt & o.NAIVE_UTC:
            value = value.replace(tzinfo=dt.UTC)
        text = value.isoformat()
        if opt & o.UTC_Z and value.utcoffset() == dt.timedelta(0):
            text = text[:-6] + "Z"
        return text
    if isinstance(value, dt.time) and opt & o.OMIT_MICROSECONDS:
        value = value.replace(microsecond=0)
    return value.isoformat()


def reference(value, opt, o):
    """What json.loads must give for marlune's output of value with option opt."""
    if value is None or type(value) is bool:
        return value
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [reference(v, opt, o) for v in value]
    if isinstance(value, dict):
        items = [(str.__str__(k), reference(v, opt, o)) for k, v in value.items()]
        return dict(sorted(items) if opt & o.SORT_KEYS else items)
    if isinstance(value, (dt.date, dt.time)):
        return date_text(value, opt, o)
    raise AssertionError(f"no reference form for {type(value).__name__}")


# ---- generated values ------------------------------------------------------------------------


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


class Sequence(list):
    pass


class Colour(enum.IntEnum):
    RED = 1
    HUGE = 2**64 - 1


PIECES = ["é", "ß", "中文", "😀", "\n", "\t", '"', "\\", "\x01", "\x1f", "\u2028", "\x7f", "ÿ", "/"]
KEYS = ["id", "name", "value", "tags", "created", "a", "b", "ratio", "ünï", "😀",
        "a much longer key that the short key caches leave alone"]


def zones():
    found = [dt.UTC, dt.timezone(dt.timedelta(hours=5, minutes=30)), dt.timezone(dt.timedelta(hours=-8)),
             dt.timezone(dt.timedelta(seconds=-1)), dt.timezone(dt.timedelta(minutes=1, microseconds=7))]
    try:
        import zoneinfo

        found += [zoneinfo.ZoneInfo("Europe/Paris"), zoneinfo.ZoneInfo("America/New_York")]
    except Exception:  # no time zone data on this machine: fixed offsets only
        pass
    return found


ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789 -_ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 4


def gen_text(rng):
    n = rng.choice([0, 1, 3, 8, 17, 40, 100, 300])
    parts, size = [], 0
    while size < n:
        if rng.random() < 0.3:
            part = rng.choice(PIECES)
        else:
            at = rng.randrange(len(ALPHABET) - 24)
            part = ALPHABET[at:at + rng.randrange(1, 24)]
        parts.append(part)
        size += len(part)
    return "".join(parts)[:n]


def gen_float(rng):
    pick = rng.random()
    if pick < 0.05:
        return rng.choice([math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, 1.7976931348623157e308])
    if pick < 0.5:
        while True:
            value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if math.isfinite(value):
                return value
    return round(rng.uniform(-1e6, 1e6), rng.randrange(0, 8))


def gen_datetime(rng, tzs):
    when = dt.datetime(rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29), rng.randrange(24),
                       rng.randrange(60), rng.randrange(60), rng.choice([0, 0, 1, 250, 999999, rng.randrange(10**6)]))
    return when if rng.random() < 0.3 else when.replace(tzinfo=rng.choice(tzs))


def gen_scalar(rng, tzs):
    pick = rng.randrange(17)
    if pick == 0:
        return gen_text(rng)
    if pick == 1:
        return Text(gen_text(rng))
    if pick == 2:
        return rng.randrange(-1000, 1000)
    if pick == 3:
        return rng.choice([rng.randrange(-(2**63), 2**64), 2**64 - 1, -(2**63), 2**53, -(2**53)])
    if pick == 4:
        return rng.choice([Colour.RED, Colour.HUGE, Number(rng.randrange(-(2**63), 2**63))])
    if pick == 5:
        return rng.choice([True, False, None])
    if pick in (6, 7, 8):
        return gen_float(rng)
    if pick in (9, 10):
        return gen_datetime(rng, tzs)
    if pick == 11:
        return dt.date(rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29))
    if pick == 12:
        return dt.time(rng.randrange(24), rng.randrange(60), rng.randrange(60), rng.choice([0, rng.randrange(10**6)]),
                       tzinfo=rng.choice([None, dt.UTC, dt.timezone(dt.timedelta(hours=-3))]))
    return gen_text(rng)[:10]


def gen_value(rng, tzs, depth=0, width=6):
    if depth >= 4 or rng.random() < 0.4:
        return gen_scalar(rng, tzs)
    n = rng.randrange(width + 1)
    pick = rng.randrange(5)
    if pick < 2:
        return {rng.choice(KEYS) + (str(i) if rng.random() < 0.5 else ""): gen_value(rng, tzs, depth + 1, width)
                for i in range(n)}
    items = [gen_value(rng, tzs, depth + 1, width) for _ in range(n)]
    return [list, tuple, Sequence, lambda x: Mapping((f"k{i}", v) for i, v in enumerate(x)), list][pick](items)


def gen_large(rng, tzs, records):
    """A document of records of the kinds a service writes (about 250 bytes each)."""
    texts = [gen_text(rng) for _ in range(300)]
    stamps = [gen_datetime(rng, tzs) for _ in range(100)]
    return [{"id": i, "name": rng.choice(texts), "score": gen_float(rng), "when": rng.choice(stamps),
             "tags": [rng.choice(texts)[:8] for _ in range(i % 4)], "ok": i % 3 == 0,
             "nested": {"level": [rng.randrange(-(2**63), 2**64), None, [1.5, "x"]]}} for i in range(records)]


# ---- objects for default --------------------------------------------------------------------


class Thing:
    pass


class Box:
    """Replaced by default through a dumps and a loads of its payload."""

    def __init__(self, payload):
        self.payload = payload


class Catch:
    """Replaced by default with the message and position of a failing nested loads."""

    def __init__(self, doc):
        self.doc = doc


class Hop:
    """Replaced by default with a value made in another interpreter on the same OS thread."""

    def __init__(self, n):
        self.n = n


def hop_value(n):
    return {"name": f"hop {n}", "value": [n, n * 0.5, "é" * n], "id": {"a": n, "name": None}}


# ---- the bytearray that a thread of the same interpreter rewrites -----------------------------


def whole_states():
    """Documents of one length and of unlike shapes: a copy taken under the GIL is always one
    of them."""
    docs = [
        '{"a":[1,2,3],"b":"xyz","c":{"d":null}}',
        '[true,false,null,1.5e3,-0.0,"\\u00e9\\n"]',
        '"' + "é" * 12 + '"',
        '{"name":"hop 1","value":[1,0.5,"é"]}',
        "[" * 20 + "]" * 20,
        "18446744073709551615",
    ]
    width = max(len(d.encode()) for d in docs)
    return [d.encode().ljust(width, b" ") for d in docs]


# ---- the bytearray that another interpreter rewrites without a lock ---------------------------


def racy_states(records=1500):
    """Documents of one length on one skeleton whose slots differ: a copy torn between
    states is invalid or a valid mix, whose compact json text is the torn bytes again."""
    states = []
    for digit, letter, lit, char in [("1", "a", "true", "é"), ("5", "q", "null", "ü"), ("7", "z", "true", "ß"),
                                     ("9", "m", "null", "ñ")]:
        rows = [f'{{"k":{digit * 4},"s":"{letter * (6 + r % 5)}","b":{lit},"u":"{char * 2}","n":[{digit}{r % 10},{r}]}}'
                for r in range(records)]
        states.append(("[" + ",".join(rows) + "]").encode())
    assert len({len(x) for x in states}) == 1
    return states


class RacyCheck:
    """Whether a loads result of the racy buffer is a parse of bytes taken from its states."""

    CHUNK = 64

    def __init__(self, states):
        self.states = states
        self.whole = {s: i for i, s in enumerate(states)}
        self.chunks = [{s[i:i + self.CHUNK] for s in states} for i in range(0, len(states[0]), self.CHUNK)]

    def torn(self, text):
        if len(text) != len(self.states[0]):
            return False
        for n, allowed in enumerate(self.chunks):
            piece = text[n * self.CHUNK:(n + 1) * self.CHUNK]
            if piece in allowed:
                continue
            start = n * self.CHUNK
            for i, byte in enumerate(piece):
                if all(s[start + i] != byte for s in self.states):
                    return False
        return True

    def check(self, value, kind_counts):
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        if text in self.whole:
            return
        if not self.torn(text):
            raise Wrong(f"racy buffer parsed to a value that no mix of its states gives: {short(value)}")
        kind_counts["racy.torn"] += 1


# ---- the cases of one interpreter ------------------------------------------------------------


ERRORS = [  # loads: document, message, character position
    (b'["abc', "unexpected character", 0),
    (b"[1, \xff]", "input is not valid UTF-8", 0),
    (b"[1,]", "invalid JSON (InternalError(TapeError))", 3),
    (b'{"a": [1]} {"b": 2}', "invalid JSON (InternalError(TapeError))", 9),
    (b"  1 2", "unexpected content after document", 2),
    (b"[1, nulL]", "unexpected character, expected a JSON value", 4),
    (b'{"a":1 "b":2}', "unexpected character, expected a JSON value", 7),
    (b'{"a" 1}', "expected ':' after object key", 5),
    (b'{"a":1, 2: 3}', "object key must be a string", 8),
    (b'[{"a": []}', "unexpected character", 9),
    (b'["' + b"a" * 40 + b'\\a"]', "invalid escape sequence in string", 42),
    (b'["ok", "\\ud83d\\ude00 then \\ud83d"]', "invalid unicode code point (lone surrogate?) in string", 26),
    (b"[-01]", "invalid number", 3),
    (b"[1e309]", "invalid number", 1),
    (b"[0e" + b"0" * 12 + b"42949672970]", "invalid number", 25),
    (b'["\xc3\xa9", 1x]', "invalid number", 7),  # positions count characters, not bytes
    (b'{"\xe4\xb8\xad\xe6\x96\x87": [1, 2' + b" " * 80, "unexpected character", 11),
    (b"[" * 1025 + b"]" * 1025, "depth limit exceeded", 1024),
    (b"", "Input is a zero-length, empty document", 0),
    (b" \n\t ", "Input is a zero-length, empty document", 0),
]


def dumps_refusals(o, np):
    """dumps calls that must fail: object, option, message."""
    loop = []
    loop.append(loop)
    deep = []
    for _ in range(300):
        deep = [deep]
    cases = [
        ({"a": [1, {1: 2}]}, 0, "Dict key must be str"),
        ([1, 2**64], 0, "Integer exceeds 64-bit range"),
        (-(2**63) - 1, 0, "Integer exceeds 64-bit range"),
        ([2**53], o.STRICT_INTEGER, "Integer exceeds 53-bit range"),
        (["ok", "a\ud800"], 0, "str is not valid UTF-8: surrogates not allowed"),
        ({"k": {1, 2}}, 0, "Type is not JSON serializable: set"),
        ([b"x"], 0, "Type is not JSON serializable: bytes"),
        ([loop], 0, "Recursion limit reached"),
        (deep, 0, "Recursion limit reached"),
        ([1], 1 << 20, "Invalid opts"),
        ({}, o.NON_STR_KEYS, "marlune does not support OPT_NON_STR_KEYS"),
        ([dt.datetime(2024, 1, 1)], o.PASSTHROUGH_DATETIME, "Type is not JSON serializable: datetime.datetime"),
    ]
    if np is not None:
        cases.append(([np.zeros(2, dtype=complex)], o.SERIALIZE_NUMPY, "unsupported datatype in numpy array"))
    return cases


class Cases:
    """Everything one interpreter calls, with what each call must give; built and checked
    against json once, before the threads start."""

    def __init__(self, tally, seed, *, corpus, large, racy=None, np=None, corrupt=None):
        import marlune

        self.m = marlune
        self.o = Opt(marlune)
        self.tally = tally
        rng = random.Random(seed)
        tzs = zones()
        self.ops = []
        o = self.o

        # the corpus: json's reading is the truth
        self.corpus = []
        if corpus:
            for path in sorted(CORPUS.glob("*.json")):
                doc = path.read_bytes()
                want = json.loads(doc)
                self.require(marlune.dumps(marlune.loads(doc)) == marlune.dumps(want),
                             f"corpus {path.name}: loads differs from json (types, float bits or key order)")
                outputs = {}
                for opt in (0, o.SORT_KEYS | o.INDENT_2):
                    out = marlune.dumps(want, option=opt)
                    hook = sorted_pairs if opt & o.SORT_KEYS else None
                    self.require(json.loads(out, object_pairs_hook=hook) == want
                                 and marlune.dumps(json.loads(out), option=opt) == out,
                                 f"corpus {path.name}: dumps option {opt} does not read back as the document")
                    outputs[opt] = out
                forms = [doc, doc.decode(), bytearray(doc), memoryview(doc)]
                self.corpus.append((path.name, forms, want, want, outputs))
            if not self.corpus:
                self.require(False, f"no corpus documents in {CORPUS}")
            self.ops += [("corpus.loads", self.corpus_loads), ("corpus.dumps", self.corpus_dumps)]

        # generated values of every supported type, under the options that change the text
        option_sets = [0, o.SORT_KEYS, o.INDENT_2, o.INDENT_2 | o.SORT_KEYS | o.APPEND_NEWLINE, o.NAIVE_UTC | o.UTC_Z,
                       o.OMIT_MICROSECONDS, o.APPEND_NEWLINE]
        self.generated = []
        for i in range(60 if corpus else 16):
            value = gen_value(rng, tzs, width=rng.choice([3, 6, 12]))
            opt = option_sets[i % len(option_sets)]
            out = marlune.dumps(value, option=opt)
            self.require(same(json.loads(out), reference(value, opt, o)),
                         lambda: f"generated value {i}, option {opt}: {short(value)} gave {short(out)}")
            self.require(not opt & o.APPEND_NEWLINE or out.endswith(b"\n"), f"generated value {i}: no final newline")
            want = reference(value, opt, o)
            forms = [out, out.decode(), bytearray(out), memoryview(out)]
            self.generated.append((value, opt, out, forms, want))
        self.ops += [("gen.loads", self.gen_loads), ("gen.dumps", self.gen_dumps)]

        # a few large documents beside the small ones
        self.large = []
        if large:
            for records in (2000, 12000):
                value = gen_large(rng, tzs, records)
                out = marlune.dumps(value)
                want = reference(value, 0, o)
                self.require(json.loads(out) == want and marlune.dumps(json.loads(out)) == out,
                             f"large document of {records} records does not read back")
                self.large.append((value, out, want))
            self.ops += [("large.loads", self.large_loads), ("large.dumps", self.large_dumps)]

        # numpy arrays and scalars, where numpy imports
        self.arrays = []
        if np is not None:
            self.build_numpy(np)
            self.ops.append(("numpy.dumps", self.numpy_dumps))

        # default: raising and re-entering
        self.build_default(rng, tzs)
        self.ops += [("default.raise", self.default_raise), ("default.reenter", self.default_reenter)]

        # refusals
        self.errors = []
        for doc, message, pos in ERRORS:
            forms = [doc, bytearray(doc)]
            try:
                forms.append(doc.decode())
            except UnicodeDecodeError:
                pass
            self.errors.append((forms, doc.decode("utf-8", "replace"), message, pos))
        self.errors.append(([12, None, ["[]"]], "", "Input must be bytes, bytearray, memoryview, or str", 0))
        self.refusals = dumps_refusals(o, np)
        self.ops += [("error.loads", self.error_loads), ("error.dumps", self.error_dumps)]

        # bytearrays rewritten while they are parsed
        self.whole = whole_states()
        self.whole_values = [json.loads(s) for s in self.whole]
        for s, v in zip(self.whole, self.whole_values):
            self.require(same(marlune.loads(s), v), f"state {s!r} reads wrong")
        self.buffer = bytearray(self.whole[0])
        self.ops.append(("bytearray.loads", self.bytearray_loads))
        self.racy = racy
        if racy is not None:
            self.racy_check = RacyCheck(racy_states())
            self.ops.append(("racy.loads", self.racy_loads))

        if corrupt:
            self.spoil(corrupt)
        self.turns = itertools.count(rng.randrange(1000))

    def require(self, ok, text):
        if not ok:
            self.tally.fail("setup: " + (text() if callable(text) else text))

    def spoil(self, kind):
        if kind == "corpus.loads" and self.corpus:
            name, forms, want, value, outputs = self.corpus[0]
            self.corpus[0] = (name, forms, {"spoiled": want}, value, outputs)
        elif kind == "gen.dumps":
            self.generated = [(v, opt, out + b" ", forms, want) for v, opt, out, forms, want in self.generated]
        elif kind == "error.loads":
            self.errors = [(forms, doc, message, pos + 1) for forms, doc, message, pos in self.errors]
        elif kind == "default.reenter":
            self.reentrant = [(value, opt, out[:-1]) for value, opt, out in self.reentrant]

    # -- corpus

    def corpus_loads(self, rng, counts):
        name, forms, want, _, _ = rng.choice(self.corpus)
        form = rng.choice(forms)
        got = self.m.loads(form)
        if got != want:
            raise Wrong(f"corpus {name} from {type(form).__name__}: loads differs from json")

    def corpus_dumps(self, rng, counts):
        name, _, _, value, outputs = rng.choice(self.corpus)
        opt = rng.choice(list(outputs))
        expect_bytes(self.m.dumps(value, option=opt), outputs[opt], f"corpus {name} option {opt}")

    # -- generated

    def gen_loads(self, rng, counts):
        value, opt, out, forms, want = rng.choice(self.generated)
        form = rng.choice(forms)
        got = self.m.loads(form)
        if not same(got, want):
            raise Wrong(f"loads from {type(form).__name__} of {short(out)} gave {short(got)}")

    def gen_dumps(self, rng, counts):
        value, opt, out, _, _ = rng.choice(self.generated)
        expect_bytes(self.m.dumps(value, option=opt), out, lambda: f"generated {short(value, 60)} option {opt}")

    def large_loads(self, rng, counts):
        value, out, want = rng.choice(self.large)
        if self.m.loads(out) != want:
            raise Wrong(f"large document of {len(out)} bytes: loads differs")

    def large_dumps(self, rng, counts):
        value, out, want = rng.choice(self.large)
        expect_bytes(self.m.dumps(value), out, f"large document of {len(value)} records")

    # -- numpy

    def build_numpy(self, np):
        m, o = self.m, self.o
        arrays = [np.arange(-50, 50, dtype=t) for t in ("i1", "i2", "i4", "i8")]
        arrays += [np.arange(0, 100, dtype=t) for t in ("u1", "u2", "u4", "u8")]
        arrays += [np.array([2**64 - 1, 0], dtype="u8"), np.array([-(2**63), 2**63 - 1], dtype="i8")]
        arrays += [np.linspace(-1e6, 1e6, 999).reshape(27, 37), np.array([0.1, -0.0, np.nan, np.inf, 5e-324])]
        arrays += [np.arange(40, dtype="f4") / 3, np.array([1.5, 0.1, 65504], dtype="f2")]
        arrays += [np.array([True, False] * 9).reshape(3, 6), np.zeros((0, 3)), np.zeros((4, 0, 2), dtype="i4")]
        arrays += [np.array(["2024-05-17T08:30:01.000250", "NaT", "1970-01-01"], dtype="M8[us]"),
                   np.array(["2024-05-17", "0001-01-01", "9999-12-31"], dtype="M8[D]"),
                   np.array(["2024-05-17T08:30:01", "NaT"], dtype="M8[s]")]
        scalars = [np.float64(0.1), np.float32(0.1), np.int8(-5), np.uint64(2**64 - 1), np.bool_(True),
                   np.datetime64("2024-05-17T08:30:01", "s"), np.float16(0.5)]
        mixed = {"arrays": arrays[:6], "scalars": scalars, "grid": np.arange(10000, dtype="f8").reshape(100, 100)}
        for value in arrays + scalars + [mixed]:
            for opt in (o.SERIALIZE_NUMPY, o.SERIALIZE_NUMPY | o.INDENT_2):
                out = m.dumps(value, option=opt)
                self.require(self.numpy_reads_back(np, value, out),
                             lambda: f"numpy {short(value, 80)} gave {short(out)}")
                self.arrays.append((value, opt, out))
        # one that numpy cannot write natively goes to default
        odd = np.arange(12.0).reshape(3, 4).T
        out = m.dumps({"t": odd}, option=o.SERIALIZE_NUMPY, default=lambda a: a.tolist())
        self.require(out == m.dumps({"t": odd.tolist()}), "a transposed array did not go to default")
        self.numpy_default = (odd, out)

    def numpy_reads_back(self, np, value, out):
        def plain(v):
            if isinstance(v, dict):
                return {k: plain(x) for k, x in v.items()}
            if isinstance(v, list):
                return [plain(x) for x in v]
            if isinstance(v, (np.ndarray, np.generic)):
                if v.dtype.kind == "M":
                    return plain(v.astype("M8[us]").tolist())
                if v.dtype.kind == "f" and v.dtype.itemsize < 8:
                    return {"f": v.dtype.str, "v": v.tolist()}  # compared in the dtype below
                return plain(v.tolist())
            if isinstance(v, float) and not math.isfinite(v):
                return None
            if isinstance(v, (dt.datetime, dt.date)):
                return v.isoformat() if isinstance(v, dt.datetime) else dt.datetime.combine(v, dt.time()).isoformat()
            return v

        def match(got, want):
            if isinstance(want, dict) and set(want) == {"f", "v"}:
                return np.array_equal(np.array(got, dtype=want["f"]), np.array(want["v"], dtype=want["f"]))
            if isinstance(want, dict):
                return isinstance(got, dict) and list(got) == list(want) and all(match(got[k], want[k]) for k in want)
            if isinstance(want, list):
                return isinstance(got, list) and len(got) == len(want) and all(match(g, w) for g, w in zip(got, want))
            return same(got, want)

        return match(json.loads(out), plain(value))

    def numpy_dumps(self, rng, counts):
        if rng.random() < 0.1:
            odd, out = self.numpy_default
            got = self.m.dumps({"t": odd}, option=self.o.SERIALIZE_NUMPY, default=lambda a: a.tolist())
            expect_bytes(got, out, "numpy array through default")
            return
        value, opt, out = rng.choice(self.arrays)
        expect_bytes(self.m.dumps(value, option=opt), out, lambda: f"numpy {short(value, 60)} option {opt}")

    # -- default

    def reenter(self, obj):
        m = self.m
        if isinstance(obj, Box):
            return m.loads(m.dumps(obj.payload, default=self.reenter))
        if isinstance(obj, Catch):
            try:
                m.loads(obj.doc)
            except m.JSONDecodeError as err:
                return [err.msg, err.pos]
            raise AssertionError("a broken document was read")
        if isinstance(obj, Thing):
            return m.dumps([1, "é"]).decode()
        raise TypeError(type(obj).__name__)

    def resolve(self, value):
        """What reenter turns value into, without calling marlune."""
        if isinstance(value, Box):
            return self.resolve(value.payload)
        if isinstance(value, Catch):
            return [next(msg for doc, msg, _ in ERRORS if doc == value.doc),
                    next(pos for doc, _, pos in ERRORS if doc == value.doc)]
        if isinstance(value, Thing):
            return '[1,"é"]'
        if isinstance(value, (list, tuple)):
            return [self.resolve(v) for v in value]
        if isinstance(value, dict):
            return {k: self.resolve(v) for k, v in value.items()}
        return reference(value, 0, self.o)

    def build_default(self, rng, tzs):
        m, o = self.m, self.o
        self.reentrant = []
        for i in range(12):
            inner = gen_value(rng, tzs, width=4)
            payload = {"id": i, "inner": inner, "box": Box([Thing(), Box({"name": Catch(ERRORS[i % len(ERRORS)][0])})])}
            value = [Box(payload), Catch(ERRORS[(i * 7) % len(ERRORS)][0]), {"name": Thing(), "value": inner}]
            opt = [0, o.SORT_KEYS, o.INDENT_2][i % 3]
            resolved = self.resolve(value)
            out = m.dumps(resolved, option=opt)
            self.require(same(json.loads(out), reference(resolved, opt, o)), f"re-entrant case {i} reads back wrong")
            self.reentrant.append((value, opt, out))

    def default_reenter(self, rng, counts):
        value, opt, out = rng.choice(self.reentrant)
        expect_bytes(self.m.dumps(value, default=self.reenter, option=opt), out, "re-entrant default")

    def default_raise(self, rng, counts):
        m = self.m
        pick = rng.randrange(3)
        raised = []
        if pick == 0:  # default raises: its exception is the cause
            def default(obj):
                raised.append(ValueError(f"no {id(obj)}"))
                raise raised[-1]
            value, name = [1, {"k": [Thing()]}], "Thing"
        elif pick == 1:  # a nested dumps fails inside default
            def default(obj):
                try:
                    return m.dumps({"inner": obj.payload})
                except TypeError as err:
                    raised.append(err)
                    raise
            value, name = {"a": [Box({1, 2})]}, "Box"
        else:  # a nested loads fails inside default
            def default(obj):
                try:
                    return m.loads(obj.doc)
                except m.JSONDecodeError as err:
                    raised.append(err)
                    raise
            value, name = ["x", Catch(b"[1,")], "Catch"
        try:
            m.dumps(value, default=default)
        except TypeError as err:
            if str(err) != f"Type is not JSON serializable: {name}":
                raise Wrong(f"raising default: message {str(err)!r}")
            if len(raised) != 1 or err.__cause__ is not raised[0]:
                raise Wrong(f"raising default: cause {err.__cause__!r}, raised {raised!r}")
            cause = raised[0]
            if pick == 1 and str(cause) != "Type is not JSON serializable: set":
                raise Wrong(f"nested dumps failed with {cause!r}")
            if pick == 2 and (cause.msg, cause.pos) != ("unexpected character", 2):
                raise Wrong(f"nested loads failed with {cause.msg!r} at {cause.pos}")
        else:
            raise Wrong("dumps succeeded although default raised")

    # -- refusals

    def error_loads(self, rng, counts):
        forms, doc, message, pos = rng.choice(self.errors)
        form = rng.choice(forms)
        try:
            got = self.m.loads(form)
        except self.m.JSONDecodeError as err:
            if not isinstance(err, json.JSONDecodeError):
                raise Wrong("JSONDecodeError is not json's") from None
            if (err.msg, err.pos) != (message, pos):
                raise Wrong(f"{short(form, 60)}: {err.msg!r} at {err.pos}, expected {message!r} at {pos}") from None
            if isinstance(form, (bytes, bytearray, str)) and err.doc != doc:
                raise Wrong(f"{short(form, 60)}: doc {short(err.doc, 60)}") from None
        else:
            raise Wrong(f"{short(form, 60)} was accepted as {short(got)}")

    def error_dumps(self, rng, counts):
        value, opt, message = rng.choice(self.refusals)
        try:
            out = self.m.dumps(value, option=opt)
        except TypeError as err:
            if str(err) != message:
                raise Wrong(f"{short(value, 60)} option {opt}: {str(err)!r}, expected {message!r}") from None
        else:
            raise Wrong(f"{short(value, 60)} option {opt} gave {short(out)}")

    # -- buffers written meanwhile

    def bytearray_loads(self, rng, counts):
        form = self.buffer if rng.random() < 0.5 else memoryview(self.buffer)
        try:
            got = self.m.loads(form)
        except self.m.JSONDecodeError as err:
            counts["bytearray.decode_errors"] += 1
            if err.msg not in {msg for _, msg, _ in ERRORS}:
                raise Wrong(f"rewritten bytearray: unknown error {err.msg!r}") from None
            return
        finally:
            if isinstance(form, memoryview):
                form.release()
        if not any(same(got, v) for v in self.whole_values):
            raise Wrong(f"rewritten bytearray parsed to {short(got)}, none of its states")

    def racy_loads(self, rng, counts):
        try:
            got = self.m.loads(self.racy)
        except self.m.JSONDecodeError as err:
            counts["racy.decode_errors"] += 1
            if err.msg not in {msg for _, msg, _ in ERRORS}:
                raise Wrong(f"racy buffer: unknown error {err.msg!r}") from None
            return
        self.racy_check.check(got, counts)


# ---- threads -----------------------------------------------------------------------------------


def run_calls(cases, tally, rng, deadline, calls):
    """One worker: up to `calls` calls until the deadline. The workers of an interpreter
    take turns from one round robin over the kinds, so that each kind comes soon, however
    short-lived the workers."""
    counts = Counter()
    weights = [WEIGHTS.get(kind, 4) for kind, _ in cases.ops]
    ops = [op for turn in range(max(weights)) for op, w in zip(cases.ops, weights) if turn < w]
    try:
        for _ in range(calls):
            if time.monotonic() >= deadline:
                break
            kind, op = ops[next(cases.turns) % len(ops)]
            try:
                op(rng, counts)
            except Wrong as wrong:
                tally.fail(f"{kind}: {wrong}")
            except Exception as exc:
                tally.fail(f"{kind}: {unexpected(exc)}")
            counts[kind] += 1
    finally:
        tally.add(counts)


def churn(cases, tally, deadline, nthreads, seed, low=5, high=80):
    """Keeps nthreads workers running until the deadline; each exits after a random number
    of calls or a random time, whichever comes first, and a new one takes its place."""
    rng = random.Random(seed)
    live = []
    while time.monotonic() < deadline:
        live = [t for t in live if t.is_alive()]
        while len(live) < nthreads:
            t = threading.Thread(target=run_calls, name="stress-worker",
                                 args=(cases, tally, random.Random(rng.getrandbits(64)),
                                       min(deadline, time.monotonic() + rng.uniform(0.05, 0.5)),
                                       rng.randint(low, high)))
            t.start()
            live.append(t)
            with tally.lock:
                tally.threads += 1
        time.sleep(0.005)
    for t in live:
        t.join()


def rewrite(buffer, states, deadline, tally, kind, pause):
    """Writes the states into buffer in turn until the deadline, without changing its size;
    with pause, rests a moment after each round, for the other threads of its interpreter."""
    writes = 0
    try:
        while time.monotonic() < deadline:
            for state in states:
                buffer[:] = state
            writes += len(states)
            if pause:
                time.sleep(0.001)
    except Exception as exc:
        tally.fail(f"{kind}: {unexpected(exc)}")
    finally:
        tally.add({kind: writes})


def start_thread(tally, target, *args):
    t = threading.Thread(target=target, args=args, name="stress-" + target.__name__)
    t.start()
    with tally.lock:
        tally.threads += 1
    return t


def probe_numpy():
    try:
        import numpy
    except Exception as exc:
        return None, f"not importable ({type(exc).__name__}: {str(exc).strip().splitlines()[-1][:140]})"
    return numpy, f"numpy {numpy.__version__}"


# ---- sub-interpreters ------------------------------------------------------------------------


def sub_main(label, seed, writer, corrupt, ready, go):
    """A long-running sub-interpreter: its own worker threads, its own rewritten bytearray,
    and (the writer) unlocked writes into the main interpreter's racy buffer. It builds its
    cases, says so on `ready`, and calls from the deadline it then gets on `go` on."""
    import __main__

    tally = Tally(label)
    np, numpy_note = probe_numpy()
    cases = None
    try:
        cases = Cases(tally, seed, corpus=True, large=True, racy=__main__.racy, np=np, corrupt=corrupt)
    except Exception as exc:
        tally.fail(f"sub-interpreter setup: {unexpected(exc)}")
    finally:
        ready.put(label)
    deadline = go.get()
    try:
        if cases is None:
            raise RuntimeError("no cases")
        threads = [start_thread(tally, rewrite, cases.buffer, cases.whole, deadline, tally, "bytearray.writes", True)]
        if writer:  # flat out: the readers in other interpreters run meanwhile on other cores
            threads.append(start_thread(tally, rewrite, __main__.racy, racy_states(), deadline, tally, "racy.writes",
                                        False))
        churn(cases, tally, deadline, SUB_THREADS, seed)
        for t in threads:
            t.join()
    except Exception as exc:
        tally.fail(f"sub-interpreter: {unexpected(exc)}")
    result = tally.export()
    result["numpy"] = numpy_note
    return result


def brief_sub(label, seed, calls, probe, corrupt):
    """A short life in a sub-interpreter of the create-and-destroy loop: a few calls on this
    thread and on one that exits again."""
    tally = Tally(label)
    np, numpy_note = probe_numpy() if probe else (None, None)
    try:
        cases = Cases(tally, seed, corpus=False, large=False, np=np, corrupt=corrupt)
        cases.ops = [(k, op) for k, op in cases.ops if k != "bytearray.loads"]
        rng = random.Random(seed)
        run_calls(cases, tally, rng, math.inf, calls)
        t = start_thread(tally, run_calls, cases, tally, random.Random(seed + 1), math.inf, calls)
        t.join()
    except Exception as exc:
        tally.fail(f"sub-interpreter: {unexpected(exc)}")
    result = tally.export()
    result["numpy"] = numpy_note
    return result


def nested_value(n):
    """Made in a sub-interpreter from inside a default of the main interpreter: a dumps with
    a default and a loads, on the OS thread whose outer dumps is still running."""
    import marlune

    value = hop_value(n)
    out = marlune.dumps([value, Thing()], default=lambda obj: {"name": "thing", "value": [n]})
    back = marlune.loads(out)
    if back != [value, {"name": "thing", "value": [n]}]:
        raise Wrong(f"sub-interpreter round trip gave {short(back)}")
    return back


PATH_SETUP = f"import sys\nsys.path.insert(0, {str(TOOLS)!r})\n"


def interpreter_loop(deadline, seed, tally, stats, corrupt):
    """Creates a sub-interpreter, uses it, runs it from inside a default on this thread,
    destroys it; again until the deadline (at least once, however short the run)."""
    from concurrent import interpreters

    import marlune

    rng = random.Random(seed)
    hops = [Hop(n) for n in range(4)]
    values = [hop_value(n) for n in range(4)]
    expected = marlune.dumps({"hops": [[v, {"name": "thing", "value": [n]}] for n, v in enumerate(values)],
                              "name": "outer"})
    while True:
        interp = interpreters.create()
        stats["created"] += 1
        try:
            interp.exec(PATH_SETUP)
            result = interp.call(brief_sub, "loop", rng.getrandbits(32), 12, "numpy" not in stats, corrupt)
            note = result.pop("numpy")
            if note:
                stats["numpy"] = note
            tally.merge(result)
            out = marlune.dumps({"hops": hops, "name": "outer"},
                                default=lambda hop: interp.call(nested_value, hop.n))
            tally.add({"nested.interp": 1})
            if out != expected:
                tally.fail(f"nested.interp: {first_difference(out, expected)}")
        except Exception as exc:
            tally.fail(f"interpreter loop: {unexpected(exc)}")
        finally:
            interp.close()
            stats["destroyed"] += 1
        if time.monotonic() >= deadline:
            break


# ---- the run ---------------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser(prog="stress", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="how long the calls go on (default 30)")
    parser.add_argument("--threads", type=int, default=4, help="worker threads in the main interpreter")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--corrupt", choices=CORRUPTIBLE,
                        help="spoil the expectations of one kind everywhere: the run must fail")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(2**32)

    import faulthandler  # not importable in sub-interpreters

    faulthandler.enable()
    from concurrent import interpreters

    # a hang is a failure too: every thread's stack, then exit status 1
    faulthandler.dump_traceback_later(SETUP_LIMIT + 60, exit=True)
    began = time.monotonic()
    tally = Tally("main")
    loop_tally = Tally("loop")
    np, numpy_note = probe_numpy()
    racy = bytearray(racy_states()[0])
    subs, sub_threads, sub_results = [], [], []
    stats = Counter()
    ready, go = interpreters.create_queue(), interpreters.create_queue()

    def run_sub(interp, label, writer):
        try:
            sub_results.append(interp.call(sub_main, label, seed + len(label), writer, args.corrupt, ready, go))
        except Exception as exc:
            failed = Tally(label)
            failed.fail(f"sub-interpreter: {unexpected(exc)}")
            sub_results.append(failed.export() | {"numpy": None})

    try:
        # the sub-interpreters build their cases while this one does; the calls begin together
        deadline = None
        try:
            for n in range(2):
                interp = interpreters.create()
                subs.append(interp)
                stats["created"] += 1
                interp.exec(PATH_SETUP)
                interp.prepare_main(racy=memoryview(racy))
                sub_threads.append(start_thread(tally, run_sub, interp, f"sub{n + 1}", n == 0))
            cases = Cases(tally, seed, corpus=True, large=True, racy=racy, np=np, corrupt=args.corrupt)
            for _ in subs:
                ready.get(timeout=max(SETUP_LIMIT - (time.monotonic() - began), 1))
            setup = time.monotonic() - began
            start = time.monotonic()
            deadline = start + args.seconds
            faulthandler.dump_traceback_later(args.seconds + max(120.0, 2 * args.seconds), exit=True)
        finally:
            for _ in sub_threads:  # on a failed start too, so that they end
                go.put(deadline if deadline is not None else time.monotonic())
        helpers = [start_thread(tally, interpreter_loop, deadline, seed + 7, loop_tally, stats, args.corrupt),
                   start_thread(tally, rewrite, cases.buffer, cases.whole, deadline, tally, "bytearray.writes", True)]
        churn(cases, tally, deadline, args.threads, seed)
        for t in helpers + sub_threads:
            t.join()
    finally:
        for t in sub_threads:  # already joined, unless the start failed
            t.join()
        for interp in subs:
            interp.close()
            stats["destroyed"] += 1
    duration = time.monotonic() - start
    faulthandler.cancel_dump_traceback_later()

    subs_tally = Tally("subs")
    numpy_subs = set()
    shown = list(tally.first[:3])  # a few from every interpreter
    for result in sub_results + [loop_tally.export() | {"numpy": None}]:
        note = result.pop("numpy")
        if note:
            numpy_subs.add(note)
        shown += result["first"][:3]
        subs_tally.merge(result)
    shown += [text for text in tally.first + subs_tally.first if text not in shown]
    if "numpy" in stats:
        numpy_subs.add(stats["numpy"])
    failures = tally.failures + subs_tally.failures

    print(f"stress: {duration:.1f} s of calls (asked {args.seconds:g} s; setup {setup:.1f} s), seed {seed}")
    print(f"{'calls per kind':26} {'main':>9} {'sub-interp':>11} {'total':>9}")
    for kind in KINDS:
        a, b = tally.counts[kind], subs_tally.counts[kind]
        print(f"  {kind:24} {a:9d} {b:11d} {a + b:9d}")
    total_main = sum(tally.counts[k] for k in KINDS)
    total_subs = sum(subs_tally.counts[k] for k in KINDS)
    print(f"  {'all':24} {total_main:9d} {total_subs:11d} {total_main + total_subs:9d}")
    for kind in ("bytearray.writes", "bytearray.decode_errors", "racy.writes", "racy.torn", "racy.decode_errors"):
        print(f"  {kind:24} {tally.counts[kind]:9d} {subs_tally.counts[kind]:11d}"
              f" {tally.counts[kind] + subs_tally.counts[kind]:9d}")
    print(f"interpreters: {stats['created']} created, {stats['destroyed']} destroyed "
          f"(2 long-running, {stats['created'] - 2} in the create-and-destroy loop)")
    print(f"threads started: {tally.threads} in the main interpreter, {subs_tally.threads} in sub-interpreters")
    print(f"numpy: main interpreter {numpy_note}; sub-interpreters {', '.join(sorted(numpy_subs)) or '-'}")
    print(f"failures: {failures}")
    for text in shown[:12]:  # three from each interpreter first
        print("  " + text.rstrip().replace("\n", "\n    "))
    leftover = stats["created"] - stats["destroyed"]
    if leftover:
        print(f"stress: {leftover} interpreters were not destroyed")
    ok = failures == 0 and leftover == 0
    print("stress: ok" if ok else "stress: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    # the same code under its importable name, so that sub-interpreters can call into it
    sys.path.insert(0, str(TOOLS))
    import stress

    sys.exit(stress.main(sys.argv[1:]))
