"""dumps: arguments, options, the output buffer and its per-thread size hint."""

import threading
import tracemalloc

import pytest

import marlune
from marlune import dumps

MISSING = "dumps() missing required argument 'obj' (pos 1)"
DUPLICATE = "dumps() got an unexpected or duplicate keyword argument"
INVALID = "Invalid opts"
NON_STR_KEYS = "marlune does not support OPT_NON_STR_KEYS"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, MISSING),
        ((), {"obj": 1}, MISSING),
        ((), {"default": None, "option": 0}, MISSING),
        ((1, None, 0, 0), {}, "dumps() takes at most 3 positional arguments (4 given)"),
        ((1, None, 0, 0, 0), {"x": 1}, "dumps() takes at most 3 positional arguments (5 given)"),
        ((1, None), {"default": None}, DUPLICATE),
        ((1, None, 0), {"option": 0}, DUPLICATE),
        ((1, None, 0), {"default": None}, DUPLICATE),
        ((1,), {"obj": 1}, DUPLICATE),
        ((1,), {"options": 0}, DUPLICATE),
        ((1,), {"option": 0, "Default": None}, DUPLICATE),
        ((1,), {"default": 5}, "default must be a callable"),
        ((1, 5), {}, "default must be a callable"),
        ((1, 5, -1), {}, "default must be a callable"),  # default is checked before option
        ((1,), {"option": -1}, INVALID),
        ((1,), {"option": 4096}, INVALID),
        ((1,), {"option": 2**64 - 1}, INVALID),
        ((1,), {"option": 2**70}, INVALID),
        ((1,), {"option": -(2**70)}, INVALID),
        ((1,), {"option": 1.0}, INVALID),
        ((1,), {"option": "1"}, INVALID),
        ((1,), {"option": b"\x01"}, INVALID),
        ((1, None, 4), {}, NON_STR_KEYS),
        ((1,), {"option": 36}, NON_STR_KEYS),
        ((1,), {"option": marlune.OPT_NON_STR_KEYS | marlune.OPT_SORT_KEYS}, NON_STR_KEYS),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        dumps(*args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is TypeError and info.value.__cause__ is None


class IntOption(int):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, b"1"),
        ((1, None), {}, b"1"),
        ((1, None, 0), {}, b"1"),
        ((1, None, None), {}, b"1"),
        ((1,), {"default": None}, b"1"),
        ((1,), {"option": None}, b"1"),
        ((1, None), {"option": 1024}, b"1\n"),
        ((1,), {"option": 1024, "default": len}, b"1\n"),
        ((1, len, 1024), {}, b"1\n"),
        (([], None, True), {}, b"[]"),  # True is option 1: indentation of an empty list
        (([1], None, True), {}, b"[\n  1\n]"),
        (([1],), {"option": IntOption(1024)}, b"[1]\n"),
        (([], None, 4091), {}, b"[]\n"),  # every bit but OPT_NON_STR_KEYS
        (([],), {"option": 1024}, b"[]\n"),
    ],
)
def test_accepted_arguments(args, kwargs, expected):
    result = dumps(*args, **kwargs)
    assert type(result) is bytes and result == expected


def test_type_name_in_refusal():
    cls = type("Naïve", (), {})
    with pytest.raises(TypeError) as info:
        dumps([cls()])
    assert str(info.value) == "Type is not JSON serializable: Naïve"
    assert info.value.__cause__ is None


# ---- the output buffer ---------------------------------------------------------------------


def capacity_of_next_call(value):
    """Bytes allocated at the peak of dumps(value), minus the final result's size.

    The bytes object that dumps starts with is the largest allocation of a call that needs
    no growing, so the peak tells its capacity (plus the bytes header)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = dumps(value)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    header = len(b"") .__sizeof__()  # size of an empty bytes object, its NUL included
    return peak - before - header, result


def on_new_thread(fn):
    box = []
    t = threading.Thread(target=lambda: box.append(fn()))
    t.start()
    t.join()
    return box[0]


@pytest.mark.parametrize(
    "first_len, expected_cap",
    [(None, 64), (40, 64), (57, 64), (1000, 1125), (8000, 9000), (100001, 112501)],
)
def test_hint_sizes_the_next_buffer(first_len, expected_cap):
    def run():
        if first_len is not None:
            assert len(dumps("x" * (first_len - 2))) == first_len
        return capacity_of_next_call(None)

    cap, result = on_new_thread(run)
    assert result == b"null"
    # a few bytes of bookkeeping may join the peak, never a whole other buffer
    assert expected_cap <= cap < expected_cap + 64


def test_failed_call_leaves_the_hint():
    def run():
        dumps("x" * 998)  # 1000 bytes
        with pytest.raises(TypeError):
            dumps(["y" * 50000, object()])  # grows, then fails
        return capacity_of_next_call(None)

    cap, _ = on_new_thread(run)
    assert 1125 <= cap < 1125 + 64


def test_output_that_fills_the_buffer_exactly():
    # 64 bytes on a fresh thread: no resize, and the object is a normal bytes of that size
    def run():
        result = dumps("a" * 62)
        return result, capacity_of_next_call("b" * 50)

    result, (cap, second) = on_new_thread(run)
    assert result == b'"' + b"a" * 62 + b'"' and len(result) == 64
    assert result.__sizeof__() == b"".__sizeof__() + 64 and result.decode()[1:-1] == "a" * 62
    assert second == b'"' + b"b" * 50 + b'"' and 72 <= cap < 72 + 64  # 64 + 64 // 8


def test_single_large_reservation_grows_to_fit():
    def run():
        return capacity_of_next_call(["z" * 50000])

    cap, result = on_new_thread(run)
    assert result == b'["' + b"z" * 50000 + b'"]'
    # 64 bytes, then straight to 1 + 50000 + 18 (not through a series of doublings)
    assert 50019 <= cap < 50019 + 256


@pytest.mark.parametrize("size", [0, 1, 63, 64, 65, 127, 128, 129, 4095, 4096, 70000])
def test_growth_preserves_output(size):
    value = [("%05d" % i)[-5:] for i in range(size)]
    assert dumps(value) == ("[" + ",".join('"%s"' % s for s in value) + "]").encode()


def test_outputs_of_several_mib_grown_and_sized_from_the_hint():
    # Buffers of a few MiB are handed to the kernel's large-page advice: first reached by
    # growth, then sized from the hint in one go; neither may disturb what is written.
    value = [("%07d" % i) for i in range(600_000)]
    expected = ("[" + ",".join('"%s"' % s for s in value) + "]").encode()
    assert len(expected) > 5 << 20

    def run():
        return dumps(value), dumps(value), dumps(value[: len(value) // 2])

    grown, sized, smaller = on_new_thread(run)
    assert grown == expected and sized == expected
    assert smaller == ("[" + ",".join('"%s"' % s for s in value[: len(value) // 2]) + "]").encode()


# ---- allocation failures -------------------------------------------------------------------

_testcapi = pytest.importorskip("_testcapi")


def with_failing_allocation(n, value, option=None, count=1):
    """dumps(value, None, option) with its n-th allocation (counting from 1) and the
    count - 1 after it failing.

    Runs on a new thread, whose first buffer has 64 bytes. Returns the result, or None
    for a MemoryError."""

    def run():
        _testcapi.set_nomemory(n - 1, n - 1 + count)
        try:
            result = dumps(value, None, option)
        except MemoryError:
            result = None
        finally:
            _testcapi.remove_mem_hooks()
        return result

    return on_new_thread(run)


def test_initial_buffer_allocation_failure():
    value = ["x" * 1000]
    assert with_failing_allocation(1, value) is None
    assert dumps(value) == b'["' + b"x" * 1000 + b'"]'


def test_hinted_buffer_that_cannot_be_had_starts_small():
    # A large previous output sizes the next buffer; when that much memory is gone now,
    # a small call must still succeed rather than fail on every retry. On this thread: the
    # failing allocation is counted process-wide, and a thread waiting for another's end
    # could take it with an allocation of its own.
    small = [1]
    dumps(["x" * 1000] * 2000)
    _testcapi.set_nomemory(0, 1)  # the first allocation is the 2.25 MB buffer
    try:
        result = dumps(small)
    finally:
        _testcapi.remove_mem_hooks()
    assert result == b"[1]"


def test_failed_growth_spills_to_plain_memory():
    text = "q" * 200000
    expected = b'["' + text.encode() + b'"]'
    # allocation 2 is the larger bytes object: the call goes on in plain memory
    assert with_failing_allocation(2, [text]) == expected
    # a later failure (the final shrink or copy) gives MemoryError, never a wrong result
    outcomes = [with_failing_allocation(n, [text]) for n in range(1, 8)]
    assert outcomes[0] is None and outcomes[1] == expected
    assert all(r is None or r == expected for r in outcomes)
    # spilled, and then the copy into the result fails too
    assert with_failing_allocation(2, [text], count=2) is None


def test_spill_survives_several_growths():
    parts = ["%06d" % i for i in range(60000)]
    expected = ("[" + ",".join('"%s"' % p for p in parts) + "]").encode()
    assert with_failing_allocation(2, parts) == expected


def test_sorted_snapshot_allocation_failure():
    value = {"b": 1, "a": [2, 3]}
    # allocation 1 is the output buffer, 2 the snapshot
    assert with_failing_allocation(2, value, marlune.OPT_SORT_KEYS) is None
    assert dumps(value, option=marlune.OPT_SORT_KEYS) == b'{"a":[2,3],"b":1}'
