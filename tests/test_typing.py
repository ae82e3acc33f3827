"""The type stub against the module, mypy --strict on typed use, and the help texts."""

import ast
import inspect
import json
import os
import pydoc
import re
import subprocess
import sys

import pytest

import marlune
from marlune import marlune as ext

from support import CHECKOUT

STUB = CHECKOUT / "marlune" / "__init__.pyi"
EXAMPLE = CHECKOUT / "tests" / "typing_example.py"
MAIN = CHECKOUT / "marlune" / "__main__.py"
# Attributes that are public although their names start with an underscore.
UNDERSCORED = {"__version__", "_str_fastpath"}

# Wrong uses of the API, one per line, and the error code mypy must give each.
WRONG = [
    ('marlune.dumps({}, option="2")', "arg-type"),
    ("marlune.dumps(1, default=5)", "arg-type"),
    ("marlune.dumps(1, None, 0, 1)", "call-arg"),
    ("marlune.dumps(obj=1)", "call-arg"),
    ("marlune.loads(5)", "arg-type"),
    ("marlune.loads(b'1', b'2')", "call-arg"),
    ("text: str = marlune.dumps(1)", "assignment"),
    ("marlune.OPT_INDENT_2 = 3", "misc"),
    ("marlune.OPT_NOT_THERE", "attr-defined"),
    ("marlune.JSONDecodeError('m', 'doc', 'pos')", "arg-type"),
]


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_names():
    """Top-level names the stub defines, each with its node."""
    names = {}
    for node in stub_tree().body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                names[target.id] = node
    return names


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    work = tmp_path_factory.mktemp("mypy")
    wrong = work / "wrong_use.py"
    wrong.write_text("import marlune\n" + "".join(f"{code}\n" for code, _ in WRONG), encoding="utf-8")
    # marlune is found through PYTHONPATH as an installed package, so mypy takes its types
    # only because py.typed is there; the checkout's files are checked, whatever build runs.
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "MYPYPATH")}
    env["PYTHONPATH"] = str(CHECKOUT)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--show-error-codes",
         "--cache-dir", str(work / "cache"), str(EXAMPLE), str(MAIN), str(wrong)],
        capture_output=True, text=True, cwd=work, env=env, timeout=600,
    )
    if "No module named mypy" in proc.stderr:
        pytest.fail("mypy is missing: tools/devroot.packages lists python3-mypy")
    errors = re.findall(r"^(.+?):(\d+): error: .*\[([a-z-]+)\]$", proc.stdout, re.M)
    return proc, [(os.path.basename(path), int(line), code) for path, line, code in errors]


def test_mypy_strict_accepts_the_typed_example_and_the_command(mypy_report):
    proc, errors = mypy_report
    assert [e for e in errors if e[0] != "wrong_use.py"] == [], proc.stdout
    assert proc.returncode == 1 and "error" not in proc.stderr, proc.stdout + proc.stderr


@pytest.mark.parametrize("line, case", list(enumerate(WRONG, 2)), ids=[code for code, _ in WRONG])
def test_mypy_strict_rejects_wrong_use(mypy_report, line, case):
    proc, errors = mypy_report
    assert ("wrong_use.py", line, case[1]) in errors, proc.stdout


def test_typed_example_runs():
    # The example's assertions hold at run time, so what it tells mypy is what the module does.
    import typing_example

    typing_example.main()


def test_stub_has_exactly_the_module_names():
    public = {name for name in dir(ext) if not name.startswith("_")} | UNDERSCORED
    assert set(stub_names()) == public
    assert all(hasattr(ext, name) for name in UNDERSCORED)


def test_stub_values_and_classes_agree_with_the_module():
    names = stub_names()
    options = {name: node for name, node in names.items() if name.startswith("OPT_")}
    assert len(options) == 14
    for name, node in options.items():
        assert ast.unparse(node.annotation) == "Final"
        assert ast.literal_eval(node.value) == getattr(ext, name), name
    alias = names["JSONEncodeError"]
    assert ast.unparse(alias.value) == "TypeError" and ext.JSONEncodeError is TypeError
    decode_error = names["JSONDecodeError"]
    assert [ast.unparse(b) for b in decode_error.bases] == ["json.JSONDecodeError"]
    assert ext.JSONDecodeError.__mro__[1] is json.JSONDecodeError
    fields = {n.target.id: ast.unparse(n.annotation) for n in decode_error.body if isinstance(n, ast.AnnAssign)}
    assert fields == {"msg": "str", "doc": "str", "pos": "int", "lineno": "int", "colno": "int"}
    with pytest.raises(ext.JSONDecodeError) as info:
        marlune.loads("[1,\n 2")
    assert {key: type(getattr(info.value, key)).__name__ for key in fields} == fields


def stub_signature(node):
    """The stub function's parameters as inspect.Signature, annotations left out."""
    args = node.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    params = [inspect.Parameter(a.arg, kind, default=d) for (a, kind), d in zip(positional, defaults)]
    params += [
        inspect.Parameter(a.arg, inspect.Parameter.KEYWORD_ONLY,
                          default=inspect.Parameter.empty if d is None else ast.literal_eval(d))
        for a, d in zip(args.kwonlyargs, args.kw_defaults)
    ]
    assert args.vararg is None and args.kwarg is None
    return inspect.Signature(params)


@pytest.mark.parametrize("name", ["dumps", "loads"])
def test_stub_signatures_match_the_functions(name):
    node = stub_names()[name]
    runtime = inspect.signature(getattr(marlune, name))
    assert stub_signature(node) == runtime
    header = {
        "dumps": "(obj: Any, /, default: Callable[[Any], Any] | None = None, option: int | None = None) -> bytes",
        "loads": "(obj: bytes | bytearray | memoryview | str, /) -> Any",
    }[name]
    expected = ast.parse(f"def {name}{header}: ...").body[0]
    assert ast.dump(node.args) == ast.dump(expected.args)
    assert ast.dump(node.returns) == ast.dump(expected.returns)


def test_every_stub_name_is_documented():
    body = stub_tree().body
    assert ast.get_docstring(stub_tree())
    undocumented = []
    for i, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            if not ast.get_docstring(node):
                undocumented.append(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            following = body[i + 1] if i + 1 < len(body) else None
            documented = isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)
            if not documented:
                undocumented.append(ast.unparse(node))
    assert undocumented == []


def test_help_of_dumps_lists_every_option():
    assert ext.dumps.__text_signature__ == "(obj, /, default=None, option=None)"
    assert ext.loads.__text_signature__ == "(obj, /)"
    text = pydoc.render_doc(marlune.dumps, renderer=pydoc.plaintext)
    assert "dumps(obj, /, default=None, option=None)" in text
    assert ext.dumps.__doc__.startswith("Serialize obj to JSON bytes.\n\n")
    listed = re.findall(r"^  (OPT_[A-Z_0-9]+)  +\S", ext.dumps.__doc__, re.M)
    assert listed == sorted(name for name in dir(ext) if name.startswith("OPT_"))
    assert "JSONDecodeError" in ext.loads.__doc__
