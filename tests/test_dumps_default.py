"""The default hook: what it may return, how deep replacements nest, and its failures."""

import json
import random

import pytest

import marlune
from marlune import OPT_INDENT_2, OPT_SORT_KEYS, dumps

from support import needs_debug_python, refcount_growth

LIMIT_MESSAGE = "default serializer exceeds recursion limit"


class Thing:
    pass


class Other:
    pass


@pytest.mark.parametrize(
    "result, expected",
    [
        (None, b"[1,null,2]"),
        ([1, "a"], b'[1,[1,"a"],2]'),
        ({"k": [True]}, b'[1,{"k":[true]},2]'),
        ((), b"[1,[],2]"),
        ("text", b'[1,"text",2]'),
        (2**64 - 1, b"[1,18446744073709551615,2]"),
        (float("nan"), b"[1,null,2]"),
    ],
)
def test_replacement_written_in_place(result, expected):
    assert dumps([1, Thing(), 2], default=lambda o: result) == expected
    # the same through the positional form
    assert dumps([1, Thing(), 2], lambda o: result) == expected


def test_unsupported_objects_inside_a_replacement_go_to_default_again():
    calls = []

    def default(obj):
        calls.append(type(obj).__name__)
        return [Other(), {"x": Other()}] if isinstance(obj, Thing) else obj.__class__.__name__

    assert dumps({"a": Thing()}, default=default) == b'{"a":["Other",{"x":"Other"}]}'
    assert calls == ["Thing", "Other", "Other"]


def test_called_for_every_occurrence():
    thing = Thing()
    calls = []
    assert dumps([thing, thing, {"k": thing}], default=lambda o: calls.append(o) or len(calls)) == b'[1,2,{"k":3}]'
    assert calls == [thing] * 3


def chain(length):
    """A default that hands back a new unsupported object length times, then a string."""
    calls = []

    def default(obj):
        calls.append(obj)
        return Thing() if len(calls) < length else "end"

    return default, calls


def test_limit_is_255_nested_replacements():
    default, calls = chain(255)
    assert dumps(Thing(), default=default) == b'"end"'
    assert len(calls) == 255
    default, calls = chain(256)
    with pytest.raises(TypeError) as info:
        dumps([Thing()], default=default)
    assert str(info.value) == LIMIT_MESSAGE
    assert len(calls) == 255
    assert info.value.__cause__ is None
    assert not getattr(info.value, "__notes__", None)


def test_default_returning_its_argument_hits_the_limit():
    calls = []
    thing = Thing()
    with pytest.raises(TypeError, match=f"^{LIMIT_MESSAGE}$"):
        dumps({"a": [thing]}, default=lambda o: calls.append(o) or o)
    assert calls == [thing] * 255


def test_depth_returns_to_zero_between_siblings():
    # each sibling may use nearly the whole budget on its own
    counts = {}

    def default(obj):
        counts[id(obj)] = counts.get(id(obj), 0) + 1
        return obj if counts[id(obj)] < 255 else "done"

    things = [Thing() for _ in range(3)]
    assert dumps(things, default=default) == b'["done","done","done"]'


def test_replacements_count_as_container_nesting():
    # a replacement that wraps the object in a list opens one container per call
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps(Thing(), default=lambda o: [o])
    calls = []
    out = dumps(Thing(), default=lambda o: calls.append(o) or ([o] if len(calls) <= 254 else "end"))
    assert out == b"[" * 254 + b'"end"' + b"]" * 254


def test_replacement_follows_the_options():
    value = {"b": 1, "a": [Thing()]}
    assert dumps(value, default=lambda o: {"y": 1, "x": 2}, option=OPT_INDENT_2 | OPT_SORT_KEYS) == (
        b'{\n  "a": [\n    {\n      "x": 2,\n      "y": 1\n    }\n  ],\n  "b": 1\n}'
    )


@pytest.mark.parametrize(
    "exc",
    [ValueError("nope"), TypeError("inner"), KeyError("k"), RecursionError()],
    ids=lambda e: type(e).__name__,
)
def test_raising_default_becomes_the_cause(exc):
    def default(obj):
        raise exc

    with pytest.raises(TypeError) as info:
        dumps([1, Thing()], default=default)
    assert str(info.value) == "Type is not JSON serializable: Thing"
    assert info.value.__cause__ is exc
    assert info.value.__suppress_context__
    assert not getattr(info.value, "__notes__", None)


class Interrupt(KeyboardInterrupt):
    pass


class OutOfMemory(MemoryError):
    pass


@pytest.mark.parametrize(
    "exc",
    [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), Interrupt(), MemoryError(), OutOfMemory()],
    ids=lambda e: type(e).__name__,
)
def test_interrupts_exits_and_memory_errors_pass_through(exc):
    # `except TypeError:` must not swallow Ctrl-C in default, an exit or an out-of-memory,
    # nor may a note be added to them
    def default(obj):
        raise exc

    np = None
    try:
        import numpy as np
    except ImportError:
        pass
    declined = [np.zeros(2, dtype=complex)] if np is not None else []
    for value in [[1, Thing()], {"k": [Thing()]}, *declined]:
        with pytest.raises(BaseException) as info:
            dumps(value, default=default, option=marlune.OPT_SERIALIZE_NUMPY)
        assert info.value is exc
        assert not getattr(exc, "__notes__", None)


def test_raising_deeper_names_the_object_at_that_level():
    def default(obj):
        if isinstance(obj, Thing):
            return [Other()]
        raise ValueError("other")

    with pytest.raises(TypeError) as info:
        dumps(Thing(), default=default)
    assert str(info.value) == "Type is not JSON serializable: Other"
    assert isinstance(info.value.__cause__, ValueError)


def test_replacement_failure_is_passed_on_unchanged():
    with pytest.raises(TypeError) as info:
        dumps(Thing(), default=lambda o: 2**70)
    assert str(info.value) == "Integer exceeds 64-bit range"
    assert info.value.__cause__ is None
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps(Thing(), default=lambda o: {1: 2})


def test_default_may_call_dumps():
    def default(obj):
        return dumps([Other()], default=lambda o: "inner").decode()

    assert dumps([Thing()], default=default) == b'["[\\"inner\\"]"]'


def test_default_mutating_the_container_being_written():
    items = [Thing(), Thing(), 3]

    def shrink(obj):
        items.clear()
        return "gone"

    # the element being written stays alive; the list's new length ends the loop
    assert dumps(items, default=shrink) == b'["gone"]'
    mapping = {"a": Thing(), "b": 2}

    def replace_values(obj):
        mapping["b"] = [Thing] * 10
        return "x"

    assert dumps(mapping, default=replace_values) == b'{"a":"x","b":' + b"[" + b",".join([b'"x"'] * 10) + b"]}"


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


@pytest.mark.parametrize("option", [0, OPT_SORT_KEYS, OPT_INDENT_2])
def test_keys_replaced_by_default_are_written_with_their_new_text(option):
    # The old keys are freed and the new ones, of the same size, are likely to take their
    # addresses: the second pass must not reuse what the first one wrote for them.
    dicts = [{f"k{i:03d}": i} for i in range(40)]

    def rekey(obj):
        for i, d in enumerate(dicts):
            d.clear()
            d[f"z{i:03d}"] = i

    first = [{f"k{i:03d}": i} for i in range(40)]
    second = [{f"z{i:03d}": i} for i in range(40)]
    expected = json.dumps([first, None, second], indent=2 if option == OPT_INDENT_2 else None,
                          separators=None if option == OPT_INDENT_2 else (",", ":")).encode()
    for _ in range(3):
        assert dumps([dicts, Thing(), dicts], default=rekey, option=option) == expected
        dicts[:] = [{f"k{i:03d}": i} for i in range(40)]


def test_keys_replaced_by_a_tzinfo_are_written_with_their_new_text():
    # utcoffset is Python code too, and runs without default.
    import datetime

    dicts = [{f"k{i:03d}": i} for i in range(40)]

    class Rekey(datetime.tzinfo):
        def utcoffset(self, dt):
            for i, d in enumerate(dicts):
                d.clear()
                d[f"z{i:03d}"] = i
            return datetime.timedelta(0)

    moment = datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=Rekey())
    second = [{f"z{i:03d}": i} for i in range(40)]
    for _ in range(3):
        out = dumps([dicts, moment, dicts])
        assert out == compact([[{f"k{i:03d}": i} for i in range(40)], "2020-01-02T03:04:05+00:00", second])
        dicts[:] = [{f"k{i:03d}": i} for i in range(40)]


@pytest.mark.parametrize("container", ["dict", "list"])
def test_keys_freed_when_a_written_value_is_released(container):
    # default drops the value "v" from the container being written; releasing "v" once
    # it is written frees its keys, then a finalizer (of an object held only by the Thing
    # in "v") puts new keys of the same size into the dicts written next.
    later = []

    class Rekey:
        def __del__(self):
            later.extend({f"w{i:03d}": i} for i in range(40))

    for _ in range(3):
        later.clear()
        thing = Thing()
        thing.finalizer = Rekey()
        v = [thing] + [{f"p{i:03d}": i} for i in range(40)]
        doc = {"v": v, "later": later} if container == "dict" else [v, later]
        del thing, v

        def drop(obj, doc=doc):
            if container == "dict":
                del doc["v"]
            else:
                doc[0] = None

        v_text = [None] + [{f"p{i:03d}": i} for i in range(40)]
        later_text = [{f"w{i:03d}": i} for i in range(40)]
        expected = compact({"v": v_text, "later": later_text} if container == "dict" else [v_text, later_text])
        assert dumps(doc, default=drop) == expected


def test_fresh_keys_of_every_kind_inside_and_outside_replacements():
    # Keys made anew for every call and every replacement (freed right after, so their
    # addresses come back with other texts), of lengths around the remembered-key limit,
    # with characters to escape and non-ASCII ones.
    rng = random.Random(4)
    alphabet = 'abxyz"\\\x01\x1fé€😀_'

    def fresh_dict(depth=0):
        d = {}
        for _ in range(rng.randint(0, 10)):
            n = rng.choice([0, 1, 7, 8, 15, 16, 20, 21, 22, 24, 30])
            value = rng.choice([1, -5, 123456789, 2**63, [], [1, 2], "x", None, 1.5, True])
            if depth < 2 and rng.random() < 0.2:
                value = fresh_dict(depth + 1)
            d["".join(rng.choice(alphabet) for _ in range(n))] = value
        return d

    texts = []

    def replace(obj):
        replacement = fresh_dict()
        texts.append(compact_text(replacement))
        return replacement

    for _ in range(1000):
        texts.clear()
        d = fresh_dict()
        out = dumps([d, Thing(), d, Thing(), [d]], default=replace)
        text = compact_text(d)
        assert out == f"[{text},{texts[0]},{text},{texts[1]},[{text}]]".encode()
        assert dumps(d, option=OPT_SORT_KEYS) == compact_text(d, sort_keys=True).encode()


def compact_text(value, **kw):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), **kw)


def test_callable_objects_and_builtins():
    class Callable:
        def __call__(self, obj):
            return repr(type(obj).__name__)

    assert dumps(Thing(), default=Callable()) == b"\"'Thing'\""
    assert dumps({1, 2}, default=sorted) == b"[1,2]"


LEAK_SETUP = """
import marlune

class Thing:
    pass

thing = Thing()

def raising(obj):
    raise ValueError("no")

def same(obj):
    return obj

def nested(obj):
    return [1, {"k": "v" * 40}, Other()] if isinstance(obj, Thing) else None

class Other:
    pass

def fails(*args, **kw):
    try:
        marlune.dumps(*args, **kw)
    except TypeError:
        return
    raise AssertionError("no failure")
"""


@needs_debug_python
@pytest.mark.parametrize(
    "body, loops",
    [
        ("fails([thing, 1], default=raising)", 200),
        ("fails({'a': thing}, default=same)", 20),
        ("fails(thing, default=lambda o: [o])", 20),
        ("fails([1, thing])", 200),
        ("fails(thing, default=lambda o: {1: o})", 200),
        ("marlune.dumps([thing, thing], default=nested)", 200),
        ("marlune.dumps({'a': thing}, default=lambda o: 'x' * 50, option=marlune.OPT_SORT_KEYS)", 200),
    ],
)
def test_no_leaks(body, loops):
    assert refcount_growth(LEAK_SETUP, body, loops=loops) == 0
