"""The per-interpreter numpy type cache and the array probe, in fresh interpreters: numpy
imported late, replaced or removed, modules named numpy that are not numpy, forged array
interface records, and reference leaks on the decline and failure paths."""

import pytest

from support import needs_debug_python, refcount_growth, run_python

pytest.importorskip("numpy")

# A module registered as numpy whose fourteen names are plain classes; `array_struct`
# (bound to ndarray.__array_struct__) and the datetime64 class are replaced per test.
# `record` forges numpy's array interface record with ctypes.
FAKE = """
import ctypes, sys, types
import marlune

NP = marlune.OPT_SERIALIZE_NUMPY
NAMES = ["ndarray", "float64", "float32", "float16", "int8", "int16", "int32", "int64",
         "uint8", "uint16", "uint32", "uint64", "bool_", "datetime64"]

def fake_numpy(skip=None, **types_):
    module = types.ModuleType("numpy")
    for name in NAMES:
        if name != skip:
            setattr(module, name, types_.get(name) or type(name, (), {}))
    return module

class Record(ctypes.Structure):
    _fields_ = [("two", ctypes.c_int), ("nd", ctypes.c_int), ("typekind", ctypes.c_char),
                ("itemsize", ctypes.c_int), ("flags", ctypes.c_int),
                ("shape", ctypes.POINTER(ctypes.c_ssize_t)), ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("data", ctypes.c_void_p)]

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

class Forged:
    "An array whose interface record is made here; keeps the record and its data alive."
    def __init__(self, values, shape, typekind=b"i", flags=0x201, two=2, dtype="<i8"):
        self.data = (ctypes.c_int64 * max(len(values), 1))(*values)
        self.shape = (ctypes.c_ssize_t * len(shape))(*shape)
        strides = [8] * len(shape)
        for d in range(len(shape) - 2, -1, -1):
            strides[d] = strides[d + 1] * shape[d + 1]
        self.strides = (ctypes.c_ssize_t * len(shape))(*strides)
        self.record = Record(two, len(shape), typekind, 8, flags, self.shape, self.strides,
                             ctypes.addressof(self.data))
        self.dtype = types.SimpleNamespace(str=dtype)

    @property
    def __array_struct__(self):
        return capsule_new(ctypes.addressof(self.record), None, None)

def outcome(value, **kw):
    "The output, or the error with its cause and notes, as one line."
    try:
        return marlune.dumps(value, option=NP, **kw).decode()
    except Exception as e:
        cause = e.__cause__
        return (f"{type(e).__name__}: {e} | cause={type(cause).__name__ if cause else None}"
                f" | notes={getattr(e, '__notes__', None)}")
"""


def run(code):
    return run_python(FAKE + code).splitlines()


def test_numpy_imported_after_the_module():
    out = run_python(
        """
        import sys
        import marlune
        NP = marlune.OPT_SERIALIZE_NUMPY
        assert "numpy" not in sys.modules
        print(marlune.dumps([1, object()], option=NP, default=lambda o: "d"))
        import numpy as np
        print(marlune.dumps([np.arange(3), np.float32(0.5)], option=NP))
        """
    )
    assert out.splitlines() == ["b'[1,\"d\"]'", "b'[[0,1,2],0.5]'"]


def test_cache_follows_the_module_table():
    out = run_python(
        FAKE
        + """
import numpy as np
real = sys.modules["numpy"]
d = lambda o: type(o).__name__
print(outcome([np.float64(1.5), object()], default=d))
del sys.modules["numpy"]  # the cache stays as it was
print(outcome([object(), np.arange(2)], default=d))
sys.modules["numpy"] = None  # refreshed at the next unknown object: left empty
print(outcome([np.int8(1), object(), np.int8(2)], default=d))
print(outcome([np.int8(1)], default=d))
incomplete = fake_numpy(skip="uint16")
sys.modules["numpy"] = incomplete  # a module without one of the names binds nothing
print(outcome([object(), np.int8(3)], default=d))
print(outcome([incomplete.ndarray()], default=d))
incomplete.uint16 = type("uint16", (), {})  # looked at again by every call
print(outcome([object(), np.int8(4), incomplete.ndarray()], default=d))
sys.modules["numpy"] = real
print(outcome([object(), np.int8(5)], default=d))
"""
    )
    lines = out.splitlines()
    assert lines[:6] == ['[1.5,"object"]', '["object",[0,1]]', '[1,"object","int8"]', '["int8"]',
                         '["object","int8"]', '["ndarray"]']  # fmt: skip
    # once complete, the fake module's ndarray is recognised; it has no __array_struct__
    assert lines[6].startswith("AttributeError: ")
    assert lines[7] == '["object",5]'


def test_module_table_is_looked_at_once_per_call():
    # A str key with numpy's hash, compared with "numpy" on every look-up of that name.
    out = run_python(
        """
        import sys

        class Spy(str):
            count = 0
            def __hash__(self):
                return hash("numpy")
            def __eq__(self, other):
                Spy.count += 1
                return str.__eq__(self, other)

        sys.modules[Spy("numpy-spy")] = None
        import marlune
        NP = marlune.OPT_SERIALIZE_NUMPY

        def lookups(value, option=NP):
            before = Spy.count
            marlune.dumps(value, option=option, default=str)
            return Spy.count - before

        things = [object(), object(), {"a": object()}]
        print(lookups(things), lookups(things), lookups(things, option=0))
        import numpy as np
        print(lookups([np.float64(1), object(), object()]), lookups([np.float64(1), np.arange(2)]), lookups(things))
        """
    )
    assert out.split() == ["1", "1", "0", "1", "0", "1"]


SUB_INTERPRETER_CODE = """
import sys, types, marlune
fake = types.ModuleType("numpy")
for name in ["ndarray", "float64", "float32", "float16", "int8", "int16", "int32", "int64",
             "uint8", "uint16", "uint32", "uint64", "bool_", "datetime64"]:
    setattr(fake, name, type(name, (), {"__array_struct__": 5}))
sys.modules["numpy"] = fake
try:
    marlune.dumps([1, fake.ndarray()], option=marlune.OPT_SERIALIZE_NUMPY)
except TypeError as e:
    queue.put(str(e))
"""


def test_sub_interpreters_each_have_their_own_cache():
    out = run_python(
        f"""
        from concurrent import interpreters
        import numpy as np
        import marlune
        NP = marlune.OPT_SERIALIZE_NUMPY
        print(marlune.dumps(np.arange(3), option=NP).decode())
        queue = interpreters.create_queue()
        subs = [interpreters.create() for _ in range(2)]  # isolated: each owns its GIL
        for interp in subs:
            interp.prepare_main(queue=queue)
            interp.exec({SUB_INTERPRETER_CODE!r})
            print(queue.get())
        for interp in subs:
            interp.close()
        print(marlune.dumps([np.int8(5), object()], option=NP, default=lambda o: "d").decode())
        """
    )
    assert out.splitlines() == ["[0,1,2]", "numpy array is malformed", "numpy array is malformed", '[5,"d"]']


@pytest.mark.parametrize(
    "array_struct, expected",
    [
        ("5", "TypeError: numpy array is malformed | cause=ValueError | notes=None"),
        ("property(lambda self: 1 / 0)", "ZeroDivisionError: division by zero | cause=None | notes=None"),
        # a capsule with a name is not numpy's
        ("property(lambda self: __import__('datetime').datetime_CAPI)",
         "TypeError: numpy array is malformed | cause=ValueError | notes=None"),
        # the capsule points into the Forged, which the default argument keeps alive
        ("property(lambda self, forged=Forged([1], [1], two=3): forged.__array_struct__)",
         "TypeError: numpy array is malformed | cause=None | notes=None"),
    ],
)  # fmt: skip
def test_broken_array_struct(array_struct, expected):
    out = run(
        f"""
class ndarray:
    __array_struct__ = {array_struct}
sys.modules["numpy"] = fake_numpy(ndarray=ndarray)
print(outcome([1, ndarray()]))
print(outcome([1, ndarray()], default=lambda o: "never called"))
"""
    )
    assert out == [expected, expected]


@pytest.mark.parametrize("field, value", [("nd", -1), ("nd", 65), ("shape", None), ("strides", None), ("data", None)])
def test_record_numpy_cannot_have_made_is_malformed(field, value):
    # nothing of such a record is read: too many dimensions would read past `shape`
    out = run(
        f"""
forged = Forged([1, 2], [2])
setattr(forged.record, {field!r}, {value!r})
class ndarray:
    __array_struct__ = property(lambda self: forged.__array_struct__)
sys.modules["numpy"] = fake_numpy(ndarray=ndarray)
print(outcome([1, ndarray()]))
"""
    )
    assert out == ["TypeError: numpy array is malformed | cause=None | notes=None"]


def test_scalar_types_too_small_to_hold_a_value_are_not_numpy():
    # A module that borrows numpy's name and type names: its scalars hold no value where
    # numpy's do, so they go to default or are refused, and nothing past them is read.
    out = run(
        """
slotted = {name: type(name, (), {"__slots__": ()}) for name in NAMES}
sys.modules["numpy"] = module = fake_numpy(**slotted)
for name in NAMES[1:]:
    value = getattr(module, name)()
    print(outcome([value]), "/", outcome([value], default=lambda o: type(o).__name__))
"""
    )
    assert out == [
        f'TypeError: Type is not JSON serializable: {name} | cause=None | notes=None / ["{name}"]'
        for name in ["float64", "float32", "float16", "int8", "int16", "int32", "int64",
                     "uint8", "uint16", "uint32", "uint64", "bool_", "datetime64"]
    ]  # fmt: skip


PREFIX = "marlune can't write this numpy object natively: "


@pytest.mark.parametrize(
    "forged, expected",
    [
        ("Forged([1, 2, 3, 4, 5, 6], [2, 3])", "[[1,2,3],[4,5,6]]"),
        ("Forged([], [2, 0])", "[[],[]]"),
        ("Forged([7], [1], flags=0x200)",
         "TypeError: numpy array is not C contiguous; use ndarray.tolist() in default | cause=None | notes="
         f"[\"{PREFIX}numpy array is not C contiguous; use ndarray.tolist() in default (flags=0x200, shape=(1,))\"]"),
        ("Forged([7], [], flags=-1 ^ 1)",
         "TypeError: numpy array is not C contiguous; use ndarray.tolist() in default | cause=None | notes="
         f"[\"{PREFIX}numpy array is not C contiguous; use ndarray.tolist() in default (flags=0xfffffffe, shape=())\"]"),
        ("Forged([7], [1], flags=1, dtype='>i8')",
         f"TypeError: numpy array is not native-endianness | cause=None | notes=[\"{PREFIX}numpy array is not "
         "native-endianness (dtype.str='>i8')\"]"),
        # the dtype text is read only for a decline, and its failures pass through
        ("Forged([7], [1], typekind=b'c', dtype=None)",
         "TypeError: bad argument type for built-in operation | cause=None | notes=None"),
        ("Forged([7], [1], typekind=b'M', dtype='<M8[B]')",
         f"TypeError: unsupported numpy.datetime64 dtype: <M8[B] | cause=None | notes=[\"{PREFIX}unsupported "
         "numpy.datetime64 dtype: <M8[B]\"]"),
    ],
)  # fmt: skip
def test_forged_records(forged, expected):
    out = run(
        f"""
sys.modules["numpy"] = fake_numpy(ndarray=Forged)
print(outcome({forged}))
"""
    )
    assert out == [expected]


@pytest.mark.parametrize(
    "dtype, expected",
    [
        *[(text, None) for text in ["<M8[B]", "<M8[10]", "<M8[]", "<M8[", "<M8]", "<M8[s", "M8[s]", "xM8[s]",
                                    "<m8[s]", "<M4[s]", "<M8[0s]", "<M8[00s]", "<M8[ 5s]", "<M8[5 s]", "<M8[S]",
                                    "<M8[msx]", "<M8[-1s]", "<M8[μs]", "<M8[9223372036854775808s]", "", "<",
                                    "<M8[s]x", "<M88"]],
        *[(text, '"1970-01-01T00:00:00"') for text in ["<M8[s]", ">M8[7D]", "=M8[as]", "|M8[010ms]",
                                                       "<M8[9223372036854775807Y]"]],
        ("<M8", "GENERIC"),
    ],
)  # fmt: skip
def test_datetime64_dtype_texts(dtype, expected):
    # The value lies in the slot after the object header: unset, it reads as 0.
    out = run(
        f"""
class datetime64:
    __slots__ = ("value",)
    dtype = types.SimpleNamespace(str={dtype!r})
sys.modules["numpy"] = fake_numpy(datetime64=datetime64)
print(outcome(datetime64()))
"""
    )
    if expected is None:
        message = f"unsupported numpy.datetime64 dtype: {dtype}"
        assert out == [f'TypeError: {message} | cause=None | notes=["{PREFIX}{message}"]']
    elif expected == "GENERIC":
        assert out[0].startswith("TypeError: unsupported numpy.datetime64 unit: generic |")
    else:
        assert out == [expected]


def test_datetime64_conversion_overflow_declines():
    out = run(
        """
class datetime64:
    __slots__ = ("value",)
    dtype = types.SimpleNamespace(str="<M8[9223372036854775807W]")
sys.modules["numpy"] = fake_numpy(datetime64=datetime64)
x = datetime64()
x.value = object()  # its address is the count
print(id(x.value))
print(outcome(x))
"""
    )
    message = f"unrepresentable numpy.datetime64: {out[0]} weeks × 9223372036854775807"
    assert out[1].startswith(f"TypeError: {message} | cause=None")


# ---- leaks -----------------------------------------------------------------------------

LEAK_SETUP = """
import numpy as np
import marlune
NP = marlune.OPT_SERIALIZE_NUMPY

def fails(*args, **kw):
    try:
        marlune.dumps(*args, **kw)
    except TypeError:
        return
    raise AssertionError("no TypeError")

def raising(o):
    raise ValueError("no")

plain = [np.arange(6).reshape(2, 3), np.float16(1), np.uint64(7), np.zeros((2, 0))]
stamp = np.datetime64(5, "ms")
fortran = np.arange(6).reshape(2, 3).T
swapped = np.arange(3, dtype=">i4")
zero_d = np.array(5)
complex_ = np.array([1j])
late = np.zeros(12, dtype="M8[D]")
late[9] = np.datetime64(2932897, "D")
late9 = late[9]
generic = np.array([0, 1], dtype=np.int64).view("M8")
"""


LOOPS = 100


def leaked(setup, body, numpy_alone=None):
    """References gained per LOOPS runs of body beyond what numpy_alone gains. numpy itself
    gains some, irregularly, on dtype.str of datetime64 dtypes under the debug interpreter
    (and ctypes while it caches array types), so a leak shows as LOOPS or more, and what
    stays under LOOPS / 2 is that noise."""
    baseline = refcount_growth(setup, numpy_alone, loops=LOOPS) if numpy_alone else 0
    return refcount_growth(setup, body, loops=LOOPS) - baseline


@needs_debug_python
@pytest.mark.parametrize(
    "body, numpy_alone",
    [
        ("marlune.dumps([plain, stamp], option=NP)\nmarlune.dumps({'a': plain}, option=NP | marlune.OPT_INDENT_2)",
         "stamp.dtype.str"),
        ("fails([fortran, swapped], option=NP)\nfails([swapped], option=NP)\nfails(zero_d, option=NP)\n"
         "fails(complex_, option=NP)", None),
        ("fails([fortran], option=NP, default=raising)\nfails([fortran], option=NP, default=lambda o: o)\n"
         "marlune.dumps([swapped, fortran, zero_d], option=NP, default=lambda o: [1, 'x'])", None),
        ("fails([late], option=NP)\nfails(late9, option=NP)\nfails(generic, option=NP)\n"
         "fails([late], option=NP, default=raising)\n"
         "marlune.dumps([late, generic], option=NP, default=lambda o: [1, 'x'])",
         "late.dtype.str\nlate9.dtype.str\ngeneric.dtype.str\nlate.dtype.str\nlate.dtype.str\ngeneric.dtype.str"),
    ],
)  # fmt: skip
def test_no_leaks_with_numpy(body, numpy_alone):
    assert leaked(LEAK_SETUP, body, numpy_alone) < LOOPS // 2


FORGED_SETUP = FAKE + """
fakes = [fake_numpy(ndarray=Forged), fake_numpy(ndarray=Forged)]
incomplete = fake_numpy(skip="bool_")
class broken:
    __array_struct__ = 5
broken_numpy = fake_numpy(ndarray=broken)
"""


@needs_debug_python
@pytest.mark.parametrize(
    "body",
    [
        # the module table entry changes every time: the cache is emptied and refilled;
        # a module without one of the names is looked at, and released, by every call
        "sys.modules['numpy'] = fakes[0] if sys.modules['numpy'] is fakes[1] else fakes[1]\n"
        "outcome([object(), Forged([1, 2], [2])], default=str)\n"
        "sys.modules['numpy'] = incomplete\noutcome([object(), object()], default=str)\n"
        "sys.modules['numpy'] = broken_numpy\noutcome(broken())",
        "sys.modules['numpy'] = fakes[0]\noutcome(Forged([1], [1], two=3))\noutcome(Forged([1], [1], flags=0))\n"
        "outcome(Forged([1], [1], flags=1))\noutcome(Forged([1], [1], typekind=b'c', dtype=None))\n"
        "outcome(Forged([1], [1], typekind=b'M', dtype='<M8[B]'), default=str)",
    ],
)
def test_no_leaks_with_forged_numpy(body):
    assert leaked(FORGED_SETUP, "sys.modules['numpy'] = fakes[0]\n" + body) < LOOPS // 2
