"""Float text and the string scan, checked natively.

A small C++ program, tests/native/floattext_check.cpp (CMake target floattext_check, in the
build the suite runs against), is linked with the extension's units. It checks the single
form (which no Python entry point reaches yet) and the double form against the standard
library's shortest round-trip formatter (std::to_chars) and reader (std::from_chars) on
large samples, compares the portable and SIMD string scans, and exercises the TypeError
raisers inside an embedded interpreter. Its single-form texts are also compared with
numpy's shortest digits here.

Another, tests/native/floatrows_check.cpp (floatrows_check), needs no interpreter and so runs
on emulated arm64 too: this build's vector digit splitting (SSE2 or NEON) against the plain
one, and every row implementation the CPU runs (default, avx2) against a layout of
std::to_chars's digits, on many random doubles.
"""

import subprocess

import numpy as np
import pytest

import marlune.marlune as ext
from support import build_native, implementations
from test_dumps_scalars import float_text


@pytest.fixture(scope="module")
def program():
    return build_native("floattext_check") / "floattext_check"


@pytest.fixture(scope="module")
def kernels():
    return build_native("floatrows_check") / "floatrows_check"


def run(program, *args):
    proc = subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_double_and_single_forms_round_trip_with_shortest_digits(program):
    out = run(program, "floats", 2_000_000, 7)
    assert out.strip() == "floats failures=0"


def test_double_form_on_exact_and_tie_cases(program):
    assert run(program, "doubles", 300_000, 11).strip() == "doubles failures=0"


def test_string_block_and_word_scans(program):
    assert run(program, "scans", 500_000, 3).strip() == "scans failures=0"


def test_vector_digit_splitting_matches_the_plain_form(kernels):
    assert run(kernels, "digits", 300_000, 5).strip() == "digits failures=0"


def test_every_row_implementation_writes_the_reference_texts(kernels):
    # in the program's order; the check names those it ran, so that none is left out quietly
    impls = set(implementations(ext._float_rows, ("default", "avx2")))
    ran = ",".join(name for name in ("default", "avx2") if name in impls)
    assert run(kernels, "rows", 30_000, 9).strip() == f"rows {ran} failures=0"


def test_type_error_raisers(program):
    assert run(program, "raisers").strip() == "raisers failures=0"


def single_text(x):
    """This library's single layout of numpy's shortest float32 digits."""
    sci = np.format_float_scientific(x, unique=True, trim="-")
    mantissa, exp = sci.split("e")
    negative = mantissa.startswith("-")
    digits = mantissa.lstrip("-").replace(".", "").rstrip("0") or "0"
    value = float(("-" if negative else "") + digits[0] + "." + (digits[1:] or "0") + "e" + exp)
    if value == 0:
        return "-0.0" if negative else "0.0"
    return float_text(value, -6, 12)  # same digits: float_text only lays them out


def test_single_form_matches_numpy(program):
    lines = run(program, "print-floats", 30000, 5).split()
    pairs = list(zip(lines[::2], lines[1::2]))
    assert len(pairs) > 20000
    for bits, text in pairs:
        x = np.frombuffer(bytes.fromhex(bits)[::-1], dtype=np.float32)[0]
        assert text == single_text(x), (bits, text)


@pytest.mark.parametrize(
    "value, text",
    [
        (1e12, "1000000000000.0"),
        (1e13, "1e+13"),
        (0.000001, "0.000001"),
        (0.0000001, "1e-7"),
        (0.1, "0.1"),
        (16777216.0, "16777216.0"),
        (-0.0, "-0.0"),
        (3.4028234663852886e38, "3.4028235e+38"),
        (1e-45, "1e-45"),
        (-1.17549435e-38, "-1.1754944e-38"),
        (0.3, "0.3"),
        (-0.0000012345678, "-0.0000012345678"),
    ],
)
def test_single_form_table(value, text):
    x = np.float32(value)
    assert single_text(x) == text
    assert np.float32(text) == x
