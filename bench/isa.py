"""--isa: which of marlune's implementations a run uses, chosen through the extension's test
switches. Each switch names the implementation in use when called bare, selects one when
given a name (returning the one before), and raises ValueError for one this CPU cannot run."""

SWITCHES = {"stage1": "_stage1", "utf8_text": "_utf8_text", "float_rows": "_float_rows"}
# name: the implementation per switch; "best" keeps the extension's own pick for this CPU.
# Float rows have no AVX-512 variant. These are the choices
# that MARLUNE_ISA=name makes for a whole process (tests/test_isa_cap.py holds them equal);
# switching here lets a run inside one process, the tests' included, change them.
CHOICES = {
    "best": None,
    "avx512": {"stage1": "avx512", "utf8_text": "avx512", "float_rows": "avx2"},
    "avx2": {"stage1": "avx2", "utf8_text": "avx2", "float_rows": "avx2"},
    "sse42": {"stage1": "sse42", "utf8_text": "default", "float_rows": "default"},
    "scalar": {"stage1": "scalar", "utf8_text": "default", "float_rows": "default"},
}


def _extension():
    import marlune.marlune

    return marlune.marlune


def in_use(ext=None) -> dict[str, str]:
    ext = ext or _extension()
    return {key: getattr(ext, attr)() for key, attr in SWITCHES.items()}


def select(name: str, ext=None) -> dict[str, str]:
    """Puts the implementations of `name` in use and returns those in use before. When the
    CPU cannot run one of them, nothing stays changed and ValueError says which."""
    ext = ext or _extension()
    before = in_use(ext)
    try:
        for key, impl in (CHOICES[name] or {}).items():
            getattr(ext, SWITCHES[key])(impl)
    except ValueError as exc:
        restore(before, ext)
        raise ValueError(f"--isa {name}: this CPU (or this build) cannot run it: {exc}") from None
    return before


def restore(previous: dict[str, str], ext=None) -> None:
    ext = ext or _extension()
    for key, impl in previous.items():
        getattr(ext, SWITCHES[key])(impl)
