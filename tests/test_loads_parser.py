"""The parser without Python: its entry sequence, and the size limit, through a small C++
program built from the parser's sources alone (tests/loads/check.cpp)."""

import platform
import subprocess
from pathlib import Path

import pytest

from support import ISA_FLAGS, NO_CXX_ON_ARM64, skip_fixture_on_emulated_arm64

ROOT = Path(__file__).resolve().parents[1]
PARSER = ROOT / "src" / "parser"
FLAGS = ["-std=c++20", "-O1", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror", f"-I{ROOT / 'src'}"]


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    skip_fixture_on_emulated_arm64(NO_CXX_ON_ARM64)
    out = ROOT / "build" / "loads-check"
    out.mkdir(parents=True, exist_ok=True)
    objects = []
    for src in sorted(PARSER.glob("*.cpp")):
        extra = ISA_FLAGS.get(src.name, []) if platform.machine() in ("x86_64", "AMD64") else []
        if src.name in ISA_FLAGS and not extra:
            continue
        obj = out / (src.name + ".o")
        subprocess.run(["g++", *FLAGS, *extra, "-c", src, "-o", obj], check=True)
        objects.append(obj)
    exe = out / "check"
    subprocess.run(["g++", *FLAGS, ROOT / "tests" / "loads" / "check.cpp", *objects, "-o", exe],
                   check=True)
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
    doc = b'{"a": [1, -2, 2.5, "x\\u00e9"], "b": {}, "c": [[], {"d": null}], "e": true}'
    out = check("entries", documents=[doc, b"[1,]", b'"\\ud800"', b"false"])
    first, refused, lone, scalar, _ = out.split("--\n")
    assert first.splitlines() == [
        "object 4 16",
        "text 1 1 a", "array 4 4", "uint64 1", "int64 -2", "float64 2.5", "text 3 0 x\u00e9",
        "text 1 1 b", "object 0 0",
        "text 1 1 c", "array 2 4", "array 0 0", "object 1 2", "text 1 1 d", "null",
        "text 1 1 e", "true",
    ]
    assert refused.split() == ["error", "no_value_start", "3"]
    assert lone.split() == ["error", "bad_code_point", "1"]
    assert scalar.splitlines() == ["false"]
