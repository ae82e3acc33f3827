"""The instruction-set units outside the parser (whose flags are support.ISA_FLAGS), with the
flags CMakeLists.txt gives them, for the tests that build them on their own."""

import re
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]

# unit: the one function it defines for the others
UNITS = {
    "decode_avx512.cpp": ("shape_avx512", "decode_avx512"),
    "floattext_avx2.cpp": ("float_row_avx2",),
}


def unit_flags(unit):
    """The compiler flags of src/<unit> in CMakeLists.txt."""
    text = (CHECKOUT / "CMakeLists.txt").read_text()
    pattern = rf'set_source_files_properties\(src/{re.escape(unit)} PROPERTIES\s+COMPILE_OPTIONS "([^"]*)"\)'
    found = re.search(pattern, text)
    assert found, f"CMakeLists.txt gives {unit} no flags"
    return found.group(1).split(";")
