"""Quick timing of numpy arrays with OPT_SERIALIZE_NUMPY against the list route.

    ./dev py bench/numpy_quick.py [--size N] [--rounds R]

For float64, int64 and bool arrays of N elements (1-d, and 2-d of about sqrt(N) rows),
times, interleaved round by round so that load on a shared machine hits all alike:

    numpy      marlune.dumps(a, option=OPT_SERIALIZE_NUMPY)
    tolist     marlune.dumps(a.tolist())            (the conversion included)
    list       marlune.dumps(lst)                   (lst = a.tolist() made beforehand)
    msgspec    msgspec.json.Encoder().encode(lst)

and prints the best time of each, the output rate of the numpy route in MB/s of JSON, and
how many times faster it is than each of the others. Every output is checked first.
"""

import argparse
import gc
import json
import math
import os
import time

import msgspec
import numpy as np

import marlune

NP = marlune.OPT_SERIALIZE_NUMPY


def arrays(size):
    rng = np.random.default_rng(6)
    rows = int(math.isqrt(size))
    made = {
        "float64": rng.standard_normal(size) * 10.0 ** rng.integers(-3, 4, size),
        "int64": rng.integers(-(2**63), 2**63 - 1, size, dtype=np.int64, endpoint=True),
        "bool": rng.integers(0, 2, size).astype(bool),
    }
    for name, a in made.items():
        yield f"{name} 1-d", a
        yield f"{name} 2-d", a[: rows * (size // rows)].reshape(rows, size // rows)


def best_times(calls, rounds):
    best = {name: math.inf for name in calls}
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            names = list(calls)
            names = names[r % len(names) :] + names[: r % len(names)]
            for name in names:
                t0 = time.perf_counter()
                calls[name]()
                best[name] = min(best[name], time.perf_counter() - t0)
    finally:
        gc.enable()
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10**6)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    load = os.getloadavg()[0]
    if load > 1.5:
        print(f"note: load average {load:.1f} on {os.cpu_count()} cores; figures are noisy\n")

    encoder = msgspec.json.Encoder()
    header = f"{'case':<13}{'numpy ms':>9}{'MB/s':>8}{'tolist ms':>10}{'list ms':>9}{'msgspec ms':>11}" \
             f"{'x tolist':>9}{'x list':>8}{'x msgspec':>10}"  # fmt: skip
    print(header)
    for name, a in arrays(args.size):
        lst = a.tolist()
        out = marlune.dumps(a, option=NP)
        assert json.loads(out) == lst and json.loads(encoder.encode(lst)) == lst
        t = best_times(
            {
                "numpy": lambda: marlune.dumps(a, option=NP),
                "tolist": lambda: marlune.dumps(a.tolist()),
                "list": lambda: marlune.dumps(lst),
                "msgspec": lambda: encoder.encode(lst),
            },
            args.rounds,
        )
        mbs = len(out) / t["numpy"] / 1e6
        print(
            f"{name:<13}{t['numpy'] * 1e3:>9.1f}{mbs:>8.0f}{t['tolist'] * 1e3:>10.1f}{t['list'] * 1e3:>9.1f}"
            f"{t['msgspec'] * 1e3:>11.1f}{t['tolist'] / t['numpy']:>9.1f}{t['list'] / t['numpy']:>8.1f}"
            f"{t['msgspec'] / t['numpy']:>10.1f}"
        )


if __name__ == "__main__":
    main()
