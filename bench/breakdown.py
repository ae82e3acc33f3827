"""Where the time goes: loads by stage, and the share of dumps in floats and strings.

Measured inside marlune when the extension has the private entry point

    marlune.marlune._breakdown(op, obj, number) -> dict[str, int]

which runs `op` on `obj` `number` times and returns the nanoseconds spent in total per part:
for op "loads" (obj: bytes) the keys "stage1", "stage2" and "build"; for op "dumps" (obj: a
value) the keys "total", "float" and "escape". Without it, the figures are approximated
from outside, as APPROXIMATIONS says, and printed as such.
"""

import gc
from time import perf_counter_ns

from .report import text_table, failures, fmt_time
from .runner import check, measure, summarize

APPROXIMATIONS = {
    "loads": [
        "approximated from outside (marlune has no _breakdown entry point):",
        "  stage 1       = loads(doc + '\\n\"'): an open string, found by stage 1 after its full pass",
        "  stage 1 + 2   = loads(doc + '\\n0'): extra data, found by stage 2 after the whole grammar",
        "  build         = loads(doc) - (stage 1 + 2)",
        "  both error runs minus JSONDecodeError(msg, doc, pos) raised in Python with the pos",
        "  that marlune reported (its line and column count); not subtracted: marlune's own",
        "  character count for that pos. The document is passed as str, so no error run decodes",
        "  it. 'stage 1' includes copying the input into the scratch. This relies on loads",
        "  validating the whole document before it builds any object.",
    ],
    "dumps": [
        "  float text    = dumps(list of the document's floats) - dumps(as many None)",
        "  string writing = dumps(list of the document's strings, keys included) - dumps(as many None);",
        "  this is all string writing (copy and escaping together), measured out of context",
        "  (homogeneous lists, warm caches).",
    ],
}


def _median(samples):
    return {name: summarize(times)["median_ns"] for name, times in samples.items()}


def _hooked(hook, op, obj, budget_ns):
    """Per-call medians of the parts reported by marlune's own entry point."""
    parts = {}
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        start, rounds = perf_counter_ns(), 0
        while rounds < 5 or (perf_counter_ns() - start < budget_ns and rounds < 100_000):
            for key, ns in hook(op, obj, 10).items():
                parts.setdefault(key, []).append(ns / 10)
            rounds += 1
    finally:
        if was_enabled:
            gc.enable()
    return {key: summarize(v)["median_ns"] for key, v in parts.items()}


def loads_stages(marlune_mod, doc, budget_ns, sample_ns):
    """{"total", "stage1", "stage2", "build"} in ns per call, or a reason string."""
    loads, error = marlune_mod.loads, marlune_mod.JSONDecodeError
    hook = getattr(marlune_mod.marlune, "_breakdown", None)
    if hook is not None:
        parts = _hooked(hook, "loads", doc.data, budget_ns)
        parts["total"] = sum(parts.values())
        return parts
    reason = check("loads", loads, doc)
    if reason:
        return reason
    text = doc.data.decode()
    s1, s12 = text + '\n"', text + "\n0"
    pos = {}
    for bad in (s1, s12):
        try:
            loads(bad)
            return "loads accepted a document with a fault appended"
        except error as exc:
            pos[bad] = exc.pos

    def failing(s):
        def run(_):
            try:
                loads(s)
            except error:
                pass
        return run

    def raising(s):
        def run(_):
            try:
                raise error("x", s, pos[s])
            except error:
                pass
        return run

    calls = {"full": (loads, text), "s1": (failing(s1), None), "s12": (failing(s12), None),
             "e1": (raising(s1), None), "e12": (raising(s12), None)}
    t = _median(measure(calls, budget_ns, sample_ns))
    upto1, upto2 = t["s1"] - t["e1"], t["s12"] - t["e12"]
    return {"total": t["full"], "stage1": upto1, "stage2": upto2 - upto1, "build": t["full"] - upto2}


def parts_of(obj):
    """The floats and the strings (keys included) of a document."""
    floats, strings, stack = [], [], [obj]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            strings.extend(v)
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)
        elif isinstance(v, float):
            floats.append(v)
        elif isinstance(v, str):
            strings.append(v)
    return floats, strings


def dumps_shares(lib, marlune_mod, doc, budget_ns, sample_ns):
    """{"total", "float", "escape"} in ns per call, or a reason string."""
    hook = getattr(marlune_mod.marlune, "_breakdown", None) if lib.name == "marlune" else None
    if hook is not None:
        return _hooked(hook, "dumps", doc.obj, budget_ns)
    dumps = lib.calls["dumps"]
    reason = check("dumps", dumps, doc)
    if reason:
        return reason
    floats, strings = parts_of(doc.obj)
    calls = {"total": (dumps, doc.obj), "f": (dumps, floats), "fn": (dumps, [None] * len(floats)),
             "s": (dumps, strings), "sn": (dumps, [None] * len(strings))}
    t = _median(measure(calls, budget_ns, sample_ns))
    return {"total": t["total"], "float": t["f"] - t["fn"], "escape": t["s"] - t["sn"]}


def _part(ns, total):
    return f"{fmt_time(ns)} {100 * ns / total:.0f}%" if ns >= 0 else f"~0 (-{fmt_time(-ns)}, noise)"


def run(libs, docs, ops, budget_ns, sample_ns, progress, say) -> tuple[str, list]:
    """The breakdown report and its figures as rows for the JSON file."""
    import marlune

    hooked = hasattr(marlune.marlune, "_breakdown")
    by_name = {lib.name: lib for lib in libs}
    out, rows = [], []
    if "loads" in ops:
        body = []
        cases = [d for d in docs if d.data is not None]
        for i, doc in enumerate(cases):
            progress(f"breakdown loads {doc.name} [{i + 1}/{len(cases)}]")
            got = loads_stages(marlune, doc, budget_ns, sample_ns)
            rows.append({"op": "loads", "doc": doc.name, "lib": "marlune",
                         **({"status": "fail", "reason": got} if isinstance(got, str) else {"status": "ok", **got})})
            if isinstance(got, str):
                body.append([doc.name, f"{doc.size / 1e3:.0f}KB", "fail", "", "", ""])
                continue
            total = got["total"]
            rate = f" {doc.size / got['stage1']:.2f}GB/s" if got["stage1"] > 0 else ""
            body.append([doc.name, f"{doc.size / 1e3:.0f}KB", fmt_time(total), _part(got["stage1"], total) + rate,
                         _part(got["stage2"], total), _part(got["build"], total)])
        out.append(text_table(["loads", "size", "total", "stage 1", "stage 2", "object building"], body))
        out.append("measured inside marlune (_breakdown)" if hooked else "\n".join(APPROXIMATIONS["loads"]))
    if "dumps" in ops:
        body = []
        names = {d.name for d in docs}
        wanted = [d for d in docs if d.kind == "plain"
                  and (d.name in ("canada", "twitter") or not {"canada", "twitter"} & names)]
        chosen = [by_name[n] for n in ("marlune", "msgspec") if n in by_name]
        for i, doc in enumerate(wanted):
            progress(f"breakdown dumps {doc.name} [{i + 1}/{len(wanted)}]")
            for lib in chosen:
                got = dumps_shares(lib, marlune, doc, budget_ns, sample_ns)
                rows.append({"op": "dumps", "doc": doc.name, "lib": lib.name,
                             **({"status": "fail", "reason": got} if isinstance(got, str) else {"status": "ok", **got})})
                if isinstance(got, str):
                    body.append([doc.name, lib.name, "fail", "", ""])
                else:
                    body.append([doc.name, lib.name, fmt_time(got["total"]), _part(got["float"], got["total"]),
                                 _part(got["escape"], got["total"])])
        if not wanted:
            say("dumps breakdown: no plain document among those chosen")
        out.append(text_table(["dumps", "library", "total", "float text", "string writing"], body))
        out.append(("marlune: measured inside marlune (_breakdown); msgspec, for reference, approximated"
                    if hooked else "approximated from outside (marlune has no _breakdown entry point), "
                    "msgspec the same way for reference:") + "\n" + "\n".join(APPROXIMATIONS["dumps"]))
    if failures(rows):
        out.append("\n".join(failures(rows)))
    return "\n\n".join(out), rows

