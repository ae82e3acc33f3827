"""The benchmark's own logic: its documents, its round-trip check and its summary. Nothing here
times anything; runner.measure is replaced where a case would be timed."""

import datetime as dt
import json
import re
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from bench import report, runner
from bench.documents import generated

CHECKOUT = Path(__file__).resolve().parents[1]

DIGESTS = """
import hashlib, json, sys
from bench.documents import compact, generated
docs, _ = generated()
print(json.dumps({d.name: [hashlib.sha256(compact(d.expect)).hexdigest(), d.data is None, d.kind]
                  for d in docs}))
"""


def test_generated_documents_are_the_same_in_every_process():
    # different hash seeds: any dependence on set or dict-of-hash order would show
    runs = [subprocess.run([sys.executable, "-c", DIGESTS], cwd=CHECKOUT, check=True, capture_output=True,
                           text=True, env={"PYTHONHASHSEED": seed, "PATH": "/usr/bin:/bin"}).stdout
            for seed in ("1", "2")]
    first, second = (json.loads(r) for r in runs)
    assert first == second
    assert {"gen-records", "gen-floats", "gen-ints", "gen-unicode", "gen-escapes", "gen-deep"} <= set(first)
    assert first["gen-datetimes"][1:] == [True, "datetime"]


def test_generated_documents_hold_what_they_are_for():
    docs = {d.name: d for d in generated()[0]}
    text = docs["gen-unicode"].data.decode()
    assert any(ord(c) > 0xFFFF for c in text) and sum(c.isascii() for c in text) < len(text) / 2
    assert docs["gen-escapes"].data.count(b"\\") > len(docs["gen-escapes"].data) / 10
    depth, value = 0, docs["gen-deep"].obj[0]
    while isinstance(value, (list, dict)):
        value, depth = (value[0] if isinstance(value, list) else value["k"]), depth + 1
    assert depth == 200
    assert all(type(v) is float for v in docs["gen-floats"].obj)
    assert {type(v) for v in docs["gen-datetimes"].obj} == {dt.datetime, dt.date, dt.time}


DOC = SimpleNamespace(obj={"a": [1, 1.5, True, None, "é\n"]}, expect={"a": [1, 1.5, True, None, "é\n"]},
                      data=b'{"a":[1,1.5,true,null,"\\u00e9\\n"]}', kind="plain", name="doc")


def _raises(_):
    raise NotImplementedError("not yet")


@pytest.mark.parametrize("op, fn, reason", [
    ("dumps", lambda o: json.dumps(o).encode(), None),
    ("loads", json.loads, None),
    ("dumps", _raises, "NotImplementedError: not yet"),
    ("loads", _raises, "NotImplementedError: not yet"),
    ("dumps", json.dumps, "returned str, not bytes"),
    ("dumps", lambda o: b'{"a":[1,1.5,true,null,"\\u00e9\\n"]', "output is not JSON: Expecting ',' delimiter: line 1 column 34 (char 33)"),
    ("dumps", lambda o: b'{"a":[1,1.4999999999999998,true,null,"\\u00e9\\n"]}', "$.a[1]: 1.4999999999999998 instead of 1.5"),
    ("dumps", lambda o: b'{"a":[1.0,1.5,true,null,"\\u00e9\\n"]}', "$.a[0]: float 1.0 instead of int 1"),
    ("loads", lambda b: {"a": [1, 1.5, 1, None, "é\n"]}, "$.a[2]: int 1 instead of bool True"),
    ("loads", lambda b: {"a": [1, 1.5, True, None]}, "$.a: 4 items instead of 5"),
    ("loads", lambda b: {"a": [1, 1.5, True, None, "e\n"]}, "$.a[4]: 'e\\n' instead of 'é\\n'"),
    ("loads", lambda b: {"b": []}, "$: keys ['a', 'b'] differ"),
])
def test_check_names_what_is_wrong(op, fn, reason):
    assert runner.check(op, fn, DOC) == reason


def test_a_failing_library_is_marked_and_never_timed(monkeypatch):
    timed = []

    def fake_measure(calls, *args, **kwargs):
        timed.extend(calls)
        return {name: [3.0, 1.0, 2.0] for name in calls}

    monkeypatch.setattr(runner, "measure", fake_measure)
    libs = [SimpleNamespace(name="broken", calls={"loads": _raises}, notes={}),
            SimpleNamespace(name="good", calls={"loads": json.loads}, notes={}),
            SimpleNamespace(name="dumps-only", calls={"dumps": json.dumps}, notes={})]
    rows = runner.run_case("loads", DOC, libs, budget_ns=1, sample_ns=1)
    assert timed == ["good"]
    assert [(r["lib"], r["status"]) for r in rows] == [("broken", "fail"), ("good", "ok")]
    assert "median_ns" not in rows[0] and rows[1]["median_ns"] == 2.0


def _row(doc, lib, ns):
    return {"op": "dumps", "doc": doc, "lib": lib, "path": "dumps", "note": "",
            **({"status": "ok", "median_ns": ns, "iqr_pct": 1.0} if ns else {"status": "fail", "reason": "x"})}


def test_summary_and_table_from_known_figures():
    results = [_row("a", "marlune", 1e3), _row("a", "p", 2e3), _row("a", "q", 3e3),
               _row("b", "marlune", 3e3), _row("b", "p", 2e3), _row("b", "q", 8e3),
               _row("c", "marlune", None), _row("c", "p", 5e3), _row("c", "q", None)]
    # marlune over the fastest peer: 0.5 on a, 1.5 on b, geometric mean sqrt(0.75); c failed
    assert report.summary(results, "dumps") == (
        "dumps: marlune / fastest peer, geometric mean over 2 documents: 0.866 (marlune faster); "
        "fastest on 1 of 2; failed on 1")
    cells = [re.split(r"\s{2,}", line.strip()) for line in report.table(results, "dumps").splitlines()]
    assert cells[0] == ["dumps", "marlune", "p", "q"]
    assert cells[2:] == [["a", "*1us 1.00x ±1%", "2us 2.00x ±1%", "3us 3.00x ±1%"],
                         ["b", "3us 1.00x ±1%", "*2us 0.67x ±1%", "8us 2.67x ±1%"],
                         ["c", "fail", "*5us ±1%", "fail"]]
