"""Helpers shared by the test modules: fresh interpreters, reference-leak checks, the
implementation switches and the native test programs."""

import fcntl
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[1]
SHARED = CHECKOUT.parent / "shared"
DEBUG_PYTHON = shutil.which("python3.14-dbg")


def run_python(code, *, executable=None, timeout=300):
    """Runs code in a fresh interpreter process and returns its stdout."""
    proc = subprocess.run(
        [executable or sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=CHECKOUT,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# Set by `./dev test --sanitize`: the extension in use is the ASan+UBSan build, and every
# process a test starts inherits the preloaded sanitizer runtime.
SANITIZED = os.environ.get("MARLUNE_SANITIZED") == "1"
# Set by `./dev test --portable`: the extension in use is the portable build (no SIMD code,
# so only the scalar and default implementations), in a package of its own.
PORTABLE = os.environ.get("MARLUNE_PORTABLE_BUILD") == "1"
# Set by `./dev test --arch arm64`: the extension in use is the arm64 cross build, run by
# Debian's arm64 CPython under user-mode emulation, where there is no compiler, debug
# interpreter or sanitizer runtime.
ARM64_EMULATED = os.environ.get("MARLUNE_ARM64_EMULATED") == "1"
if PORTABLE:
    PACKAGE = CHECKOUT / "build" / "portable" / "pkg" / "marlune"
elif ARM64_EMULATED:
    PACKAGE = CHECKOUT / "build" / "arm64" / "pkg" / "marlune"
else:
    PACKAGE = CHECKOUT / "marlune"


# The CMake trees of the builds ./dev makes, in build/FOLDER: FOLDER -> (CMake options, where
# the extension goes). The native test programs (tests/native/) are targets of the same trees.
BUILDS = {
    "dev": ([], CHECKOUT / "marlune"),
    "dbg": ([], CHECKOUT / "marlune"),
    "asan": (["-DMARLUNE_SANITIZE=ON"], CHECKOUT / "build" / "asan" / "pkg" / "marlune"),
    "portable": (["-DMARLUNE_PORTABLE=ON"], CHECKOUT / "build" / "portable" / "pkg" / "marlune"),
    "portable-dbg": (["-DMARLUNE_PORTABLE=ON"], CHECKOUT / "build" / "portable" / "pkg" / "marlune"),
}


def build_native(target, *, debug=False):
    """Builds a native test target of CMakeLists.txt (its programs are named after it) in the
    build the suite runs against, or in its twin for python3.14-dbg with debug=True, and
    returns that build's folder. A tree that ./dev has not configured (a checkout tested
    without ./dev, the unpacked sdist) is configured here as ./dev would."""
    if ARM64_EMULATED:
        # cross-built beside the extension by ./dev (those that need no libpython)
        build = CHECKOUT / "build" / "arm64"
        if (build / target).is_file():
            return build
        skip_fixture_on_emulated_arm64(NO_CXX_ON_ARM64)
    folder = "asan" if SANITIZED else "portable" if PORTABLE else "dev"
    if debug:
        folder = {"dev": "dbg", "portable": "portable-dbg"}[folder]
    options, output = BUILDS[folder]
    build = CHECKOUT / "build" / folder
    build.mkdir(parents=True, exist_ok=True)
    # ./dev holds the same lock while it builds there
    with open(f"{build}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (build / "build.ninja").is_file():
            python = DEBUG_PYTHON if debug else sys.executable
            configure = [
                "cmake", "-S", CHECKOUT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                f"-DPython_EXECUTABLE={python}", f"-DMARLUNE_OUTPUT_DIR={output}", "-DMARLUNE_WERROR=ON", *options,
            ]  # fmt: skip
            proc = subprocess.run(configure, capture_output=True, text=True)
            assert proc.returncode == 0, proc.stdout + proc.stderr
        proc = subprocess.run(["cmake", "--build", build, "--target", target], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-8000:] + proc.stderr
    return build


def skip_under_sanitizer(why):
    return pytest.mark.skipif(SANITIZED, reason=f"cannot run under ASan+UBSan: {why}")


def skip_on_emulated_arm64(why):
    return pytest.mark.skipif(ARM64_EMULATED, reason=f"cannot run on emulated arm64: {why}")


# For fixtures that build a C++ program from the sources with g++ and run it.
NO_CXX_ON_ARM64 = "builds a C++ program, and the arm64 file system has no compiler (./dev cross-builds only those without libpython)"


def skip_fixture_on_emulated_arm64(why):
    if ARM64_EMULATED:
        pytest.skip(f"cannot run on emulated arm64: {why}")


def debug_build_present():
    return DEBUG_PYTHON is not None and any(PACKAGE.glob("marlune.cpython-*d-*.so"))


# Its own build of the extension is not sanitized, and the sanitized one does not fit its ABI.
DEBUG_PYTHON_UNSANITIZED = "runs python3.14-dbg, whose build of the extension has no sanitizer"

if SANITIZED:
    needs_debug_python = skip_under_sanitizer(DEBUG_PYTHON_UNSANITIZED)
elif ARM64_EMULATED:
    needs_debug_python = skip_on_emulated_arm64("runs python3.14-dbg, which the arm64 file system lacks")
else:
    needs_debug_python = pytest.mark.skipif(
        not debug_build_present(), reason="needs python3.14-dbg and the extension built for it (./dev test builds it)"
    )


def refcount_growth(setup, body, *, rounds=8, loops=200):
    """Runs body (a code string) loops times per round under the debug interpreter and
    returns the growth of sys.gettotalrefcount() over one round after the first that lies
    nearest zero: 0 when nothing leaks, at least loops when every run of body leaks a
    reference. The interpreter's own warm-up (caches filled once, late) can add a few
    references to any early round, and a cache it trims can take one away, hence several
    rounds."""
    code = (
        textwrap.dedent(setup)
        + "\nimport sys, gc\n"
        + "def _body():\n"
        + textwrap.indent(textwrap.dedent(body), "    ")
        + f"\ntotals = [None] * {rounds}\nfor r in range({rounds}):\n"
        + f"    for _ in range({loops}):\n        _body()\n"
        + "    gc.collect()\n    totals[r] = sys.gettotalrefcount()\n"
        # each stored total is one more live object by the next reading
        + f"print(min((totals[r + 1] - totals[r] - 1 for r in range(1, {rounds} - 1)), key=abs))\n"
    )
    return int(run_python(code, executable=DEBUG_PYTHON).strip())


def implementations(switch, names):
    """The names among `names` that `switch` (one of the extension's test switches: with no
    argument it names the implementation in use, with a name it selects that one or raises
    ValueError) can select on this CPU; the one in use first, and left in use."""
    best = switch()
    found = [best]
    for name in names:
        if name != best:
            try:
                switch(name)
            except ValueError:
                continue
            found.append(name)
    switch(best)
    return found


# the stage-1 implementations the loads tests run on x86-64
LOADS_STAGE1 = ("scalar", "sse42", "avx2", "avx512")


def implementation_fixture(name, switch, names):
    """A fixture `name` that runs a test once with each of `implementations(switch, names)`
    selected, and puts back the one in use afterwards."""

    @pytest.fixture(name=name, params=implementations(switch, names))
    def select(request):
        previous = switch(request.param)
        yield request.param
        switch(previous)

    return select
