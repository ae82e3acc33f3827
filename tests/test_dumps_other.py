"""The fallback dispatch: subclasses of the core types, the objects that only default can
write, the refusal message, and options that are accepted without effect."""

import collections
import dataclasses
import decimal
import enum
import fractions
import sys
import uuid

import pytest

from marlune import (
    OPT_PASSTHROUGH_DATACLASS,
    OPT_PASSTHROUGH_SUBCLASS,
    OPT_SERIALIZE_DATACLASS,
    OPT_SERIALIZE_UUID,
    OPT_SORT_KEYS,
    dumps,
)

from support import needs_debug_python, refcount_growth


class Color(str, enum.Enum):
    RED = "réd"


class Level(enum.IntEnum):
    HIGH = 3


class Perm(enum.IntFlag):
    R = 4
    W = 2


class Strs(str):
    def __str__(self):
        return "overridden"


class Ints(int):
    def __int__(self):
        return 0


class Dict(dict):
    def items(self):
        raise AssertionError("items is not used")

    def __iter__(self):
        raise AssertionError("__iter__ is not used")


class List(list):
    def __iter__(self):
        raise AssertionError("__iter__ is not used")

    def __len__(self):
        return 0


SUBCLASSES = [
    # value, its text, its type's name in a refusal
    (Color.RED, '"réd"', "Color"),
    (Level.HIGH, "3", "Level"),
    (Perm.R | Perm.W, "6", "Perm"),
    (Strs("a\n"), '"a\\n"', "Strs"),
    (Ints(-(2**63)), "-9223372036854775808", "Ints"),
    (Dict(b=1, a=[Level.HIGH]), '{"b":1,"a":[3]}', "Dict"),
    (List([Color.RED, Dict()]), '["réd",{}]', "List"),
    (collections.OrderedDict(z=1), '{"z":1}', "collections.OrderedDict"),
    (collections.defaultdict(list, k=[1]), '{"k":[1]}', "collections.defaultdict"),
    (collections.Counter("aa"), '{"a":2}', "Counter"),
]


@pytest.mark.parametrize("value, expected, name", SUBCLASSES, ids=lambda v: type(v).__name__)
def test_subclasses_written_as_their_base(value, expected, name):
    assert dumps(value).decode() == expected


@pytest.mark.parametrize("value, expected, name", SUBCLASSES, ids=lambda v: type(v).__name__)
def test_passthrough_subclass(value, expected, name):
    seen = []
    assert dumps([value], default=lambda o: seen.append(o) or "d", option=OPT_PASSTHROUGH_SUBCLASS) == b'["d"]'
    assert seen == [value] and seen[0] is value
    with pytest.raises(TypeError) as info:
        dumps(value, option=OPT_PASSTHROUGH_SUBCLASS)
    assert str(info.value) == f"Type is not JSON serializable: {name}"


def test_passthrough_subclass_leaves_exact_types_alone():
    assert dumps({"a": [1, "b", (True,)]}, option=OPT_PASSTHROUGH_SUBCLASS) == b'{"a":[1,"b",[true]]}'


def test_subclass_errors_are_the_base_type_errors():
    with pytest.raises(TypeError, match="^Integer exceeds 64-bit range$"):
        dumps(Ints(2**64))
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps(Dict({1: 2}))
    assert dumps(Dict(b=1, a=2), option=OPT_SORT_KEYS) == b'{"a":2,"b":1}'


@dataclasses.dataclass
class Point:
    x: int


class Plain(enum.Enum):
    A = 1


Pair = collections.namedtuple("Pair", "a b")


class Floaty(float):
    pass


class Tuply(tuple):
    pass


REFUSED = [
    (Pair(1, 2), "Pair"),
    (Floaty(1.5), "Floaty"),
    (Tuply((1,)), "Tuply"),
    (b"bytes", "bytes"),
    (bytearray(b"x"), "bytearray"),
    (memoryview(b"x"), "memoryview"),
    ({1}, "set"),
    (frozenset(), "frozenset"),
    (Point(1), "Point"),
    (Plain.A, "Plain"),
    (uuid.UUID(int=1), "UUID"),
    (decimal.Decimal("1.5"), "decimal.Decimal"),
    (fractions.Fraction(1, 3), "Fraction"),
    (sys, "module"),
    (1j, "complex"),
    (object(), "object"),
    (range(3), "range"),
    (len, "builtin_function_or_method"),
    (Point, "type"),
    (iter([]), "list_iterator"),
    (Ellipsis, "ellipsis"),
]


@pytest.mark.parametrize("value, name", REFUSED, ids=lambda v: type(v).__name__)
def test_refused_without_default(value, name):
    for option in (0, OPT_PASSTHROUGH_DATACLASS | OPT_SERIALIZE_DATACLASS | OPT_SERIALIZE_UUID):
        with pytest.raises(TypeError) as info:
            dumps({"k": [value]}, option=option)
        assert str(info.value) == f"Type is not JSON serializable: {name}"
        assert info.value.__cause__ is None
        assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("value, name", REFUSED, ids=lambda v: type(v).__name__)
def test_given_to_default(value, name):
    seen = []
    for option in (0, OPT_PASSTHROUGH_DATACLASS, OPT_SERIALIZE_DATACLASS | OPT_SERIALIZE_UUID):
        assert dumps([value], default=lambda o: seen.append(o) or name, option=option) == f'["{name}"]'.encode()
    assert len(seen) == 3 and all(s is value for s in seen)


def test_numpy_values_need_their_option():
    numpy = pytest.importorskip("numpy")
    for value, name in ((numpy.float64(1.5), "numpy.float64"), (numpy.arange(3), "numpy.ndarray")):
        with pytest.raises(TypeError, match=f"^Type is not JSON serializable: {name}$"):
            dumps(value)
        assert dumps(value, default=lambda o: o.tolist()) == dumps(value.tolist())


LEAK_SETUP = """
import marlune

class Sub(str):
    pass

class SubDict(dict):
    pass

def fails(*args, **kw):
    try:
        marlune.dumps(*args, **kw)
    except TypeError:
        return
    raise AssertionError("no failure")

refused = [1, {"a": b"x"}]
subs = [Sub("x" * 40), SubDict(a=[Sub("y")]), 5]
"""


@needs_debug_python
@pytest.mark.parametrize(
    "body",
    [
        "fails(refused)",
        "fails(subs, option=marlune.OPT_PASSTHROUGH_SUBCLASS)",
        "marlune.dumps(subs)",
        "marlune.dumps(subs, default=str, option=marlune.OPT_PASSTHROUGH_SUBCLASS)",
    ],
)
def test_no_leaks(body):
    assert refcount_growth(LEAK_SETUP, body) == 0
