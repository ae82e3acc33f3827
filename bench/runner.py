"""Checking and timing.

A library is timed on a document only after its output has been checked: dumps output
must read back (with json.loads; the marshal floor with marshal.loads) to the expected
value, loads output must equal it, with
types compared strictly (1 is not 1.0, True is not 1) and floats exactly. A library that
fails is marked with the reason and left out of the timing.

Timing: a warm-up, then rounds until the budget is spent; every round takes one sample of
each library, starting each round with the next library, so drift on a shared machine hits
all of them alike. A sample is the mean of enough back-to-back calls to last about
`sample_ns`. The garbage collector is off while a case runs and collected before it.
"""

import gc
import json
import math
import statistics
import threading
from itertools import repeat
from time import perf_counter_ns


def same(got, want, path="$"):
    """None when `got` equals `want` strictly; otherwise where and how they differ."""
    stack = [(got, want, path)]
    while stack:
        a, b, where = stack.pop()
        if type(a) is not type(b):
            return f"{where}: {type(a).__name__} {_short(a)} instead of {type(b).__name__} {_short(b)}"
        if isinstance(b, dict):
            if a.keys() != b.keys():
                return f"{where}: keys {sorted(a.keys() ^ b.keys())[:3]} differ"
            stack.extend((a[k], b[k], f"{where}.{k}") for k in b)
        elif isinstance(b, list):
            if len(a) != len(b):
                return f"{where}: {len(a)} items instead of {len(b)}"
            stack.extend((x, y, f"{where}[{i}]") for i, (x, y) in enumerate(zip(a, b)))
        elif isinstance(b, float):
            if a != b or math.copysign(1, a) != math.copysign(1, b):
                return f"{where}: {a!r} instead of {b!r}"
        elif a != b:
            return f"{where}: {_short(a)} instead of {_short(b)}"
    return None


def _short(value) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def check(op: str, fn, doc, arg=None, read_back=None) -> str | None:
    """None when `fn` handles `doc` correctly for `op`; otherwise the reason. `arg` replaces
    the document's own input (loads: its JSON bytes) and `read_back` json.loads."""
    try:
        out = fn(arg if arg is not None else doc.obj if op == "dumps" else doc.data)
    except Exception as exc:  # a failing library is a result, not a crash
        return f"{type(exc).__name__}: {exc}".splitlines()[0][:120]
    if op == "dumps":
        if not isinstance(out, bytes):
            return f"returned {type(out).__name__}, not bytes"
        try:
            out = (read_back or json.loads)(out)
        except ValueError as exc:
            return f"output is not {'JSON' if read_back is None else 'readable'}: {exc}"
    return same(out, doc.expect)


def measure(calls: dict, budget_ns: int, sample_ns: int, warmup: int = 3, min_rounds: int = 5,
            max_rounds: int = 100_000) -> dict:
    """Times each (fn, arg) of `calls`, interleaved; per name the per-call times in ns."""
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        batch = {}
        for name, (fn, arg) in calls.items():
            best = math.inf
            for _ in range(warmup):  # the check before already ran it once
                t0 = perf_counter_ns()
                fn(arg)
                best = min(best, perf_counter_ns() - t0)
            batch[name] = max(1, round(sample_ns / max(best, 1)))
        names = list(calls)
        samples = {name: [] for name in names}
        start, rounds = perf_counter_ns(), 0
        while rounds < min_rounds or (perf_counter_ns() - start < budget_ns and rounds < max_rounds):
            shift = rounds % len(names)
            for name in names[shift:] + names[:shift]:
                fn, arg = calls[name]
                n = batch[name]
                t0 = perf_counter_ns()
                for _ in repeat(None, n):
                    fn(arg)
                samples[name].append((perf_counter_ns() - t0) / n)
            rounds += 1
        return samples
    finally:
        if was_enabled:
            gc.enable()


def summarize(times: list[float]) -> dict:
    """Median, the interquartile range as a percentage of it, and the fastest sample."""
    median = statistics.median(times)
    if len(times) >= 2:
        q1, _, q3 = statistics.quantiles(times, n=4, method="inclusive")
        iqr = 100.0 * (q3 - q1) / median
    else:
        iqr = 0.0
    return {"median_ns": median, "iqr_pct": round(iqr, 2), "min_ns": min(times), "samples": len(times)}


def scratch_alone(fn, arg, scratch) -> int:
    """The scratch that one call on `arg` held, read in a new thread: a thread keeps its scratch
    from call to call, so on this one the figure would be the largest document's so far."""
    held = []

    def call():
        fn(arg)
        held.append(scratch())

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    if not held:
        raise RuntimeError("the scratch call failed in its thread")
    return held[0]


def run_case(op: str, doc, libs, budget_ns: int, sample_ns: int, quick: bool = False) -> list[dict]:
    """Checks then times every library on one document; one result row per library (a floor's
    row says `floor`), marlune's loads row with the scratch it held when it can tell."""
    path = op if doc.kind == "plain" else f"{op}-{doc.kind}"
    rows, calls = [], {}
    for lib in libs:
        fn = lib.calls.get(path)
        if fn is None:
            continue
        loads_input = getattr(lib, "loads_input", None)
        arg = doc.obj if op == "dumps" else loads_input(doc) if loads_input else doc.data
        row = {"op": op, "doc": doc.name, "lib": lib.name, "path": path, "note": lib.notes.get(path, "")}
        if getattr(lib, "floor", False):
            row["floor"] = True
        reason = check(op, fn, doc, arg, getattr(lib, "read_back", None))
        if reason:
            row.update(status="fail", reason=reason)
        else:
            row["status"] = "ok"
            calls[lib.name] = (fn, arg)
            if op == "loads" and (scratch := getattr(lib, "scratch", None)):
                row.update(scratch_bytes=scratch_alone(fn, arg, scratch), doc_bytes=len(arg))
        rows.append(row)
    if calls:
        timed = measure(calls, budget_ns, sample_ns, *((1, 3) if quick else (3, 5)))
        for row in rows:
            if row["status"] == "ok":
                row.update(summarize(timed[row["lib"]]))
    return rows
