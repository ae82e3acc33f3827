"""tools/stress.py: a short run passes with calls of every kind, and a spoiled expectation
makes it fail."""

import importlib.util
import re
import subprocess
import sys

from support import CHECKOUT

STRESS = CHECKOUT / "tools" / "stress.py"
KINDS = ["corpus.loads", "corpus.dumps", "gen.loads", "gen.dumps", "large.loads", "large.dumps", "default.raise",
         "default.reenter", "error.loads", "error.dumps", "bytearray.loads", "racy.loads"]
HAS_NUMPY = importlib.util.find_spec("numpy") is not None


def stress(*args):
    proc = subprocess.run([sys.executable, str(STRESS), "--seed", "7", *args], capture_output=True, text=True,
                          timeout=900, cwd=CHECKOUT)
    rows = {m[1]: (int(m[2]), int(m[3])) for m in re.finditer(r"^  (\S+) +(\d+) +(\d+) +\d+$", proc.stdout, re.M)}
    return proc, rows


def test_short_run_passes_with_every_kind_of_call():
    proc, rows = stress("--seconds", "3")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "failures: 0" in proc.stdout
    for kind in KINDS:
        assert sum(rows[kind]) > 0, (kind, proc.stdout)
    assert rows["all"][1] > 0 and rows["nested.interp"][1] > 0, proc.stdout  # sub-interpreters took part
    assert rows["bytearray.writes"][0] > 0 and rows["racy.writes"][1] > 0, proc.stdout
    if HAS_NUMPY:
        assert rows["numpy.dumps"][0] > 0, proc.stdout
    created, destroyed = map(int, re.search(r"interpreters: (\d+) created, (\d+) destroyed", proc.stdout).groups())
    assert created == destroyed >= 3  # two long-running ones and at least one of the loop
    main_threads, sub_threads = map(int, re.search(r"threads started: (\d+) .* (\d+) in sub", proc.stdout).groups())
    assert main_threads > 8 and sub_threads > 4, proc.stdout  # workers exited and were replaced


def test_a_wrong_expectation_fails_the_run_in_every_interpreter():
    proc, rows = stress("--seconds", "3", "--corrupt", "error.loads")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "stress: FAILED" in proc.stdout
    failures = re.findall(r"^  \[(\w+)\] error\.loads: ", proc.stdout, re.M)
    assert {"main", "sub1", "sub2", "loop"} <= set(failures), proc.stdout
