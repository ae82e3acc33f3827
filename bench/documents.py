"""The documents: every file of the corpus folder, and generated ones that run anywhere.

Generated documents come from fixed seeds, so two runs (and two machines) time the same
bytes. Each stresses one shape: records, floats, integers, non-ASCII text, escapes, deep
nesting, long text values, a numeric mesh, short strings, wide objects. Two exercise the
option paths and are dumps-only: datetimes and numpy arrays.
"""

import datetime as dt
import json
import random
from dataclasses import dataclass
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = CHECKOUT.parent / "shared" / "corpus"


@dataclass
class Doc:
    name: str
    source: str  # "corpus" or "generated"
    obj: object  # what dumps gets
    expect: object  # what json.loads of any library's dumps output must equal
    data: bytes | None  # what loads gets; None for a dumps-only document
    kind: str = "plain"  # "plain", "datetime" or "numpy": which dumps call each library uses
    size: int = 0  # bytes of compact JSON text


def compact(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()


def corpus(folder: Path, names=None) -> tuple[list[Doc], list[str]]:
    """The documents of the folder (those in `names`, or all) and notes on any left out."""
    docs, notes = [], []
    for path in sorted(folder.glob("*.json")):
        if names is not None and path.stem not in names:
            continue
        data = path.read_bytes()
        try:
            obj = json.loads(data)
        except ValueError as exc:
            notes.append(f"{path.name} left out: not JSON that json.loads reads ({exc})")
            continue
        docs.append(Doc(path.stem, "corpus", obj, obj, data, size=len(data)))
    return docs, notes


# ---- generated ---------------------------------------------------------------------------

ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.:/"
# Latin-1, Greek, Cyrillic, Devanagari, CJK, Hangul, and astral emoji: 2, 3 and 4 UTF-8 bytes
NON_ASCII = "àéîõüßçñøåæ" "αβγδεζηθλμπσω" "абвгдежзийклмн" "अआइईउऊक" "漢字仮名交じり文東京" "한국어" "😀🚀🎉🌍"
LATIN = "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿßœčšžłńść"
CJK = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学" "ひらがなカタカナ" "한국어문장"
EMOJI = "😀😂🥰😎🤔🙃👍🙏🎉🚀🌍🌸🍕⚽🎵💡🔥✨"
ESCAPED = '"\\\n\t\r\b\f\x00\x01\x1f/'


def _word(rng: random.Random, alphabet: str, lo: int, hi: int) -> str:
    return "".join(rng.choices(alphabet, k=rng.randint(lo, hi)))


def _float(rng: random.Random) -> float:
    pick = rng.randrange(5)
    if pick == 0:
        return rng.random()
    if pick == 1:
        return round(rng.uniform(-1000, 1000), 2)  # prices, coordinates
    if pick == 2:
        return float(rng.randint(-10**6, 10**6))  # integral floats
    if pick == 3:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300)  # scientific form
    return rng.gauss(0, 1e6)


def _int(rng: random.Random) -> int:
    bits = rng.choice((7, 16, 32, 53, 63))
    return rng.randint(-(2**bits), 2**bits - 1)


def records(rng):
    def one(i):
        return {
            "id": i,
            "name": _word(rng, ASCII, 4, 24),
            "active": rng.random() < 0.5,
            "score": _float(rng),
            "count": rng.randint(0, 10**6),
            "tags": [_word(rng, ASCII[:26], 3, 8) for _ in range(rng.randint(0, 4))],
            "parent": None if rng.random() < 0.3 else rng.randint(0, i + 1),
            "pos": {"x": round(rng.uniform(-180, 180), 6), "y": round(rng.uniform(-90, 90), 6)},
        }

    return [one(i) for i in range(3000)]


def floats(rng):
    return [_float(rng) for _ in range(60000)]


def ints(rng):
    return [_int(rng) for _ in range(60000)]


def unicode_text(rng):
    mixed = NON_ASCII + "    ,."
    return {"title": _word(rng, NON_ASCII, 20, 40),
            "paragraphs": [_word(rng, mixed, 500, 3000) for _ in range(150)]}


def escapes(rng):
    heavy = ESCAPED * 3 + ASCII[:20] + "é"
    return [_word(rng, heavy, 10, 200) for _ in range(4000)]


def deep(rng):
    def chain(depth):
        value = _word(rng, ASCII, 1, 8)
        for level in range(depth):
            value = {"k": value, "n": level} if level % 2 else [value, rng.randint(0, 99)]
        return value

    # 200 levels: within every library's limits (the lowest is marlune's 254 on dumps)
    return [chain(200) for _ in range(150)]


def _text(rng: random.Random, nbytes: int) -> str:
    """Prose of about `nbytes` UTF-8 bytes; its mix of scripts changes from one value to the
    next: plain ASCII, accented Latin, CJK runs and emoji, in varying shares."""
    ascii_share = rng.choice((1.0, 0.95, 0.8, 0.5, 0.1))
    words, size = [], 0
    while size < nbytes:
        pick = rng.random()
        if pick < ascii_share:
            word = _word(rng, ASCII[:52], 1, 10)
        elif pick < ascii_share + (1 - ascii_share) / 2:
            word = _word(rng, ASCII[:26] + LATIN, 2, 10)
        elif rng.random() < 0.85:
            word = _word(rng, CJK, 2, 12)
        else:
            word = _word(rng, EMOJI, 1, 3)
        words.append(word)
        size += len(word.encode()) + 1
    return " ".join(words)


def longtext(rng):
    def one(i):
        return {
            "id": i,
            "title": _text(rng, rng.randint(20, 80)),
            "description": _text(rng, rng.randint(200, 5000)),
            "author": {"name": _text(rng, 16), "locale": rng.choice(("en", "fr", "de", "ja", "zh", "ko"))},
            "sections": [{"heading": _text(rng, rng.randint(10, 40)), "body": _text(rng, rng.randint(200, 1500))}
                         for _ in range(rng.randint(0, 2))],
        }

    return {"kind": "articles", "items": [one(i) for i in range(500)]}


def _significant(rng: random.Random, value: float) -> float:
    digits = rng.randint(6, 17)
    return float(f"{value:.{digits - 1}e}")


def mesh(rng):
    def part(name, vertices, faces):
        scale = 10.0 ** rng.randint(-2, 3)
        return {
            "name": name,
            "positions": [_significant(rng, rng.uniform(-scale, scale)) for _ in range(3 * vertices)],
            "normals": [[_significant(rng, rng.uniform(-1, 1)) for _ in range(3)] for _ in range(vertices)],
            "uv": [_significant(rng, rng.random()) for _ in range(2 * vertices)],
            "indices": [rng.randrange(vertices) for _ in range(3 * faces)],
        }

    return {"asset": {"generator": "bench", "version": "2.0"},
            "meshes": [part(f"part{i}", n, 2 * n) for i, n in enumerate((6000, 3000, 1500, 400, 100))]}


def short_strings(rng):
    def one():
        pick = rng.random()
        if pick < 0.7:
            return _word(rng, ASCII[:62], 1, 12)
        if pick < 0.9:
            return _word(rng, ASCII[:26] + LATIN, 1, 10)
        return _word(rng, CJK + EMOJI, 1, 4)

    return [[one() for _ in range(rng.randint(100, 2000))] for _ in range(120)]


def wide(rng):
    # a wide schema that rows share, as tables exported row by row do, and some odd keys
    columns = [f"{_word(rng, ASCII[:26], 3, 10)}_{i}" for i in range(600)]

    def value():
        pick = rng.randrange(6)
        return (rng.randint(-1000, 10**6), _float(rng), _word(rng, ASCII, 0, 16), rng.random() < 0.5, None,
                _word(rng, LATIN + ASCII[:26], 1, 8))[pick]

    def one(i):
        keys = sorted(rng.sample(range(len(columns)), rng.randint(200, 500)))
        row = {columns[k]: value() for k in keys}
        if i % 10 == 0:
            row[_word(rng, ASCII[:26] + LATIN, 6, 20)] = value()
        return row

    return [one(i) for i in range(250)]


def datetimes(rng):
    zones = [dt.timezone(dt.timedelta(minutes=m)) for m in (-480, -300, 60, 120, 330, 540)]

    def moment():
        value = dt.datetime(rng.randint(1970, 2038), rng.randint(1, 12), rng.randint(1, 28),
                            rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                            rng.choice((0, rng.randint(1, 999999))))
        # aware ones avoid offset zero, which some libraries write as "Z"
        return value.replace(tzinfo=rng.choice(zones)) if rng.random() < 0.5 else value

    values = []
    for i in range(40000):
        pick = i % 8
        values.append(moment() if pick < 6 else moment().date() if pick == 6 else moment().time())
    return values


def numpy_arrays(rng):
    import numpy as np

    return {
        "float64": np.array([_float(rng) for _ in range(50000)], dtype=np.float64),
        "int64": np.array([_int(rng) for _ in range(30000)], dtype=np.int64).reshape(300, 100),
        "bool": np.array([rng.random() < 0.5 for _ in range(20000)], dtype=np.bool_),
    }


def to_builtin(obj):
    """What a user hands a library without numpy support: the arrays as lists."""
    if isinstance(obj, dict):
        return {k: to_builtin(v) for k, v in obj.items()}
    return obj.tolist() if hasattr(obj, "tolist") else obj


def isoformat(obj):
    """The `default` hook that the datetime document needs for libraries without dates."""
    return obj.isoformat()


GENERATORS = {  # name: (function, seed)
    "gen-records": (records, 1),
    "gen-floats": (floats, 2),
    "gen-ints": (ints, 3),
    "gen-unicode": (unicode_text, 4),
    "gen-escapes": (escapes, 5),
    "gen-deep": (deep, 6),
    "gen-longtext": (longtext, 9),
    "gen-mesh": (mesh, 10),
    "gen-shortstrings": (short_strings, 11),
    "gen-wide": (wide, 12),
    "gen-datetimes": (datetimes, 7),
    "gen-numpy": (numpy_arrays, 8),
}


def generated(names=None) -> tuple[list[Doc], list[str]]:
    """The generated documents (those in `names`, or all) and notes on any left out."""
    docs, notes = [], []
    for name, (make, seed) in GENERATORS.items():
        if names is not None and name not in names:
            continue
        try:
            obj = make(random.Random(seed))
        except ImportError as exc:
            notes.append(f"{name} left out: {exc}")
            continue
        if make is datetimes:
            expect = [isoformat(v) for v in obj]
            docs.append(Doc(name, "generated", obj, expect, None, "datetime", len(compact(expect))))
        elif make is numpy_arrays:
            expect = to_builtin(obj)
            docs.append(Doc(name, "generated", obj, expect, None, "numpy", len(compact(expect))))
        else:
            data = compact(obj)
            docs.append(Doc(name, "generated", obj, obj, data, size=len(data)))
    return docs, notes
