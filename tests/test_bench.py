"""The benchmark's own logic: its documents, its round-trip check and its summary. Nothing here
times anything; runner.measure is replaced where a case would be timed."""

import datetime as dt
import json
import marshal
import re
import subprocess
import sys
from pathlib import Path
from decimal import Decimal
from types import SimpleNamespace

import pytest

import bench.__main__ as bench_main
from bench import isa, peers, report, runner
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
    assert {"gen-records", "gen-floats", "gen-ints", "gen-unicode", "gen-escapes", "gen-deep", "gen-longtext",
            "gen-mesh", "gen-shortstrings", "gen-wide"} <= set(first)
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


def _utf8_widths(text):
    return {len(c.encode()) for c in text}


def _significant_digits(x):
    return len(Decimal(repr(x)).normalize().as_tuple().digits)


def test_documents_of_every_shape_hold_what_they_are_for():
    docs = {d.name: d for d in generated({"gen-longtext", "gen-mesh", "gen-shortstrings", "gen-wide"})[0]}
    for doc in docs.values():
        assert doc.data is not None and 200_000 <= doc.size <= 5_000_000, doc.name
    items = docs["gen-longtext"].obj["items"]
    sizes = [len(i["description"].encode()) for i in items]
    assert 200 <= min(sizes) < 400 and 4600 < max(sizes) <= 5100
    widths = [_utf8_widths(i["description"]) for i in items]
    assert {1} in widths and all(1 in w for w in widths)  # pure ASCII ones, and ASCII in all
    assert any(w >= {1, 2, 3, 4} for w in widths)
    assert all(isinstance(i["author"], dict) for i in items)
    meshes = docs["gen-mesh"].obj["meshes"]
    floats = [x for m in meshes for x in m["positions"] + m["uv"] + [v for n in m["normals"] for v in n]]
    assert all(type(x) is float for x in floats)
    assert {_significant_digits(x) for x in floats} >= set(range(6, 18))
    assert all(type(i) is int and 0 <= i < len(m["normals"]) for m in meshes for i in m["indices"])
    strings = [s for row in docs["gen-shortstrings"].obj for s in row]
    assert all(type(s) is str and 1 <= len(s) <= 12 for s in strings) and len(strings) > 50_000
    assert any(not s.isascii() for s in strings)
    assert min(len(row) for row in docs["gen-wide"].obj) >= 200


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


def test_marshal_floor_is_checked_and_timed_on_its_own_bytes(monkeypatch):
    timed = {}

    def fake_measure(calls, *args, **kwargs):
        timed.update(calls)
        return {name: [1.0] for name in calls}

    monkeypatch.setattr(runner, "measure", fake_measure)
    floor = peers.marshal_floor()
    for op in ("dumps", "loads"):
        (row,) = runner.run_case(op, DOC, [floor], budget_ns=1, sample_ns=1)
        assert row["floor"] is True and row["status"] == "ok", row
    assert timed["marshal"] == (marshal.loads, marshal.dumps(DOC.expect))
    # a date has no marshal form: the datetime document has no floor row
    assert runner.run_case("dumps", SimpleNamespace(**{**vars(DOC), "kind": "datetime"}), [floor], 1, 1) == []


@pytest.mark.parametrize("op, fn, reason", [
    ("dumps", lambda o: marshal.dumps({"a": [1, 1.5, True, None]}), "$.a: 4 items instead of 5"),
    ("dumps", lambda o: b"\xff", "output is not readable: bad marshal data (unknown type code)"),
    ("loads", lambda b: marshal.loads(b) | {"b": 1}, "$: keys ['b'] differ"),
])
def test_marshal_floor_fails_like_a_peer(op, fn, reason):
    lib = peers.marshal_floor()
    arg = lib.loads_input(DOC) if op == "loads" else None
    assert runner.check(op, fn, DOC, arg, lib.read_back) == reason


def _floor_row(doc, ns):
    return _row(doc, "marshal", ns) | {"floor": True}


def test_a_floor_is_shown_but_never_the_fastest_peer():
    results = [_row("a", "marlune", 1e3), _row("a", "p", 2e3), _floor_row("a", 0.5e3),
               _row("b", "marlune", 3e3), _row("b", "p", 2e3), _floor_row("b", 1e3)]
    # marlune over p: 0.5 and 1.5; over the floor: 2 and 3
    assert report.summary(results, "dumps").splitlines() == [
        "dumps: marlune / fastest peer, geometric mean over 2 documents: 0.866 (marlune faster); fastest on 1 of 2",
        "dumps: marlune / marshal floor, geometric mean over 2 documents: 2.449"]
    cells = [re.split(r"\s{2,}", line.strip()) for line in report.table(results, "dumps").splitlines()]
    assert cells[0] == ["dumps", "marlune", "p", "marshal (floor)"]
    assert cells[2:] == [["a", "*1us 1.00x ±1%", "2us 2.00x ±1%", "500ns 0.50x ±1%"],
                         ["b", "3us 1.00x ±1%", "*2us 0.67x ±1%", "1us 0.33x ±1%"]]
    assert report._lead({r["lib"]: r for r in results if r["doc"] == "b"}) == "1.50"


def test_scratch_is_read_after_a_call_on_the_document(monkeypatch):
    monkeypatch.setattr(runner, "measure", lambda calls, *a, **k: {name: [1.0] for name in calls})
    held = []

    def loads(b):  # scratch three times the input; none before the first call
        held.append(3 * len(b))
        return json.loads(b)

    libs = [SimpleNamespace(name="marlune", calls={"loads": loads}, notes={}, scratch=lambda: held[-1]),
            SimpleNamespace(name="p", calls={"loads": json.loads}, notes={})]
    rows = runner.run_case("loads", DOC, libs, 1, 1)
    assert rows[0]["scratch_bytes"] == 3 * len(DOC.data) and rows[0]["doc_bytes"] == len(DOC.data)
    assert "scratch_bytes" not in rows[1]
    lines = report.table(rows, "loads").splitlines()
    assert lines[0].split()[-3:] == ["scratch", "÷", "size"] and lines[2].endswith(" 3.00x")
    # no scratch figure, no column
    assert "scratch" not in report.table(runner.run_case("loads", DOC, libs[1:], 1, 1), "loads")


@pytest.mark.skipif(peers.marlune_library().scratch is None, reason="the extension has no _scratch_bytes")
def test_marlune_scratch_is_each_documents_own(monkeypatch):
    monkeypatch.setattr(runner, "measure", lambda calls, *a, **k: {name: [1.0] for name in calls})
    lib = peers.marlune_library()
    big = SimpleNamespace(**{**vars(DOC), "data": b"[" + b",".join([DOC.data] * 20_000) + b"]",
                             "expect": [DOC.expect] * 20_000})
    # the big one first: the thread that runs the bench keeps its scratch from call to call
    (big_row,), (small_row,) = (runner.run_case("loads", d, [lib], 1, 1) for d in (big, DOC))
    assert small_row["scratch_bytes"] < big_row["scratch_bytes"] / 20
    assert small_row["scratch_bytes"] < len(big.data) / 100


class FakeExtension:
    """The extension's switches for a CPU that has AVX2 and not AVX-512."""

    def __init__(self):
        self.known = {"_stage1": {"scalar", "sse42", "avx2"}, "_utf8_text": {"default", "avx2"},
                      "_float_rows": {"default", "avx2"}}
        self.current = {"_stage1": "avx2", "_utf8_text": "avx2", "_float_rows": "avx2"}
        for attr in self.known:
            setattr(self, attr, lambda name=None, attr=attr: self._switch(attr, name))

    def _switch(self, attr, name):
        if name is None:
            return self.current[attr]
        if name not in self.known[attr]:
            raise ValueError(f"{name} is not supported by this CPU")
        previous, self.current[attr] = self.current[attr], name
        return previous


@pytest.mark.parametrize("name", ["best", "avx2", "sse42", "scalar"])
def test_isa_selects_and_restores_the_implementations(name):
    ext = FakeExtension()
    best = isa.in_use(ext)
    before = isa.select(name, ext)
    assert before == best and isa.in_use(ext) == (isa.CHOICES[name] or best)
    isa.restore(before, ext)
    assert isa.in_use(ext) == best


def test_isa_the_cpu_lacks_is_refused_and_changes_nothing():
    ext = FakeExtension()
    ext.current["_stage1"] = "sse42"  # a partial selection must be undone, not left at avx512's first step
    ext.known["_stage1"].add("avx512")
    before = dict(ext.current)
    with pytest.raises(ValueError, match=r"^--isa avx512: this CPU \(or this build\) cannot run it: avx512 is not"):
        isa.select("avx512", ext)
    assert ext.current == before


def test_isa_on_the_real_extension():
    best = isa.in_use()
    ran = []
    for name, wanted in isa.CHOICES.items():
        try:
            before = isa.select(name)
        except ValueError as exc:
            assert str(exc).startswith(f"--isa {name}: ")
            assert isa.in_use() == best
            continue
        try:
            assert isa.in_use() == (wanted or best)
            ran.append(name)
        finally:
            isa.restore(before)
        assert isa.in_use() == best
    assert {"best", "scalar"} <= set(ran)


def test_a_run_records_its_implementations_and_the_floor(monkeypatch, tmp_path, capsys):
    times = {"marlune": 2.0, "marshal": 1.0}
    monkeypatch.setattr(runner, "measure", lambda calls, *a, **k: {name: [times.get(name, 4.0)] for name in calls})
    monkeypatch.setattr(bench_main, "RESULTS", tmp_path)
    best = isa.in_use()
    bench_main.main(["--docs", "gen-shortstrings", "--no-venv", "--isa", "scalar", "--chart", str(tmp_path / "c.png")])
    assert isa.in_use() == best
    out = capsys.readouterr().out
    assert "marlune ran with --isa scalar: stage 1 scalar, UTF-8 text default, float rows default" in out
    for op in ("dumps", "loads"):
        assert f"{op}: marlune / fastest peer, geometric mean over 1 documents: 0.500" in out
        assert f"{op}: marlune / marshal floor, geometric mean over 1 documents: 2.000" in out
    saved = json.loads((tmp_path / "latest.json").read_text())
    assert saved["meta"]["isa"] == "scalar" and saved["meta"]["implementations"] == isa.CHOICES["scalar"]
    assert {(r["op"], r["status"]) for r in saved["results"] if r["lib"] == "marshal" and r["floor"]} == {
        ("dumps", "ok"), ("loads", "ok")}
    assert (tmp_path / "c.png").stat().st_size > 0


def test_breakdown_parts_come_from_the_extension_and_add_up():
    from bench import breakdown
    import marlune
    doc = next(d for d in generated(["gen-records"])[0])
    parts = breakdown.loads_stages(marlune, doc, budget_ns=0, sample_ns=0)
    assert set(parts) == {"stage1", "stage2", "build", "total"}
    assert parts["stage1"] > 0
    assert parts["total"] == pytest.approx(parts["stage1"] + parts["stage2"] + parts["build"])
    hook = marlune.marlune._breakdown
    for args, error in [(("dumps", doc.data, 1), ValueError), (("loads", doc.data.decode(), 1), TypeError),
                        (("loads", doc.data + b",", 1), ValueError), (("loads", doc.data, 0), ValueError)]:
        with pytest.raises(error):
            hook(*args)
    # without the entry point there is nothing to break down, rather than a wrong figure
    bare = SimpleNamespace(loads=marlune.loads, marlune=SimpleNamespace())
    assert "no _breakdown" in breakdown.loads_stages(bare, doc, budget_ns=0, sample_ns=0)
