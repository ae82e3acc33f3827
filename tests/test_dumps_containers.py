"""dumps: lists, tuples, dicts, keys, sorting and the indented layout."""

import collections
import json
import math

import pytest

import marlune
from marlune import dumps
from support import run_python
from test_dumps_scalars import float_text

INDENT = marlune.OPT_INDENT_2
SORT = marlune.OPT_SORT_KEYS


@pytest.mark.parametrize(
    "value, option, expected",
    [
        ([], 0, "[]"),
        ((), 0, "[]"),
        ({}, 0, "{}"),
        ([], INDENT, "[]"),
        ((), INDENT, "[]"),
        ({}, INDENT | SORT, "{}"),
        ([[], {}, ()], 0, "[[],{},[]]"),
        ([[], {}, ()], INDENT, "[\n  [],\n  {},\n  []\n]"),
        ({"a": [], "b": {}}, INDENT, '{\n  "a": [],\n  "b": {}\n}'),
        ([1, 2], INDENT, "[\n  1,\n  2\n]"),
        ({"a": [1, 2], "b": {}}, INDENT, '{\n  "a": [\n    1,\n    2\n  ],\n  "b": {}\n}'),
        ([[["x"]]], INDENT, '[\n  [\n    [\n      "x"\n    ]\n  ]\n]'),
        ({"k": {"j": None}}, INDENT | marlune.OPT_APPEND_NEWLINE, '{\n  "k": {\n    "j": null\n  }\n}\n'),
        ((1, "a", (2.5, None)), 0, '[1,"a",[2.5,null]]'),
        ({"x": (True, [False])}, 0, '{"x":[true,[false]]}'),
    ],
)
def test_layout_table(value, option, expected):
    assert dumps(value, option=option) == expected.encode()


def test_tuple_written_like_list():
    items = [1, "two", 3.0, None, [4], {"five": 5}, ()]
    for option in (0, INDENT, SORT):
        assert dumps(tuple(items), option=option) == dumps(items, option=option)


def test_insertion_order_without_sorting():
    d = {"b": 1, "a": 2, "é": 3, "B": 4}
    d["aa"] = 5
    del d["b"]
    d["b"] = 6
    assert dumps(d) == '{"a":2,"é":3,"B":4,"aa":5,"b":6}'.encode()


@pytest.mark.parametrize(
    "keys, order",
    [
        (["b", "a", "ab", "B", "é"], ["B", "a", "ab", "b", "é"]),
        (["", "a", "\x00", "\x7f", "\x80"], ["", "\x00", "a", "\x7f", "\x80"]),
        (["\uffff", "\U00010000", "\ue000", "z"], ["z", "\ue000", "\uffff", "\U00010000"]),
        (["aaa", "aa", "a", "aab", "ab"], ["a", "aa", "aaa", "aab", "ab"]),
    ],
)
def test_sorted_keys(keys, order):
    d = {k: i for i, k in enumerate(keys)}
    expected = "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + str(d[k]) for k in order) + "}"
    assert dumps(d, option=SORT) == expected.encode()


def test_sorted_keys_many():
    import random

    rng = random.Random(7)
    keys = {"".join(rng.choice("abé\x01日") for _ in range(rng.randrange(0, 6))) for _ in range(3000)}
    d = {k: [len(k)] for k in rng.sample(sorted(keys), len(keys))}
    expected = dict(sorted(d.items(), key=lambda kv: kv[0].encode()))
    assert dumps(d, option=SORT) == json.dumps(expected, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps(d, option=SORT | INDENT) == json.dumps(expected, ensure_ascii=False, indent=2).encode()


class Key(str):
    def __str__(self):
        return "zzz"

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_equal_key_texts_keep_their_order_when_sorted():
    # a str subclass with the same text as a str is a different dict entry only if it
    # hashes differently; build two entries with the same text through distinct hashes
    class Twin(str):
        def __hash__(self):
            return 12345

        def __eq__(self, other):
            return self is other

    d = {"m": 0, Twin("k"): 1, "a": 2, Twin("k"): 3, "k": 4}
    assert dumps(d, option=SORT) == b'{"a":2,"k":1,"k":3,"k":4,"m":0}'


def test_str_subclass_key_uses_its_own_text():
    assert dumps({Key("abc"): 1}) == b'{"abc":1}'
    assert dumps({Key("b"): 1, "a": 2}, option=SORT) == b'{"a":2,"b":1}'


@pytest.mark.parametrize("key", [1, 1.5, True, None, (1,), b"k", str])
@pytest.mark.parametrize("option", [0, SORT, INDENT, SORT | INDENT])
def test_non_str_keys_are_refused(key, option):
    with pytest.raises(TypeError) as info:
        dumps({"a": 1, key: 2}, option=option)
    assert str(info.value) == "Dict key must be str"


def test_sorted_checks_every_key_before_writing_values():
    bad_value = {"a": object(), 7: 1}
    with pytest.raises(TypeError, match="^Type is not JSON serializable: object$"):
        dumps(bad_value)  # the value of "a" comes first
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps(bad_value, option=SORT)  # all keys first
    with pytest.raises(TypeError, match="^str is not valid UTF-8: surrogates not allowed$"):
        dumps({"a": object(), "\udc00": 1}, option=SORT)


class Mapping(dict):
    def items(self):
        raise AssertionError("items called")

    def keys(self):
        raise AssertionError("keys called")

    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __getitem__(self, key):
        raise AssertionError("__getitem__ called")


class Sequence(list):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __getitem__(self, index):
        raise AssertionError("__getitem__ called")

    def __len__(self):
        raise AssertionError("__len__ called")


@pytest.mark.parametrize("option", [0, SORT, INDENT])
def test_container_subclasses_are_read_from_their_storage(option):
    m = Mapping(b=[1], a=Sequence([2, Mapping(c=3)]))
    plain = {"b": [1], "a": [2, {"c": 3}]}
    assert dumps(m, option=option) == dumps(plain, option=option)
    assert dumps([Sequence(), Mapping()], option=option) == dumps([[], {}], option=option)
    od = collections.OrderedDict([("z", 1), ("y", 2)])
    assert dumps(od, option=option) == dumps({"z": 1, "y": 2}, option=option)


@pytest.mark.parametrize(
    "value, name",
    [
        (Mapping(a=1), "Mapping"),
        (Sequence([1]), "Sequence"),
        (collections.namedtuple("Point", "x y")(1, 2), "Point"),
        (type("Row", (tuple,), {})((1,)), "Row"),
        ({1, 2}, "set"),
        (range(3), "range"),
    ],
)
def test_refused_containers(value, name):
    option = marlune.OPT_PASSTHROUGH_SUBCLASS if isinstance(value, (dict, list)) else 0
    with pytest.raises(TypeError) as info:
        dumps({"v": value}, option=option)
    assert str(info.value) == "Type is not JSON serializable: " + name


def nest(depth, kinds):
    value = None
    for i in range(depth):
        kind = kinds[i % len(kinds)]
        value = [value] if kind == "list" else {"k": value} if kind == "dict" else (value,)
    return value


def empty_nest(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("kinds", [["list"], ["dict"], ["tuple"], ["list", "dict", "tuple"]])
@pytest.mark.parametrize("option", [0, INDENT, SORT])
def test_nesting_limit(kinds, option):
    ok = nest(254, kinds)
    if option == INDENT:
        expected = json.dumps(ok, indent=2)
    else:
        expected = json.dumps(ok, separators=(",", ":"))
    assert dumps(ok, option=option) == expected.encode()
    with pytest.raises(TypeError) as info:
        dumps(nest(255, kinds), option=option)
    assert str(info.value) == "Recursion limit reached"


def test_nesting_limit_counts_empty_containers():
    assert dumps(empty_nest(254)) == b"[" * 254 + b"]" * 254
    for innermost in ([], {}, ()):
        for wrap in (lambda v: [v], lambda v: {"k": v}):
            value = innermost
            for _ in range(254):
                value = wrap(value)
            with pytest.raises(TypeError, match="^Recursion limit reached$"):
                dumps(value)


def test_self_referencing_containers_stop_at_the_limit():
    lst = []
    lst.append(lst)
    d = {}
    d["d"] = d
    for value in (lst, d):
        with pytest.raises(TypeError, match="^Recursion limit reached$"):
            dumps(value)


def test_a_thread_stack_too_small_for_the_nesting_gives_recursion_error():
    # The writers take a C frame per level. Python code run among them (default, a nested
    # dumps) checks the stack only where it starts, so the writers must check it themselves:
    # else a small thread stack overflows (a crash) or passes CPython's last limit (an abort).
    out = run_python(
        """
        import threading
        import marlune

        class Thing:
            pass

        def nest(value, levels, wrap):
            for _ in range(levels):
                value = wrap(value)
            return value

        def again(obj):  # a nested dumps, nesting deeper, without end
            return marlune.dumps(nest(Thing(), 250, lambda v: [v]), default=again).decode()

        cases = [
            (56 << 10, nest(Thing(), 253, lambda v: [v]), lambda t: 1),
            (56 << 10, nest(0, 254, lambda v: {"k": v}), None),
            (72 << 10, nest(Thing(), 253, lambda v: (v,)), lambda t: [1]),
            (1 << 20, Thing(), again),
            (8 << 20, nest(Thing(), 253, lambda v: [v]), lambda t: 1),
        ]
        def set_stack(size):
            while True:
                try:
                    threading.stack_size(size)
                    return
                except ValueError:  # below this platform's least (128 KiB on aarch64)
                    size += 16 << 10

        for size, value, default in cases:
            def main():
                try:
                    print(len(marlune.dumps(value, default=default)))
                except RecursionError:
                    print("RecursionError")
                except TypeError as e:  # from a default that failed on it
                    chain = []
                    while e is not None:
                        chain.append(type(e).__name__)
                        e = e.__cause__ or e.__context__
                    print("RecursionError" if "RecursionError" in chain else chain)
            set_stack(size)
            thread = threading.Thread(target=main)
            thread.start()
            thread.join()
        """
    )
    # Where the levels fit depends on the build's frame sizes; whatever does not fit must
    # fail cleanly, and the endless nested dumps always does.
    lines = out.split()
    assert len(lines) == 5
    for line, fitted in zip(lines, ["507", "1525", "509", None, "507"]):
        assert line in ("RecursionError", fitted)
    assert lines[3] == "RecursionError" and lines[4] == "507"


def test_depth_returns_to_zero_between_siblings():
    # 200 levels twice side by side: depth must come back down after the first
    deep = nest(200, ["list", "dict"])
    assert dumps([deep, deep]) == json.dumps([deep, deep], separators=(",", ":")).encode()
    with pytest.raises(TypeError):
        dumps([deep, nest(254, ["list"])])


# ---- lists of two numbers (coordinate pairs take a path of their own) ----------------------


class FloatSub(float):
    pass


def number_text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    return float_text(v) if math.isfinite(v) else "null"


@pytest.mark.parametrize(
    "pair",
    [
        (1.5, -2.25),
        (-65.61361699999998, 43.42027300000001),
        (0.0, -0.0),
        (1e-7, 1e16),
        (5e-324, 1.7976931348623157e308),
        (123456789012345.67, 0.00001),
        (float("nan"), 1.0),
        (2.0, float("-inf")),
        (1.0, 2),
        (True, 1.0),
    ],
)
def test_two_element_lists(pair):
    text = "[" + ",".join(number_text(v) for v in pair) + "]"
    assert dumps(list(pair)) == text.encode()
    assert dumps([list(pair)] * 3) == ("[" + ",".join([text] * 3) + "]").encode()
    assert dumps({"a": list(pair), "b": [list(pair)]}) == ('{"a":' + text + ',"b":[' + text + "]}").encode()


@pytest.mark.parametrize("pair", [[FloatSub(0.5), 3.0], [3.0, FloatSub(-0.5)]])
def test_two_element_list_with_a_float_subclass_is_refused(pair):
    with pytest.raises(TypeError, match="^Type is not JSON serializable: FloatSub$"):
        dumps(pair)


def test_two_float_list_counts_towards_the_nesting_limit():
    value = [1.5, 2.5]
    for _ in range(253):
        value = [value]
    assert dumps(value) == b"[" * 253 + b"[1.5,2.5]" + b"]" * 253
    inner = b"[" * 252 + b"[1.5,2.5]" + b"]" * 252
    assert dumps([value[0], value[0]]) == b"[" + inner + b"," + inner + b"]"
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps([value])
