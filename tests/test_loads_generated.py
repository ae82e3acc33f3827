"""loads on generated documents: random values written with every escape and random white
space must give what json.loads gives; random corruptions of them must be accepted or
refused exactly when json.loads accepts or refuses them, and every stage-1 implementation
must give the same outcome."""

import json
import math
import random
import re
import struct

import pytest

import marlune
from marlune import marlune as ext

from loads_helpers import our_int, reference, same
from support import LOADS_STAGE1, implementations

WHITE = " \t\n\r"
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f", "\n": "\\n",
                 "\r": "\\r", "\t": "\\t"}
INT_EDGES = [0, 1, -1, 2**31, 2**32, 2**53, 2**53 + 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1,
             2**64 - 1, 2**64, -(2**64), 10**18 - 1, 10**18, 10**19, 10**20, 10**40]


IMPLS = implementations(ext._stage1, LOADS_STAGE1)


class Writer:
    """Random values, written as JSON with random white space and random escaping."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def space(self):
        r = self.rng
        return "".join(r.choice(WHITE) for _ in range(r.choice((0, 0, 0, 1, 1, 2, 7))))

    def char(self):
        r = self.rng
        pick = r.random()
        if pick < 0.55:
            return chr(r.randrange(0x20, 0x7F))
        if pick < 0.65:
            return r.choice('"\\/\b\f\n\r\t')
        if pick < 0.7:
            return chr(r.randrange(0, 0x20))
        if pick < 0.8:
            return chr(r.randrange(0x80, 0x800))
        if pick < 0.9:
            c = r.randrange(0x800, 0x10000)
            return chr(c) if not 0xD800 <= c < 0xE000 else "\ufffd"
        return chr(r.randrange(0x10000, 0x110000))

    def string(self, length=None):
        r = self.rng
        if length is None:
            length = r.choice((0, 1, 3, 8, 15, 16, 31, 32, 33, 64, 65, 200))
        out = ['"']
        for _ in range(length):
            c = self.char()
            code = ord(c)
            how = r.random()
            if code < 0x20 or c in '"\\':
                if c in SHORT_ESCAPES and how < 0.6:
                    out.append(SHORT_ESCAPES[c])
                else:
                    out.append(self.u_escape(code))
            elif c == "/" and how < 0.3:
                out.append("\\/")
            elif how < 0.1:
                out.append(self.u_escape(code))
            else:
                out.append(c)
        out.append('"')
        return "".join(out)

    def u_escape(self, code):
        if code >= 0x10000:
            hi, lo = 0xD800 + ((code - 0x10000) >> 10), 0xDC00 + ((code - 0x10000) & 0x3FF)
            text = "\\u%04x\\u%04x" % (hi, lo)
        else:
            text = "\\u%04x" % code
        return text.replace("u", "U").upper().replace("U", "u") if self.rng.random() < 0.5 else text

    def number(self):
        r = self.rng
        pick = r.random()
        if pick < 0.3:
            return str(r.choice(INT_EDGES) + r.choice((0, 0, 1, -1)))
        if pick < 0.5:
            return str(r.getrandbits(r.randrange(1, 70)) * r.choice((1, -1)))
        if pick < 0.75:
            while True:
                x = struct_float(r.getrandbits(64))
                if math.isfinite(x):
                    return repr(x)
        # decimal texts of every shape, within the double range
        mantissa = str(r.getrandbits(r.randrange(1, 90)))
        point = r.randrange(0, len(mantissa) + 1)
        text = mantissa[:point] or "0"
        if text != "0":
            text = text.lstrip("0") or "0"
        if point < len(mantissa):
            text += "." + mantissa[point:]
        if r.random() < 0.6:
            text += r.choice("eE") + r.choice(("", "+", "-")) + str(r.randrange(0, 300))
        if r.random() < 0.5:
            text = "-" + text
        return text if math.isfinite(float(text)) else "0.5"

    def value(self, depth=0):
        r = self.rng
        pick = r.random()
        if depth >= 5 or pick < 0.45:
            kind = r.random()
            if kind < 0.4:
                return self.string()
            if kind < 0.85:
                return self.number()
            return r.choice(("true", "false", "null"))
        s = self.space
        n = r.choice((0, 1, 2, 3, 5, 10))
        if pick < 0.7:
            items = [s() + self.value(depth + 1) + s() for _ in range(n)]
            return "[" + (",".join(items) if items else s()) + "]"
        keys = [self.string(r.choice((0, 1, 3, 8, 20, 64, 65))) for _ in range(n)]
        if n > 2 and r.random() < 0.2:
            keys[-1] = keys[0]  # a duplicate key
        members = [s() + k + s() + ":" + s() + self.value(depth + 1) + s() for k in keys]
        return "{" + (",".join(members) if members else s()) + "}"

    def document(self):
        return self.space() + self.value() + self.space()


def struct_float(bits):
    return struct.unpack("<d", bits.to_bytes(8, "little"))[0]


def documents(seed, count):
    w = Writer(seed)
    return [w.document() for _ in range(count)]


@pytest.mark.parametrize("seed", range(8))
def test_generated_documents_equal_json(seed):
    for doc in documents(seed, 400):
        expected = reference(doc)
        assert same(marlune.loads(doc), expected), doc
        assert same(marlune.loads(doc.encode()), expected), doc


# ---- corruption ----------------------------------------------------------------------------

INTERESTING = b'{}[]:,"\\ \t\n\r0123456789-+.eEtfnulxa\x00\x1f\x7f\x80\xbf\xc3\xe2\xf0\xff'
LONG_EXPONENT = re.compile(rb"[eE][-+]?0*[0-9]{11,}")


def corrupt(rng, doc: bytes) -> bytes:
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        if not doc:
            break
        i = rng.randrange(len(doc))
        op = rng.random()
        if op < 0.4:
            doc = doc[:i] + bytes([rng.choice(INTERESTING)]) + doc[i + 1:]
        elif op < 0.6:
            doc = doc[:i] + doc[i + 1:]
        elif op < 0.8:
            doc = doc[:i] + bytes([rng.choice(INTERESTING)]) + doc[i:]
        elif op < 0.9:
            doc = doc[:i]
        else:
            j = rng.randrange(i, len(doc) + 1)
            doc = doc[:j] + doc[i:j] + doc[j:]
    return doc


def reject_constant(name):
    raise ValueError(name)


def has_lone_surrogate_or_inf(value):
    pending = [value]
    while pending:
        v = pending.pop()
        if isinstance(v, str):
            if any(0xD800 <= ord(c) < 0xE000 for c in v):
                return True
        elif isinstance(v, float):
            if math.isinf(v):
                return True
        elif isinstance(v, list):
            pending.extend(v)
        elif isinstance(v, dict):
            pending.extend(v)
            pending.extend(v.values())
    return False


REFUSED = object()


def expected_outcome(doc: bytes):
    """The reference verdict: a value, or REFUSED when loads must refuse the document."""
    flagged = []

    def members(pairs):
        # also sees what a duplicate key later discards
        if has_lone_surrogate_or_inf([list(p) for p in pairs]):
            flagged.append(pairs)
        return dict(pairs)

    try:
        text = doc.decode("utf-8")
        value = json.loads(text, parse_int=our_int, parse_constant=reject_constant,
                           object_pairs_hook=members)
    except (ValueError, RecursionError):
        return REFUSED
    if flagged or has_lone_surrogate_or_inf(value):
        return REFUSED
    return value


def outcome(doc):
    try:
        return ("value", marlune.loads(doc))
    except marlune.JSONDecodeError as err:
        return ("error", err.msg, err.pos)


@pytest.mark.parametrize("seed", range(8))
def test_corruptions_are_refused_exactly_when_json_refuses_them(seed):
    rng = random.Random(1000 + seed)
    sources = [d.encode() for d in documents(seed + 100, 150)]
    accepted = refused = 0
    for _ in range(2500):
        doc = corrupt(rng, rng.choice(sources))
        if not doc.strip(b" \t\n\r") or LONG_EXPONENT.search(doc):
            continue  # empty input and exponents beyond 4294967296 are refused by design
        results = []
        for impl in IMPLS:
            previous = ext._stage1(impl)
            try:
                results.append(outcome(doc))
            finally:
                ext._stage1(previous)
        first = results[0]
        for other in results[1:]:
            assert first[0] == other[0] and (first[1:] == other[1:] if first[0] == "error"
                                             else same(first[1], other[1])), doc
        expected = expected_outcome(doc)
        if expected is REFUSED:
            assert first[0] == "error", (doc, first)
            refused += 1
        else:
            assert first[0] == "value" and same(first[1], expected), (doc, first)
            accepted += 1
    assert accepted > 50 and refused > 1000


@pytest.mark.parametrize("seed", range(3))
def test_truncations_of_a_document_all_fail_cleanly(seed):
    doc = next(d for d in (x.encode() for x in documents(seed + 200, 200)) if 300 <= len(d) <= 2000)
    for end in range(1, len(doc)):
        part = doc[:end]
        expected = expected_outcome(part)
        got = outcome(part)
        assert (got[0] == "value") == (expected is not REFUSED), part
