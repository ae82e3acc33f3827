"""Quick timing of a list of naive and aware datetimes against json (with a default that
calls isoformat) and msgspec.

    ./dev py bench/datetimes_quick.py [--count N] [--repeat N]

Half the datetimes are naive, the other half carry fixed-offset timezones (UTC and three
others); all have microseconds. Prints the median time
per call of each library (rounds interleaved) and the ratios. Outputs are compared before timing.
"""

import argparse
import json
import resource
import random
import statistics
import time
from datetime import datetime, timedelta, timezone

import msgspec

import marlune


def values(count, seed=1):
    rng = random.Random(seed)
    # whole minutes only: msgspec rounds sub-minute offsets, so outputs would differ
    zones = [timezone.utc, timezone(timedelta(hours=-5)), timezone(timedelta(hours=5, minutes=30)),
             timezone(timedelta(hours=-9, minutes=-45))]  # fmt: skip
    out = []
    for i in range(count):
        dt = datetime(rng.randint(1970, 2100), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                      rng.randint(0, 59), rng.randint(0, 59), rng.randint(1, 999999))  # fmt: skip
        out.append(dt if i % 2 == 0 else dt.replace(tzinfo=zones[i // 2 % len(zones)]))
    return out


def median_times(libs, value, repeat):
    """Round-robin over the libraries, so that each meets the same machine and allocator
    state; the median of each library's rounds."""
    for fn in libs.values():
        fn(value)
    samples = {name: [] for name in libs}
    for _ in range(repeat):
        for name, fn in libs.items():
            t0 = time.perf_counter()
            fn(value)
            samples[name].append(time.perf_counter() - t0)
    return {name: statistics.median(s) for name, s in samples.items()}


def page_faults(fn, value, calls=5):
    """Minor page faults per call: fresh memory for the output costs more than writing it."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn(value)
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=21)
    args = ap.parse_args()
    data = values(args.count)
    encoder = msgspec.json.Encoder()
    libs = {
        "marlune": marlune.dumps,
        "msgspec": encoder.encode,
        "json+isoformat": lambda v: json.dumps(v, default=lambda d: d.isoformat(), separators=(",", ":")).encode(),
    }
    ours = libs["marlune"](data)
    assert ours == libs["json+isoformat"](data)
    # msgspec writes a zero offset as Z, as marlune does with OPT_UTC_Z
    assert marlune.dumps(data, option=marlune.OPT_UTC_Z) == libs["msgspec"](data)
    times = median_times(libs, data, args.repeat)
    for name, t in times.items():
        print(f"{name:<16}{t * 1e3:>9.2f} ms  {t / args.count * 1e9:>7.1f} ns/datetime"
              f"  {page_faults(libs[name], data):>6.0f} page faults/call")  # fmt: skip
    print(f"json+isoformat / marlune: {times['json+isoformat'] / times['marlune']:.1f}x")
    print(f"msgspec / marlune:        {times['msgspec'] / times['marlune']:.2f}x")


if __name__ == "__main__":
    main()
