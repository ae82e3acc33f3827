"""MARLUNE_ISA: the cap on every kernel family's first choice."""

import os
import platform
import subprocess
import sys

import pytest

from bench import isa
from marlune import marlune as ext
from support import CHECKOUT, implementations

X86 = platform.machine() in ("x86_64", "AMD64")
# This architecture's chain of levels, plainest first, and each family's implementations by
# the level they need.
if X86:
    LEVELS = ("scalar", "sse42", "avx2", "avx512")
    FAMILIES = {
        "_stage1": {"scalar": "scalar", "sse42": "sse42", "avx2": "avx2", "avx512": "avx512"},
        "_utf8_text": {"scalar": "default", "avx2": "avx2", "avx512": "avx512"},
        "_float_rows": {"scalar": "default", "avx2": "avx2"},
    }
elif platform.machine() in ("aarch64", "arm64"):
    LEVELS = ("scalar", "neon")
    FAMILIES = {
        "_stage1": {"scalar": "scalar", "neon": "neon"},
        "_utf8_text": {"scalar": "default"},
        "_float_rows": {"scalar": "default"},
    }
else:
    LEVELS = ("scalar",)
    FAMILIES = {"_stage1": {"scalar": "scalar"}, "_utf8_text": {"scalar": "default"}, "_float_rows": {"scalar": "default"}}
REPORT = "from marlune import marlune as m; print(m._stage1(), m._utf8_text(), m._float_rows())"


def runnable():
    """Per family, the implementations the switches can select here: what the CPU and build
    run, whatever the cap of this process."""
    return {name: set(implementations(getattr(ext, name), tuple(impls.values()))) for name, impls in FAMILIES.items()}


def report(value):
    env = {k: v for k, v in os.environ.items() if k != "MARLUNE_ISA"}
    if value is not None:
        env["MARLUNE_ISA"] = value
    return subprocess.run([sys.executable, "-c", REPORT], capture_output=True, text=True, env=env, cwd=CHECKOUT)


def capped(level, can):
    """Per family, its best implementation that `can` holds at or below `level`."""
    top = LEVELS.index(level)
    return [
        [impl for need, impl in impls.items() if LEVELS.index(need) <= top and impl in can[name]][-1]
        for name, impls in FAMILIES.items()
    ]


def test_each_level_caps_every_family_or_is_refused():
    can = runnable()
    uncapped = report(None)
    assert uncapped.returncode == 0, uncapped.stderr
    assert uncapped.stdout.split() == capped(LEVELS[-1], can)
    assert report("").stdout == uncapped.stdout  # empty is unset
    for level in LEVELS:
        proc = report(level)
        if level in can["_stage1"]:
            assert proc.returncode == 0, proc.stderr
            assert proc.stdout.split() == capped(level, can), level
        else:
            # refused at import, naming the levels this machine can run instead
            lines = proc.stderr.strip().splitlines()
            assert proc.returncode != 0 and lines, level
            runs = ", ".join(name for name in LEVELS if name in can["_stage1"])
            assert lines[-1] == (
                f"ValueError: MARLUNE_ISA='{level}': this CPU (or this build) cannot run it; it can run {runs}"
            )


@pytest.mark.parametrize("value", ["AVX2", "avx3", "best", " sse42", "sse4.2", "scalar,avx2", "ünknown"])
def test_unknown_values_fail_the_import(value):
    proc = report(value)
    assert proc.returncode != 0 and not proc.stdout
    assert proc.stderr.strip().splitlines()[-1] == (
        f"ValueError: MARLUNE_ISA='{value}' is not an instruction-set level: use one of {', '.join(LEVELS)}, "
        "or leave it unset"
    )


def test_the_switches_are_not_capped():
    can = runnable()
    code = (
        "from marlune import marlune as m\n"
        f"for impl in {sorted(can['_stage1'])!r}:\n    m._stage1(impl)\n    print(m._stage1())\n"
    )
    env = {**os.environ, "MARLUNE_ISA": "scalar"}
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=CHECKOUT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == sorted(can["_stage1"])


@pytest.mark.skipif(not X86, reason="the benchmark's choices are x86-64's levels")
@pytest.mark.parametrize("name", [name for name in isa.CHOICES if name != "best"])
def test_bench_isa_choices_are_the_caps(name):
    # ./dev bench --isa NAME switches in process; the variable must lead to the same choice.
    can = runnable()
    if name not in can["_stage1"]:
        pytest.skip(f"this CPU or build cannot run {name}")
    assert capped(name, can) == [isa.CHOICES[name][key] for key in ("stage1", "utf8_text", "float_rows")]
