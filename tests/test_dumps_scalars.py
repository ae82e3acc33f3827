"""dumps: None, bool, int and float, and the refusal of other scalar types."""

import decimal
import enum
import json
import math
import random

import pytest

import marlune
from marlune import dumps

STRICT = marlune.OPT_STRICT_INTEGER


def float_text(x, fixed_low=-5, fixed_high=15):
    """This library's layout of Python's shortest digits (repr) of a finite float."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign, digits, exponent = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    d = "".join(map(str, digits))
    e = exponent + len(d) - 1  # exponent of the first digit
    text = "-" if x < 0 else ""
    if e < fixed_low or e > fixed_high:
        mantissa = d[0] + ("." + d[1:] if len(d) > 1 else "")
        return text + mantissa + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    if e >= len(d) - 1:
        return text + d + "0" * (e + 1 - len(d)) + ".0"
    if e < 0:
        return text + "0." + "0" * (-e - 1) + d
    return text + d[: e + 1] + "." + d[e + 1 :]


@pytest.mark.parametrize(
    "value, expected",
    [(None, b"null"), (True, b"true"), (False, b"false"), ([True, False, None], b"[true,false,null]")],
)
def test_constants(value, expected):
    assert dumps(value) == expected


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, -math.nan])
def test_non_finite_floats_are_null(value):
    assert dumps(value) == b"null"
    assert dumps([value, 1.5]) == b"[null,1.5]"


def test_nine_digit_integers():
    # Ids are commonly nine digits long: every leading digit, with every two-digit group
    # at its ends (where a digit could carry into its neighbour), and random ones.
    rng = random.Random(9)
    values = [
        q * 10**8 + m
        for q in range(1, 10)
        for m in (0, 1, 99, 100, 9999, 10000, 999999, 10**6, 10**8 - 100, 10**8 - 1, 10**8 // 3, 10**8 * 2 // 3)
    ]
    values += [rng.randrange(10**8, 10**9) for _ in range(3000)]
    values += [-v for v in values[::7]]
    assert dumps(values) == ("[" + ",".join(map(str, values)) + "]").encode()
    assert dumps({f"k{i}": v for i, v in enumerate(values)}) == (
        "{" + ",".join(f'"k{i}":{v}' for i, v in enumerate(values)) + "}"
    ).encode()


@pytest.mark.parametrize(
    "value",
    [
        0, 1, -1, 9, 10, 99, 100, 12345, -12345,
        2**31 - 1, 2**31, -(2**31), 2**32, 2**53 - 1, -(2**53 - 1), 2**53, -(2**53),
        2**62, 2**63 - 1, 2**63, -(2**63), 2**64 - 2, 2**64 - 1,
        *[10**k + d for k in range(1, 20) for d in (-1, 0, 1)],
        *[-(10**k) + d for k in range(1, 19) for d in (-1, 0, 1)],
    ],
)
def test_integers_in_64_bits(value):
    assert dumps(value) == str(value).encode()
    # as dict values, after the first key and after later ones
    assert dumps({"k": value, "key": value}) == f'{{"k":{value},"key":{value}}}'.encode()


def test_integers_as_dict_values_after_every_kind_of_key():
    rng = random.Random(5)
    keys = ["", "a", "id", "abc", "areaId", "blockIds", "fifteen_chars__", "sixteen_chars___",
            "a much longer key than sixteen bytes", 'q"uote', "back\\slash", "tab\there", "é",
            "日本語のキー"]
    for _ in range(50):
        obj = {k: rng.randrange(-(2**63), 2**64) >> rng.randrange(64) for k in rng.sample(keys, 6)}
        assert dumps(obj) == json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()


def test_integers_across_the_range():
    rng = random.Random(3)
    values = [rng.randrange(-(2**63), 2**64) >> rng.randrange(64) for _ in range(5000)]
    values += [-v for v in values if v <= 2**63]
    assert dumps(values) == ("[" + ",".join(map(str, values)) + "]").encode()


@pytest.mark.parametrize(
    "value, option, message",
    [
        (2**64, 0, "Integer exceeds 64-bit range"),
        (2**100, 0, "Integer exceeds 64-bit range"),
        (-(2**63) - 1, 0, "Integer exceeds 64-bit range"),
        (-(2**100), 0, "Integer exceeds 64-bit range"),
        (2**53, STRICT, "Integer exceeds 53-bit range"),
        (-(2**53), STRICT, "Integer exceeds 53-bit range"),
        (2**63, STRICT, "Integer exceeds 53-bit range"),
        (2**64, STRICT, "Integer exceeds 53-bit range"),
        (-(2**64), STRICT, "Integer exceeds 53-bit range"),
        (2**200, STRICT, "Integer exceeds 53-bit range"),
    ],
)
def test_integer_limits(value, option, message):
    for obj in (value, [1, {"k": value}]):
        with pytest.raises(TypeError) as info:
            dumps(obj, option=option)
        assert str(info.value) == message and info.value.__cause__ is None


@pytest.mark.parametrize("value", [2**53 - 1, -(2**53 - 1), 0, -1, 2**40])
def test_strict_integer_accepts_53_bits(value):
    assert dumps(value, option=STRICT) == str(value).encode()


class Number(enum.IntEnum):
    SMALL = 7
    BIG = 2**64 - 1


class BigInt(int):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (Number.SMALL, b"7"),
        (Number.BIG, b"18446744073709551615"),
        (BigInt(-(2**63)), b"-9223372036854775808"),
        ([BigInt(5), Number.SMALL], b"[5,7]"),
    ],
)
def test_int_subclasses_are_written_as_int(value, expected):
    assert dumps(value) == expected


def test_int_subclass_limits():
    with pytest.raises(TypeError, match="^Integer exceeds 64-bit range$"):
        dumps(BigInt(2**64))
    with pytest.raises(TypeError, match="^Integer exceeds 53-bit range$"):
        dumps(BigInt(2**53), option=STRICT)


class Real(float):
    pass


@pytest.mark.parametrize(
    "value, name",
    [
        (Real(1.5), "Real"),
        (decimal.Decimal("1.5"), "decimal.Decimal"),
        (1j, "complex"),
        (b"x", "bytes"),
        (bytearray(b"x"), "bytearray"),
        ({1}, "set"),
        (frozenset(), "frozenset"),
        (object(), "object"),
        (Number, "EnumType"),
    ],
)
def test_unsupported_scalars(value, name):
    with pytest.raises(TypeError) as info:
        dumps([value])
    assert str(info.value) == "Type is not JSON serializable: " + name


@pytest.mark.parametrize("value", [Number.SMALL, BigInt(3)])
def test_passthrough_subclass_refuses_int_subclasses(value):
    with pytest.raises(TypeError) as info:
        dumps(value, option=marlune.OPT_PASSTHROUGH_SUBCLASS)
    assert str(info.value) == "Type is not JSON serializable: " + type(value).__name__


@pytest.mark.parametrize(
    "value, text",
    [
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (1.0, "1.0"),
        (-1.0, "-1.0"),
        (100.0, "100.0"),
        (0.1, "0.1"),
        (123.456, "123.456"),
        (1e15, "1000000000000000.0"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e16, "1e+16"),
        (1.5e16, "1.5e+16"),
        (0.0001, "0.0001"),
        (0.00001, "0.00001"),
        (0.000012345, "0.000012345"),
        (0.000001, "1e-6"),
        (0.0000099, "9.9e-6"),
        (1.5e-7, "1.5e-7"),
        (5e-324, "5e-324"),
        (2.2250738585072014e-308, "2.2250738585072014e-308"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (-1.7976931348623157e308, "-1.7976931348623157e+308"),
        (1e100, "1e+100"),
        (1e-100, "1e-100"),
        (123456789012345.6, "123456789012345.6"),
        (2.0**53, "9007199254740992.0"),
        (0.3, "0.3"),
        (2 / 3, "0.6666666666666666"),
        (-0.000012345678901234567, "-0.000012345678901234568"),
    ],
)
def test_float_text(value, text):
    assert dumps(value) == text.encode()
    assert float_text(value) == text  # the reference layout agrees with the table
    assert float(text) == value


def test_float_text_longest():
    # 24 bytes: a negative value with E = -5 and 17 digits, and a long scientific form
    for value in (-0.000012345678901234567, -1.2345678901234567e-100):
        text = dumps(value)
        assert len(text) == 24 and float(text) == value
