"""dumps: string values and their escaping."""

import enum
import json
import random

import pytest

import marlune
from marlune import dumps


def reference(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


SHORT_ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def escaped(ch):
    if ch in SHORT_ESCAPES:
        return SHORT_ESCAPES[ch]
    if ord(ch) < 0x20:
        return "\\u%04x" % ord(ch)
    return ch


@pytest.mark.parametrize("code", range(128))
def test_every_ascii_character(code):
    ch = chr(code)
    for text in (ch, "ab" + ch + "cd", ch * 40, "x" * 17 + ch + "y" * 20):
        expected = '"' + "".join(escaped(c) for c in text) + '"'
        assert dumps(text) == expected.encode()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", '""'),
        ("\x00", '"\\u0000"'),
        ("\x1f", '"\\u001f"'),
        ("\x0b", '"\\u000b"'),
        ("\x7f", '"\x7f"'),
        ("/", '"/"'),
        ("a\tb\nc\rd\be\ff", '"a\\tb\\nc\\rd\\be\\ff"'),
        ('say "hi" \\o/', '"say \\"hi\\" \\\\o/"'),
        ("é", '"é"'),
        ("日本", '"日本"'),
        ("🔥", '"🔥"'),
        ("\u2028\u2029\ufeff\U0010ffff", '"\u2028\u2029\ufeff\U0010ffff"'),
    ],
)
def test_string_table(text, expected):
    assert dumps(text) == expected.encode()


@pytest.mark.parametrize("n", [1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 64, 100])
def test_plain_lengths(n):
    for text in ("abcdefghijklmnopqrstuvwxyz" * 4)[:n], ("é" * n), ("日" * n):
        assert dumps(text) == ('"' + text + '"').encode()


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 15, 16, 17, 24, 31, 32, 33, 40, 64])
@pytest.mark.parametrize("special", ['"', "\\", "\n", "\x00", "\x1f"])
def test_escape_at_every_position(n, special):
    for pos in sorted({0, 1, n // 2, 7, 8, 15, 16, n - 1} & set(range(n))):
        for fill in ("k", "é"):
            text = "k" * pos + special + fill * (n - pos - 1)
            assert dumps(text) == reference(text), (pos, n)
            # keys: the first one opens the object, the others follow a comma
            obj = {text: 1, "a" + text: [text], "b" + text: [], "c" + text: None}
            assert dumps(obj) == json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()


def test_long_run_of_escapes_grows_the_buffer():
    text = "".join(chr(i % 32) for i in range(1000))
    out = dumps(text)
    assert out == reference(text)
    assert len(out) == 2 + sum(2 if c in "\b\t\n\f\r" else 6 for c in text)
    assert dumps([text] * 20) == reference([text] * 20)


def test_escapes_between_long_plain_runs():
    rng = random.Random(5)
    for _ in range(300):
        parts = []
        for _ in range(rng.randrange(1, 8)):
            parts.append("p" * rng.randrange(0, 40))
            parts.append(rng.choice(['"', "\\", "\n", "\x01", "\t", "ü", "€", "𝄞"]))
        text = "".join(parts)
        assert dumps(text) == reference(text)


def random_text(rng, n):
    pools = [
        [chr(c) for c in range(0x20, 0x7F)],
        [chr(c) for c in range(0x00, 0x20)] + ['"', "\\"],
        [chr(c) for c in range(0x80, 0x800)],
        [chr(c) for c in range(0x800, 0xD800, 7)] + [chr(c) for c in range(0xE000, 0x10000, 5)],
        [chr(c) for c in range(0x10000, 0x110000, 997)],
    ]
    weights = rng.choice([(90, 2, 3, 3, 2), (20, 40, 20, 10, 10), (0, 0, 50, 50, 0), (100, 0, 0, 0, 0)])
    return "".join(rng.choice(rng.choices(pools, weights)[0]) for _ in range(n))


def test_random_strings_match_the_standard_library():
    rng = random.Random(11)
    texts = [random_text(rng, rng.choice([0, 1, 5, 15, 16, 17, 31, 33, 64, 200, 1000])) for _ in range(2000)]
    for text in texts:
        assert dumps(text) == reference(text)
    assert dumps(texts) == reference(texts)
    # the same strings as keys
    mapping = {t: i for i, t in enumerate(texts)}
    assert dumps(mapping) == reference(mapping)


@pytest.mark.parametrize("text", ["\ud800", "a\udfff", "x" * 40 + "\udc00", "\ud83d\ude00"])
def test_lone_surrogates_are_refused(text):
    for value in (text, [1, text], {"k": text}, {text: 1}):
        with pytest.raises(TypeError) as info:
            dumps(value)
        assert str(info.value) == "str is not valid UTF-8: surrogates not allowed"
        assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("place", ["value", "key"])
def test_memory_error_for_the_utf8_form_is_not_a_surrogate_error(place):
    # A non-ASCII str has no UTF-8 form until one is asked for; when CPython cannot
    # allocate it, the MemoryError passes on as it is. Each allocation fails in turn.
    _testcapi = pytest.importorskip("_testcapi")
    outcomes = set()
    for n in range(6):
        text = "".join(["é"] * 100)  # fresh each time: the UTF-8 form is cached once made
        value = text if place == "value" else {text: 1}
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = dumps(value)
        except MemoryError:
            outcomes.add("MemoryError")
            continue
        finally:
            _testcapi.remove_mem_hooks()
        assert result == reference(value)
        outcomes.add("written")
    assert outcomes == {"MemoryError", "written"}


def test_non_ascii_string_written_twice():
    # the first reading makes the UTF-8 form, the second reads it from the object
    text = "".join(["naïve ", "日本", " 🔥"])  # built at run time: no cached UTF-8 yet
    first = dumps(text)
    second = dumps([text, {text: text}])
    assert first == '"naïve 日本 🔥"'.encode()
    assert second == ("[" + first.decode() + ",{" + first.decode() + ":" + first.decode() + "}]").encode()


class Colour(str, enum.Enum):
    RED = "r\u00e9d"


class Text(str):
    def __str__(self):
        return "other"

    def __repr__(self):
        return "other"


@pytest.mark.parametrize(
    "value, expected",
    [
        (Colour.RED, '"réd"'),
        (Text("own \"text\""), '"own \\"text\\""'),
        ([Text(""), Text("é" * 20)], '["","' + "é" * 20 + '"]'),
        ({Text("key"): Text("v")}, '{"key":"v"}'),
    ],
)
def test_str_subclasses_use_their_own_text(value, expected):
    assert dumps(value) == expected.encode()


def test_str_subclass_with_surrogate():
    with pytest.raises(TypeError, match="^str is not valid UTF-8: surrogates not allowed$"):
        dumps(Text("\udc80"))


def test_passthrough_subclass_refuses_str_subclasses():
    with pytest.raises(TypeError, match="^Type is not JSON serializable: Text$"):
        dumps([Text("a")], option=marlune.OPT_PASSTHROUGH_SUBCLASS)
    # as keys they are still str
    assert dumps({Text("a"): 1}, option=marlune.OPT_PASSTHROUGH_SUBCLASS) == b'{"a":1}'
