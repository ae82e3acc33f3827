"""dumps leaks no reference and no memory block, on success and on every error path.

The checks run on the debug interpreter (python3.14-dbg) with sys.gettotalrefcount and
sys.getallocatedblocks, against the extension `./dev test` builds for it.
"""

from support import DEBUG_PYTHON, needs_debug_python, run_python

pytestmark = needs_debug_python

CHECK = r"""
import sys, gc
import _testcapi
import marlune
from marlune import dumps
assert marlune.marlune.__file__.endswith("314d-x86_64-linux-gnu.so"), marlune.marlune.__file__

class S(str): pass
class I(int): pass
class D(dict): pass
class L(list): pass
class Odd: pass

deep_ok = []
for _ in range(253): deep_ok = [deep_ok]
deep_bad = [deep_ok, [[{"k": [[]]}]]]
big = ["x" * 3000, "\n" * 500, list(range(300)), {"é" * 10: 1.5}]

def call(*args, **kwargs):
    try:
        dumps(*args, **kwargs)
    except (TypeError, MemoryError):
        pass

def spill():
    _testcapi.set_nomemory(1, 2)
    try:
        dumps(big)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()

def sorted_snapshot_fails():
    _testcapi.set_nomemory(1, 2)
    try:
        dumps({"b": [1], "a": S("x")}, None, marlune.OPT_SORT_KEYS)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()

cases = {
    "scalars": lambda: call([None, True, False, 1, -2**63, 2**64 - 1, 1.5, -0.0, float("nan"), "a\"b"]),
    "nested": lambda: call({"a": [1, (2, 3), {"b": "c" * 40}], "d": {}, "e": ()}),
    "sorted": lambda: call({"b": [1, {"z": 1, "y": [2]}], "a": (S("s"),), "é": {}}, option=marlune.OPT_SORT_KEYS),
    "indent": lambda: call({"b": [1, {"z": 1}], "a": []}, option=marlune.OPT_INDENT_2 | marlune.OPT_APPEND_NEWLINE),
    "subclasses": lambda: call([S("x"), I(5), D(a=L([1])), L([D()])]),
    "growth": lambda: call(big),
    "deep": lambda: call(deep_ok),
    "refused type": lambda: call({"a": [1, 2, Odd()]}),
    "refused type sorted": lambda: call({"b": [1, Odd()], "a": 1}, option=marlune.OPT_SORT_KEYS),
    "bad key": lambda: call({"a": 1, 2: 3}),
    "bad key sorted": lambda: call({"a": [1], 2: 3}, option=marlune.OPT_SORT_KEYS),
    "surrogate key sorted": lambda: call({"a": [1], "\udc00": 3}, option=marlune.OPT_SORT_KEYS),
    "surrogate value": lambda: call(["ok", "\ud800"]),
    "int 64": lambda: call([1, 2**64]),
    "int 53": lambda: call([1, 2**60], option=marlune.OPT_STRICT_INTEGER),
    "int negative": lambda: call([-(2**63) - 1]),
    "too deep": lambda: call(deep_bad),
    "too deep sorted": lambda: call(deep_bad, option=marlune.OPT_SORT_KEYS),
    "arguments": lambda: [call(), call(1, None, 0, 0), call(1, x=1), call(1, default=5), call(1, option=2**70),
                          call(1, option="1"), call(1, option=4), call(1, None, default=None)],
    "spill": spill,
    "sorted snapshot fails": sorted_snapshot_fails,
}

failed = []
for name, fn in cases.items():
    for _ in range(30):
        fn()
    gc.collect()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for _ in range(300):
        fn()
    gc.collect()
    d_refs, d_blocks = sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks
    if d_refs > 20 or d_blocks > 20:
        failed.append((name, d_refs, d_blocks))
print("leaks:", failed)
"""

def test_no_leaks_on_any_path():
    out = run_python(CHECK, executable=DEBUG_PYTHON, timeout=600)
    assert out.strip() == "leaks: []", out
