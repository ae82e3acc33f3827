"""python -m marlune, run as a separate process: input sources, output forms and errors."""

import json
import os
import random
import subprocess
import sys

import pytest

from support import CHECKOUT

# Floats whose repr is also marlune's text (no exponent below 1e-4), so whole outputs compare.
DOC = {
    "name": "marlune",
    "zebra": [1, -2, 18446744073709551615, -9223372036854775808, 0.5, -3.0, 1e16, 1.25],
    "é": {"nested": {"empty_list": [], "empty_obj": {}}, "t": True, "f": False, "n": None},
    "A": "tab\tquote\"backslash\\ctrl\x01 日本 🔥",
    "\U0001f600": "astral key sorts after",
    "\uffff": "the highest BMP key",
}


def child_env():
    # keep whatever package path the run set up (the sanitized build first, for one) and add
    # the checkout for runs started elsewhere
    path = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), str(CHECKOUT)) if p)
    return dict(os.environ, PYTHONPATH=path)


def run(*args, stdin=b"", cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "marlune", *map(str, args)],
        input=stdin,
        capture_output=True,
        cwd=cwd,
        env=child_env(),
        timeout=300,
    )


def compact(obj, sort_keys=False):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=sort_keys).encode() + b"\n"


@pytest.mark.parametrize("source", ["file", "stdin", "dash"])
def test_reads_a_file_or_standard_input(tmp_path, source):
    text = json.dumps(DOC, indent=4).encode()
    path = tmp_path / "in.json"
    path.write_bytes(text)
    if source == "file":
        proc = run(path)
    else:
        proc = run(*(["-"] if source == "dash" else []), stdin=text)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == compact(DOC)


@pytest.mark.parametrize("indent", [False, True])
@pytest.mark.parametrize("sort_keys", [False, True])
def test_indent_and_sort_keys_match_json(indent, sort_keys):
    args = ["--indent"] * indent + ["--sort-keys"] * sort_keys
    proc = run(*args, stdin=compact(DOC))
    assert (proc.returncode, proc.stderr) == (0, b"")
    if indent:
        expected = json.dumps(DOC, ensure_ascii=False, indent=2, sort_keys=sort_keys).encode() + b"\n"
    else:
        expected = compact(DOC, sort_keys)
    assert proc.stdout == expected


def test_lines_one_compact_document_per_line():
    docs = [DOC, [1, 2], "text", 3.5, None, {}]
    lines = [json.dumps(d, indent=None, ensure_ascii=False) for d in docs]
    # blank and white-space-only lines are skipped; CRLF line ends are accepted
    text = ("\n".join(lines[:3]) + "\n\n  \t\n" + "\r\n".join(lines[3:]) + "\r\n").encode()
    proc = run("--lines", "--sort-keys", stdin=text)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout == b"".join(compact(d, sort_keys=True) for d in docs)


@pytest.mark.parametrize(
    "args, data, where, message",
    [
        ([], b"[1,\n 2", "line 2 column 2", "unexpected character"),
        ([], b'{"a": 1,\n  "b" 2}', "line 2 column 7", "expected ':' after object key"),
        ([], b"[1] x", "line 1 column 3", "invalid JSON (InternalError(TapeError))"),
        ([], b"", "line 1 column 1", "Input is a zero-length, empty document"),
        ([], b" \n\t\r\n", "line 1 column 1", "Input is a zero-length, empty document"),
        ([], b'["\xff"]', "line 1 column 1", "input is not valid UTF-8"),
        (["--lines"], b'{"a": 1}\n\n[1, 2]\n  [1 2]\n', "line 4 column 6",
         "unexpected character, expected a JSON value"),
        (["--lines"], b"[1]\r\n[2]\r\n{]\r\n", "line 3 column 2", "unexpected character, expected a JSON value"),
        (["--lines"], b"", "line 1 column 1", "Input is a zero-length, empty document"),
        (["--lines"], b"\n  \n", "line 1 column 1", "Input is a zero-length, empty document"),
    ],
)
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_bad_input_names_the_place(tmp_path, source, args, data, where, message):
    path = tmp_path / "bad.json"
    path.write_bytes(data)
    if source == "file":
        proc, name = run(*args, path), str(path)
    else:
        proc, name = run(*args, stdin=data), "<stdin>"
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert proc.stderr.decode() == f"{name}: {where}: {message}\n"


def test_output_file(tmp_path):
    out = tmp_path / "out.json"
    out.write_bytes(b"old content that is longer than the new one" * 10)
    proc = run("-o", out, "--sort-keys", stdin=json.dumps(DOC).encode())
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    assert out.read_bytes() == compact(DOC, sort_keys=True)


def test_bad_input_leaves_the_output_file_alone(tmp_path):
    kept, absent = tmp_path / "kept.json", tmp_path / "absent.json"
    kept.write_bytes(b"[1]\n")
    for out in (kept, absent):
        proc = run("--output", out, stdin=b"[1,")
        assert proc.returncode == 1 and b"<stdin>: line 1 column 3" in proc.stderr
    assert kept.read_bytes() == b"[1]\n"
    assert not absent.exists()


def test_missing_file(tmp_path):
    missing = tmp_path / "missing.json"
    proc = run(missing)
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr.decode() == f"python -m marlune: cannot read {missing}: No such file or directory\n"


def test_too_deep_to_write():
    # the parser takes 1024 levels, dumps writes 254
    proc = run(stdin=b"[" * 300 + b"]" * 300)
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr == b"<stdin>: cannot write the document: Recursion limit reached\n"
    proc = run("--lines", stdin=b"[]\n" + b"[" * 300 + b"]" * 300 + b"\n")
    assert proc.stderr == b"<stdin>: line 2: cannot write the document: Recursion limit reached\n"


@pytest.mark.parametrize(
    "args", [["--bogus"], ["a.json", "b.json"], ["--lines", "--indent"], ["-o"], ["--indent=2"]]
)
def test_bad_usage_exits_2(args):
    proc = run(*args, stdin=b"[]")
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr.startswith(b"usage: python -m marlune ")


def test_help():
    proc = run("--help")
    assert (proc.returncode, proc.stderr) == (0, b"")
    text = proc.stdout.decode()
    assert text.startswith("usage: python -m marlune ")
    for option in ("FILE", "-o", "--output", "--lines", "--indent", "--sort-keys", "standard input"):
        assert option in text


def test_closed_pipe_is_not_an_error_message(tmp_path):
    path = tmp_path / "in.json"
    path.write_bytes(json.dumps(list(range(200_000))).encode())
    proc = subprocess.Popen(
        [sys.executable, "-m", "marlune", str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(),
    )
    assert proc.stdout.read(5) == b"[0,1,"
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=300) == 1
    assert err == b""


@pytest.mark.parametrize(
    "redirect, message",
    [
        (">/dev/full", b"cannot write <stdout>: No space left on device"),
        (">&-", b"cannot write <stdout>: Bad file descriptor"),
        ("<&-", b"cannot read <stdin>: Bad file descriptor"),
    ],
)
def test_standard_streams_that_fail_give_one_message(tmp_path, redirect, message):
    # What stdout could not take must not fail again at the interpreter's last flush.
    path = tmp_path / "in.json"
    path.write_bytes(b"[1, 2]")
    source = "-" if redirect.startswith("<") else str(path)
    proc = subprocess.run(
        f"exec {sys.executable} -m marlune {source} {redirect}", shell=True, capture_output=True, env=child_env(), timeout=300
    )
    assert proc.returncode == 1
    assert proc.stderr == b"python -m marlune: " + message + b"\n"


def test_fifty_megabytes(tmp_path):
    rng = random.Random(20261216)
    words = ["alpha", "beta", "gamma", "δέλτα", "日本語", "emoji 🔥", 'quote " and \\']
    records = [
        {
            "id": i,
            "name": rng.choice(words) * rng.randint(1, 4),
            "score": rng.random(),
            "big": rng.getrandbits(64),
            "tags": [rng.choice(words) for _ in range(rng.randint(0, 5))],
            "nested": {"ok": rng.random() < 0.5, "none": None, "list": [rng.randint(-1000, 1000)] * 3},
        }
        for i in range(260_000)
    ]
    src, out = tmp_path / "big.json", tmp_path / "out.json"
    src.write_text(json.dumps(records, ensure_ascii=False, indent=1), encoding="utf-8")
    assert src.stat().st_size > 50_000_000
    proc = run(src, "-o", out)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    written = out.read_bytes()
    assert written.endswith(b"}]\n") and b"\n" not in written[:-1]
    assert json.loads(written) == records
