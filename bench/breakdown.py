"""Where the time goes: loads by stage, and the share of dumps in floats and strings.

Loads is measured inside marlune when the extension has the private entry point

    marlune.marlune._breakdown("loads", doc, number) -> dict[str, int]

which returns the nanoseconds that `number` runs spend per part: "stage1" (stage 1 alone),
"stage2" (the parser without objects, less stage 1) and "build" (loads, less the parser).
Loads builds objects while it parses, window by window, so a fault appended to a document
no longer stops it before the objects are made: without the entry point there is no
breakdown. Dumps is approximated from outside, as APPROXIMATIONS says, and printed as such.
"""

import gc
from time import perf_counter_ns

from .report import text_table, failures, fmt_time
from .runner import check, measure, summarize

APPROXIMATIONS = {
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
    hook = getattr(marlune_mod.marlune, "_breakdown", None)
    if hook is None:
        return "this marlune has no _breakdown entry point"
    reason = check("loads", marlune_mod.loads, doc)
    if reason:
        return reason
    parts = _hooked(hook, "loads", doc.data, budget_ns)
    parts["total"] = sum(parts.values())
    return parts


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
        out.append("measured inside marlune (_breakdown): stage 1 timed alone over the whole document; "
                   "stage 2 = the parser\nwindow by window with the values dropped, less stage 1; "
                   "object building = loads, less the parser")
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
        out.append("approximated from outside, msgspec the same way for reference:\n"
                   + "\n".join(APPROXIMATIONS["dumps"]))
    if failures(rows):
        out.append("\n".join(failures(rows)))
    return "\n\n".join(out), rows

