"""Large random arrays of every element kind and many shapes: what dumps writes reads back
as the array's tolist(), floats exactly; binary32 and binary16 elements carry their own
shortest digits (every binary16 value is checked)."""

import json
import zlib

import pytest

np = pytest.importorskip("numpy")

from marlune import OPT_INDENT_2, OPT_SERIALIZE_NUMPY, dumps, loads  # noqa: E402
from marlune import marlune as ext  # noqa: E402
from support import implementations  # noqa: E402

NP = OPT_SERIALIZE_NUMPY


SHAPES = [(60000,), (300, 200), (40, 30, 50), (1, 7000), (7000, 1), (5, 0, 3), (2, 3, 4, 5, 6)]


def random_array(rng, dtype, shape):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    if dtype.kind == "b":
        return rng.integers(0, 2, n).astype(bool).reshape(shape)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        # small magnitudes too, where every digit count appears
        k = len(values[::3])
        small = rng.integers(-(10**6), 10**6, k) >> rng.integers(0, 20, k)
        values[::3] = small.astype(dtype)  # wraps into the narrow types
        return values.reshape(shape)
    # every bit pattern: subnormals, extremes, infinities and NaNs included
    bits = rng.integers(0, 2**64, n, dtype=np.uint64, endpoint=False)
    return bits.view(np.float64).reshape(shape)


EXACT = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.float64]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", EXACT, ids=lambda d: np.dtype(d).name)
def test_reads_back_as_tolist(dtype, shape):
    rng = np.random.default_rng(zlib.crc32(f"{np.dtype(dtype).name}{shape}".encode()))
    a = random_array(rng, dtype, shape)
    text = dumps(a, option=NP)
    # the same text as the equivalent lists of Python values, hence the same values
    assert text == dumps(a.tolist())
    if a.dtype.kind != "f":
        assert loads(text) == a.tolist()
    else:
        finite = np.isfinite(a)
        back = np.array([np.nan if v is None else v for v in np.ravel(loads(text))], dtype=np.float64)
        assert np.array_equal(back[np.ravel(finite)], a[finite])
        assert np.isnan(back[~np.ravel(finite)]).all()
    if a.size <= 10000:
        assert dumps(a, option=NP | OPT_INDENT_2) == dumps(a.tolist(), option=OPT_INDENT_2)


def single_text(x):
    """The text of a finite binary32 value: numpy's shortest digits in this library's layout."""
    if x == 0:
        return "-0.0" if np.signbit(x) else "0.0"
    mantissa, exponent = np.format_float_scientific(x, unique=True, trim="-").split("e")
    sign = "-" if mantissa.startswith("-") else ""
    digits = mantissa.lstrip("-").replace(".", "")
    e, n = int(exponent), len(digits)
    if e < -6 or e > 12:
        return f"{sign}{digits[0]}{'.' + digits[1:] if n > 1 else ''}e{'+' if e >= 0 else '-'}{abs(e)}"
    if e >= n - 1:
        return f"{sign}{digits}{'0' * (e + 1 - n)}.0"
    if e < 0:
        return f"{sign}0.{'0' * (-e - 1)}{digits}"
    return f"{sign}{digits[: e + 1]}.{digits[e + 1 :]}"


def check_single_texts(a):
    texts = json.loads(dumps(a, option=NP), parse_float=str, parse_int=str)
    widened = a.astype(np.float32)
    for x, text in zip(widened.ravel().tolist(), np.ravel(np.array(texts, dtype=object)).tolist()):
        x = np.float32(x)
        if not np.isfinite(x):
            assert text is None
        else:
            assert text == single_text(x)
            assert np.float32(text) == x


def test_every_float16_value():
    a = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    check_single_texts(a.reshape(256, 256))


@pytest.mark.parametrize("shape", [(40000,), (200, 200), (10, 0)], ids=str)
def test_random_float32_values(shape):
    rng = np.random.default_rng(32)
    n = int(np.prod(shape))
    bits = rng.integers(0, 2**32, n, dtype=np.uint32)
    a = bits.view(np.float32).reshape(shape)
    # and values of a few digits, whose texts are short
    a.flat[::4] = np.round(rng.standard_normal(len(a.flat[::4])) * 10.0 ** rng.integers(-8, 14, len(a.flat[::4])), 3)
    check_single_texts(a)


@pytest.fixture(params=implementations(ext._float_rows, ("default", "avx2")))
def float_rows(request):
    previous = ext._float_rows(request.param)
    yield request.param
    ext._float_rows(previous)


def test_float_row_implementations_write_the_same_texts(float_rows):
    # data-like values in the fixed range and around its ends, short and full digit
    # counts, and zeros, subnormals and non-finite values at every place in a group
    rng = np.random.default_rng(64)
    n = 50000
    a = rng.standard_normal(n) * 10.0 ** rng.integers(-7, 18, n)
    a[::5] = np.round(a[::5], 2)
    a[::7] = rng.integers(-(2**53), 2**53, len(a[::7])).astype(np.float64)
    specials = np.array([0.0, -0.0, 5e-324, -2.2e-308, np.inf, -np.inf, np.nan])
    places = rng.integers(0, n, 3000)
    a[places] = specials[places % len(specials)]
    unaligned = np.frombuffer(b"x" + a.tobytes(), dtype=np.float64, offset=1)
    for view in (a, a[1:], a[3:-2], a[: 9 * 997].reshape(9, 997), a[:-2].reshape(-1, 6), unaligned):
        assert dumps(view, option=NP) == dumps(view.tolist()), view.shape
