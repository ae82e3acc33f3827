"""The sanitized run itself: every process uses the ASan+UBSan build, and a bad read in the
extension is reported. Without these, a run that loaded the plain build would pass silently."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import marlune.marlune as ext
from support import CHECKOUT, SANITIZED, run_python

pytestmark = pytest.mark.skipif(not SANITIZED, reason="checks the ASan+UBSan run (./dev test --sanitize)")

SANITIZED_PKG = CHECKOUT / "build" / "asan" / "pkg" / "marlune"


def test_every_process_imports_the_sanitized_build():
    # run_python starts at the checkout, whose own marlune/ must not win
    paths = [ext.__file__, run_python("import marlune.marlune as m; print(m.__file__)").strip()]
    for path in paths:
        assert Path(path).parent == SANITIZED_PKG, path
    binary = Path(ext.__file__).read_bytes()
    assert b"__asan_report_load" in binary and b"__ubsan_handle_" in binary  # instrumented


# The capsule points into a ctypes buffer that is freed before marlune reads the record.
FREED_RECORD = """
import ctypes, sys, types
import marlune

new = ctypes.pythonapi.PyCapsule_New
new.restype = ctypes.py_object
new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

class ndarray:
    @property
    def __array_struct__(self):
        record = ctypes.create_string_buffer(64)
        return new(ctypes.addressof(record), None, None)

numpy = types.ModuleType("numpy")
for name in ["float64", "float32", "float16", "int8", "int16", "int32", "int64",
             "uint8", "uint16", "uint32", "uint64", "bool_", "datetime64"]:
    setattr(numpy, name, type(name, (), {}))
numpy.ndarray = ndarray
sys.modules["numpy"] = numpy
marlune.dumps([ndarray()], option=marlune.OPT_SERIALIZE_NUMPY)
print("not reported")
"""


def test_a_read_of_freed_memory_is_reported():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(FREED_RECORD)], capture_output=True, text=True,
                          cwd=CHECKOUT, timeout=300)  # fmt: skip
    assert proc.returncode != 0 and "not reported" not in proc.stdout, proc.stdout + proc.stderr
    assert "ERROR: AddressSanitizer: heap-use-after-free" in proc.stderr, proc.stderr
    assert "serialize_numpy" in proc.stderr, proc.stderr
