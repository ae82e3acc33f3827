"""loads: the values built from numbers, strings, literals and containers; the key cache."""

import itertools
import json
import math
import random
import string
import struct
from decimal import Decimal

import pytest

import marlune
from loads_helpers import same
from marlune import marlune as ext
from support import implementation_fixture


NUMBERS = [
    (b"0", 0),
    (b"-0", 0),
    (b"-0.0", -0.0),
    (b"0.0", 0.0),
    (b"0e5", 0.0),
    (b"-0e-5", -0.0),
    (b"-1e-400", -0.0),
    (b"1e-400", 0.0),
    (b"123456789012345678", 123456789012345678),  # 18 digits
    (b"-123456789012345678", -123456789012345678),
    (b"1234567890123456", 1234567890123456),  # 16 digits
    (b"-12345678901234567", -12345678901234567),  # 17 digits
    (b"1234567890123456789", 1234567890123456789),  # 19 digits
    (b"-1234567890123456789", -1234567890123456789),
    (b"-9223372036854775807", -(2**63) + 1),
    (b"9999999999999999999", 9999999999999999999),
    (b"-9999999999999999999", -1e19),
    (b"[1234567890123456789,-1234567890123456789.5,12345678901234567e2]",
     [1234567890123456789, -1234567890123456789.5, 1234567890123456700.0]),
    (b"9223372036854775807", 2**63 - 1),
    (b"9223372036854775808", 2**63),
    (b"18446744073709551615", 2**64 - 1),
    (b"18446744073709551616", 1.8446744073709552e19),
    (b"99999999999999999999", 1e20),
    (b"-9223372036854775808", -(2**63)),
    (b"-9223372036854775809", -9.223372036854776e18),
    (b"-18446744073709551615", -1.8446744073709552e19),
    (b"100000000000000000000000000000000000000", 1e38),
    (b"1e308", 1e308),
    (b"1.7976931348623157e308", 1.7976931348623157e308),
    (b"-1.7976931348623157e308", -1.7976931348623157e308),
    (b"1E+2", 100.0),
    (b"1.5e-7", 1.5e-07),
    (b"-2.25E+10", -22500000000.0),
    (b"1e0005", 100000.0),  # four exponent digits
    (b"7e-330", 0.0),
    (b"1234567890123456789e-5", 12345678901234.568),
    (b"1e2", 100.0),
    (b"1.0", 1.0),
    (b"1.5", 1.5),
    (b"-2.5E-3", -0.0025),
    (b"0.1", 0.1),
    # exact doubles whose digits, padded to sixteen, pass 2^53
    (b"9723920.0", 9723920.0),
    (b"-99.5", -99.5),
    (b"9999999.25", 9999999.25),
    (b"9.5e3", 9500.0),
    (b"0.3", 0.3),
    (b"3.141592653589793", 3.141592653589793),
    (b"2.2250738585072014e-308", 2.2250738585072014e-308),  # smallest normal
    (b"2.2250738585072011e-308", 2.225073858507201e-308),  # largest subnormal, rounded
    (b"4.9e-324", 5e-324),
    (b"2.4703282292062328e-324", 5e-324),  # just above half the smallest subnormal
    (b"2.4703282292062327e-324", 0.0),  # just below: rounds to zero
    (b"9007199254740993", 9007199254740993),  # an int stays exact
    (b"9007199254740993.0", 9007199254740992.0),  # a tie, to even
    (b"9007199254740995.0", 9007199254740996.0),  # a tie, to even (upwards)
    (b"9007199254740993.0000000000000001", 9007199254740994.0),  # just above the tie
    (b"0.000000000000000000000000000000000000001", 1e-39),
    (b"1" + b"0" * 400 + b"e-400", 1.0),  # many digits, all needed
    (b"0." + b"0" * 400 + b"1e400", 0.1),
    (b"1.00000000000000011102230246251565404236316680908203125", 1.0),  # 1 + 2**-53: a tie
    (b"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002),
    (b"1.00000000000000011102230246251565404236316680908203124", 1.0),
    (b"7.2057594037927933e16", 7.205759403792794e16),
    (b"123456789e-30", 1.23456789e-22),
    (b"1e23", 1e23),
    (b"8.98846567431158e307", 8.98846567431158e307),
]


@pytest.mark.parametrize("text, value", NUMBERS, ids=[t[:40].decode() for t, _ in NUMBERS])
def test_numbers(text, value):
    result = marlune.loads(text)
    assert same(result, value), (result, value)
    # inside an array and with a terminator after it, the same
    assert same(marlune.loads(b"[" + text + b"]"), [value])
    assert same(marlune.loads(b'{"n":' + text + b"}"), {"n": value})


def test_number_results_match_python():
    # a spread of decimal forms against Python's correctly rounded float(); those beyond
    # the double range are refused
    texts = []
    for mantissa in ["1", "17", "123456789", "9007199254740991", "9007199254740993",
                     "12345678901234567", "1234567890123456789", "98765432109876543210"]:
        for exp in [-330, -308, -300, -22, -5, 0, 5, 15, 22, 23, 100, 290, 308]:
            texts.append(f"{mantissa}e{exp}")
            texts.append(f"-{mantissa[:1]}.{mantissa[1:] or '0'}e{exp}")
    finite = [t for t in texts if not math.isinf(float(t))]
    got = marlune.loads("[" + ",".join(finite) + "]")
    assert [struct.pack("<d", g) for g in got] == [struct.pack("<d", float(t)) for t in finite]
    for t in set(texts) - set(finite):
        with pytest.raises(marlune.JSONDecodeError, match="invalid number"):
            marlune.loads(t)


STRINGS = [
    (rb'"plain ascii"', "plain ascii"),
    (rb'""', ""),
    (rb'"\u00e9"', "é"),
    (rb'"\u00E9\u00e9"', "éé"),
    (rb'"\ud83d\ude00"', "\U0001f600"),
    (rb'"\uD83D\uDE00x"', "\U0001f600x"),
    (rb'"\u0000"', "\x00"),
    (rb'"\u0041\u0080\u07ff\u0800\uffff"', "A\x80\u07ff\u0800\uffff"),
    (rb'"\/"', "/"),
    (rb'"\"\\\/\b\f\n\r\t"', '"\\/\b\f\n\r\t'),
    ('"héllo wörld"'.encode(), "héllo wörld"),
    ('"日本語のテキスト"'.encode(), "日本語のテキスト"),
    ('"😀 and 𝄞"'.encode(), "😀 and 𝄞"),
    ('"é\\nü"'.encode(), "é\nü"),
    (b'"' + b"a" * 100 + rb"\n" + b"b" * 100 + b'"', "a" * 100 + "\n" + "b" * 100),
    (b'"' + rb"\\" * 70 + b'"', "\\" * 70),
    (b'"' + "é".encode() * 50 + rb"\t" + b'"', "é" * 50 + "\t"),
    (b'"' + b"x" * 31 + rb'\"' + b'"', "x" * 31 + '"'),
    (b'"' + b"x" * 32 + rb'\u00e9' + b"y" * 40 + b'"', "x" * 32 + "é" + "y" * 40),
]


@pytest.mark.parametrize("text, value", STRINGS, ids=range(len(STRINGS)))
def test_strings(text, value):
    assert marlune.loads(text) == value
    assert marlune.loads(text) == json.loads(text)
    # as a key, and beside other strings so in-place rewriting cannot spill over
    doc = b'["before", {' + text + b": " + text + b'}, "after\\n"]'
    assert marlune.loads(doc) == ["before", {value: value}, "after\n"]


def test_escapes_mixed_with_text_at_every_place():
    # After an escape the decoder looks for the next one in the 32 bytes it scanned last,
    # while they reach that far: quotes, backslashes, non-ASCII bytes and the end of those
    # bytes must all still count, wherever the string starts against them.
    rng = random.Random(5)
    pieces = ["\n", "\t", '"', "\\", "\b", "/", "a", "x" * 20, "\xe9", "\xfc", "\u65e5", "\U0001f600"]
    texts = ["y" * lead + "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 30)))
             for lead in range(40) for _ in range(10)]
    for ensure_ascii in (False, True):
        got = marlune.loads(json.dumps(texts, ensure_ascii=ensure_ascii).encode())
        assert got == texts
        assert [s.isascii() for s in got] == [t.isascii() for t in texts]


def test_string_kinds():
    # ASCII, Latin-1, BMP and astral text each give the narrowest str, as Python's own
    result = marlune.loads('["abc", "é", "€", "😀", "a\\u0000"]')
    assert result == ["abc", "é", "€", "😀", "a\x00"]
    assert [s.isascii() for s in result] == [True, False, False, False, True]


# One character of each UTF-8 length and str width: Latin-1 (2 bytes, 1-byte str), BMP
# (2 and 3 bytes, 2-byte str), astral (4 bytes, 4-byte str).
WIDE_CHARACTERS = ["\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\u65e5", "\uffff", "\U00010000", "\U0010ffff"]


text_decoder = implementation_fixture("text_decoder", ext._utf8_text, ("default", "avx2", "avx512"))


def test_text_decoder_switch():
    original = ext._utf8_text()
    try:
        assert ext._utf8_text("default") == original
        assert ext._utf8_text() == "default"
        with pytest.raises(ValueError, match="unknown"):
            ext._utf8_text("sse2")
        assert ext._utf8_text() == "default"
    finally:
        ext._utf8_text(original)


@pytest.mark.parametrize("wide", WIDE_CHARACTERS)
def test_non_ascii_text_of_every_length_and_place(wide, text_decoder):
    # ASCII runs on either side of the character cross the eight-byte steps of the scalar
    # decoder, and long ones the 62-byte steps and 64-byte loads of the vector one
    texts = [
        "a" * before + wide * count + "b" * after
        for before in (0, 1, 7, 8, 9, 17, 60, 61, 62, 63)
        for count in (1, 2, 5, 40)
        for after in (0, 1, 7, 8, 15, 64)
    ]
    texts += [wide + "\xe9" + "x" * 9, "\xe9" * 9 + wide, wide + "\x00" * 3 + wide]
    for ensure_ascii in (False, True):  # raw UTF-8, and \u escapes the parser resolves
        doc = json.dumps(texts + [{t: t} for t in texts], ensure_ascii=ensure_ascii).encode()
        got = marlune.loads(doc)
        # equality of str holds only between equal kinds, so this checks the width too
        assert got == json.loads(doc)
        assert [max(map(ord, s)) for s in got[: len(texts)]] == [max(map(ord, t)) for t in texts]


@pytest.mark.parametrize("wide", WIDE_CHARACTERS)
def test_a_character_at_every_place_of_texts_of_every_short_length(wide, text_decoder):
    # every place in texts up to past two 32-byte blocks: where a step of 16 bytes ends, where
    # the str has too little room left for a step, and the last characters left to the
    # plain decoder; then runs of the character alone, and two of them anywhere
    texts = ["a" * at + wide + "b" * (length - at) for length in range(70) for at in range(length + 1)]
    texts += [wide * count for count in range(40)]
    texts += ["c" * at + wide + "d" * gap + wide + "e" * 5 for at in range(20) for gap in range(20)]
    doc = json.dumps(texts, ensure_ascii=False).encode()
    assert marlune.loads(doc) == texts


@pytest.mark.parametrize("pool", [
    "a~\x7f\x80\xe9\xff\u0100\u03bb\u0436\u07ff\u0800\u5b57\u3058\ufffd\uffff\U00010000\U0001f600\U0010ffff",
    "a\x80\xe9\xfc\xff",  # one byte per character in the str
    "\u5b57\u3058\u0436x",
], ids=["every length", "latin-1", "cjk"])
def test_mixed_text_decodes_like_python(pool, text_decoder):
    # characters of every UTF-8 length in random order and in runs of one, at every place
    rng = random.Random(11)
    texts = ["".join(rng.choice(pool) * rng.randrange(1, rng.choice([2, 3, 5, 10]))
                     for _ in range(rng.randrange(0, 40)))
             for _ in range(2000)]
    assert marlune.loads(json.dumps(texts, ensure_ascii=False).encode()) == texts


@pytest.mark.parametrize(
    "doc, value",
    [
        (b"true", True),
        (b"false", False),
        (b"null", None),
        (b"[]", []),
        (b"{}", {}),
        (b' [ true , false , null ] ', [True, False, None]),
        (b"[[], {}, [[]], [{}]]", [[], {}, [[]], [{}]]),
        (b'{"a": [], "b": {}, "c": [[], {"d": {}}]}', {"a": [], "b": {}, "c": [[], {"d": {}}]}),
        (b"[1, [2, [3, [4]]], 5]", [1, [2, [3, [4]]], 5]),
    ],
)
def test_literals_and_containers(doc, value):
    assert same(marlune.loads(doc), value)


def test_duplicate_keys_last_value_first_place():
    result = marlune.loads(b'{"a": 1, "b": 2, "a": 3, "c": 4, "b": 5}')
    assert list(result.items()) == [("a", 3), ("b", 5), ("c", 4)]


def test_containers_larger_than_the_pending_room():
    # the values of open containers wait on a bounded stack: past it, a dict or list is made
    # early and the rest join it at its close, duplicates across that point included
    def members(pairs):
        return "{" + ",".join(f'"{k}":{v}' for k, v in pairs) + "}"

    keys = [f"k{i}" for i in range(150_000)] + ["k7", "k149999", "late"]
    big = members((k, i) for i, k in enumerate(keys))
    numbers = ",".join(map(str, range(200_000)))
    doc = ('{"first":' + big + ',"list":[' + numbers + "," + big + '],"nested":' +
           members([("a", "[" + big + "]"), ("b", "{}"), ("a", big)]) + ',"first":0}')
    assert same(marlune.loads(doc), json.loads(doc))


def test_literals_are_the_singletons():
    t, f, n = marlune.loads(b"[true, false, null]")
    assert t is True and f is False and n is None


# ---- the key cache -----------------------------------------------------------------------


def key_hash(key: bytes) -> int:
    """The key cache's hash, as a model to predict which keys share a slot."""
    mask = (1 << 64) - 1

    def step(h, w):
        rotated = ((h >> 59) | (h << 5)) & mask
        return ((w ^ rotated) * 0x517CC1B727220A95) & mask

    h = len(key)
    whole = len(key) // 8 * 8
    for i in range(0, whole, 8):
        h = step(h, int.from_bytes(key[i:i + 8], "little"))
    return step(h, int.from_bytes(key[whole:], "little"))


def key_slot(key: bytes) -> int:
    return key_hash(key) >> 53  # the top 11 bits: 2048 slots


def test_hash_model():
    assert key_hash(b"abc") == 0xFD7900DC46CE1495
    assert key_slot(b"abc") == 2027
    assert key_hash(b"") == 0


def key_of(doc):
    (key,) = marlune.loads(doc)
    return key


def colliding(key: bytes, count=1):
    """Other keys of the same length in the same slot as key."""
    slot = key_slot(key)
    letters = string.ascii_letters.encode()
    found = []
    for chars in itertools.product(letters, repeat=len(key)):
        other = bytes(chars)
        if key_slot(other) == slot and other != key:
            found.append(other)
            if len(found) == count:
                return found
    raise AssertionError("no colliding key")


@pytest.mark.parametrize("key", [b"abc", b"", b"k" * 64, b"0123456789abcdef", b"x" * 9,
                                 b"with space", b'quote\\"d'])
def test_cached_keys_are_shared_across_calls(key):
    doc = b'{"' + key + b'": 1}'
    first = key_of(doc)
    second = list(marlune.loads(b'{"other": 2, "' + key + b'": [3]}'))[1]
    assert first is second
    # and within one document
    a, b = marlune.loads(b'[{"' + key + b'": 1}, {"' + key + b'": 2}]')
    assert next(iter(a)) is next(iter(b)) is first


@pytest.mark.parametrize("key", [b"k" * 65, "éa".encode(), b"abc\\u00e9", "日本".encode()])
def test_long_and_non_ascii_keys_are_not_cached(key):
    doc = b'{"' + key + b'": 1}'
    first, second = key_of(doc), key_of(doc)
    assert first == second and first is not second


def test_escaped_ascii_key_is_cached_by_its_text():
    first = key_of(b'{"\\u0061bc": 1}')
    assert first == "abc"
    assert key_of(b'{"abc": 2}') is first


@pytest.mark.parametrize(
    "keys",
    [
        [b"item%d" % i for i in range(1, 10)],
        [b"address_line1", b"address_line2", b"address_line3"],
        [b"col_" + bytes([c]) for c in b"abcdefgh"],
        [b"k%03d" % i for i in range(0, 1000, 125)],
    ],
)
def test_keys_that_differ_late_in_their_last_group_keep_their_objects(keys):
    # The hash ends in a multiplication, whose low bits depend only on the first bytes of the
    # key's last group: slots taken from them put each of these families in one slot, where
    # its keys evicted each other at every use.
    assert len({key_slot(k) for k in keys}) == len(keys)
    doc = json.dumps([{k.decode(): i for i, k in enumerate(keys)}] * 2).encode()
    first, second = marlune.loads(doc), marlune.loads(doc)
    assert all(a is b is c for a, b, c in zip(first[0], first[1], second[0]))


def test_colliding_keys_evict_each_other():
    # the slot of "abc" (2027) holds one key at a time; other slots are undisturbed
    (other,) = colliding(b"abc")
    bystander = key_of(b'{"bystander": 0}')
    abc = key_of(b'{"abc": 1}')
    assert key_of(b'{"abc": 1}') is abc
    replaced = key_of(b'{"' + other + b'": 1}')
    assert key_of(b'{"' + other + b'": 1}') is replaced
    again = key_of(b'{"abc": 1}')
    assert again == "abc" and again is not abc
    assert key_of(b'{"bystander": 0}') is bystander
    # both decode correctly when they alternate within one document
    doc = b'[' + b", ".join(b'{"%s": %d}' % (k, i) for i, k in enumerate([b"abc", other] * 3)) + b"]"
    assert marlune.loads(doc) == [{k.decode(): i} for i, k in enumerate([b"abc", other] * 3)]


def test_cached_keys_carry_their_hash():
    # a dict built with a cached key finds it by a fresh equal str
    d = marlune.loads(b'{"some_key": 1, "another_key": 2}')
    assert d["some_key"] == 1 and d["another_key"] == 2
    assert key_of(b'{"some_key": 5}') in d


def random_number_texts(rng, count):
    """Decimal texts of every shape, many of them on or right beside a rounding boundary."""
    texts = []
    for _ in range(count):
        pick = rng.random()
        if pick < 0.3:  # the exact midpoint between two neighbouring doubles, or just off it
            x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0]
            if not math.isfinite(x):
                continue
            mid = (Decimal(x) + Decimal(math.nextafter(x, math.inf))) / 2
            digits = rng.choice((17, 18, 19, 20, 25, 40, 60))
            text = format(mid, "e") if rng.random() < 0.4 else format(mid.normalize(), f".{digits}e")
        elif pick < 0.6:  # up to 19 significant digits, any exponent
            mantissa = str(rng.getrandbits(rng.randrange(1, 64)))
            point = rng.randrange(len(mantissa) + 1)
            text = (mantissa[:point] or "0") + "." + (mantissa[point:] or "0")
            text = text.lstrip("0") if not text.startswith("0.") else text
            text = ("0" + text if text.startswith(".") else text) + "e%d" % rng.randrange(-345, 330)
        elif pick < 0.8:  # shortest forms of random doubles
            x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0]
            if not math.isfinite(x):
                continue
            text = repr(x)
        else:  # subnormal and overflow edges
            text = "%de%d" % (rng.getrandbits(rng.randrange(1, 64)), rng.randrange(-345, -300))
        texts.append(("-" if rng.random() < 0.5 else "") + text)
    return texts


@pytest.mark.parametrize("seed", range(3))
def test_random_numbers_round_like_python(seed):
    rng = random.Random(seed)
    texts = random_number_texts(rng, 30000)
    finite = [t for t in texts if math.isfinite(float(t))]
    assert len(finite) > 20000
    got = marlune.loads("[" + ",".join(finite) + "]")
    bad = [(t, g, float(t)) for t, g in zip(finite, got)
           if struct.pack("<d", g) != struct.pack("<d", float(t))]
    assert not bad, bad[:5]
    for t in [t for t in texts if not math.isfinite(float(t))][:50]:
        with pytest.raises(marlune.JSONDecodeError, match="invalid number"):
            marlune.loads(t)


@pytest.mark.parametrize("int_digits", range(1, 10))
def test_fractions_of_every_length_round_like_python(int_digits):
    # plain decimals (no exponent) split every way around the point, up to 25 fraction
    # digits, some with long runs of zeros, ended by a comma, white space or a brace: the
    # fast paths for such numbers end at 16 and 19 digits
    rng = random.Random(int_digits)
    texts = []
    for frac_digits in range(1, 26):
        for _ in range(30):
            whole = str(rng.randrange(10 ** (int_digits - 1) if int_digits > 1 else 0, 10 ** int_digits))
            frac = "".join(rng.choice(string.digits) for _ in range(frac_digits))
            if rng.random() < 0.2:
                frac = "0" * (frac_digits - 1) + frac[-1]
            texts.append(("-" if rng.random() < 0.5 else "") + whole + "." + frac)
    expected = [struct.pack("<d", float(t)) for t in texts]
    for sep in (",", " ,", "\n,"):
        got = marlune.loads("[" + sep.join(texts) + "]")
        assert [struct.pack("<d", g) for g in got] == expected
    got = marlune.loads("{" + ",".join(f'"{i}":{t}' for i, t in enumerate(texts)) + "}")
    assert [struct.pack("<d", g) for g in got.values()] == expected


@pytest.mark.parametrize("n", range(65))
def test_cached_keys_of_every_length(n):
    key = "".join(chr(0x21 + (i * 7) % 90) for i in range(n)).replace('"', "#").replace("\\", "/")
    doc = json.dumps({key: 1}).encode()
    first = key_of(doc)
    assert first == key and key_of(doc) is first


def same_hash_keys(length, seed):
    """Two different printable keys of length 8k (k >= 2) with the same 64-bit key hash:
    the last whole group of the second is chosen to cancel the difference of the first."""
    mask = (1 << 64) - 1
    rng = random.Random(seed)
    printable = bytes(c for c in range(0x20, 0x7F) if c not in b'"\\')

    def state(key):  # the hash state after the whole groups but the last
        h = len(key)
        for i in range(0, len(key) - 8, 8):
            rotated = ((h >> 59) | (h << 5)) & mask
            h = ((int.from_bytes(key[i:i + 8], "little") ^ rotated) * 0x517CC1B727220A95) & mask
        return ((h >> 59) | (h << 5)) & mask

    a = bytes(rng.choice(printable) for _ in range(length))
    last_a = int.from_bytes(a[-8:], "little")
    while True:
        head = bytes(rng.choice(printable) for _ in range(length - 8))
        last_b = (last_a ^ state(a) ^ state(head + b"\0" * 8)).to_bytes(8, "little")
        if all(c in printable for c in last_b):
            b = head + last_b
            assert key_hash(a) == key_hash(b) and a != b
            return a, b


@pytest.mark.parametrize("length", [16, 24, 64])
def test_keys_with_the_same_hash_are_told_apart(length):
    a, b = same_hash_keys(length, length)
    key_a = key_of(b'{"' + a + b'": 1}')
    key_b = key_of(b'{"' + b + b'": 1}')
    assert key_a == a.decode() and key_b == b.decode()
    assert key_of(b'{"' + b + b'": 2}') is key_b  # b replaced a in their common slot
    again = key_of(b'{"' + a + b'": 3}')
    assert again == a.decode() and again is not key_a


def test_ascii_strings_of_every_length():
    texts = [string.ascii_letters[:n % 52] + string.digits * (n // 52) for n in range(120)]
    assert marlune.loads(json.dumps(texts)) == texts


def parse_in_windows(doc, valid):
    previous = ext._loads_window(4096)
    try:
        if valid:
            return marlune.loads(doc)
        with pytest.raises(marlune.JSONDecodeError):
            marlune.loads(doc)
    finally:
        ext._loads_window(previous)


@pytest.mark.parametrize(
    "ending, valid",
    [
        (b"]", True),  # the control: a valid document does replace the slot
        (b", ]", False),  # a fault of the grammar after the key was made
        (b"] x", False),
        (b', "\x01"]', False),  # a fault of stage 1 in a later window
        (b', "\xff"]', False),
        (b', "open', False),
    ],
)
def test_failing_document_leaves_the_key_cache_untouched(ending, valid):
    # Many members before the fault, so that their keys are made (and the slot of "abc" is
    # taken by a colliding key) before the parser reaches the fault.
    (other,) = colliding(b"abc")
    abc = key_of(b'{"abc": 1}')
    bystander = key_of(b'{"bystander": 0}')
    doc = b"[" + b", ".join([b'{"' + other + b'": 1, "fresh_key": 2}'] * 3000) + ending
    if valid:
        assert len(parse_in_windows(doc, valid)) == 3000
    else:
        parse_in_windows(doc, valid)
    assert (key_of(b'{"abc": 1}') is abc) is not valid
    assert key_of(b'{"bystander": 0}') is bystander
    # the slot's key and hash are both back: the key is found again
    assert key_of(b'{"abc": 2}') is key_of(b'{"abc": 3}')
    # A key that only the cache holds is put back as its text: nothing can tell the
    # object, but the slot must hold a working key again.
    del abc
    parse_in_windows(doc, valid)
    first = key_of(b'{"abc": 4}')
    assert first == "abc" and key_of(b'{"abc": 5}') is first
    assert marlune.loads(b'{"' + other + b'": 1, "abc": 2}') == {other.decode(): 1, "abc": 2}
