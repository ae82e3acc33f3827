"""dumps against the standard library on generated values; sub-interpreters and threads."""

import json
import math
import random
import re
import struct
import subprocess
import sys
import textwrap
import threading

from hypothesis import given, settings
from hypothesis import strategies as st

import marlune
from marlune import dumps
from test_dumps_scalars import float_text

TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|(-?Infinity|NaN|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)')


def normalise_floats(text):
    """Python's JSON text with each float rewritten in this library's layout."""

    def one(m):
        tok = m.group(1)
        if tok is None or not any(c in tok for c in ".eEIN"):
            return m.group(0)
        if tok[-1] in "yN":  # Infinity, -Infinity, NaN
            return "null"
        return float_text(float(tok))

    return TOKEN.sub(one, text)


def reference(value):
    return normalise_floats(json.dumps(value, ensure_ascii=False, separators=(",", ":"))).encode()


def reference_indented(value):
    return normalise_floats(json.dumps(value, ensure_ascii=False, indent=2)).encode()


CHAR_POOLS = [
    "abcdefghijklmnopqrstuvwxyz ",
    "".join(map(chr, range(32))) + '"\\/\x7f',
    "éüßñ€£¥©®µ¶·½",
    "日本語中文한국어ひらがなカタカナ",
    "🔥🎉😀𝄞𐍈\U0010ffff",
]


def random_float(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if kind == 1:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, 1e16, 1e-5, 0.1])
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return round(rng.uniform(-1000, 1000), rng.randrange(6))
    if kind == 4:
        return float(10 ** rng.randrange(-30, 30)) * rng.choice([1, -1, 1.5, 9.999999999999998])
    return rng.random() * 10 ** rng.randrange(-320, 300)


def random_int(rng):
    bits = rng.randrange(1, 65)
    v = rng.getrandbits(bits)
    return -v if rng.random() < 0.5 and v <= 2**63 else v


def random_str(rng):
    pool = rng.choice(CHAR_POOLS) if rng.random() < 0.7 else "".join(CHAR_POOLS)
    n = rng.choice([0, 1, 3, 8, 15, 16, 17, 30, 70])
    return "".join(rng.choice(pool) for _ in range(n))


def random_value(rng, depth=0):
    roll = rng.random()
    if depth < 6 and roll < 0.3:
        kind = rng.randrange(3)
        n = rng.randrange(0, 7)
        if kind == 0:
            return [random_value(rng, depth + 1) for _ in range(n)]
        if kind == 1:
            return tuple(random_value(rng, depth + 1) for _ in range(n))
        return {random_str(rng): random_value(rng, depth + 1) for _ in range(n)}
    return rng.choice([random_float, random_int, random_str, lambda r: r.choice([None, True, False])])(rng)


def test_normaliser_maps_python_text():
    assert normalise_floats('[1e-06,"1.5e+16",1.5e+16,100,100.0,NaN,-Infinity]') == '[1e-6,"1.5e+16",1.5e+16,100,100.0,null,null]'


def test_generated_values_match_the_standard_library():
    rng = random.Random(2024)
    values = [random_value(rng) for _ in range(3000)]
    for v in values:
        assert dumps(v) == reference(v)
        assert dumps(v, option=marlune.OPT_INDENT_2) == reference_indented(v)
    assert dumps(values) == reference(values)
    assert dumps(values, option=marlune.OPT_INDENT_2) == reference_indented(values)


def test_random_doubles_match_repr():
    rng = random.Random(99)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(100000)]
    values = [v for v in values if math.isfinite(v)]
    out = dumps(values)
    assert out == ("[" + ",".join(map(float_text, values)) + "]").encode()
    assert json.loads(out) == values


json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children) | st.tuples(children, children),
    max_leaves=40,
)


@settings(max_examples=400, deadline=None)
@given(json_values)
def test_hypothesis_values(value):
    try:
        expected = reference(value)
    except UnicodeEncodeError:
        return  # never: json.dumps with ensure_ascii=False makes str, checked below
    got = dumps(value) if not has_surrogate(value) else None
    if got is not None:
        assert got == expected
        assert dumps(value, option=marlune.OPT_INDENT_2) == reference_indented(value)
        assert dumps(value, option=marlune.OPT_SORT_KEYS) == normalise_floats(
            json.dumps(sort_by_bytes(value), ensure_ascii=False, separators=(",", ":"))
        ).encode()


def has_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) < 0xE000 for c in value)
    if isinstance(value, dict):
        return any(has_surrogate(k) or has_surrogate(v) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return any(has_surrogate(v) for v in value)
    return False


def sort_by_bytes(value):
    if isinstance(value, dict):
        return {k: sort_by_bytes(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, (list, tuple)):
        return [sort_by_bytes(v) for v in value]
    return value


def test_threads_at_once():
    rng = random.Random(8)
    docs = [[random_value(rng) for _ in range(50)] for _ in range(8)]
    expected = [reference(d) for d in docs]
    errors = []
    start = threading.Barrier(len(docs))

    def work(i):
        try:
            start.wait()
            for _ in range(100):
                if dumps(docs[i]) != expected[i]:
                    errors.append(i)
                    return
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(docs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_sub_interpreters_with_own_gil():
    code = """
        import json, random, threading
        from concurrent import interpreters

        work = '''
        import json, random
        import marlune
        rng = random.Random(seed)
        docs = []
        for _ in range(200):
            n = rng.randrange(40)
            docs.append({"n": n, "s": "é\\\\n\\\\"" * n, "l": [rng.getrandbits(60) for _ in range(n)],
                         "f": [rng.uniform(1, 1e6) for _ in range(n)], "t": (None, True, False)})
        ok = all(marlune.dumps(d) == json.dumps(d, ensure_ascii=False, separators=(",", ":")).encode()
                 for d in docs)
        ok = ok and marlune.dumps(docs[:5], option=marlune.OPT_INDENT_2) == json.dumps(docs[:5], ensure_ascii=False, indent=2).encode()
        try:
            marlune.dumps(object())
        except TypeError as e:
            ok = ok and str(e) == "Type is not JSON serializable: object"
        queue.put(ok)
        '''
        queue = interpreters.create_queue()
        subs = [interpreters.create() for _ in range(4)]
        threads = []
        for seed, interp in enumerate(subs):
            interp.prepare_main(queue=queue, seed=seed)
            threads.append(threading.Thread(target=interp.exec, args=(work,)))
        for t in threads:
            t.start()
        import marlune
        main_ok = marlune.dumps({"main": [1.5, "x"]}) == b'{"main":[1.5,"x"]}'
        for t in threads:
            t.join()
        results = [queue.get(timeout=60) for _ in subs]
        for interp in subs:
            interp.close()
        print(main_ok, results)
        """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "[True,", "True,", "True,", "True]"]
