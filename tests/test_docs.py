"""The examples of docs/*.md, run: `pycon` blocks as doctests, `python` blocks as code, and
`console` blocks as shell commands whose output must match. The blocks of one page share one
namespace and one working directory, in page order."""

import doctest
import os
import re
import shlex
import subprocess
import sys

import pytest

from support import CHECKOUT

PAGES = sorted((CHECKOUT / "docs").glob("*.md"))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)


def blocks(page):
    text = page.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        yield match.group(1), match.group(2), text.count("\n", 0, match.start(2))


def run_console(code, cwd, env):
    """Each `$ command` runs in bash; the lines up to the next one are its expected output."""
    failures = []
    for chunk in re.split(r"^\$ ", code, flags=re.M)[1:]:
        command, _, expected = chunk.partition("\n")
        proc = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        if proc.stdout != expected:
            failures.append(f"$ {command}\nexpected:\n{expected}got:\n{proc.stdout}")
    return failures


def test_pages_have_examples():
    names = {page.name for page in PAGES}
    assert {"reference.md", "migrating.md"} <= names
    for page in PAGES:
        if page.name in ("reference.md", "migrating.md"):
            assert sum(1 for lang, _, _ in blocks(page) if lang in ("pycon", "python")) >= 10, page.name


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_examples_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # `python` in console examples is the interpreter running the tests
    bin_dir = tmp_path / ".bin"
    bin_dir.mkdir()
    # a script rather than a link: a link to a venv's interpreter would lose the venv
    wrapper = bin_dir / "python"
    wrapper.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} "$@"\n')
    wrapper.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(CHECKOUT)) if p)

    namespace = {"__name__": "__docs__"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    for lang, code, line in blocks(page):
        if lang == "pycon":
            test = parser.get_doctest(code, {}, page.name, str(page), line)
            test.globs = namespace  # shared, not the copy a doctest makes
            runner.run(test, out=report.append, clear_globs=False)
        elif lang == "python":
            # line numbers in tracebacks are the page's
            exec(compile("\n" * line + code, str(page), "exec"), namespace)
        elif lang == "console":
            report += run_console(code, tmp_path, env)
    assert runner.failures == 0 and not report, "".join(report)
    assert runner.tries > 0 or page.name not in ("reference.md", "migrating.md")
