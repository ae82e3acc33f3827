"""tools/leaks.py (./dev leaks): every public call kind of marlune repeated on the debug
interpreter leaks no reference, memory block or C heap."""

import re
import subprocess

from support import CHECKOUT, DEBUG_PYTHON, needs_debug_python


@needs_debug_python
def test_no_call_kind_leaks():
    # --plant adds two kinds that leak on purpose: the check must see them, and nothing else
    proc = subprocess.run(
        [DEBUG_PYTHON, str(CHECKOUT / "tools" / "leaks.py"), "--quick", "--plant"],
        capture_output=True,
        text=True,
        timeout=900,
        cwd=CHECKOUT,
    )
    assert proc.returncode == 1, proc.stdout + proc.stderr
    rows = [line for line in proc.stdout.splitlines() if line.endswith((" ok", " LEAK"))]
    leaking = [row for row in rows if row.endswith(" LEAK")]
    assert [row.split("  ")[0] for row in leaking] == ["planted leak (on purpose)", "planted heap leak (on purpose)"], (
        proc.stdout
    )
    # every kind measured: the summary counts them
    assert len(rows) == int(re.search(r"^(\d+) kinds,", proc.stdout, re.M)[1]) > 60, proc.stdout
