"""Quick dumps timing against the peer libraries on the shared corpus.

    ./dev py bench/dumps_quick.py [--repeat N] [DOC ...]

Each document is loaded with json.loads; every library serializes it to compact UTF-8
bytes. Prints the median time per call and the ratio to msgspec.
"""

import argparse
import json
import statistics
import time
from pathlib import Path

import msgspec
import rapidjson
import simplejson
import ujson

import marlune

CORPUS = Path(__file__).resolve().parents[2] / "shared" / "corpus"


def peers():
    enc = msgspec.json.Encoder()
    return {
        "marlune": marlune.dumps,
        "msgspec": enc.encode,
        "json": lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":")).encode(),
        "ujson": lambda v: ujson.dumps(v, ensure_ascii=False, escape_forward_slashes=False).encode(),
        "rapidjson": lambda v: rapidjson.dumps(v, ensure_ascii=False).encode(),
        "simplejson": lambda v: simplejson.dumps(v, ensure_ascii=False, separators=(",", ":")).encode(),
    }


def median_time(fn, value, repeat, budget=0.25):
    fn(value)
    t0 = time.perf_counter()
    fn(value)
    once = max(time.perf_counter() - t0, 1e-7)
    inner = max(1, int(budget / repeat / once))
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn(value)
        samples.append((time.perf_counter() - t0) / inner)
    return statistics.median(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--only", default="", help="comma-separated library names")
    ap.add_argument("docs", nargs="*")
    args = ap.parse_args()
    libs = peers()
    if args.only:
        libs = {k: v for k, v in libs.items() if k in args.only.split(",") or k in ("marlune", "msgspec")}
    paths = [CORPUS / f"{d}.json" for d in args.docs] or sorted(CORPUS.glob("*.json"))
    names = list(libs)
    print(f"{'document':<18}" + "".join(f"{n:>12}" for n in names) + "  marlune/msgspec marlune/best-peer")
    for path in paths:
        value = json.loads(path.read_text(encoding="utf-8"))
        times = {n: median_time(f, value, args.repeat) for n, f in libs.items()}
        best_peer = min(t for n, t in times.items() if n != "marlune")
        row = f"{path.stem:<18}" + "".join(f"{times[n] * 1e6:>10.1f}us" for n in names)
        print(row + f"   {times['marlune'] / times['msgspec']:>8.3f}  {times['marlune'] / best_peer:>8.3f}")


if __name__ == "__main__":
    main()
