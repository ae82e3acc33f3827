"""Quick loads timing against the peers: per corpus document, marlune's median time per call
and each peer's median divided by it (above 1: marlune is faster).

    ./dev py bench/loads_quick.py [--docs a,b] [--stage1 scalar|sse42|avx2|avx512] [--only-msgspec]
"""

import argparse
import gc
import json
import statistics
import time
from pathlib import Path

import msgspec
import rapidjson
import simplejson
import ujson

import marlune
from marlune import marlune as ext

CORPUS = Path(__file__).resolve().parents[2] / "shared" / "corpus"


def calls_per_sample(fn, data):
    """Calls per sample so that one sample takes about 5 ms."""
    n = 1
    while True:
        t0 = time.thread_time()
        for _ in range(n):
            fn(data)
        if time.thread_time() - t0 > 0.005:
            return n
        n *= 2


def medians(fns, data, rounds):
    """Median time per call of each function; the functions take turns in every round, so
    a busy machine slows them alike. Thread CPU time leaves out time spent descheduled."""
    sizes = [calls_per_sample(fn, data) for fn in fns]
    samples = [[] for _ in fns]
    for _ in range(rounds):
        for fn, n, out in zip(fns, sizes, samples):
            t0 = time.thread_time()
            for _ in range(n):
                fn(data)
            out.append((time.thread_time() - t0) / n)
    return [statistics.median(s) for s in samples]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", default="")
    ap.add_argument("--stage1", default="")
    ap.add_argument("--only-msgspec", action="store_true")
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    if args.stage1:
        ext._stage1(args.stage1)
    peers = {"msgspec": msgspec.json.Decoder().decode}
    if not args.only_msgspec:
        peers.update(json=json.loads, ujson=ujson.loads, rapidjson=rapidjson.loads,
                     simplejson=simplejson.loads)
    files = sorted(CORPUS.glob("*.json"))
    if args.docs:
        files = [f for f in files if f.stem in args.docs.split(",")]
    print(f"stage 1: {ext._stage1()}")
    print(f"{'document':22} {'marlune µs':>11} " + " ".join(f"{p + ' ×':>12}" for p in peers))
    gc.disable()
    for f in files:
        data = f.read_bytes()
        ours, *theirs = medians([marlune.loads, *peers.values()], data, args.rounds)
        ratios = [t / ours for t in theirs]
        print(f"{f.stem:22} {ours * 1e6:11.1f} " + " ".join(f"{r:12.2f}" for r in ratios))
    gc.enable()


if __name__ == "__main__":
    main()
