"""The parser without Python: its entry sequence, and the size limit, through a small C++
program built with the parser alone (tests/native/loads_check.cpp, CMake target loads_check)."""

import subprocess

import pytest

from support import build_native


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    exe = build_native("loads_check") / "loads_check"
    docs = tmp_path_factory.mktemp("docs")

    def run(*args, documents=()):
        paths = []
        for i, doc in enumerate(documents):
            path = docs / f"{i}.json"
            path.write_bytes(doc)
            paths.append(path)
        proc = subprocess.run([exe, *args, *paths], capture_output=True, timeout=120)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        return proc.stdout.decode()

    return run


def test_too_large_is_refused_before_reading(check):
    assert check("too-large").split() == ["too_large", "0"]


def test_entry_sequence(check):
    doc = b'{"a": [1, -2, 2.5, "x\\u00e9", 18446744073709551615], "b": {}, "c": [[], {"d": null}], "e": true}'
    out = check("entries", documents=[doc, b"[1,]", b'"\\ud800"', b"false"])
    first, refused, lone, scalar, _ = out.split("--\n")
    assert first.splitlines() == [
        "object 4 17",
        "text 1 1 a", "array 5 5", "int64 1", "int64 -2", "float64 2.5", "text 3 0 x\u00e9",
        "uint64 18446744073709551615",
        "text 1 1 b", "object 0 0",
        "text 1 1 c", "array 2 4", "array 0 0", "object 1 2", "text 1 1 d", "null",
        "text 1 1 e", "true",
    ]
    assert refused.split() == ["error", "no_value_start", "3"]
    assert lone.split() == ["error", "bad_code_point", "1"]
    assert scalar.splitlines() == ["false"]
