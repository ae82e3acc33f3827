"""What the package tells about itself: one version number, the licence in the metadata and
in the source distribution, and the typing files shipped with the code."""

import re
import subprocess
import sys
import tarfile
import textwrap
import tomllib

import marlune
from marlune import marlune as ext

from support import CHECKOUT, skip_on_emulated_arm64

PYPROJECT = tomllib.loads((CHECKOUT / "pyproject.toml").read_text(encoding="utf-8"))
VERSION = PYPROJECT["project"]["version"]


def backend(call, out_dir):
    """Runs one build-backend hook in a fresh process on the checkout; returns its result."""
    code = textwrap.dedent(f"""
        import sys
        from scikit_build_core import build
        name = build.{call}({str(out_dir)!r})
        sys.stdout.write("\\n" + name)
    """)
    proc = subprocess.run([sys.executable, "-c", code], cwd=CHECKOUT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return out_dir / proc.stdout.splitlines()[-1]


def test_version_is_read_from_pyproject():
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", VERSION)
    assert marlune.__version__ == ext.__version__ == VERSION


def test_version_is_written_nowhere_else():
    sources = [CHECKOUT / "CMakeLists.txt", *(CHECKOUT / "marlune").glob("*.py*"), *(CHECKOUT / "src").rglob("*.[ch]*")]
    holding = [p.relative_to(CHECKOUT) for p in sources if f'"{VERSION}"' in p.read_text(encoding="utf-8")]
    assert holding == []


def test_licence_is_mit():
    text = (CHECKOUT / "LICENSE").read_text(encoding="utf-8")
    assert text.startswith("MIT License\n\nCopyright (c) 2026 the marlune developers\n")
    assert PYPROJECT["project"]["license"] == "MIT"
    assert PYPROJECT["project"]["license-files"] == ["LICENSE"]


@skip_on_emulated_arm64("the wheel hook runs CMake, which the arm64 file system lacks")
def test_wheel_metadata_carries_the_licence(tmp_path):
    dist_info = backend("prepare_metadata_for_build_wheel", tmp_path)
    metadata = (dist_info / "METADATA").read_text(encoding="utf-8")
    head = metadata.split("\n\n", 1)[0].splitlines()
    assert f"Version: {VERSION}" in head
    assert "License-Expression: MIT" in head
    assert "License-File: LICENSE" in head
    assert not any(line.startswith("Classifier: License ::") for line in head)
    assert (dist_info / "licenses" / "LICENSE").read_bytes() == (CHECKOUT / "LICENSE").read_bytes()


def test_sdist_carries_licence_typing_and_the_command(tmp_path):
    sdist = backend("build_sdist", tmp_path)
    top = f"marlune-{VERSION}/"
    with tarfile.open(sdist) as tar:
        names = set(tar.getnames())
        pkg_info = tar.extractfile(top + "PKG-INFO").read().decode()
    for name in ("LICENSE", "CHANGELOG.md", "marlune/__init__.pyi", "marlune/py.typed", "marlune/__main__.py"):
        assert top + name in names
    assert not [n for n in names if n.endswith(".so")]
    assert "License-Expression: MIT" in pkg_info.split("\n\n", 1)[0].splitlines()
