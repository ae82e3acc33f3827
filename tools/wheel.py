"""./dev wheel: the sdist and a manylinux wheel in dist/, the wheel installed into a fresh venv
and the suite run against it.

    ./dev wheel [--arch arm64] [--clean] [-- PYTEST ARGS]

1. The sdist, with scikit-build-core's own hook, checked to hold what building and testing need
   and none of the developer tooling.
2. The wheel, built from the unpacked sdist (so a missing source shows here) by the project's
   CMake with Zig's clang as the C++ compiler, targeting glibc 2.28 with Zig's libc++ linked in
   statically. The root's g++ links against its own new glibc and libstdc++, whatever the flags.
   Zig and auditwheel come from the package index into build/wheel-venv, once.
3. auditwheel tags it manylinux_2_28 (nothing may need grafting); the module's ELF is checked:
   glibc symbols no newer than 2.28, no C++ runtime needed from the system, one export.
4. A fresh venv (build/wheel/venv, with the interpreter's own site-packages for pytest, numpy,
   ...) gets the wheel; the CPU dispatch is compared with the dev build's; the suite of the
   unpacked sdist runs against the installed package, with the sdist's marlune/ removed.

With --arch arm64 the wheel is for 64-bit ARM (manylinux_2_28_aarch64): Zig targets aarch64 with
the toolchain file cmake/aarch64-linux-gnu.cmake, its work is in build/wheel-arm64, and the venv
is made, filled by pip and tested by Debian's arm64 CPython under emulation (tools/arm64root); its
dispatch is compared with that of `./dev build --arch arm64`. Emulation makes the whole suite slow:
without pytest arguments it runs the part listed in tests/arm64_subset.txt.

The CMake build of the wheel (build/wheel/cmake) is kept between runs, and the unpacked sdist
is rewritten only where a file changed, so a second run compiles only what changed; --clean
starts it afresh.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import time
import tomllib
import zipfile
from pathlib import Path, PurePosixPath

TOP = Path(__file__).resolve().parents[1]
TOOLS = TOP / "build" / "wheel-venv"
DIST = TOP / "dist"
ARM64ROOT = TOP / "tools" / "arm64root"

# Tested with these; a newer Zig may change what it links or warns about.
TOOL_REQUIREMENTS = ["ziglang==0.17.1", "auditwheel==6.8.2"]
GLIBC = (2, 28)
TEST_MODULES = ["pytest", "hypothesis", "numpy", "mypy"]


class Arch:
    """What differs between the targets."""

    def __init__(self, name, machine, ld_so, multiarch, emulated):
        self.name, self.machine, self.multiarch, self.emulated = name, machine, multiarch, emulated
        self.work = TOP / "build" / ("wheel" if name == "x86_64" else f"wheel-{name}")
        self.tree = self.work / "tree"  # the unpacked sdist: built from, then tested in
        self.platform = f"manylinux_{GLIBC[0]}_{GLIBC[1]}_{machine}"
        self.zig_target = f"{machine}-linux-gnu.{GLIBC[0]}.{GLIBC[1]}"
        self.ext_suffix = f".cpython-{sys.version_info.major}{sys.version_info.minor}-{multiarch}.so"
        # what the module may need from the system: glibc's own libraries, nothing of a C++ runtime
        self.elf_machine = "EM_AARCH64" if machine == "aarch64" else "EM_X86_64"
        self.system_libs = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", ld_so}

    def python(self, path):
        """The command that runs the target's interpreter at path."""
        return [ARM64ROOT, "run", path] if self.emulated else [path]


ARCHES = {
    "x86_64": Arch("x86_64", "x86_64", "ld-linux-x86-64.so.2", "x86_64-linux-gnu", emulated=False),
    "arm64": Arch("arm64", "aarch64", "ld-linux-aarch64.so.1", "aarch64-linux-gnu", emulated=True),
}
# Without pytest arguments, the suite under emulation is the part the whole check runs there.
ARM64_SUBSET = "tests/arm64_subset.txt"
# The target of this run (--arch), its work folder and unpacked sdist.
ARCH = ARCHES["x86_64"]
WORK = ARCH.work
TREE = ARCH.tree

# The implementations a switch can select, the one in use first; the same in both builds means
# both read the CPU alike.
DISPATCH_PROBE = f"""
import json, sys
sys.path.insert(0, {str(TOP / "tests")!r})
import marlune, marlune.marlune as m
from support import implementations as selectable
print(json.dumps({{
    "file": m.__file__,
    "version": marlune.__version__,
    "_stage1": selectable(m._stage1, ["avx512", "avx2", "sse42", "scalar"]),
    "_utf8_text": selectable(m._utf8_text, ["avx512", "avx2", "default"]),
    "_float_rows": selectable(m._float_rows, ["avx2", "default"]),
}}))
"""

# Run by the tool venv's python, which has pyelftools (auditwheel's own ELF reader).
ELF_PROBE = """
import json, sys
from elftools.elf.elffile import ELFFile
from elftools.elf.dynamic import DynamicSection
from elftools.elf.gnuversions import GNUVerNeedSection
with open(sys.argv[1], "rb") as f:
    elf = ELFFile(f)
    needed, versions, exports = [], set(), []
    for sec in elf.iter_sections():
        if isinstance(sec, DynamicSection):
            needed += [t.needed for t in sec.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
        elif isinstance(sec, GNUVerNeedSection):
            for _, auxes in sec.iter_versions():
                versions |= {a.name for a in auxes}
        elif sec.name == ".dynsym":
            exports += [s.name for s in sec.iter_symbols() if s.name and s["st_shndx"] != "SHN_UNDEF"]
    debug = [s.name for s in elf.iter_sections() if s.name == ".symtab" or s.name.startswith(".debug")]
print(json.dumps({"needed": needed, "versions": sorted(versions), "exports": sorted(exports), "debug": debug,
                  "machine": elf["e_machine"]}))
"""


class Failed(Exception):
    pass


def check(ok, message):
    if not ok:
        raise Failed(message)


def step(text):
    print(f"\n==== dev wheel: {text}", flush=True)


def clean_env(**extra):
    """The environment without ./dev's package path: nothing here may import the checkout's
    marlune unless asked to."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSAFEPATH")}
    env.update(extra)
    return env


def run(cmd, *, log=None, **kw):
    """Runs cmd; with log, its output goes to that file and is shown only when it fails."""
    cmd = [str(c) for c in cmd]
    kw.setdefault("env", clean_env())
    if log is None:
        proc = subprocess.run(cmd, **kw)
    else:
        with open(log, "w") as out:
            proc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, **kw)
        if proc.returncode:
            sys.stdout.write(Path(log).read_text(errors="replace")[-8000:])
    check(proc.returncode == 0, f"failed ({proc.returncode}): {' '.join(cmd)}")


def output(cmd, **kw):
    kw.setdefault("env", clean_env())
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    check(proc.returncode == 0, f"failed ({proc.returncode}): {' '.join(map(str, cmd))}\n{proc.stdout}{proc.stderr}")
    return proc.stdout


def tool_venv():
    """build/wheel-venv with Zig and auditwheel, made again when the pins change."""
    stamp = TOOLS / "requirements.txt"
    wanted = "\n".join(TOOL_REQUIREMENTS) + "\n"
    if stamp.is_file() and stamp.read_text() == wanted:
        return TOOLS / "bin" / "python"
    step(f"tool venv {TOOLS.relative_to(TOP)}: {', '.join(TOOL_REQUIREMENTS)}")
    shutil.rmtree(TOOLS, ignore_errors=True)
    run([sys.executable, "-m", "venv", TOOLS])
    run([TOOLS / "bin" / "python", "-m", "pip", "install", "-q", "--disable-pip-version-check", *TOOL_REQUIREMENTS])
    stamp.write_text(wanted)
    return TOOLS / "bin" / "python"


# ---- the sdist ------------------------------------------------------------------------------

def checkout_files(rel_dir, pattern="*"):
    """Files below a folder of the checkout, less caches and build products."""
    found = set()
    for path in (TOP / rel_dir).rglob(pattern):
        rel = path.relative_to(TOP)
        if path.is_file() and not any(p.startswith(".") or p == "__pycache__" for p in rel.parts) \
                and path.suffix not in (".so", ".pyc"):
            found.add(rel.as_posix())
    return found


def build_sdist(version):
    name = f"marlune-{version}.tar.gz"
    (DIST / name).unlink(missing_ok=True)
    code = "import sys\nfrom scikit_build_core import build\nprint(build.build_sdist(sys.argv[1]))"
    out = output([sys.executable, "-c", code, DIST], cwd=TOP)
    check(out.split()[-1] == name, f"the sdist hook made {out.split()[-1]!r}, not {name!r}")
    return DIST / name


def check_sdist(sdist, version):
    top = f"marlune-{version}/"
    with tarfile.open(sdist) as tar:
        names = sorted(m.name.removeprefix(top) for m in tar.getmembers() if m.isfile())
    have = set(names)
    # everything that builds and tests the package; missing ones would fail or skip tests
    needed = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE"}
    needed |= checkout_files("src") | checkout_files("tests") | checkout_files("bench", "*.py")
    needed |= checkout_files("docs", "*.md") | checkout_files("tools", "*.py") - {"tools/wheel.py"}
    needed |= {f for f in checkout_files("marlune") if f.endswith((".py", ".pyi", "py.typed"))}
    missing = sorted(needed - have)
    check(not missing, f"the sdist lacks {missing}")
    # developer tooling and anything built
    banned = re.compile(r"^(build|dist|fuzz|\.ci|\.venv)/|^(dev|tools/devroot.*|tools/wheel\.py)$"
                        r"|(^|/)(__pycache__|\.pytest_cache|\.hypothesis|\.mypy_cache)/|\.(so|pyc|png)$")
    extra = [n for n in names if banned.search(n)]
    check(not extra, f"the sdist holds {extra}")
    return names


def sync_tree(sdist):
    """Unpacks the sdist into TREE, writing only files whose bytes changed (with the time of
    now: the sdist gives every file the same one), so the kept CMake build sees real changes."""
    wanted = {}
    with tarfile.open(sdist) as tar:
        for member in tar.getmembers():
            if not member.isfile():
                continue
            rel = PurePosixPath(member.name)
            check(not rel.is_absolute() and ".." not in rel.parts and len(rel.parts) > 1, f"bad path {rel}")
            wanted[Path(*rel.parts[1:])] = (tar.extractfile(member).read(), member.mode & 0o777)
    TREE.mkdir(parents=True, exist_ok=True)
    link = TREE / "marlune"  # the last run's link to its venv
    if link.is_symlink():
        link.unlink()
    for path in sorted(TREE.rglob("*"), reverse=True):  # children before their folders
        if path.is_dir() and not path.is_symlink():
            if not any(path.iterdir()):
                path.rmdir()
        elif path.relative_to(TREE) not in wanted:
            path.unlink()
    changed = 0
    for rel, (data, mode) in wanted.items():
        path = TREE / rel
        if not (path.is_file() and path.read_bytes() == data):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            changed += 1
        path.chmod(mode)
    # the suite finds the shared material beside the checkout
    shared = TREE.parent / "shared"
    if (TOP.parent / "shared").is_dir() and not shared.exists():
        shared.symlink_to(TOP.parent / "shared")
    return changed


# ---- the wheel ------------------------------------------------------------------------------

def zig_compiler(tool_py):
    """A compiler file for CMake: Zig's clang for Linux on the target with glibc 2.28."""
    flags = [f"-target {ARCH.zig_target}"]
    # Debian's Python.h reaches pyconfig.h through /usr/include/<multiarch>/, a folder a cross
    # target does not search; give it that one folder, not the system's libc headers. (For
    # arm64 the toolchain file gives the arm64 one.)
    multiarch = sysconfig.get_config_var("MULTIARCH")
    ver = sysconfig.get_python_version()
    platinclude = Path("/usr/include", multiarch or "-", f"python{ver}")
    if not ARCH.emulated and multiarch and platinclude.is_dir():
        shim = WORK / "pyinclude" / multiarch
        shim.mkdir(parents=True, exist_ok=True)
        link = shim / f"python{ver}"
        if not link.is_symlink():
            link.symlink_to(platinclude)
        flags.append(f"-isystem {WORK / 'pyinclude'}")
    script = WORK / "zig-c++"
    text = f'#!/bin/sh\nexec {tool_py} -m ziglang c++ {" ".join(flags)} "$@"\n'
    if not script.is_file() or script.read_text() != text:
        script.write_text(text)
        script.chmod(0o755)
    # the static C++ runtime keeps its symbols to itself: only the module's init is exported
    exports = WORK / "exports.map"
    exports.write_text("{\n  global: PyInit_marlune;\n  local: *;\n};\n")
    return script, exports


def build_wheel(compiler, exports, clean):
    raw = WORK / "raw"
    shutil.rmtree(raw, ignore_errors=True)
    if clean:
        shutil.rmtree(WORK / "cmake", ignore_errors=True)
    settings = {
        "build-dir": WORK / "cmake",
        "cmake.define.CMAKE_CXX_COMPILER": compiler,
        "cmake.define.CMAKE_MODULE_LINKER_FLAGS": f"-Wl,--version-script={exports}",
        "cmake.define.MARLUNE_WERROR": "ON",
        "build.verbose": "true",
    }
    env = clean_env(CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 2))
    if ARCH.emulated:
        # the sdist's own toolchain file; the wheel's tag follows the host platform named here
        settings["cmake.define.CMAKE_TOOLCHAIN_FILE"] = TREE / "cmake" / f"{ARCH.multiarch}.cmake"
        settings["cmake.define.MARLUNE_ARM64_SYSROOT"] = output([ARM64ROOT, "path"]).strip()
        env["_PYTHON_HOST_PLATFORM"] = f"linux-{ARCH.machine}"
    log = WORK / "build.log"
    print(f"building; log: {log.relative_to(TOP)} (the first run waits minutes while Zig builds its C++ runtime)",
          flush=True)
    run([sys.executable, "-m", "pip", "wheel", "-v", "--no-build-isolation", "--no-deps", "--no-index",
         "--disable-pip-version-check", "-w", raw, *(f"-C{k}={v}" for k, v in settings.items()), TREE],
        log=log, env=env)
    built = sorted(raw.glob("marlune-*.whl"))
    check(len(built) == 1, f"expected one wheel in {raw}, found {built}")
    lines = log.read_text(errors="replace").splitlines()
    compiled = sum(1 for line in lines if re.search(r"^\s*\[\d+/\d+\] .* -c \S+\.cpp$", line))
    return built[0], compiled


def auditwheel_command(tool_py):
    """auditwheel offers the platforms of the machine it runs on: for another target it runs (it
    is pure Python, as are its dependencies) on that target's interpreter."""
    if not ARCH.emulated:
        return [tool_py.parent / "auditwheel"]
    site = next(TOOLS.glob("lib/python3.*/site-packages"))
    return ["env", f"PYTHONPATH={site}", *ARCH.python("/usr/bin/python3.14"), "-m", "auditwheel"]


def repair(tool_py, raw_wheel):
    auditwheel = auditwheel_command(tool_py)
    # this target's wheels only: dist/ keeps the other's
    pattern = raw_wheel.name.split("-linux_")[0] + f"-*_{ARCH.machine}.whl"
    for old in DIST.glob(pattern):
        old.unlink()
    run([*auditwheel, "repair", "--plat", ARCH.platform, "--only-plat", "-w", DIST, raw_wheel],
        log=WORK / "repair.log")
    wheels = sorted(DIST.glob(pattern))
    check(len(wheels) == 1 and wheels[0].name.endswith(f"-{ARCH.platform}.whl"), f"repaired wheels: {wheels}")
    show = output([*auditwheel, "show", wheels[0]]).strip()
    return wheels[0], show


def check_wheel(wheel, tool_py, version):
    ext = "marlune/marlune" + ARCH.ext_suffix
    with zipfile.ZipFile(wheel) as zf:
        infos = [i for i in zf.infolist() if not i.is_dir()]
        names = [i.filename for i in infos]
        inspect = WORK / "inspect"
        shutil.rmtree(inspect, ignore_errors=True)
        zf.extract(ext, inspect)
    dist_info = f"marlune-{version}.dist-info/"
    expected = {ext} | {f for f in checkout_files("marlune") if f.endswith((".py", ".pyi", "py.typed"))}
    expected |= {dist_info + n for n in ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")}
    check(set(names) == expected,
          f"the wheel should hold {sorted(expected)}\n  missing {sorted(expected - set(names))}"
          f"\n  extra {sorted(set(names) - expected)}")  # a grafted library would show here too
    elf = json.loads(output([tool_py, "-c", ELF_PROBE, inspect / ext]))
    glibc = [tuple(map(int, v.split("_")[1].split("."))) for v in elf["versions"] if v.startswith("GLIBC_")]
    check(glibc, f"the module names no glibc symbol version: {elf['versions']}")
    top = max(glibc)
    check(top <= GLIBC, f"the module needs GLIBC_{'.'.join(map(str, top))}")
    others = [v for v in elf["versions"] if not v.startswith("GLIBC_")]
    check(not others, f"the module needs symbol versions of a C++ or compiler runtime: {others}")
    check(elf["machine"] == ARCH.elf_machine, f"the module is for {elf['machine']}")
    check(set(elf["needed"]) <= ARCH.system_libs,
          f"the module needs {sorted(set(elf['needed']) - ARCH.system_libs)}")
    check(elf["exports"] == ["PyInit_marlune"], f"the module exports {elf['exports']}")
    check(not elf["debug"], f"the module is not stripped: {elf['debug']}")
    return infos, "GLIBC_" + ".".join(map(str, top)), elf


# ---- installed and tested ---------------------------------------------------------------------

def fresh_venv(wheel):
    """The venv's interpreter, as a command: for arm64, the arm64 interpreter (and so its venv
    and pip) run under emulation."""
    venv = WORK / "venv"
    shutil.rmtree(venv, ignore_errors=True)
    # the interpreter's own site-packages bring pytest, hypothesis, numpy and mypy
    run([*ARCH.python(sys.executable if not ARCH.emulated else "/usr/bin/python3.14"),
         "-m", "venv", "--system-site-packages", venv])
    py = ARCH.python(venv / "bin" / "python")
    missing = [m for m in TEST_MODULES
               if subprocess.run([*py, "-c", f"import {m}"], env=clean_env(), capture_output=True).returncode]
    if missing:
        run([*py, "-m", "pip", "install", "-q", "--disable-pip-version-check", *missing])
    run([*py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps", "--no-index", wheel])
    return py


def dispatch(py, cwd, env):
    return json.loads(output([*py, "-c", DISPATCH_PROBE], cwd=cwd, env=env))


def suite_env():
    env = clean_env(PYTHONPATH=str(TREE), PYTHONSAFEPATH="1")
    env.pop("MARLUNE_SANITIZED", None)
    if ARCH.emulated:
        env["MARLUNE_ARM64_EMULATED"] = "1"
    return env


def point_tree_at(installed_pkg):
    """The tests take the tree for a checkout: they read its marlune/ (the stub, __main__.py) and
    put the tree on the path of the processes they start (for bench, tools and the package).
    Its marlune/ becomes a link to the package installed in the venv, so each of them meets the
    wheel's files, and the tree's own copy is out of reach."""
    shutil.rmtree(TREE / "marlune")
    (TREE / "marlune").symlink_to(installed_pkg, target_is_directory=True)


def run_suite(py, pytest_args):
    env = suite_env()
    cmd = [*map(str, py), "-m", "pytest", "-q", "-p", "no:cacheprovider", *pytest_args]
    lines = []
    with subprocess.Popen(cmd, cwd=TREE, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as proc:
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            lines.append(line.rstrip("\n"))
    (WORK / "pytest.log").write_text("\n".join(lines) + "\n")
    result = next((line.strip("= ") for line in reversed(lines) if re.search(r"\b(passed|failed|error)", line)), "")
    skips = [line for line in lines if line.startswith("SKIPPED")]
    return proc.returncode, result, skips


def main():
    parser = argparse.ArgumentParser(prog="./dev wheel", description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", choices=sorted(ARCHES), default="x86_64", help="the wheel's target")
    parser.add_argument("--clean", action="store_true", help="build the wheel's CMake tree afresh")
    parser.add_argument("pytest_args", nargs="*", help="after --: arguments for pytest (default: the suite)")
    args = parser.parse_args()
    global ARCH, WORK, TREE
    ARCH = ARCHES[args.arch]
    WORK, TREE = ARCH.work, ARCH.tree
    start = time.monotonic()
    check(sys.platform == "linux" and sysconfig.get_platform() == "linux-x86_64",
          f"wheels are made for x86-64 Linux only, not {sysconfig.get_platform()}")
    version = tomllib.loads((TOP / "pyproject.toml").read_text())["project"]["version"]
    WORK.mkdir(parents=True, exist_ok=True)
    DIST.mkdir(exist_ok=True)

    tool_py = tool_venv()
    step("sdist")
    sdist = build_sdist(version)
    sdist_names = check_sdist(sdist, version)
    changed = sync_tree(sdist)
    print(f"{sdist.relative_to(TOP)}: {len(sdist_names)} files; {changed} changed since the last build")

    step(f"wheel, Zig's clang for {ARCH.machine} with glibc {GLIBC[0]}.{GLIBC[1]}")
    compiler, exports = zig_compiler(tool_py)
    raw, compiled = build_wheel(compiler, exports, args.clean)
    print(f"{compiled} units compiled")
    wheel, show = repair(tool_py, raw)
    infos, glibc, elf = check_wheel(wheel, tool_py, version)

    step("installed into a fresh venv" + (", under emulation" if ARCH.emulated else ""))
    py = fresh_venv(wheel)
    installed = dispatch(py, WORK, clean_env(PYTHONSAFEPATH="1"))
    venv_dir = (WORK / "venv").resolve()
    check(Path(installed["file"]).resolve().is_relative_to(venv_dir),
          f"marlune came from {installed['file']}, not the venv")
    check(installed["version"] == version, f"the wheel's marlune is {installed['version']}, not {version}")
    # brings the dev build up to date, if stale
    if ARCH.emulated:
        run([TOP / "dev", "build", "--arch", ARCH.name], log=WORK / "dev-build.log", env=os.environ.copy())
        dev_pkg = TOP / "build" / ARCH.name / "pkg"
        dev = dispatch(ARCH.python("/usr/bin/python3.14"), TOP,
                       clean_env(PYTHONPATH=f"{dev_pkg}:{TOP}", PYTHONSAFEPATH="1"))
        dev_pkg = dev_pkg / "marlune"
    else:
        run([TOP / "dev", "build"], log=WORK / "dev-build.log", env=os.environ.copy())
        dev = dispatch([sys.executable], TOP, clean_env(PYTHONPATH=str(TOP)))
        dev_pkg = TOP / "marlune"
    check(Path(dev["file"]).resolve().parent == dev_pkg, f"the dev build came from {dev['file']}")
    switches = ("_stage1", "_utf8_text", "_float_rows")
    for switch in switches:
        check(installed[switch] == dev[switch],
              f"{switch}: the wheel selects {installed[switch]}, the dev build {dev[switch]}")
    point_tree_at(Path(installed["file"]).parent)
    seen = dispatch(py, TREE, suite_env())
    check(Path(seen["file"]).resolve().is_relative_to(venv_dir) and seen == {**installed, "file": seen["file"]},
          f"the suite would import {seen['file']}")
    print(f"marlune {installed['version']} from {installed['file']}")
    for switch in switches:
        print(f"  {switch}() = {installed[switch][0]!r} (as the dev build; selectable: {', '.join(installed[switch])})")

    if ARCH.emulated and not args.pytest_args:
        lines = (line.split("#")[0].strip() for line in (TREE / ARM64_SUBSET).read_text().splitlines())
        args.pytest_args = [line for line in lines if line]
    step("the suite against the installed wheel" + (f" ({ARM64_SUBSET})" if ARCH.emulated else ""))
    rc, result, skips = run_suite(py, args.pytest_args)

    step("summary")
    so = next(i for i in infos if i.filename.endswith(".so"))
    print(f"sdist: {sdist.relative_to(TOP)} ({sdist.stat().st_size:,} bytes, {len(sdist_names)} files)")
    groups = {}
    for name in sdist_names:
        folder, _, rest = name.rpartition("/") if "/" in name else ("", "", name)
        top, _, sub = folder.partition("/")
        groups.setdefault(top, []).append(f"{sub}/{rest}" if sub else rest)
    for top, files in sorted(groups.items()):
        head = f"  {top + '/' if top else '.'} ({len(files)}): "
        print(textwrap.fill(" ".join(files), width=110, initial_indent=head, subsequent_indent=" " * 6,
                            break_on_hyphens=False))
    print(f"wheel: {wheel.relative_to(TOP)} ({wheel.stat().st_size:,} bytes)")
    for info in infos:
        print(f"  {info.file_size:>10,}  {info.filename}")
    print(f"module: {so.file_size:,} bytes stripped; needs {', '.join(elf['needed'])}; highest glibc symbol {glibc}; "
          f"exports {', '.join(elf['exports'])}")
    print("auditwheel show:\n  " + "\n  ".join(line for line in show.splitlines() if line.strip()))
    print("dispatch as in the dev build: " + ", ".join(f"{s}() = {installed[s][0]}" for s in switches))
    print(f"suite in the venv: {result or 'no result line'}")
    for line in skips:
        print(f"  {line}")
    print(f"total {time.monotonic() - start:.0f} s")
    return rc


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as e:
        print(f"dev wheel: {e}", file=sys.stderr)
        sys.exit(1)
