"""loads: accepted inputs, empty input, the error object, the per-thread scratch, memory."""

import array
import json
import os
import subprocess
import sys
import textwrap

import pytest

import marlune
from support import skip_on_emulated_arm64, skip_under_sanitizer

EMPTY = "Input is a zero-length, empty document"
NOT_INPUT = "Input must be bytes, bytearray, memoryview, or str"
SURROGATES = "str is not valid UTF-8: surrogates not allowed"


def decode_error(arg):
    with pytest.raises(marlune.JSONDecodeError) as info:
        marlune.loads(arg)
    return info.value


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class BytearraySub(bytearray):
    pass


@pytest.mark.parametrize(
    "arg",
    [
        b"[1]",
        "[1]",
        bytearray(b"[1]"),
        memoryview(b"[1]"),
        memoryview(bytearray(b"  [1]  "))[2:5],
        BytesSub(b"[1]"),
        StrSub("[1]"),
        BytearraySub(b"[1]"),
        array.array("I", [int.from_bytes(b"[1] ", "little")]),  # through a memoryview below
    ],
    ids=["bytes", "str", "bytearray", "memoryview", "memoryview-slice", "bytes-sub", "str-sub",
         "bytearray-sub", "memoryview-of-uint32"],
)
def test_accepted_inputs(arg):
    if isinstance(arg, array.array):
        arg = memoryview(arg)  # 4-byte items, read as their raw bytes
        assert arg.itemsize == 4
    result = marlune.loads(arg)
    assert result == [1] and type(result[0]) is int


@pytest.mark.parametrize("arg", [5, None, 1.5, array.array("b", b"[1]"), [b"[1]"], object()],
                         ids=["int", "None", "float", "array", "list", "object"])
def test_other_types_are_refused_as_decode_errors(arg):
    err = decode_error(arg)
    assert (err.msg, err.doc, err.pos) == (NOT_INPUT, "", 0)


@pytest.mark.parametrize("arg", [b"", "", bytearray(), memoryview(b""), memoryview(b"[1]")[1:1]])
def test_empty_input(arg):
    err = decode_error(arg)
    assert (err.msg, err.doc, err.pos) == (EMPTY, "", 0)


@pytest.mark.parametrize("blank", [" ", "\t", "\n", "\r", " \t\r\n" * 100])
@pytest.mark.parametrize("kind", [bytes, str])
def test_blank_input(blank, kind):
    arg = blank.encode() if kind is bytes else blank
    err = decode_error(arg)
    assert (err.msg, err.doc, err.pos) == (EMPTY, blank, 0)


@pytest.mark.parametrize("doc", ["\x0c", "\xa0", " \x0b ", "\u3000"])
def test_other_white_space_is_not_blank(doc):
    # Form feed, vertical tab, no-break space and ideographic space start no value.
    err = decode_error(doc)
    assert err.msg == "invalid JSON (InternalError(TapeError))"
    assert err.pos == len(doc) - len(doc.lstrip(" "))


def test_strided_memoryview_keeps_the_buffer_error():
    with pytest.raises(BufferError):
        marlune.loads(memoryview(b"[1, 2]")[::2])


def test_released_memoryview_keeps_cpythons_error():
    view = memoryview(b"[1]")
    view.release()
    with pytest.raises(ValueError) as info:
        marlune.loads(view)
    assert not isinstance(info.value, json.JSONDecodeError)


@pytest.mark.parametrize("doc", ["\ud800", '["\udfff"]', "[1]\ud83d"])
def test_str_with_surrogates(doc):
    err = decode_error(doc)
    assert (err.msg, err.pos) == (SURROGATES, 0)
    assert err.doc is doc


def test_memory_error_for_the_utf8_form_is_not_a_decode_error():
    _testcapi = pytest.importorskip("_testcapi")
    outcomes = set()
    for n in range(6):
        doc = "".join(['["', "é" * 100, '"]'])  # fresh: the UTF-8 form is cached once made
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = marlune.loads(doc)
        except MemoryError:
            outcomes.add("MemoryError")
            continue
        finally:
            _testcapi.remove_mem_hooks()
        assert result == ["é" * 100]
        outcomes.add("parsed")
    assert outcomes == {"MemoryError", "parsed"}


def test_error_object_is_a_json_decode_error_with_line_and_column():
    doc = '{"a": [1,\n  2,\n  x]}'
    err = decode_error(doc)
    assert isinstance(err, json.JSONDecodeError) and isinstance(err, ValueError)
    assert type(err) is marlune.JSONDecodeError
    assert err.doc is doc
    assert (err.pos, err.lineno, err.colno) == (doc.index("x"), 3, 3)
    assert str(err) == "invalid JSON (InternalError(TapeError)): line 3 column 3 (char 17)"


@pytest.mark.parametrize(
    "doc, pos",
    [
        ('["é" x]', 5),  # x at byte 6
        ('["日本" x]', 6),  # three-byte characters
        ('["😀😀" x]', 6),  # four-byte characters, counted as one each
        ('["' + "é" * 40 + '" x]', 44),  # the count runs in blocks: more than 32 bytes before
    ],
)
@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_position_counts_characters(doc, pos, kind):
    err = decode_error(doc if kind == "str" else doc.encode())
    assert err.pos == pos and err.doc[pos] == "x"
    assert err.msg == "unexpected character, expected a JSON value"


def test_invalid_utf8_bytes_appear_replaced_in_the_document():
    err = decode_error(b'["ok", "\xff\xfe"]')
    assert (err.msg, err.pos) == ("input is not valid UTF-8", 0)
    assert err.doc == '["ok", "\ufffd\ufffd"]'


def outcome(arg):
    try:
        return ("value", marlune.loads(arg))
    except marlune.JSONDecodeError as err:
        return ("error", err.msg, err.pos)


# Documents whose last token is near the end, where the parser stops reading in place.
ENDINGS = [
    b'"' + b"x" * 150 + b'"',
    b'["' + b"y" * 100 + b'\\n\\u00e9"]',
    b'{"k": "' + b"z" * 90 + b'\\"q"}',
    b"[" + b"1, " * 40 + b"123456789012345678]",
    b"-1.5e-7",
    b"12345678901234567890123",
    b"[true, false, null]",
    b"true",
    b'{"' + b"k" * 70 + b'": {"a": [[]]}}',
    # truncated or broken
    b"[1, 2",
    b'{"a": ',
    b'{"' + b"k" * 70 + b'"',
    b'["abc',
    b"[" + b"1, " * 40 + b"12",
    b"[tru",
    b"[1]]",
    b'{"a": 1,',
    b"[1.]",
]


@pytest.mark.parametrize("doc", ENDINGS, ids=range(len(ENDINGS)))
def test_nothing_past_the_document_is_read(doc):
    # The document is a slice of a larger buffer whose next bytes would change the outcome
    # if read: more digits, letters, the end of a string. White space in front and behind
    # moves the document's end against the parser's block and tail boundaries; a long lead
    # takes bytes past the size up to which they are parsed from a padded copy, as buffers
    # always are.
    for lead in (0, 1, 31, 63, 64, 65, 127, 600):
        for trail in (0, 1, 63, 64):
            body = b" " * lead + doc + b" " * trail
            expected = outcome(bytes(body))
            if expected[0] == "value":  # integers beyond 64 bits come out as floats
                assert expected[1] == json.loads(body, parse_int=lambda s: int(s) if len(s) < 19 else float(s))
            for after in (b"7", b"e5", b'"]', b"ue]", b"0" * 64, b"\xff"):
                buffer = bytearray(body + after)
                assert outcome(memoryview(buffer)[: len(body)]) == expected, (lead, trail, after)


def test_buffers_are_reused_across_sizes():
    big = json.dumps([{"k%d" % i: "v" * (i % 50), "n": i * 1.5} for i in range(20000)])
    small_docs = ['{"a": "\\u00e9"}', "[1, 2]", '"x"']
    expected_big = json.loads(big)
    for _ in range(2):
        assert marlune.loads(big) == expected_big
        for doc in small_docs:
            assert marlune.loads(doc) == json.loads(doc)
    # a failing call leaves nothing behind for the next one
    with pytest.raises(marlune.JSONDecodeError):
        marlune.loads(big[:-1])
    assert marlune.loads(big) == expected_big


def test_scratch_bytes_reports_what_the_last_call_held():
    import threading

    doc = json.dumps([{"k": "v" * (i % 30), "n": [i, i * 0.5]} for i in range(20_000)]).encode()
    held = []

    def parse():  # a new thread starts with no scratch
        marlune.loads(doc)
        held.append(marlune.marlune._scratch_bytes())
        marlune.loads(b"[1]")
        held.append(marlune.marlune._scratch_bytes())

    thread = threading.Thread(target=parse)
    thread.start()
    thread.join()
    # within twice the document (tests/test_loads_scratch.py has the bound for every shape)
    assert 0 < held[0] <= 2 * len(doc), (held, len(doc))
    assert held[1] >= held[0]  # kept for the next call (below the 32 MiB bound), not made anew


@skip_under_sanitizer("measures RSS, which the sanitizer's shadow memory and quarantine distort")
def test_scratch_of_a_large_document_is_given_back():
    # A thread keeps at most 32 MiB of scratch between calls. A 20 MiB document of small
    # integers needs little (its values move from the pending stack into their list as it
    # fills); a 20 MiB string with escapes needs a copy of it and room for its text, more
    # than the thread may keep.
    out = run_python(
        """
        import os, threading, marlune
        def rss_mib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        ints = b"[" + b"1," * (10 << 20) + b"1]"
        text = b'"' + b"\\\\n" * (10 << 20) + b'"'
        marlune.loads(b"[1]")
        growth = []
        def parse():
            before = rss_mib()
            assert len(marlune.loads(ints)) == (10 << 20) + 1
            assert len(marlune.loads(text)) == 10 << 20
            held = marlune.marlune._scratch_bytes()
            assert marlune.loads(b"[2]") == [2]
            growth.append(rss_mib() - before)
            assert held > 32 << 20  # so the text's scratch was given back
        parse()
        thread = threading.Thread(target=parse)
        thread.start()
        thread.join()
        print(growth)
        """
    )
    growth = eval(out)
    assert len(growth) == 2 and max(growth) < 40, growth


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_paused_while_objects_are_built(enabled):
    # The containers a call builds count towards a collection but do not start one: a loop
    # of calls whose results are dropped would otherwise scan each result once, right after
    # it was built. The caller's setting is back whatever the outcome.
    import gc

    doc = json.dumps([{"k": [i]} for i in range(10_000)]).encode()
    starts = []

    def count(phase, info):
        if phase == "start":
            starts.append(info["generation"])

    was = gc.isenabled()
    gc.enable() if enabled else gc.disable()
    gc.callbacks.append(count)
    try:
        for _ in range(20):
            marlune.loads(doc)
        assert len(starts) <= 1, starts
        assert gc.isenabled() is enabled
        with pytest.raises(marlune.JSONDecodeError):
            marlune.loads(doc[:-1])
        assert gc.isenabled() is enabled
        _testcapi = pytest.importorskip("_testcapi")
        _testcapi.set_nomemory(5000, 0)  # fails part way through building
        try:
            marlune.loads(doc)
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        assert gc.isenabled() is enabled
    finally:
        gc.callbacks.remove(count)
        gc.enable() if was else gc.disable()


def test_nested_loads_while_the_scratch_is_taken():
    # The error is built by json.JSONDecodeError's Python initialiser while the outer call
    # still holds the thread's scratch; a profile hook runs loads right then.
    seen = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "__init__" and not seen:
            seen.append(marlune.loads(b'{"inner": [1, "\\u00e9", 2.5]}'))
            try:
                marlune.loads(b"[1,]")
            except marlune.JSONDecodeError as inner:
                seen.append((inner.msg, inner.pos))

    doc = b'{"outer": [1, 2, x]}'
    sys.setprofile(hook)
    try:
        with pytest.raises(marlune.JSONDecodeError) as info:
            marlune.loads(doc)
    finally:
        sys.setprofile(None)
    assert seen == [{"inner": [1, "é", 2.5]}, ("invalid JSON (InternalError(TapeError))", 3)]
    assert (info.value.msg, info.value.pos) == ("invalid JSON (InternalError(TapeError))", 17)
    assert marlune.loads(b'{"after": [3]}') == {"after": [3]}


def run_python(code, timeout=300):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.mark.parametrize("kind", ["bytearray", "memoryview"])
def test_buffer_rewritten_meanwhile_by_another_thread(kind):
    # ctypes.memmove runs without the GIL, so the thread rewrites the buffer while loads
    # reads it: between a document of closed strings with non-ASCII text and one without
    # quotes. loads may return either document or raise JSONDecodeError, and must not
    # read or write out of bounds (which the address sanitizer build shows).
    out = run_python(
        f"""
        import ctypes, json, threading, time, marlune
        a = json.dumps(["é" * (i % 97) + "x" * (i % 40) for i in range(3000)], ensure_ascii=False).encode()
        b = a.replace(b'"', b"x").replace("é".encode(), "ab".encode())
        assert len(a) == len(b)
        buf = bytearray(a)
        address = ctypes.addressof(ctypes.c_char.from_buffer(buf))
        stop = False
        def rewrite():
            while not stop:
                ctypes.memmove(address, b, len(b))
                ctypes.memmove(address, a, len(a))
        thread = threading.Thread(target=rewrite)
        thread.start()
        outcomes = set()
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                value = marlune.loads({kind}(buf))
                outcomes.add("value" if value == json.loads(a) else "other value")
            except marlune.JSONDecodeError as err:
                # the error describes the bytes that were parsed, not what the buffer
                # holds by the time it is raised: its document fails the same way
                if "\ufffd" in err.doc:  # torn UTF-8, replaced: not comparable
                    outcomes.add("error")
                    continue
                try:
                    marlune.loads(err.doc)
                    outcomes.add("error whose document parses")
                except marlune.JSONDecodeError as again:
                    same = (again.msg, again.pos) == (err.msg, err.pos)
                    outcomes.add("error" if same else "error elsewhere in its document")
        stop = True
        thread.join()
        print(sorted(outcomes))
        """
    )
    outcomes = eval(out)
    assert outcomes and set(outcomes) <= {"value", "other value", "error"}


def test_allocation_failures_in_the_walk_raise_memory_error():
    # Fails each Python allocation of a loads call in turn: every call either returns the
    # right value or raises MemoryError, and repeating the whole cycle leaves no memory
    # block behind (partial containers and pending keys are released).
    out = run_python(
        """
        import sys, _testcapi, marlune
        import json
        # enough distinct objects to run past the interpreter's free lists
        doc = json.dumps({"items": [{"k": [i, "s%d" % i, i + 0.5, "\u00e9%d" % i, {"x" * 70: None}]}
                                    for i in range(150)], "big": 2**64 - 1}).encode()
        expected = marlune.loads(doc)

        def cycle():
            failed = 0
            for start in range(1, 1300):
                _testcapi.set_nomemory(start, start + 1)
                try:
                    result = marlune.loads(doc)
                except MemoryError:
                    failed += 1
                    continue
                finally:
                    _testcapi.remove_mem_hooks()
                assert result == expected, (start, result)
            return failed

        assert 1000 < cycle() < 1299
        cycle()
        before = sys.getallocatedblocks()
        cycle()
        print(sys.getallocatedblocks() - before)
        """
    )
    assert abs(int(out)) < 20


@skip_under_sanitizer("caps the address space, and ASan reserves terabytes of it for its shadow memory")
@skip_on_emulated_arm64("caps the address space, and qemu keeps RLIMIT_AS from the emulated process")
def test_scratch_that_cannot_grow_raises_memory_error():
    # Caps the address space, then asks for a document larger than what is left: the
    # parser's buffers cannot grow to its size. The next, smaller call works.
    out = run_python(
        """
        import resource, marlune
        doc = b"[" + b"1," * (96 << 20) + b"1]"   # 192 MiB
        marlune.loads(b'{"warm": [1]}')
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (96 << 20), resource.RLIM_INFINITY))
        try:
            marlune.loads(doc)
        except MemoryError:
            print("memory error")
        del doc
        print(marlune.loads(b'{"after": [1, 2]}'))
        """
    )
    assert out.split("\n")[:2] == ["memory error", "{'after': [1, 2]}"]


@pytest.mark.skipif(not os.environ.get("MARLUNE_BIG_TESTS"),
                    reason="builds a 4 GiB str for the error's document; MARLUNE_BIG_TESTS=1 runs it")
def test_input_beyond_4_gib():
    # The parser refuses it before copying anything; the error's document is the whole
    # input decoded, which is what makes this test heavy.
    import mmap

    block = mmap.mmap(-1, (1 << 32) + 1)
    block[:3] = b"[1]"
    err = decode_error(memoryview(block))
    assert err.msg.startswith("input is too large (") and err.msg.endswith("limit: 4 GiB)")
    assert err.pos == 0
