"""Reasons, their messages and notes, and the decline path, reached through a probe
interpreter (tests/cpp/decline_probe.cpp) linked with the extension's object files, so
that every text is checked before numpy support produces reasons of its own."""

import json
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import support
from support import CHECKOUT, refcount_growth, run_python

PREFIX = "marlune can't write this numpy object natively: "
# what CMakeLists.txt gives the sanitized build (MARLUNE_SANITIZE)
SANITIZE_FLAGS = ("-fsanitize=address,undefined,float-cast-overflow", "-fno-sanitize-recover=all")


def build_probe(tmp_dir, build_dir, python, link_flags=()):
    """Links tests/cpp/decline_probe.cpp with the objects of one build of the extension."""
    support.skip_fixture_on_emulated_arm64(support.NO_CXX_ON_ARM64)
    objects = sorted((CHECKOUT / "build" / build_dir / "CMakeFiles").rglob("*.o"))
    if not objects or not shutil.which("g++"):
        pytest.skip(f"needs g++ and the objects of build/{build_dir} (./dev test builds them)")
    config = json.loads(
        subprocess.run(
            [
                python,
                "-c",
                "import json, sysconfig; print(json.dumps({k: sysconfig.get_config_var(k) "
                "for k in ('INCLUDEPY', 'LIBDIR', 'LDVERSION')}))",
            ],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    )
    exe = tmp_dir / f"decline_probe_{build_dir}"
    cmd = [
        "g++", "-std=c++20", "-O1", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror",
        "-fno-canonical-system-headers", "-I", str(CHECKOUT / "src"), "-isystem", config["INCLUDEPY"],
        str(CHECKOUT / "tests" / "cpp" / "decline_probe.cpp"), *map(str, objects),
        f"-L{config['LIBDIR']}", f"-lpython{config['LDVERSION']}", f"-Wl,-rpath,{config['LIBDIR']}",
        *link_flags, "-o", str(exe),
    ]  # fmt: skip
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return str(exe)


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    if support.SANITIZED:  # the probe's own copy of the decline path is checked too
        return build_probe(tmp_path_factory.mktemp("probe"), "asan", sys.executable, SANITIZE_FLAGS)
    build_dir = "portable" if support.PORTABLE else "dev"
    return build_probe(tmp_path_factory.mktemp("probe"), build_dir, sys.executable)


@pytest.fixture(scope="session")
def probe_dbg(tmp_path_factory):
    support.skip_fixture_on_emulated_arm64(support.NO_CXX_ON_ARM64)
    if not support.DEBUG_PYTHON:
        pytest.skip("needs python3.14-dbg")
    build_dir = "portable-dbg" if support.PORTABLE else "dbg"
    return build_probe(tmp_path_factory.mktemp("probe_dbg"), build_dir, support.DEBUG_PYTHON)


def run_probe(probe, *parts):
    code = "\n".join(textwrap.dedent(part) for part in parts)
    return run_python("import _decline_probe as p\nimport marlune\n" + code, executable=probe)


# ---- texts -----------------------------------------------------------------------------

RANGE = "outside 0000-01-01T00:00:00 … 9999-12-31T23:59:59.999999"
NOT_CONTIGUOUS = "numpy array is not C contiguous; use ndarray.tolist() in default"
UNSUPPORTED = "unsupported datatype in numpy array"
GENERIC = "; a generic-unit datetime64 has no unit, so its value has no meaning"
UNITS = (
    "years months weeks days hours minutes seconds milliseconds microseconds nanoseconds "
    "picoseconds femtoseconds attoseconds generic"
).split()

# (kind and payload, message, detail of the note or None)
TEXTS = [
    (("NotContiguous", (2, 3), 0x702), NOT_CONTIGUOUS, "flags=0x702, shape=(2, 3)"),
    (("NotContiguous", (5,), 0x1), NOT_CONTIGUOUS, "flags=0x1, shape=(5,)"),
    (("NotContiguous", (), 0), NOT_CONTIGUOUS, "flags=0x0, shape=()"),
    (("NotContiguous", (4, 0, -1, 7), -1), NOT_CONTIGUOUS, "flags=0xffffffff, shape=(4, 0, -1, 7)"),
    (("NotContiguous", (2**63 - 1, -(2**63)), -(2**31)), NOT_CONTIGUOUS,
     "flags=0x80000000, shape=(9223372036854775807, -9223372036854775808)"),
    (("NotNativeEndian", b">i4"), "numpy array is not native-endianness", "dtype.str='>i4'"),
    (("ZeroDim", b"<f8"), UNSUPPORTED, "0-d array, dtype.str='<f8'"),
    (("ZeroDim", b"|b1"), UNSUPPORTED, "0-d array, dtype.str='|b1'"),
    (("UnsupportedDtype", b"<c16"), UNSUPPORTED, "dtype.str='<c16'"),
    (("UnsupportedDtype", b"|V\xff\xfe8"), UNSUPPORTED, "dtype.str='|V\ufffd\ufffd8'"),
    (("UnsupportedDtype", b""), UNSUPPORTED, "dtype.str=''"),
    (("GenericUnit", 7), "unsupported numpy.datetime64 unit: generic", "value=7" + GENERIC),
    (("GenericUnit", -(2**63)), "unsupported numpy.datetime64 unit: generic", "value=-9223372036854775808" + GENERIC),
    (("Dt64Dtype", b"<M8[B]"), "unsupported numpy.datetime64 dtype: <M8[B]", None),
    (("Dt64Dtype", b""), "unsupported numpy.datetime64 dtype: ", None),
    (("Dt64Dtype", b"<M8[\xe2\x82]x\xed\xa0\x80"),
     "unsupported numpy.datetime64 dtype: <M8[\ufffd]x\ufffd\ufffd\ufffd", None),
    (("Dt64Dtype", b"\xf0\x9f\x98\x80\xc3\xa9"), "unsupported numpy.datetime64 dtype: \U0001f600é", None),
    (("Unrepresentable", -20000, 1, 0), "unrepresentable numpy.datetime64: -20000 years", RANGE),
    (("Unrepresentable", -20000, 10, 0), "unrepresentable numpy.datetime64: -20000 years × 10", RANGE),
    (("Unrepresentable", 9223372036854775807, -3, 9),
     "unrepresentable numpy.datetime64: 9223372036854775807 nanoseconds × -3", RANGE),
] + [
    (("Unrepresentable", -1, 1, unit), f"unrepresentable numpy.datetime64: -1 {name}", RANGE)
    for unit, name in enumerate(UNITS)
]  # fmt: skip


def test_reason_texts(probe):
    reasons = [list(reason) for reason, _, _ in TEXTS]
    out = run_probe(
        probe,
        f"""
        for r in {reasons!r}:
            message, note = p.texts(*r)
            print(message.hex(), note.hex())
        """,
    )
    got = [tuple(bytes.fromhex(h) for h in line.split(" ")) for line in out.splitlines()]
    expected = [
        (message.encode(), (PREFIX + message + (f" ({detail})" if detail else "")).encode())
        for _, message, detail in TEXTS
    ]
    assert got == expected


def test_fixed_text_lengths(probe):
    out = run_probe(
        probe,
        """
        print(len(p.texts("NotContiguous", (1,), 0)[0]), len(p.texts("NotNativeEndian", b"")[0]),
              len(p.texts("ZeroDim", b"")[0]), len(p.texts("GenericUnit", 0)[0]))
        note = p.texts("Unrepresentable", 0, 1, 0)[1]
        print(len(note[note.index(b"(") + 1:-1]))
        """,
    )
    assert out.split() == ["64", "36", "35", "42", "58"]


def test_lossy_decoding_matches_python(probe):
    samples = [
        b"\x80", b"\xc0\xaf", b"\xc2", b"\xe0\x80\x80", b"\xe0\xa0", b"\xed\xa0\x80", b"\xed\x9f\xbf",
        b"\xf0\x80\x80\x80", b"\xf0\x90\x80", b"\xf4\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xf5\x80",
        b"\xff\xfe", b"a\xe2\x82\xacb\xe2\x82", b"\xc3\xa9\xc3", b"\xe2\x28\xa1", b"\xf0\x9f\x98",
    ]  # fmt: skip
    out = run_probe(
        probe,
        f"""
        for s in {samples!r}:
            print(p.texts("Dt64Dtype", s)[0].decode("utf-8").encode("unicode_escape").decode())
        """,
    )
    prefix = "unsupported numpy.datetime64 dtype: "
    expected = [(prefix + s.decode("utf-8", "replace")).encode("unicode_escape").decode() for s in samples]
    assert out.splitlines() == expected


# ---- the decline path ------------------------------------------------------------------

DECLINE_CASES = """
import json

class Thing:
    pass

thing = Thing()
reasons = [
    ("NotContiguous", (2, 3), 0x702),
    ("NotContiguous", (5,), 0x700),
    ("NotNativeEndian", b">f8"),
    ("ZeroDim", b"<f8"),
    ("UnsupportedDtype", b"<m8[s]"),
    ("GenericUnit", 7),
    ("Dt64Dtype", b"<M8[10]"),
    ("Unrepresentable", 8030, 1, 0),
]

def attempt(default, reason, option=0):
    try:
        return ["ok", p.decline(thing, default, option, *reason).decode()]
    except TypeError as exc:
        cause = exc.__cause__
        return ["error", str(exc), getattr(exc, "__notes__", None),
                None if cause is None else [type(cause).__name__, str(cause)], exc.__suppress_context__]
"""


def test_decline_without_default_raises_message_with_note(probe):
    out = run_probe(
        probe, DECLINE_CASES, "print(json.dumps([[[t.decode() for t in p.texts(*r)], attempt(None, r)] for r in reasons]))"
    )
    for (message, note), result in json.loads(out):
        assert result == ["error", message, [note], None, False]


def test_decline_with_default(probe):
    out = run_probe(
        probe,
        DECLINE_CASES,
        """
        seen = []
        def to_list(obj):
            seen.append(obj)
            return [obj.__class__.__name__, {"k": None}]
        def raising(obj):
            raise ValueError("no " + type(obj).__name__)
        def same(obj):
            seen.append(obj)
            return obj
        def to_thing(obj):
            return Thing()
        for r in reasons:
            seen.clear()
            print(json.dumps(attempt(to_list, r)), seen == [thing])
        for r in reasons:
            note = p.texts(*r)[1].decode()
            print(json.dumps(attempt(raising, r) == ["error", "Type is not JSON serializable: Thing", [note],
                                                     ["ValueError", "no Thing"], True]))
        for r in reasons:
            seen.clear()
            print(json.dumps(attempt(same, r)), len(seen))
        # a replacement that default itself cannot handle: the message names its type, and
        # the note still explains why the first value was declined
        print(json.dumps(attempt(lambda o: 1.5 if o is thing else None, reasons[0])))
        """,
    )
    lines = out.splitlines()
    n = 8
    assert lines[:n] == ['["ok", "[1,[\\"Thing\\",{\\"k\\":null}]]"] True'] * n
    assert lines[n : 2 * n] == ["true"] * n
    # the nesting limit: 255 calls, then the bare message without a note
    limit = '["error", "default serializer exceeds recursion limit", null, null, false] 255'
    assert lines[2 * n : 3 * n] == [limit] * n
    assert json.loads(lines[3 * n]) == ["ok", "[1,1.5]"]


def test_decline_message_with_nul_still_gets_its_note(probe):
    out = run_probe(
        probe,
        DECLINE_CASES,
        """
        print(json.dumps(attempt(None, ("Dt64Dtype", b"<M8[\\0]"))))
        """,
    )
    prefix = "marlune can't write this numpy object natively: unsupported numpy.datetime64 dtype: "
    assert json.loads(out) == ["error", "marlune: error", [prefix + "<M8[\0]"], None, False]


def test_add_note_never_replaces_the_pending_exception(probe):
    out = run_probe(
        probe,
        """
        class Refuses(Exception):
            def add_note(self, note):
                raise RuntimeError("no notes here")

        class NotCallable(Exception):
            add_note = None

        plain = ValueError("v")
        print(p.note(plain, b"first \\xe2\\x9c\\x93") is plain, plain.__notes__)
        print(p.note(plain, b"bad \\xff") is plain, plain.__notes__)
        for exc in (Refuses("r"), NotCallable("n")):
            print(p.note(exc, b"x") is exc, getattr(exc, "__notes__", None))
        broken = KeyError("k")
        broken.__notes__ = "not a list"
        print(p.note(broken, b"x") is broken, broken.__notes__)
        print(p.note(None, b"x"))
        """,
    )
    assert out.splitlines() == [
        "True ['first ✓']",
        "True ['first ✓', 'bad \ufffd']",
        "True None",
        "True None",
        "True not a list",
        "None",
    ]


def test_type_name_that_is_not_utf8(probe):
    out = run_probe(
        probe,
        """
        obj = p.strange()
        for default in (None, lambda o: (_ for _ in ()).throw(ValueError("x"))):
            try:
                marlune.dumps([obj], default=default)
            except TypeError as exc:
                print(ascii(str(exc)), type(exc.__cause__).__name__)
        """,
    )
    name = "probe.bad\ufffd\ufffd(name\ufffd"
    assert out.splitlines() == [
        f"{ascii('Type is not JSON serializable: ' + name)} NoneType",
        f"{ascii('Type is not JSON serializable: ' + name)} ValueError",
    ]


@pytest.mark.parametrize(
    "body",
    [
        "fail(None, reasons[0])",
        "fail(None, reasons[6])",
        "fail(raising, reasons[2])",
        "fail(same, reasons[5])",
        "p.decline(thing, to_list, 0, *reasons[7])",
        "p.texts(*reasons[0])",
    ],
)
@support.skip_under_sanitizer(support.DEBUG_PYTHON_UNSANITIZED)
def test_no_leaks(probe_dbg, monkeypatch, body):
    monkeypatch.setattr(support, "DEBUG_PYTHON", probe_dbg)
    setup = (
        "import _decline_probe as p\n"
        + DECLINE_CASES
        + """
def raising(obj):
    raise ValueError("no")
def same(obj):
    return obj
def to_list(obj):
    return [1, {"a": obj.__class__.__name__}]
def fail(default, reason):
    try:
        p.decline(thing, default, 0, *reason)
    except TypeError:
        return
    raise AssertionError("no failure")
"""
    )
    assert refcount_growth(setup, body, loops=50 if "same" in body else 200) == 0
