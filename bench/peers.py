"""The libraries, each called the way its users call it for bytes out and bytes in.

Every library maps a call path to a function of one argument: "dumps" and "loads" for
plain documents, "dumps-datetime" and "dumps-numpy" for the option paths. A library
without numpy support gets the arrays converted with .tolist() inside the timed call,
as its users would have to; NOTES says what each peer gets on those paths.

The marshal floor is not a peer: it builds the same objects from marshal's own bytes (no
text to parse) and writes them back to those bytes, a reference for what the objects alone
cost. It only runs on plain documents (marshal has no form for dates or numpy arrays).
"""

import importlib.metadata
import json
import marshal
import site
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable

from .documents import CHECKOUT, isoformat, to_builtin

VENV = CHECKOUT / "build" / "bench-venv"
VENV_PACKAGES = ("pysimdjson", "yyjson")


@dataclass
class Library:
    name: str
    version: str
    calls: dict[str, Callable[[object], object]]
    notes: dict[str, str] = field(default_factory=dict)
    floor: bool = False  # a reference, never counted as a peer
    # what its loads gets from a document (default: the JSON bytes), and how its dumps
    # output reads back (default: json.loads)
    loads_input: Callable[[object], object] | None = None
    read_back: Callable[[bytes], object] | None = None
    # the bytes of scratch the last loads held, when the library tells
    scratch: Callable[[], int] | None = None


def _version(dist: str, module) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return str(getattr(module, "__version__", "?"))


def marlune_library() -> Library:
    import marlune

    dumps, loads = marlune.dumps, marlune.loads
    numpy_opt = marlune.OPT_SERIALIZE_NUMPY
    return Library("marlune", marlune.__version__, {
        "dumps": dumps,
        "loads": loads,
        "dumps-datetime": dumps,
        "dumps-numpy": lambda o: dumps(o, option=numpy_opt),
    }, {"dumps-datetime": "native", "dumps-numpy": "native, OPT_SERIALIZE_NUMPY"},
        scratch=getattr(marlune.marlune, "_scratch_bytes", None))


def marshal_floor() -> Library:
    import platform

    return Library("marshal", platform.python_version(), {"dumps": marshal.dumps, "loads": marshal.loads},
                   floor=True, loads_input=lambda doc: marshal.dumps(doc.expect), read_back=marshal.loads)


def _stdlib_like(name, module, version):
    dumps, loads, sep = module.dumps, module.loads, (",", ":")
    return Library(name, version, {
        "dumps": lambda o: dumps(o, ensure_ascii=False, separators=sep).encode(),
        "loads": loads,
        "dumps-datetime": lambda o: dumps(o, ensure_ascii=False, separators=sep, default=isoformat).encode(),
        "dumps-numpy": lambda o: dumps(to_builtin(o), ensure_ascii=False, separators=sep).encode(),
    }, {"dumps-datetime": "default=isoformat", "dumps-numpy": ".tolist()"})


def stdlib_json():
    import platform

    return _stdlib_like("json", json, platform.python_version())


def simplejson():
    import simplejson

    return _stdlib_like("simplejson", simplejson, _version("simplejson", simplejson))


def ujson():
    import ujson

    dumps = ujson.dumps
    return Library("ujson", _version("ujson", ujson), {
        "dumps": lambda o: dumps(o, ensure_ascii=False).encode(),
        "loads": ujson.loads,
        "dumps-datetime": lambda o: dumps(o, ensure_ascii=False, default=isoformat).encode(),
        "dumps-numpy": lambda o: dumps(to_builtin(o), ensure_ascii=False).encode(),
    }, {"dumps-datetime": "default=isoformat", "dumps-numpy": ".tolist()"})


def rapidjson():
    import rapidjson

    dumps, iso = rapidjson.dumps, rapidjson.DM_ISO8601
    return Library("rapidjson", _version("python-rapidjson", rapidjson), {
        "dumps": lambda o: dumps(o, ensure_ascii=False).encode(),
        "loads": rapidjson.loads,
        "dumps-datetime": lambda o: dumps(o, ensure_ascii=False, datetime_mode=iso).encode(),
        "dumps-numpy": lambda o: dumps(to_builtin(o), ensure_ascii=False).encode(),
    }, {"dumps-datetime": "native, datetime_mode=DM_ISO8601", "dumps-numpy": ".tolist()"})


def msgspec():
    import msgspec

    encode, decode = msgspec.json.Encoder().encode, msgspec.json.Decoder().decode
    return Library("msgspec", _version("msgspec", msgspec), {
        "dumps": encode,
        "loads": decode,
        "dumps-datetime": encode,
        "dumps-numpy": lambda o: encode(to_builtin(o)),
    }, {"dumps-datetime": "native", "dumps-numpy": ".tolist()"})


def yyjson():
    import yyjson

    dumps = yyjson.dumps
    return Library("yyjson", _version("yyjson", yyjson), {
        "dumps": lambda o: dumps(o).encode(),
        "loads": yyjson.loads,
        "dumps-datetime": lambda o: dumps(o, default=isoformat).encode(),
        "dumps-numpy": lambda o: dumps(to_builtin(o)).encode(),
    }, {"dumps-datetime": "default=isoformat", "dumps-numpy": ".tolist()"})


def pysimdjson():
    import simdjson

    parse = simdjson.Parser().parse  # one parser reused, full Python objects out
    return Library("simdjson", _version("pysimdjson", simdjson),
                   {"loads": lambda b: parse(b, True)}, {"loads": "Parser().parse(b, recursive=True)"})


ROOT_PEERS = (stdlib_json, ujson, rapidjson, simplejson, msgspec)
VENV_PEERS = (pysimdjson, yyjson)


def prepare_venv(say: Callable[[str], None]) -> bool:
    """Makes the optional peers importable from the bench venv, installing them once.

    The venv shares the interpreter, so its site folder is simply added to sys.path.
    """
    names = " and ".join(VENV_PACKAGES)
    site_dir = VENV / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / "site-packages"
    if not all((site_dir / m).exists() for m in ("simdjson", "yyjson")):
        say(f"installing {names} into {VENV.relative_to(CHECKOUT)} (once) ...")
        try:
            if not (VENV / "bin" / "python").exists():
                subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(VENV)],
                               check=True, capture_output=True, text=True)
            subprocess.run([str(VENV / "bin" / "python"), "-m", "pip", "install", "--quiet",
                            "--disable-pip-version-check", "--retries", "0", "--timeout", "15",
                            *VENV_PACKAGES], check=True, capture_output=True, text=True)
        except (OSError, subprocess.CalledProcessError) as exc:
            lines = (getattr(exc, "stderr", None) or str(exc)).strip().splitlines()
            say(f"skipping {names}: could not install them (package index unreachable?): "
                f"{lines[-1] if lines else exc}")
            return False
    site.addsitedir(str(site_dir))
    return True


def libraries(use_venv: bool, say: Callable[[str], None]) -> list[Library]:
    """marlune first, then every peer that imports (a missing one is named, not fatal), then
    the marshal floor."""
    extra = VENV_PEERS if use_venv and prepare_venv(say) else ()
    libs = [marlune_library()]
    for make in ROOT_PEERS + extra:
        try:
            libs.append(make())
        except ImportError as exc:
            say(f"peer {make.__name__} not available: {exc}")
    return libs + [marshal_floor()]
