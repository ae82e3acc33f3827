"""Stage 1 of the parser: the structural index and the whole-document checks.

The index is not visible from Python, so these tests build tests/native/stage1_check.cpp
with the parser alone (CMake target stage1_check, in the build the suite runs against). It
runs every implementation the build has and the CPU can run on each document and fails on
any difference from the scalar one; its output (the scalar error and offsets) is compared
here with a model built from regular expressions and with hand-written results.
"""

import json
import os
import platform
import random
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from marlune import marlune as ext
from support import PORTABLE, build_native

SHARED = Path(__file__).resolve().parents[2] / "shared"
IMPLS = ("scalar", "sse42", "avx2", "avx512", "neon")
X86 = platform.machine() in ("x86_64", "AMD64")
AARCH64 = platform.machine() in ("aarch64", "arm64")


# ---- the model -----------------------------------------------------------------------

# Outside strings, tokens in document order. A backslash escapes the byte after it; that
# matters only to quotes, so an escaped quote outside a string is an ordinary byte.
TOKEN = re.compile(
    rb'(?P<string>"(?:[^"\\]|\\[\s\S])*")'
    rb'|(?P<open>"[\s\S]*)'
    rb"|(?P<structural>[{}\[\]:,])"
    rb"|(?P<space>[ \t\n\r]+)"
    rb'|(?P<other>(?:[^"{}\[\]:, \t\n\r\\]|\\[\\"]|\\(?![\\"]))+)'
)
CONTROL = re.compile(rb"[\x00-\x1f]")


def model(doc: bytes):
    offsets, control = [], False
    for m in TOKEN.finditer(doc):
        if m.lastgroup == "open":
            return "open_string", None
        if m.lastgroup != "space":
            offsets.append(m.start())
        if m.lastgroup == "string" and CONTROL.search(m.group()):
            control = True
    assert sum(len(m.group()) for m in TOKEN.finditer(doc)) == len(doc)
    if control:
        return "control_in_string", None
    try:
        doc.decode("utf-8")
    except UnicodeDecodeError:
        return "bad_utf8", None
    return "none", offsets


# ---- the driver ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    exe = build_native("stage1_check") / "stage1_check"
    docs = tmp_path_factory.mktemp("docs")

    def run(documents):
        """Scalar results of the documents, after every implementation agreed on them."""
        paths = []
        for i, doc in enumerate(documents):
            path = docs / f"{i}.json"
            path.write_bytes(doc)
            paths.append(path)
        proc = subprocess.run([exe, "--print", *paths], capture_output=True, timeout=300)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]
        results = []
        for line in proc.stdout.decode().splitlines():
            error, *offsets = line.split()
            results.append((error, [int(o) for o in offsets] if error == "none" else None))
        assert len(results) == len(documents)
        return results

    run.exe = exe
    return run


def assert_model(check, documents):
    for doc, got in zip(documents, check(documents)):
        assert got == model(doc), doc[:300]


# ---- hand-written results ------------------------------------------------------------


@pytest.mark.parametrize(
    "doc, error, offsets",
    [
        (b"12x", "none", [0]),
        (b'"a"x', "none", [0, 3]),
        (b' {"k": [1, -2.5e3,true ,null]}\n', "none", [1, 2, 5, 7, 8, 9, 11, 17, 18, 23, 24, 28, 29]),
        (b'a\\"b "x"', "none", [0, 5]),  # the quote after a single backslash is escaped
        (b'a\\\\"b"', "none", [0, 3]),  # after two it is not
        (b'["\\\\", "\\"", "\\\\\\""]', "none", [0, 1, 5, 7, 11, 13, 19]),
        (b'\\{\\ ', "none", [0, 1, 2]),
        (b"\x0c1 \xc2\xa02", "none", [0, 3]),  # form feed and no-break space are not white space
        (b"\x00 \x1f", "none", [0, 2]),  # control bytes outside strings are plain bytes
        (b'"a""b"', "none", [0, 3]),
        (b"", "none", []),
        (b" \t\r\n", "none", []),
        (b'"', "open_string", None),
        (b'"\\"', "open_string", None),
        (b'"a\\\\\\"', "open_string", None),
        (b'"\x01', "open_string", None),  # an open string outranks the other two faults
        (b'"\xff', "open_string", None),
        (b'"\t"', "control_in_string", None),
        (b'"\\\n"', "control_in_string", None),  # escaped or not
        (b'"\x1f" \xff', "control_in_string", None),
        (b'"\x7f"', "none", [0]),
        (b"\xff", "bad_utf8", None),
        (b'"\xc3"', "bad_utf8", None),
    ],
)
def test_crafted(check, doc, error, offsets):
    assert check([doc]) == [(error, offsets)]
    assert model(doc) == (error, offsets)


def test_quotes_and_backslash_runs_across_blocks(check):
    documents, expected = [], []
    for pad in range(52, 76):
        for run in range(6):
            documents.append(b" " * pad + b'"' + b"\\" * run + b'"]')
            # An odd run escapes the second quote, and the string stays open.
            expected.append(("none", [pad, pad + run + 2]) if run % 2 == 0 else ("open_string", None))
            for doc in (b"x" * pad + b"\\" * run + b'"a"', b'"' + b"x" * pad + b"\\" * run + b'" "'):
                documents.append(doc)
                expected.append(model(doc))
    assert check(documents) == expected


VALID_UTF8 = [b"\x7f", b"\xc2\x80", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xed\x9f\xbf", b"\xee\x80\x80",
              b"\xef\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80"]
INVALID_UTF8 = [
    b"\x80", b"\xbf", b"\xc3\x80\x80",  # stray continuation
    b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",  # overlong
    b"\xed\xa0\x80", b"\xed\xbf\xbf",  # surrogates
    b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf7\xbf\xbf\xbf",  # above U+10FFFF
    b"\xf8\x88\x80\x80\x80", b"\xfe", b"\xff",  # never lead bytes
    b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3a", b"\xe2\x82a", b"\xf0\x9f\x98a", b"\xe2a\x82",  # cut short
]


def test_utf8_classes_at_every_block_position(check):
    documents, expected = [], []
    for seqs, verdict in ((VALID_UTF8, "none"), (INVALID_UTF8, "bad_utf8")):
        for seq in seqs:
            for at in (0, 29, 30, 31, 32, 61, 62, 63, 64, 125, 126, 127):
                for inside in (False, True):
                    body = b"a" * at + seq if not inside else b'"' + b"a" * at + seq + b'"'
                    # ... and also as the very end of the document, wherever that falls.
                    for doc in (body + b" " * (150 - len(body)), body):
                        documents.append(doc)
                        expected.append(verdict)
    assert [error for error, _ in check(documents)] == expected
    for doc, verdict in zip(documents, expected):
        assert model(doc)[0] == verdict


def test_control_bytes_in_and_out_of_strings(check):
    documents = []
    for c in range(0x20):
        for at in (1, 31, 63, 64, 100):
            documents.append(b'"' + b"a" * (at - 1) + bytes([c]) + b'" 1')
            documents.append(b"1" + b" " * (at - 1) + bytes([c]) + b' "x"')
    results = check(documents)
    assert [e for e, _ in results[0::2]] == ["control_in_string"] * (len(documents) // 2)
    assert all(e == "none" for e, _ in results[1::2])
    assert_model(check, documents)


def random_document(rng, length):
    pieces = {b'"': 0.3, b"\\": 0.5, b'"ab"': 4, b'"\\"x"': 1, b'"\\\\"': 1, b'"\xc3\xa9 \\u00e9"': 1,
              b"{": 3, b"}": 3, b"[": 3, b"]": 3, b":": 3, b",": 3, b" ": 6, b"\n": 2, b"\t": 1, b"\r": 1,
              b"1": 4, b"-2.5": 2, b"true": 2, b"\x01": 0.1, b"\xc3\xa9": 1, b"\xe2\x82\xac": 1,
              b"\xf0\x9f\x98\x80": 1, b"\xc3": 0.05, b"\xed\xa0\x80": 0.05}
    out = b""
    while len(out) < length:
        out += rng.choices(list(pieces), list(pieces.values()))[0]
    return out[:length]


def test_random_documents_of_every_short_length_and_around_block_multiples(check):
    rng = random.Random(4)
    lengths = [n for n in range(201) for _ in range(4)]
    lengths += [n for base in (256, 512, 4096, 65536) for n in range(base - 2, base + 3)]
    documents = [random_document(rng, n) for n in lengths]
    # Valid JSON too, so that documents without faults are common.
    for n in range(200):
        value = [rng.choice([1, "é\\\"", {"k": [None, True]}, "\U0001f600", 2.5]) for _ in range(n % 17)]
        documents.append((" " * (n % 5) + json.dumps(value, ensure_ascii=bool(n % 2))).encode())
    assert_model(check, documents)


def test_many_offsets_grow_the_index(check):
    # Far more offsets than the index starts with, one per byte.
    documents = [b"[" * 70000, b"[1," * 30000, b'"",' * 20000, b"1 " * 50000]
    assert_model(check, documents)


def test_random_differences_between_implementations(check):
    proc = subprocess.run([check.exe, "--random", "20000", "1234"], capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-4000:]


def shared_files(*parts):
    folder = SHARED.joinpath(*parts)
    if not folder.is_dir():
        pytest.skip(f"{folder} is absent")
    return sorted(folder.iterdir())


def test_conformance_suite(check):
    files = shared_files("conformance", "test_parsing")
    assert_model(check, [f.read_bytes() for f in files])


def test_corpus(check):
    files = shared_files("corpus")
    documents = [f.read_bytes() for f in files]
    results = check(documents)
    for doc, result in zip(documents, results):
        assert result == model(doc)
        assert result[0] == "none"


# The functions each instruction-set unit defines for the others, and nothing else.
ENTRY_POINTS = {
    "stage1_sse42": {"scan_sse42"},
    "stage1_avx2": {"scan_avx2"},
    "stage1_avx512": {"scan_avx512"},
    "decode_avx2": {"shape_avx2", "decode_avx2"},
    "decode_avx512": {"shape_avx512", "decode_avx512"},
    "floattext_avx2": {"float_row_avx2"},
    "stage1_neon": set(),  # aarch64 only: empty here
}


@pytest.mark.skipif(not X86, reason="the instruction-set units are empty elsewhere")
@pytest.mark.parametrize("opt", ["O0", "O2", "O3"])
def test_instruction_set_units_define_nothing_shared(opt):
    # A weak symbol (an inline function or template instance not inlined) built with AVX2
    # could be the copy the linker keeps for every unit, and fault on older CPUs. Shared
    # data is harmless.
    build = build_native(f"isa_units_{opt}")
    objects = [Path(line) for line in (build / f"isa_units_{opt}.txt").read_text().split()]
    assert objects, "no instruction-set units listed"
    for obj in objects:
        unit = obj.name.removesuffix(".cpp.o")
        listing = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True, text=True, check=True)
        code = [line.split(maxsplit=2) for line in listing.stdout.splitlines() if line.split()[1] in "TWi"]
        assert {kind for _, kind, _ in code} <= {"T"}, (unit, code)
        names = {name.split("(")[0].removeprefix("marlune::").split("::")[-1] for _, _, name in code}
        assert names == ENTRY_POINTS[unit], (unit, code)
    assert {obj.name.removesuffix(".cpp.o") for obj in objects} <= set(ENTRY_POINTS)


# ---- the switch ----------------------------------------------------------------------


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return None
    return set(re.search(r"^flags\s*:(.*)$", text, re.M).group(1).split())


def supported():
    if PORTABLE:
        return {"scalar"}
    if AARCH64:
        return {"scalar", "neon"}  # NEON is part of every aarch64 CPU
    if not X86:
        return {"scalar"}
    flags = cpu_flags()  # x86's names: other processors' cpuinfo has no flags line
    if flags is None:
        pytest.skip("no /proc/cpuinfo to compare with")
    names = {"scalar"}
    if {"sse4_2", "pclmulqdq", "popcnt"} <= flags:
        names.add("sse42")
    if {"avx2", "pclmulqdq", "bmi1", "bmi2", "popcnt"} <= flags:
        names.add("avx2")
        if {"avx512f", "avx512bw", "avx512_vbmi2"} <= flags:
            names.add("avx512")
    return names


def test_switch():
    names = supported()
    original = ext._stage1()
    try:
        previous = original
        for name in IMPLS:
            if name in names:
                assert ext._stage1(name) == previous
                assert ext._stage1() == ext._stage1(None) == name
                previous = name
            else:
                with pytest.raises(ValueError, match="not supported"):
                    ext._stage1(name)
                assert ext._stage1() == previous
        for bad, exc in (("AVX2", ValueError), ("", ValueError), (b"scalar", TypeError), (1, TypeError)):
            with pytest.raises(exc):
                ext._stage1(bad)
        with pytest.raises(TypeError):
            ext._stage1("scalar", "avx2")
        assert ext._stage1() == previous
    finally:
        ext._stage1(original)


# For a fresh process: the choices uncapped, whatever this one's MARLUNE_ISA.
UNCAPPED = {k: v for k, v in os.environ.items() if k != "MARLUNE_ISA"}


def test_first_use_picks_the_best_implementation():
    best = max(supported(), key=IMPLS.index)
    code = "import marlune.marlune as m; print(m._stage1())"
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True,
                         env=UNCAPPED)
    assert out.stdout.strip() == best


def cpuinfo_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return None
    found = re.search(r"^flags\s*:(.*)$", text, re.M)
    return set(found.group(1).split()) if found else None


@pytest.mark.skipif(platform.machine() != "x86_64" or cpuinfo_flags() is None, reason="reads x86-64 Linux CPU flags")
def test_each_kernel_family_picks_what_the_kernel_reports():
    # The extension reads the CPU itself; the kernel's flags (which also reflect what the
    # operating system enables) must lead to the same choices, in a fresh process.
    flags = cpuinfo_flags()
    avx2 = {"avx2", "bmi1", "bmi2", "pclmulqdq", "popcnt"} <= flags
    if avx2 and {"avx512f", "avx512bw", "avx512_vbmi2"} <= flags:
        stage1 = "avx512"
    elif avx2:
        stage1 = "avx2"
    elif {"sse4_2", "pclmulqdq", "popcnt"} <= flags:
        stage1 = "sse42"
    else:
        stage1 = "scalar"
    text = "avx512" if {"avx512f", "avx512bw", "avx512vl", "avx512_vbmi2", "bmi2", "popcnt"} <= flags else "default"
    rows = "avx2" if {"avx2", "bmi1", "bmi2"} <= flags else "default"
    if PORTABLE:  # only the plain implementations are built, whatever the CPU has
        stage1, text, rows = "scalar", "default", "default"
    out = subprocess.run(
        [sys.executable, "-c", "from marlune import marlune as m; print(m._stage1(), m._utf8_text(), m._float_rows())"],
        capture_output=True, text=True, check=True, env=UNCAPPED,
    ).stdout.split()
    assert out == [stage1, text, rows]
