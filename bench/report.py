"""Tables, the summary line, the comparison with an earlier run, and the chart."""

import json
import math
from collections import defaultdict
from pathlib import Path


def fmt_time(ns: float) -> str:
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            value = ns / scale
            return f"{value:.4g}{unit}" if value < 1000 else f"{value:.0f}{unit}"
    return f"{ns:.0f}ns"


def _grid(results, op):
    """{doc: {lib: row}} for one operation, and the libraries in order of appearance."""
    grid, libs = {}, []
    for row in results:
        if row["op"] != op:
            continue
        grid.setdefault(row["doc"], {})[row["lib"]] = row
        if row["lib"] not in libs:
            libs.append(row["lib"])
    return grid, libs


def text_table(header, body):
    widths = [max(len(r[i]) for r in [header] + body) for i in range(len(header))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in body])


def _floors(grid) -> set[str]:
    return {lib for cells in grid.values() for lib, r in cells.items() if r.get("floor")}


def _geomean(ratios) -> float:
    return math.exp(sum(map(math.log, ratios)) / len(ratios))


def table(results, op) -> str:
    """One row per document, one column per library (a floor's marked and never starred),
    and for loads the scratch column when marlune reported its scratch."""
    grid, libs = _grid(results, op)
    if not grid:
        return ""
    floors = _floors(grid)
    scratch = any("scratch_bytes" in r for cells in grid.values() for r in cells.values())
    body = []
    for doc, cells in grid.items():
        timed = {lib: r["median_ns"] for lib, r in cells.items() if r["status"] == "ok"}
        contenders = {lib: ns for lib, ns in timed.items() if lib not in floors}
        fastest = min(contenders, key=contenders.get) if contenders else None
        base = timed.get("marlune")
        row = [doc]
        for lib in libs:
            r = cells.get(lib)
            if r is None:
                row.append("")
            elif r["status"] != "ok":
                row.append("fail")
            else:
                ratio = f" {r['median_ns'] / base:.2f}x" if base else ""
                star = "*" if lib == fastest else " "
                row.append(f"{star}{fmt_time(r['median_ns'])}{ratio} ±{r['iqr_pct']:.0f}%")
        if scratch:
            m = cells.get("marlune", {})
            row.append(f"{m['scratch_bytes'] / m['doc_bytes']:.2f}x" if "scratch_bytes" in m else "")
        body.append(row)
    header = [op] + [f"{lib} (floor)" if lib in floors else lib for lib in libs]
    return text_table(header + (["scratch ÷ size"] if scratch else []), body)


def summary(results, op) -> str:
    """The geometric mean over documents of marlune's time over the fastest peer's (a floor
    is no peer), then a line for marlune's time over each floor's."""
    grid, _ = _grid(results, op)
    floors = _floors(grid)
    ratios, wins, failed = [], 0, 0
    for cells in grid.values():
        m = cells.get("marlune")
        peers = [r["median_ns"] for lib, r in cells.items()
                 if lib != "marlune" and lib not in floors and r["status"] == "ok"]
        if m is None or not peers:
            continue
        if m["status"] != "ok":
            failed += 1
            continue
        ratios.append(m["median_ns"] / min(peers))
        wins += ratios[-1] < 1
    if not ratios:
        lines = [f"{op}: marlune failed the check on all {failed} documents; no ratio"]
    else:
        geo = _geomean(ratios)
        verdict = "marlune faster" if geo < 1 else "marlune slower"
        extra = f"; failed on {failed}" if failed else ""
        lines = [f"{op}: marlune / fastest peer, geometric mean over {len(ratios)} documents: "
                 f"{geo:.3f} ({verdict}); fastest on {wins} of {len(ratios)}{extra}"]
    for floor in sorted(floors):
        ratios = floor_ratios(grid, floor)
        if ratios:
            lines.append(f"{op}: marlune / {floor} floor, geometric mean over {len(ratios)} documents: "
                         f"{_geomean(ratios):.3f}")
    return "\n".join(lines)


def floor_ratios(grid, floor) -> list[float]:
    """marlune's time over the floor's, on each document where both ran."""
    return [cells["marlune"]["median_ns"] / cells[floor]["median_ns"] for cells in grid.values()
            if cells.get("marlune", {}).get("status") == "ok" and cells.get(floor, {}).get("status") == "ok"]


def failures(results) -> list[str]:
    """One line per library, operation and reason, naming the documents."""
    groups = defaultdict(list)
    for r in results:
        if r["status"] != "ok":
            groups[(r["lib"], r["op"], r["reason"])].append(r["doc"])
    return [f"fail: {lib} {op} on {', '.join(docs)}: {reason}" for (lib, op, reason), docs in groups.items()]


def notes(results) -> list[str]:
    """What each library gets where it is not called plainly, once per call path."""
    seen = {}
    for r in results:
        if r.get("note"):
            libs, docs = seen.setdefault((r["path"], r["note"]), ({}, {}))
            libs[r["lib"]] = docs[r["doc"]] = None
    return [f"note: {path}{f' ({", ".join(docs)})' if '-' in path else ''}: {', '.join(libs)}: {note}"
            for (path, note), (libs, docs) in seen.items()]


def write_json(path: Path, meta: dict, docs: dict, results: list, extra: dict | None = None) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    data = {"meta": meta, "docs": docs, "results": results, **(extra or {})}
    path.write_text(json.dumps(data, indent=1) + "\n")


def compare(old: dict, new_results: list) -> str:
    """Per case: the change of the median since the old run, and of the ratio to marlune.

    Absolute times drift between runs on a shared machine; the ratios within a run hold,
    so the ratio column is the one to trust.
    """
    before = {(r["op"], r["doc"], r["lib"]): r for r in old["results"] if r["status"] == "ok"}
    lines = [f"compared with the run of {old['meta'].get('date', '?')} "
             f"(commit {old['meta'].get('commit', '?')}): time change, and marlune/fastest peer old -> new"]
    for op in ("dumps", "loads"):
        grid, libs = _grid(new_results, op)
        if not grid:
            continue
        body = []
        old_grid, _ = _grid(old["results"], op)
        for doc, cells in grid.items():
            row = [doc]
            for lib in libs:
                r, o = cells.get(lib), before.get((op, doc, lib))
                if r and o and r["status"] == "ok":
                    row.append(f"{100 * (r['median_ns'] / o['median_ns'] - 1):+.1f}%")
                else:
                    row.append("n/a")
            row.append(f"{_lead(old_grid.get(doc, {}))} -> {_lead(cells)}")
            body.append(row)
        lines.append(text_table([op] + libs + ["marlune/best peer"], body))
    return "\n\n".join(lines)


def _lead(cells) -> str:
    m = cells.get("marlune")
    peers = [r["median_ns"] for lib, r in cells.items()
             if lib != "marlune" and not r.get("floor") and r["status"] == "ok"]
    if not m or m["status"] != "ok" or not peers:
        return "n/a"
    return f"{m['median_ns'] / min(peers):.2f}"


def busy_note(meta) -> str:
    """A word for the chart when other work loaded the machine (this run itself counts about 1)."""
    load = max(meta.get("load_before", 0), meta.get("load_after", 0))
    return f" - busy machine (load {load:.1f}): noisy" if load > 1.5 else ""


COLOURS = {"marlune": "#d62728", "json": "#7f7f7f", "ujson": "#1f77b4", "rapidjson": "#2ca02c",
           "simplejson": "#bcbd22", "msgspec": "#9467bd", "yyjson": "#8c564b", "simdjson": "#17becf"}


def implementations(meta) -> str:
    """The implementations a run used, as its header and chart title name them."""
    impl = meta.get("implementations")
    if not impl:
        return ""
    return (f"--isa {meta.get('isa', 'best')}: stage 1 {impl['stage1']}, UTF-8 text {impl['utf8_text']}, "
            f"float rows {impl['float_rows']}")


def chart(path: Path, results: list, meta: dict) -> None:
    """Grouped bars per operation: each library's speed relative to the fastest on the row.
    A floor gets no bar (it would set the scale); the panel title gives marlune over it."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    ops = [op for op in ("dumps", "loads") if any(r["op"] == op for r in results)]
    floor_titles = {}
    for op in ops:
        grid, _ = _grid(results, op)
        floor_titles[op] = "".join(f" (marlune / {f} floor: {_geomean(ratios):.2f}, geometric mean)"
                                   for f in sorted(_floors(grid)) if (ratios := floor_ratios(grid, f)))
    results = [r for r in results if not r.get("floor")]
    grids = {op: _grid(results, op) for op in ops}
    rows = max(len(grids[op][0]) for op in ops)
    height_in = 1.8 + 0.6 * rows
    fig, axes = plt.subplots(1, len(ops), figsize=(7 * len(ops), height_in), squeeze=False)
    everyone = []
    for ax, op in zip(axes[0], ops):
        grid, libs = grids[op]
        everyone += [lib for lib in libs if lib not in everyone]
        height = 0.8 / len(libs)
        for i, (doc, cells) in enumerate(grid.items()):
            fastest = min((r["median_ns"] for r in cells.values() if r["status"] == "ok"), default=None)
            for j, lib in enumerate(libs):
                r, y = cells.get(lib), i + (j - (len(libs) - 1) / 2) * height
                if r and r["status"] == "ok":
                    speed = fastest / r["median_ns"]
                    ax.barh(y, speed, height=height, color=COLOURS.get(lib, "#333333"))
                    if lib == "marlune":
                        ax.text(speed + 0.01, y, f"{speed:.2f}", va="center", fontsize=7)
                elif r:
                    ax.text(0.01, y, f"{lib}: fail", va="center", fontsize=7, color=COLOURS.get(lib, "#333333"))
        ax.set_yticks(range(len(grid)), list(grid))
        ax.invert_yaxis()
        ax.set_xlim(0, 1.08)
        ax.set_xlabel("speed relative to the fastest library on the document (higher is better)")
        ax.set_title(op + floor_titles[op], fontsize=10)
        ax.grid(axis="x", alpha=0.3)
    fig.legend(handles=[Patch(color=COLOURS.get(lib, "#333333"), label=lib) for lib in everyone],
               loc="lower center", ncol=len(everyone), fontsize=9, frameon=False)
    fig.suptitle(f"marlune {meta['marlune']} and its peers - {meta['date'][:10]} - Python {meta['python']} - "
                 f"{meta['cpus']} cores - commit {meta['commit']}{' - quick run' if meta['quick'] else ''}"
                 f"{busy_note(meta)}" + (f"\n{implementations(meta)}" if implementations(meta) else ""),
                 fontsize=10)
    fig.tight_layout(rect=(0, 0.4 / height_in, 1, 1))  # room for the legend below
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
