"""./dev bench: marlune's dumps and loads against the peer libraries, in one run."""

import argparse
import datetime as dt
import json
import os
import platform
import sys
import time
from pathlib import Path

from . import breakdown, isa, peers, report
from .documents import CHECKOUT, DEFAULT_CORPUS, GENERATORS, corpus, generated
from .runner import run_case

RESULTS = Path(__file__).resolve().parent / "results"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="./dev bench", description=__doc__)
    p.add_argument("--quick", action="store_true", help="short time budget per case: a run of under a minute")
    p.add_argument("--only", choices=("dumps", "loads"), help="time one operation only")
    p.add_argument("--docs", metavar="NAME,...", help="only these documents (names as in the tables)")
    p.add_argument("--corpus", metavar="DIR", type=Path,
                   help="folder of JSON documents (default: ../shared/corpus beside the checkout)")
    p.add_argument("--budget", metavar="SECONDS", type=float,
                   help="time budget per document and operation, all libraries together (default 8, quick 0.5)")
    p.add_argument("--json", metavar="PATH", type=Path,
                   help="also write the figures here (they always go to bench/results/latest.json)")
    p.add_argument("--chart", metavar="PATH", type=Path, default=RESULTS / "latest.png",
                   help="where the PNG bar chart goes (default bench/results/latest.png)")
    p.add_argument("--no-chart", action="store_true", help="write no chart")
    p.add_argument("--compare", metavar="JSON", nargs="+", type=Path,
                   help="OLD: run, then show the change per case; OLD NEW: compare two files without a run")
    p.add_argument("--breakdown", action="store_true",
                   help="instead of the comparison: loads by stage, and dumps' share in floats and strings")
    p.add_argument("--no-venv", action="store_true", help="leave out pysimdjson and yyjson (the bench venv)")
    p.add_argument("--isa", choices=tuple(isa.CHOICES), default="best",
                   help="run marlune with these implementations (default best: the extension's pick for this CPU)")
    args = p.parse_args(argv)
    if args.compare and len(args.compare) > 2:
        p.error("--compare takes OLD.json, or OLD.json NEW.json")
    return args


def git_commit() -> str:
    """The checked-out commit, read from .git directly: the dev root has no git."""
    try:
        git = CHECKOUT / ".git"
        if git.is_file():
            git = Path(git.read_text().split(":", 1)[1].strip())
        head = (git / "HEAD").read_text().strip()
        if not head.startswith("ref: "):
            return head[:10]
        ref = head[5:]
        common = (git / (git / "commondir").read_text().strip()) if (git / "commondir").exists() else git
        for base in (git, common):
            if (base / ref).exists():
                return (base / ref).read_text().strip()[:10]
        for line in (common / "packed-refs").read_text().splitlines():
            if line.endswith(" " + ref):
                return line[:10]
    except OSError:
        pass
    return "unknown"


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


class Progress:
    """One line on stderr, rewritten in place on a terminal."""

    def __init__(self):
        self.tty = sys.stderr.isatty()
        self.start = time.monotonic()

    def __call__(self, text):
        line = f"bench: {text} ({time.monotonic() - self.start:.0f}s)"
        print(f"\r\x1b[2K{line}" if self.tty else line, end="" if self.tty else "\n", file=sys.stderr, flush=True)

    def done(self):
        if self.tty:
            print("\r\x1b[2K", end="", file=sys.stderr, flush=True)


def say(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def select_docs(args):
    folder = args.corpus or (DEFAULT_CORPUS if DEFAULT_CORPUS.is_dir() else None)
    if args.corpus and not args.corpus.is_dir():
        sys.exit(f"bench: no folder {args.corpus}")
    if folder is None:
        say(f"no corpus folder at {DEFAULT_CORPUS}: generated documents only (see --corpus)")
    wanted = {n.strip().removesuffix(".json") for n in args.docs.split(",")} if args.docs else None
    docs, notes = corpus(folder, wanted) if folder else ([], [])
    gen, more = generated(wanted)
    for note in notes + more:
        say(note)
    docs += gen
    if wanted is not None and (missing := wanted - {d.name for d in docs}):
        known = sorted(p.stem for p in folder.glob("*.json")) if folder else []
        sys.exit(f"bench: unknown documents {', '.join(sorted(missing))}; known: {', '.join(known + list(GENERATORS))}")
    if not docs:
        sys.exit("bench: no documents")
    return docs


def busy_warning(meta) -> str:
    load = max(meta["load_before"], meta["load_after"])
    return (f"WARNING: load average {load:.1f} on {meta['cpus']} cores during this run: other work shared "
            "the machine, so the figures are noisy and even ratios may be off; run again when it is quiet")


def main(argv=None):
    args = parse_args(argv)
    if args.compare and len(args.compare) == 2:
        old, new = (json.loads(p.read_text()) for p in args.compare)
        print(report.compare(old, new["results"]))
        return
    old = json.loads(args.compare[0].read_text()) if args.compare else None

    try:
        before = isa.select(args.isa)
    except ValueError as exc:
        sys.exit(f"bench: {exc}")
    try:
        run(args, peers.libraries(not args.no_venv, say), select_docs(args), old)
    finally:
        isa.restore(before)


def run(args, libs, docs, old):
    ops = [args.only] if args.only else ["dumps", "loads"]
    budget_ns = int(1e9 * (args.budget if args.budget is not None else 0.5 if args.quick else 8.0))
    sample_ns = 1_000_000 if args.quick else 2_000_000
    meta = {
        "date": dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds"),
        "commit": git_commit(),
        "python": platform.python_version(),
        "platform": platform.platform(),
        "cpu": cpu_model(),
        "cpus": os.cpu_count(),
        "quick": args.quick,
        "budget_s": budget_ns / 1e9,
        "load_before": round(os.getloadavg()[0], 2),
        "marlune": libs[0].version,
        "libraries": {lib.name: lib.version for lib in libs},
        "isa": args.isa,
        "implementations": isa.in_use(),
    }
    say(f"{meta['date']}  Python {meta['python']}  {meta['cpus']} x {meta['cpu']}  commit {meta['commit']}")
    say(report.implementations(meta))
    say("libraries: " + ", ".join(f"{n} {v}" for n, v in meta["libraries"].items()))
    progress = Progress()

    if args.breakdown:
        text, rows = breakdown.run(libs, docs, ops, budget_ns, sample_ns, progress, say)
        progress.done()
        meta["load_after"] = round(os.getloadavg()[0], 2)
        print(text)
        if report.busy_note(meta):
            print("\n" + busy_warning(meta))
        if args.json:
            report.write_json(args.json, meta, {}, [], {"breakdown": rows})
        return

    cases = [(op, d) for op in ops for d in docs if op == "dumps" or d.data is not None]
    if not cases:
        sys.exit("bench: nothing to run: these documents are dumps-only")
    results = []
    for i, (op, doc) in enumerate(cases):
        progress(f"[{i + 1}/{len(cases)}] {op} {doc.name}")
        results += run_case(op, doc, libs, budget_ns, sample_ns, args.quick)
    progress.done()
    meta["load_after"] = round(os.getloadavg()[0], 2)

    print(f"marlune {meta['marlune']}, Python {meta['python']}, {meta['cpus']} x {meta['cpu']}, {meta['date']}, "
          f"commit {meta['commit']}{', quick run' if args.quick else ''}")
    print(f"marlune ran with {report.implementations(meta)}")
    print("cells: median time per call, ratio to marlune (above 1: marlune faster), "
          "±interquartile range in % of the median; * fastest (a floor excluded); fail: output did not round-trip, not timed")
    if report.busy_note(meta):
        print(busy_warning(meta))
    if "dumps" in ops:
        print("dumps: every call gets the same objects, and a str keeps its UTF-8 form once made: "
              "libraries that read it (marlune, msgspec) reuse it from the second call on")
    print()
    for op in ops:
        print(report.table(results, op))
        print(report.summary(results, op) + "\n")
    if any(r.get("floor") for r in results):
        print("floor: marshal.loads builds the same objects from marshal.dumps of the document and marshal.dumps "
              "writes them, with no JSON text: a reference, not a peer (plain documents only)")
    if any("scratch_bytes" in r for r in results):
        print("scratch ÷ size: the parser scratch marlune's loads held at its end (one call in a new thread), "
              "over the document's bytes")
    for line in report.failures(results) + report.notes(results):
        print(line)

    docs_meta = {d.name: {"source": d.source, "bytes": d.size, "kind": d.kind} for d in docs}
    for path in filter(None, (RESULTS / "latest.json", args.json)):
        report.write_json(path, meta, docs_meta, results)
    if not args.no_chart:
        report.chart(args.chart, results, meta)
        say(f"chart: {args.chart}")
    if old is not None:
        print("\n" + report.compare(old, results))


if __name__ == "__main__":
    main()
