"""numpy arrays and scalars with OPT_SERIALIZE_NUMPY: element texts, layout, strides and
alignment, the checks that decline an array, and what the user sees then."""

import json

import pytest

np = pytest.importorskip("numpy")

from marlune import OPT_INDENT_2, OPT_SERIALIZE_NUMPY, OPT_SORT_KEYS, dumps  # noqa: E402

NP = OPT_SERIALIZE_NUMPY
PREFIX = "marlune can't write this numpy object natively: "
NOT_CONTIGUOUS = "numpy array is not C contiguous; use ndarray.tolist() in default"
NOT_NATIVE = "numpy array is not native-endianness"
UNSUPPORTED = "unsupported datatype in numpy array"
GENERIC = "unsupported numpy.datetime64 unit: generic"
RANGE = "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"


def nd(value, option=0, **kw):
    return dumps(value, option=NP | option, **kw)


def generic_dt64(values):
    """A datetime64 array of the generic unit (numpy builds none from plain values)."""
    return np.array(values, dtype=np.int64).view("M8")


# ---- element texts ---------------------------------------------------------------------

ARRAYS = [
    (np.array([True, False]), b"[true,false]"),
    (np.frombuffer(bytes([0, 1, 2, 255]), dtype=np.bool_), b"[false,true,true,true]"),
    (np.array([-128, 0, 127], dtype=np.int8), b"[-128,0,127]"),
    (np.array([0, 255], dtype=np.uint8), b"[0,255]"),
    (np.array([-32768, -1, 32767], dtype=np.int16), b"[-32768,-1,32767]"),
    (np.array([65535, 10], dtype=np.uint16), b"[65535,10]"),
    (np.array([-(2**31), 2**31 - 1], dtype=np.int32), b"[-2147483648,2147483647]"),
    (np.array([2**32 - 1, 9], dtype=np.uint32), b"[4294967295,9]"),
    (np.array([-(2**63), 2**63 - 1, 0, -1, 10**8, -(10**16)], dtype=np.int64),
     b"[-9223372036854775808,9223372036854775807,0,-1,100000000,-10000000000000000]"),
    (np.array([2**64 - 1, 0, 10**19, 99999999, 100000000], dtype=np.uint64),
     b"[18446744073709551615,0,10000000000000000000,99999999,100000000]"),
    (np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1e16, 1e15, 0.1, 5e-324, 1.5e-7]),
     b"[null,null,null,-0.0,0.0,1e+16,1000000000000000.0,0.1,5e-324,1.5e-7]"),
    (np.array([np.nan, -np.inf, 1e13, 1e12, 1e-7, 1e-6, 0.1, 16777216, -0.0], dtype=np.float32),
     b"[null,null,1e+13,1000000000000.0,1e-7,0.000001,0.1,16777216.0,-0.0]"),
    # float16 values are widened exactly: 0.1 is 0.0999755859375, 2^-24 the least subnormal
    (np.array([0.1, 65504, -0.0, 2**-24, 2**-14 - 2**-24, np.inf, np.nan], dtype=np.float16),
     b"[0.099975586,65504.0,-0.0,5.9604645e-8,0.00006097555,null,null]"),
]  # fmt: skip


@pytest.mark.parametrize("array, expected", ARRAYS, ids=lambda v: str(v.dtype) if hasattr(v, "dtype") else None)
def test_array_element_texts(array, expected):
    assert nd(array) == expected


@pytest.mark.parametrize("array, expected", ARRAYS, ids=lambda v: str(v.dtype) if hasattr(v, "dtype") else None)
def test_scalars_write_the_texts_of_array_elements(array, expected):
    texts = [nd(x) for x in array]
    assert [type(x) for x in array] == [array.dtype.type] * len(array)
    assert b"[" + b",".join(texts) + b"]" == expected


@pytest.mark.parametrize(
    "scalar, expected",
    [
        (np.float64(1.5), b"1.5"),
        (np.float32(0.1), b"0.1"),
        (np.float16(0.1), b"0.099975586"),
        (np.bool_(True), b"true"),
        (np.uint64(2**64 - 1), b"18446744073709551615"),
        (np.int8(-128), b"-128"),
        (np.datetime64("2024-02-29T12:30:00.25"), b'"2024-02-29T12:30:00.250000"'),
        (np.datetime64("NaT"), b"null"),
    ],
)
def test_scalars_inside_containers(scalar, expected):
    assert nd(scalar) == expected
    assert nd({"k": [scalar, (scalar,)]}) == b'{"k":[' + expected + b",[" + expected + b"]]}"


def test_float64_elements_match_python_floats():
    values = np.array([0.1, 1 / 3, 2.0**-1074, 1.7976931348623157e308, -123.456, 1e-5, 1e-6, 2.0**53])
    assert nd(values) == dumps(values.tolist())


# ---- layout ----------------------------------------------------------------------------


def test_two_dimensions_compact_and_indented():
    a = np.array([[1, 2], [3, 4]])
    assert nd(a) == b"[[1,2],[3,4]]"
    assert nd(a, OPT_INDENT_2) == b"[\n  [\n    1,\n    2\n  ],\n  [\n    3,\n    4\n  ]\n]"


@pytest.mark.parametrize(
    "shape, compact, indented",
    [
        ((0,), b"[]", b"[]"),
        ((2, 0), b"[[],[]]", b"[\n  [],\n  []\n]"),
        ((0, 3), b"[]", b"[]"),
        ((1, 0, 2), b"[[]]", b"[\n  []\n]"),
        ((2, 1, 0), b"[[[]],[[]]]", b"[\n  [\n    []\n  ],\n  [\n    []\n  ]\n]"),
    ],
)
def test_zero_length_dimensions(shape, compact, indented):
    for dtype in (np.int64, np.float32, np.bool_, "M8[s]"):
        a = np.zeros(shape, dtype=dtype)
        assert nd(a) == compact
        assert nd(a, OPT_INDENT_2) == indented
    assert nd(np.zeros(shape, dtype=np.int64).view("M8")) == compact  # generic unit


SHAPES = [(5,), (3, 4), (2, 3, 4), (1, 1, 1, 1), (2, 1, 3, 1, 2), (4, 0), (1,)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [np.int64, np.uint8, np.float64, np.bool_])
@pytest.mark.parametrize("option", [0, OPT_INDENT_2, OPT_INDENT_2 | OPT_SORT_KEYS])
def test_layout_equals_that_of_nested_lists(shape, dtype, option):
    a = (np.arange(int(np.prod(shape))) % 7 - 2).astype(dtype).reshape(shape)
    # depth 0, depth 1 and depth 3 inside containers
    for wrap in (lambda v: v, lambda v: [v], lambda v: {"b": [1, {"a": v}], "a": None}):
        assert nd(wrap(a), option) == dumps(wrap(a.tolist()), option=option)


def test_indentation_follows_the_encoder_depth():
    text = nd([[np.array([[1], [2]])]], OPT_INDENT_2).decode()
    lines = text.splitlines()
    assert lines[2:9] == ["    [", "      [", "        1", "      ],", "      [", "        2", "      ]"]
    assert lines[9] == "    ]"


def test_dimensions_do_not_count_against_the_container_limit():
    a = np.ones((1, 1, 1), dtype=np.int8)
    deepest = a
    for _ in range(254):
        deepest = [deepest]
    assert nd(deepest) == b"[" * 254 + b"[[[1]]]" + b"]" * 254
    with pytest.raises(TypeError, match="Recursion limit reached"):
        nd([deepest])


# ---- strides and alignment -------------------------------------------------------------

KINDS = [np.bool_, np.float16, np.float32, np.float64, np.int8, np.int16, np.int32, np.int64,
         np.uint8, np.uint16, np.uint32, np.uint64]  # fmt: skip


@pytest.mark.parametrize("dtype", KINDS)
def test_unaligned_elements(dtype):
    itemsize = np.dtype(dtype).itemsize
    values = (np.arange(-3, 9) * 37).astype(dtype)
    buffer = bytearray(values.nbytes + 1)
    a = np.frombuffer(buffer, dtype=dtype, offset=1, count=len(values)).reshape(3, 4)
    a[...] = values.reshape(3, 4)
    assert itemsize == 1 or not a.flags.aligned
    assert nd(a) == nd(values.reshape(3, 4).copy())
    assert json.loads(nd(a)) == json.loads(nd(values.reshape(3, 4).copy()))


@pytest.mark.parametrize("stride", [10**12, -(10**12), 0, -8, 3])
def test_any_stride_on_a_dimension_of_length_one(stride):
    base = np.arange(6.0)
    a = np.lib.stride_tricks.as_strided(base, shape=(1, 2, 3), strides=(stride, 24, 8))
    assert a.flags.c_contiguous
    assert nd(a) == b"[[[0.0,1.0,2.0],[3.0,4.0,5.0]]]"


def test_views_at_an_offset():
    a = np.arange(20, dtype=np.int32).reshape(4, 5)
    assert nd(a[1:3]) == b"[[5,6,7,8,9],[10,11,12,13,14]]"
    assert nd(np.arange(10)[7:]) == b"[7,8,9]"


def test_rows_longer_than_the_reservation_chunk():
    for dtype in (np.float64, np.int64, np.uint64, np.bool_, np.int8):
        a = np.resize(np.array([2**63 - 1, -(2**63), 255, 0], dtype=np.int64), 5000).astype(dtype)
        if a.dtype.kind == "f":
            a[::3] = -1.2345678901234567e-300
        assert nd(a) == dumps(a.tolist())
    # the longest binary32 texts
    a = np.resize(np.array([-1.2345678e-6, -1.2345678e-30, 1], dtype=np.float32), 5000)
    text = nd(a)
    assert len(text) > 5000 * 11
    assert np.array_equal(np.array(json.loads(text, parse_float=np.float32), dtype=np.float32), a)


# ---- recognition -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, name",
    [
        (np.array([1]), "numpy.ndarray"),
        (np.float64(1.0), "numpy.float64"),
        (np.float16(1.0), "numpy.float16"),
        (np.bool_(True), "numpy.bool"),
        (np.datetime64(1, "s"), "numpy.datetime64"),
    ],
)
def test_without_the_option_numpy_values_are_other_objects(value, name):
    with pytest.raises(TypeError, match=f"^Type is not JSON serializable: {name}$"):
        dumps(value)
    assert dumps([value], default=lambda o: "d") == b'["d"]'


class SubArray(np.ndarray):
    pass


@pytest.mark.parametrize(
    "value",
    [
        np.arange(3).view(SubArray),
        np.complex128(1j),
        np.longdouble(1),
        np.timedelta64(1, "s"),
        np.void(b"ab"),
        np.longlong(1),  # a type of its own, though its arrays are int64 arrays
    ],
    ids=lambda v: type(v).__name__,
)
def test_other_numpy_types_are_not_recognised(value):
    seen = []
    assert nd([value], default=lambda o: seen.append(o) or "d") == b'["d"]'
    assert seen == [value]
    name = type(value).__name__
    name = f"numpy.{name}" if type(value).__module__ == "numpy" else name  # the C type's tp_name
    with pytest.raises(TypeError, match=f"^Type is not JSON serializable: {name}$"):
        nd(value)


# ---- declined arrays -------------------------------------------------------------------

DECLINED = [
    # the transpose of a C-ordered array is Fortran-ordered
    (np.arange(6).reshape(2, 3).T, NOT_CONTIGUOUS, "flags=0x702, shape=(3, 2)"),
    (np.arange(10.0)[::2], NOT_CONTIGUOUS, "flags=0x700, shape=(5,)"),
    # contiguity is tested before byte order
    (np.arange(6, dtype=">f8").reshape(2, 3).T, NOT_CONTIGUOUS, "flags=0x502, shape=(3, 2)"),
    (np.arange(3, dtype=">i4"), NOT_NATIVE, "dtype.str='>i4'"),
    (np.array(5, dtype=">i8"), NOT_NATIVE, "dtype.str='>i8'"),
    (np.array(5), UNSUPPORTED, "0-d array, dtype.str='<i8'"),
    (np.array(1j), UNSUPPORTED, "0-d array, dtype.str='<c16'"),
    (np.array(np.datetime64(3, "D")), UNSUPPORTED, "0-d array, dtype.str='<M8[D]'"),
    (np.array([1j]), UNSUPPORTED, "dtype.str='<c16'"),
    (np.array([1], dtype="m8[s]"), UNSUPPORTED, "dtype.str='<m8[s]'"),
    (np.array([1.0], dtype=np.longdouble), UNSUPPORTED, f"dtype.str='<f{np.dtype(np.longdouble).itemsize}'"),
    (np.array(["ab"]), UNSUPPORTED, "dtype.str='<U2'"),
    (np.array([None]), UNSUPPORTED, "dtype.str='|O'"),
    (np.zeros(2, dtype="V3"), UNSUPPORTED, "dtype.str='|V3'"),
    # numpy reports no flags at all for arrays with named fields
    (np.zeros(2, dtype=[("a", "<i4"), ("b", "<f8")]), UNSUPPORTED, "dtype.str='|V12'"),
    (np.zeros((2, 2), dtype=[("a", ">i4")]).T, UNSUPPORTED, "dtype.str='|V4'"),
    (np.array((1,), dtype=[("a", "<i4")]), UNSUPPORTED, "0-d array, dtype.str='|V4'"),
    (generic_dt64([-(2**63), 7]), GENERIC,
     "value=7; a generic-unit datetime64 has no unit, so its value has no meaning"),
    (np.array([0] * 9 + [2932897], dtype="M8[D]"), "unrepresentable numpy.datetime64: 2932897 days", RANGE),
    (np.array([[1, 2], [3, 1000]], dtype="M8[10Y]"), "unrepresentable numpy.datetime64: 1000 years × 10", RANGE),
]  # fmt: skip


def note(message, detail):
    return PREFIX + message + (f" ({detail})" if detail else "")


@pytest.mark.parametrize("array, message, detail", DECLINED)
def test_declined_arrays_raise_with_a_note(array, message, detail):
    with pytest.raises(TypeError) as info:
        nd([1, array])
    assert str(info.value) == message
    assert info.value.__notes__ == [note(message, detail)]
    assert info.value.__cause__ is None


@pytest.mark.parametrize("array, message, detail", DECLINED)
@pytest.mark.parametrize("option", [0, OPT_INDENT_2])
def test_default_takes_the_place_of_a_declined_array(array, message, detail, option):
    seen = []

    def default(obj):
        seen.append(obj)
        return ["tolist"]

    value = {"a": [np.int8(1), array, 2.5]}
    expected = dumps({"a": [1, ["tolist"], 2.5]}, option=option)
    assert nd(value, option, default=default) == expected
    assert len(seen) == 1 and seen[0] is array


@pytest.mark.parametrize("array, message, detail", DECLINED[:1] + DECLINED[-3:])
def test_a_raising_default_gets_the_note_too(array, message, detail):
    def default(obj):
        raise ValueError("no")

    with pytest.raises(TypeError) as info:
        nd([array], default=default)
    assert str(info.value) == "Type is not JSON serializable: numpy.ndarray"
    assert isinstance(info.value.__cause__, ValueError)
    assert info.value.__notes__ == [note(message, detail)]


def test_default_returning_the_declined_array_hits_the_nesting_limit_without_a_note():
    with pytest.raises(TypeError, match="^default serializer exceeds recursion limit$") as info:
        nd(np.arange(4)[::2], default=lambda o: o)
    assert not hasattr(info.value, "__notes__")


def test_a_declined_array_leaves_nothing_behind():
    good = np.arange(30).astype("M8[D]").reshape(3, 10)
    bad = good.copy()
    bad[2, 9] = np.datetime64(2932897, "D")
    assert nd([[good], bad, "x"], default=lambda o: None) == nd([[good], None, "x"])
