"""What the build for a processor architecture provides: the implementations its switches
can select. Checked where that build runs; the aarch64 one under `./dev test --arch arm64`."""

import platform
import subprocess
import sys

import pytest

import marlune.marlune as ext

MACHINE = platform.machine()

# Every name each switch knows, whatever the build.
KNOWN = {
    "_stage1": ("scalar", "sse42", "avx2", "avx512", "neon"),
    "_utf8_text": ("default", "avx2", "avx512"),
    "_float_rows": ("default", "avx2"),
}
# What an aarch64 build provides, the one a fresh process picks first.
AARCH64 = {
    "_stage1": ("neon", "scalar"),
    "_utf8_text": ("default",),
    "_float_rows": ("default",),
}

on_aarch64 = pytest.mark.skipif(MACHINE not in ("aarch64", "arm64"), reason=f"checks an aarch64 build, not {MACHINE}")


@on_aarch64
@pytest.mark.parametrize("switch", sorted(KNOWN))
def test_aarch64_switches_select_what_the_build_provides(switch):
    select = getattr(ext, switch)
    original = select()
    assert original in AARCH64[switch]
    try:
        for name in dict.fromkeys(AARCH64[switch] + KNOWN[switch]):
            if name in AARCH64[switch]:
                select(name)
                assert select() == name
            else:  # known, but for another processor
                with pytest.raises(ValueError, match="not supported by this CPU"):
                    select(name)
    finally:
        select(original)


@on_aarch64
def test_aarch64_first_use_picks_the_first_provided():
    code = "import marlune.marlune as m; print(m._stage1(), m._utf8_text(), m._float_rows())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == [AARCH64[switch][0] for switch in ("_stage1", "_utf8_text", "_float_rows")]
