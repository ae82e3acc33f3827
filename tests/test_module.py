"""The module host: attributes, exceptions, signatures, sub-interpreters and teardown."""

import inspect
import json

import pytest

import marlune
from marlune import marlune as ext

from support import needs_debug_python, refcount_growth, run_python

OPTIONS = {
    "OPT_APPEND_NEWLINE": 1024,
    "OPT_INDENT_2": 1,
    "OPT_NAIVE_UTC": 2,
    "OPT_NON_STR_KEYS": 4,
    "OPT_OMIT_MICROSECONDS": 8,
    "OPT_PASSTHROUGH_DATACLASS": 2048,
    "OPT_PASSTHROUGH_DATETIME": 512,
    "OPT_PASSTHROUGH_SUBCLASS": 256,
    "OPT_SERIALIZE_DATACLASS": 0,
    "OPT_SERIALIZE_NUMPY": 16,
    "OPT_SERIALIZE_UUID": 0,
    "OPT_SORT_KEYS": 32,
    "OPT_STRICT_INTEGER": 64,
    "OPT_UTC_Z": 128,
}


def test_option_constants():
    found = {name: getattr(ext, name) for name in dir(ext) if name.startswith("OPT_")}
    assert found == OPTIONS
    bits = [v for v in found.values() if v]
    assert sorted(bits) == [1 << i for i in range(12)]


def test_package_reexports_the_extension():
    public = {name for name in dir(ext) if not name.startswith("_")}
    assert public <= set(dir(marlune))
    for name in public:
        assert getattr(marlune, name) is getattr(ext, name)
    assert marlune.__version__ == "0.2.0"
    assert marlune._str_fastpath is ext._str_fastpath


def test_attributes():
    assert ext.__name__ == "marlune.marlune"
    assert ext.__doc__ == "Fast JSON that is safe in per-interpreter-GIL sub-interpreters."
    assert ext.__version__ == "0.2.0"
    assert ext.JSONEncodeError is TypeError
    # the layout probe holds on the interpreter this project targets
    assert ext._str_fastpath is True


def test_decode_error_class():
    cls = ext.JSONDecodeError
    assert issubclass(cls, json.JSONDecodeError) and issubclass(cls, ValueError)
    assert cls is not json.JSONDecodeError
    assert cls.__name__ == "JSONDecodeError"
    assert cls.__module__ == "marlune"
    assert repr(cls) == "<class 'marlune.JSONDecodeError'>"
    err = cls("boom", "[1,\n 2", 5)
    assert (err.msg, err.pos, err.lineno, err.colno) == ("boom", 5, 2, 2)


def test_signatures():
    assert str(inspect.signature(ext.dumps)) == "(obj, /, default=None, option=None)"
    assert str(inspect.signature(ext.loads)) == "(obj, /)"
    # the summary line is fixed; the details after it (the options) are checked in test_typing
    assert ext.dumps.__doc__.split("\n\n")[0] == "Serialize obj to JSON bytes."
    assert ext.loads.__doc__.split("\n\n")[0] == "Deserialize JSON from bytes, bytearray, memoryview, or str."


def test_sub_interpreters_with_own_gil_get_their_own_state():
    out = run_python(
        """
        from concurrent import interpreters
        import marlune.marlune as m

        code = '''
        import marlune.marlune as m, json
        assert issubclass(m.JSONDecodeError, json.JSONDecodeError)
        assert m.JSONEncodeError is TypeError and m._str_fastpath is True
        queue.put(id(m.JSONDecodeError))
        '''
        queue = interpreters.create_queue()
        subs = [interpreters.create() for _ in range(2)]  # isolated: each owns its GIL
        for interp in subs:
            interp.prepare_main(queue=queue)
            interp.exec(code)
        ids = {id(m.JSONDecodeError), queue.get(), queue.get()}
        for interp in subs:
            interp.close()
        print(len(ids))
        """
    )
    assert out.strip() == "3"


STATE_FIELDS = 30
CACHE_SLOTS = 2048


def test_clear_empties_state_and_free_releases_cache_once():
    # Drives the module's own clear and free functions through its PyModuleDef, the way
    # the garbage collector and module deallocation do, and inspects the state memory.
    out = run_python(
        f"""
        import ctypes
        import sys
        import marlune.marlune as m

        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_GetState.restype = ctypes.c_void_p
        api.PyModule_GetState.argtypes = [ctypes.py_object]

        class ModuleDef(ctypes.Structure):
            _fields_ = [("base", ctypes.c_byte * 40), ("name", ctypes.c_char_p),
                        ("doc", ctypes.c_char_p), ("size", ctypes.c_ssize_t),
                        ("methods", ctypes.c_void_p), ("slots", ctypes.c_void_p),
                        ("traverse", ctypes.c_void_p), ("clear", ctypes.c_void_p),
                        ("free", ctypes.c_void_p)]

        mdef = ModuleDef.from_address(api.PyModule_GetDef(m))
        assert mdef.name == b"marlune.marlune" and mdef.size == {STATE_FIELDS} * 8
        state = (ctypes.c_void_p * {STATE_FIELDS}).from_address(api.PyModule_GetState(m))
        assert state[0] and state[1]
        assert all(state[i] for i in range(23, 30))   # interned names
        holder = (ctypes.c_void_p * 2).from_address(state[1])
        assert holder[1] == {CACHE_SLOTS}

        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(mdef.clear)
        free = ctypes.PYFUNCTYPE(None, ctypes.py_object)(mdef.free)
        decode_error = m.JSONDecodeError           # the module dict keeps its own reference

        # fill the key cache: "abc" lives in slot 2027 (the top bits of its hash) and the
        # cache holds a reference to it
        slots = (ctypes.c_void_p * (2 * {CACHE_SLOTS})).from_address(holder[0])
        key = next(iter(m.loads(b'{{"abc": 1, "k": 2}}')))
        assert key == "abc" and next(iter(m.loads(b'{{"abc": 3}}'))) is key
        assert slots[2 * 2027 + 1] == id(key) and slots[2 * 2027] == 0xFD7900DC46CE1495
        assert sum(1 for i in range({CACHE_SLOTS}) if slots[2 * i + 1]) == 2
        refs = sys.getrefcount(key)

        assert clear(m) == 0
        assert [i for i in range({STATE_FIELDS}) if state[i] and i != 1] == []
        assert state[1], "the cache stays allocated after a clear"
        assert not any(slots[2 * i + 1] for i in range({CACHE_SLOTS}))
        assert sys.getrefcount(key) == refs - 1
        assert clear(m) == 0                       # clearing twice is harmless
        for call in (lambda: m.loads(b"[1,"), lambda: m.dumps([1])):
            try:
                call()
                raise AssertionError("a cleared module ran")
            except SystemError:
                pass
        free(m)
        assert not state[1]
        free(m)                                    # a second free finds nothing to release
        print("ok", decode_error.__name__)
        """
    )
    assert out.split() == ["ok", "JSONDecodeError"]



def test_a_module_without_its_state_refuses_to_run():
    # A module object has its functions before its state is made (module_from_spec without
    # exec_module), and keeps them when its initialization fails.
    out = run_python(
        """
        import importlib.util
        import sys
        import marlune.marlune as ext

        def attempt(m):
            for call in (lambda: m.loads(b'{"a": 1}'), lambda: m.loads(b"[1,"), lambda: m.loads(b""),
                         lambda: m.dumps([1])):
                try:
                    call()
                    print("ran")
                except SystemError as e:
                    print(str(e).replace(" ", "_"))

        attempt(importlib.util.module_from_spec(ext.__spec__))
        failed = importlib.util.module_from_spec(ext.__spec__)
        json, sys.modules["json"] = sys.modules["json"], None
        try:
            ext.__spec__.loader.exec_module(failed)
        except ImportError:
            pass
        finally:
            sys.modules["json"] = json
        attempt(failed)
        print(ext.loads(b'{"a": 1}'))
        """
    )
    assert out.split() == ["marlune:_the_module_is_not_initialized"] * 8 + ["{'a':", "1}"]


@needs_debug_python
def test_import_and_teardown_in_sub_interpreters_do_not_leak():
    growth = refcount_growth(
        "from concurrent import interpreters",
        """
        interp = interpreters.create()
        interp.exec("import marlune.marlune")
        interp.close()
        """,
        loops=5,
    )
    assert growth == 0


@pytest.mark.parametrize(
    "switch, first",
    [(ext._stage1, "scalar"), (ext._utf8_text, "default"), (ext._float_rows, "default")],
    ids=["_stage1", "_utf8_text", "_float_rows"],
)
def test_implementation_switches_take_the_same_arguments(switch, first):
    original = switch()
    try:
        assert switch(None) == original
        assert switch(first) == original and switch() == first
        for bad, exc in (("AVX2", ValueError), ("", ValueError), (b"scalar", TypeError), (1, TypeError)):
            with pytest.raises(exc):
                switch(bad)
        with pytest.raises(TypeError):
            switch(first, first)
        assert switch() == first
    finally:
        switch(original)
