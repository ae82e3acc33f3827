"""Typed use of every public name of marlune: `mypy --strict` must accept it, and running it
must pass (so the types claimed by the stub are the ones the module has)."""

import datetime
import json
from typing import Any

import marlune

ALL_OPTIONS: list[int] = [
    marlune.OPT_APPEND_NEWLINE,
    marlune.OPT_INDENT_2,
    marlune.OPT_NAIVE_UTC,
    marlune.OPT_NON_STR_KEYS,
    marlune.OPT_OMIT_MICROSECONDS,
    marlune.OPT_PASSTHROUGH_DATACLASS,
    marlune.OPT_PASSTHROUGH_DATETIME,
    marlune.OPT_PASSTHROUGH_SUBCLASS,
    marlune.OPT_SERIALIZE_DATACLASS,
    marlune.OPT_SERIALIZE_NUMPY,
    marlune.OPT_SERIALIZE_UUID,
    marlune.OPT_SORT_KEYS,
    marlune.OPT_STRICT_INTEGER,
    marlune.OPT_UTC_Z,
]


def as_text(obj: Any) -> Any:
    if isinstance(obj, (set, frozenset)):
        return sorted(obj)
    raise TypeError(f"cannot write {type(obj).__name__}")


def encode(obj: object, pretty: bool = False) -> bytes:
    option: int | None = marlune.OPT_INDENT_2 | marlune.OPT_SORT_KEYS if pretty else None
    return marlune.dumps(obj, default=as_text, option=option)


def decode(data: bytes | bytearray | memoryview | str) -> Any:
    return marlune.loads(data)


def refusal(obj: object) -> str | None:
    try:
        marlune.dumps(obj, None, marlune.OPT_STRICT_INTEGER | marlune.OPT_NON_STR_KEYS)
    except marlune.JSONEncodeError as err:
        text: str = str(err)
        return text
    return None


def where(data: str) -> tuple[str, int, int, int, str] | None:
    try:
        decode(data)
    except marlune.JSONDecodeError as err:
        base: json.JSONDecodeError = err
        return base.msg, err.pos, err.lineno, err.colno, err.doc
    return None


def main() -> None:
    assert len(set(ALL_OPTIONS)) == 13  # the two no-op flags are both 0
    stamp = datetime.datetime(2024, 5, 17, 8, 30, tzinfo=datetime.UTC)
    out: bytes = encode({"b": {3, 1}, "a": stamp}, pretty=True)
    assert decode(out) == {"a": "2024-05-17T08:30:00+00:00", "b": [1, 3]}
    assert decode(bytearray(b"[1]")) == decode(memoryview(b"[1]")) == [1]
    assert marlune.dumps([1], option=marlune.OPT_APPEND_NEWLINE) == b"[1]\n"
    assert refusal({}) == "marlune does not support OPT_NON_STR_KEYS"
    assert where("[1,\n 2") == ("unexpected character", 5, 2, 2, "[1,\n 2")
    version: str = marlune.__version__
    assert version.count(".") >= 2
    fastpath: bool = marlune._str_fastpath
    assert fastpath in (True, False)


if __name__ == "__main__":
    main()
