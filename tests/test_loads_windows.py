"""loads with stage 1 run window by window (`_loads_window`): tokens, faults and their
precedence wherever a window edge falls, against json and against the whole document
scanned at once; the same for the parser's entry sequence (tests/native/loads_check.cpp)."""

import subprocess

import pytest

import marlune
from marlune import marlune as ext

from loads_helpers import reference, same
from support import LOADS_STAGE1, build_native, implementation_fixture
from test_loads_generated import REFUSED, documents, expected_outcome

STRAY = "unexpected character"
BAD_UTF8 = "input is not valid UTF-8"

# Every token kind long enough to cross an edge of a 64-byte window, and the white space
# put in front moves it across every place of one.
VALID = [
    b'["' + b"a" * 150 + b'", "' + b"b" * 63 + b'", "' + b"c" * 64 + b'"]',
    b"[" + b"7" * 19 + b", -" + b"9" * 30 + b", 1." + b"25" * 40 + b"e-3, 0.1e+300, -0]",
    b"[" + b",".join([b"true", b"false", b"null"] * 30) + b"]",
    b'["' + b"\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/" * 12 + b'"]',
    b'["' + b"\\\\" * 70 + b'", "' + b"\\\\" * 33 + b'\\"", "x\\"y"]',
    '["é😀漢字", "'.encode() + "é😀漢".encode() * 40 + b'"]',
    b"{" + b", ".join(b'"key%d": [%d, {"x": "%s"}]' % (i, i, b"v" * i) for i in range(40)) + b"}",
    b"[" * 300 + b"1" + b"]" * 300,
    b'{"a": ' * 200 + b'"deep"' + b"}" * 200,
    b'"' + b"s" * 500 + b'"',
    b"1" * 15 + b"." + b"2" * 300,
    b"[" + b"[1, 2.5, [], {}]," * 40 + b'"end"]',
    b"  true  " + b" " * 100,
]

INVALID = [
    # grammar faults near and at the end, in every window
    b'["' + b"a" * 150 + b'", ]',
    b"[" + b"1, " * 60 + b"2",
    b'{"' + b"k" * 100 + b'" 1}',
    b'["' + b"x" * 90 + b'\\q"]',
    b'["' + b"x" * 90 + b'\\ud800"]',
    b"[" + b"1" * 90 + b"x]",
    b"[" + b"true, " * 30 + b"tru]",
    b"[" + b"[" * 1100 + b"]" * 1100 + b"]",
    b"[1] " + b" " * 150 + b"2",
    b'{"a": 1}' + b"}" * 150,
    # a fault of stage 1 later than a grammar fault wins over it
    b"[1,]" + b" " * 200 + b'"\x01"',
    b"[1,]" + b" " * 200 + b"\xff",
    b"[1,]" + b" " * 200 + b'"abc',
    b'{"a" 1}' + b" " * 150 + b'["\xc3"]',
    b"[" + b"[" * 1100 + b" " * 100 + b'"\x1f"',
    # faults of stage 1 across an edge: a sequence cut off, a control byte, an open string
    b'["' + b"a" * 62 + b'\xe2\x82"]',
    b'["' + b"a" * 63 + b'\xf0\x9f\x98"]',
    b'["' + b"a" * 61 + b'\x0a"]',
    b'["' + b"a" * 120 + b'\\"]',
    b"[" + b"1, " * 40 + b'"\xed\xa0\x80"]',
]

WINDOWS = (64, 128, 192)
SHIFTS = range(0, 66, 1)


@pytest.fixture
def window():
    previous = ext._loads_window()
    yield ext._loads_window
    ext._loads_window(previous)


# each stage-1 implementation carries its own state from window to window
stage1 = implementation_fixture("stage1", ext._stage1, LOADS_STAGE1)


def outcome(doc):
    try:
        return ("value", marlune.loads(doc))
    except marlune.JSONDecodeError as err:
        return ("error", err.msg, err.pos)


def outcomes(doc, window):
    """The outcome with stage 1 over the whole document, then over windows of each size."""
    window(0)
    whole = outcome(doc)
    parts = []
    for size in WINDOWS:
        window(size)
        parts.append(outcome(doc))
    return whole, parts


def agree(whole, parts):
    for part in parts:
        assert part[0] == whole[0]
        if whole[0] == "value":
            assert same(part[1], whole[1])
        else:
            assert part[1:] == whole[1:]


def test_window_switch(window):
    before = window()
    assert before % 64 == 0 and before > 0  # a default that scans a window at a time
    assert window(64) == before  # the previous size comes back
    assert window() == 64
    assert window(None) == 64
    for bad, exc in ((100, ValueError), (-64, OverflowError), (1 << 40, ValueError), ("64", TypeError)):
        with pytest.raises(exc):
            window(bad)
    with pytest.raises(TypeError):
        window(64, 64)
    assert window(0) == 64 and window() == 0


@pytest.mark.parametrize("doc", VALID, ids=range(len(VALID)))
def test_valid_documents_across_every_edge(doc, window, stage1):
    for shift in SHIFTS:
        body = b" " * shift + doc
        whole, parts = outcomes(body, window)
        assert whole[0] == "value" and same(whole[1], reference(body)), shift
        agree(whole, parts)
        # the same from a private copy, padded instead of read with a copy of its end
        window(64)
        assert same(marlune.loads(bytearray(body)), whole[1]), shift


@pytest.mark.parametrize("doc", INVALID, ids=range(len(INVALID)))
def test_faults_across_every_edge(doc, window, stage1):
    for shift in SHIFTS:
        body = b" " * shift + doc
        if b"[" * 1025 not in body:  # json has no depth limit
            assert expected_outcome(body) is REFUSED  # json refuses it, or gives a lone surrogate
        whole, parts = outcomes(body, window)
        assert whole[0] == "error", shift
        agree(whole, parts)
        window(64)
        assert outcome(bytearray(body)) == whole, shift


@pytest.mark.parametrize(
    "doc, message",
    [
        (b"[1,]" + b" " * 300 + b'"\x01"', STRAY),
        (b"[1,]" + b" " * 300 + b"\xff", BAD_UTF8),
        (b"[1,]" + b" " * 300 + b'"open', STRAY),
        (b'["\xff"]' + b" " * 300 + b'"\x02"', STRAY),  # a control byte wins over bad UTF-8
        (b"[" * 1100 + b" " * 300 + b"\xc3", BAD_UTF8),
    ],
)
def test_later_stage1_fault_wins_over_earlier_grammar_fault(doc, message, window):
    for size in (0, *WINDOWS):
        window(size)
        assert outcome(doc) == ("error", message, 0), size


@pytest.mark.parametrize("seed", range(3))
def test_generated_documents_in_small_windows(seed, window, stage1):
    for doc in documents(seed + 300, 150):
        body = doc.encode()
        whole, parts = outcomes(body, window)
        assert same(whole[1], reference(body))
        agree(whole, parts)


def test_entry_sequence_across_every_edge(tmp_path):
    exe = build_native("loads_check") / "loads_check"
    paths = []
    for i, doc in enumerate(VALID + INVALID):
        for shift in (0, 1, 31, 62, 63, 64, 65):
            path = tmp_path / f"{i}-{shift}.json"
            path.write_bytes(b" " * shift + doc)
            paths.append(path)

    def run(*args):
        proc = subprocess.run([exe, "entries", *args, *paths], capture_output=True, timeout=300)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        return proc.stdout.decode(errors="replace").split("--\n")

    whole = run()
    assert sum(part.startswith("error ") for part in whole) == 7 * len(INVALID)
    for size in WINDOWS:
        assert run("--window", str(size)) == whole, size
