"""python -m marlune: validate JSON and write it compact or indented."""

import argparse
import errno
import os
import sys
from collections.abc import Sequence
from typing import TextIO

import marlune

DESCRIPTION = """\
Read JSON from FILE (or standard input), check it, and write it again: compact
by default, indented with --indent. With --lines the input is JSON Lines: one
document per line, blank lines skipped, one compact document written per line.
Bad input is reported on standard error with its file name, line and column,
and the exit status is 1; bad usage exits with 2."""


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m marlune",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", nargs="?", default="-", metavar="FILE",
                        help="the JSON file to read; '-' or none for standard input")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write to FILE instead of standard output (only once the input is read)")
    parser.add_argument("--lines", action="store_true",
                        help="read JSON Lines: one document per line, blank lines skipped")
    parser.add_argument("--indent", action="store_true",
                        help="indent nested values by two spaces (not with --lines)")
    parser.add_argument("--sort-keys", action="store_true", help="sort object keys by code point")
    args = parser.parse_args(argv)
    if args.lines and args.indent:
        parser.error("--indent cannot be used with --lines, whose output is one line per document")
    return args


class BadInput(Exception):
    pass


def decode_error(name: str, err: marlune.JSONDecodeError, line: int | None = None) -> BadInput:
    # A line of JSON Lines is parsed alone, so its error is on line 1 of that text.
    lineno = err.lineno if line is None else line
    return BadInput(f"{name}: line {lineno} column {err.colno}: {err.msg}")


def convert(data: bytes, name: str, lines: bool, option: int) -> bytes:
    if not lines:
        try:
            obj = marlune.loads(data)
        except marlune.JSONDecodeError as err:
            raise decode_error(name, err) from None
        try:
            return marlune.dumps(obj, option=option | marlune.OPT_APPEND_NEWLINE)
        except TypeError as err:
            raise BadInput(f"{name}: cannot write the document: {err}") from None
    out: list[bytes] = []
    for number, line in enumerate(data.split(b"\n"), 1):
        if not line.strip(b" \t\r"):
            continue
        try:
            obj = marlune.loads(line)
        except marlune.JSONDecodeError as err:
            raise decode_error(name, err, number) from None
        try:
            out.append(marlune.dumps(obj, option=option | marlune.OPT_APPEND_NEWLINE))
        except TypeError as err:
            raise BadInput(f"{name}: line {number}: cannot write the document: {err}") from None
    if not out:
        # no document at all: the same error as an empty input without --lines
        return convert(data, name, False, option)
    return b"".join(out)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    name = "<stdin>" if args.file == "-" else args.file
    try:
        if args.file == "-":
            data = stream(sys.stdin).buffer.read()
        else:
            with open(args.file, "rb") as f:
                data = f.read()
    except OSError as err:
        print(f"python -m marlune: cannot read {name}: {err.strerror}", file=sys.stderr)
        return 1
    option = (marlune.OPT_INDENT_2 if args.indent else 0) | (marlune.OPT_SORT_KEYS if args.sort_keys else 0)
    try:
        result = convert(data, name, args.lines, option)
    except BadInput as err:
        print(err, file=sys.stderr)
        return 1
    try:
        if args.output is None:
            stream(sys.stdout).buffer.write(result)
            sys.stdout.buffer.flush()
        else:
            with open(args.output, "wb") as f:
                f.write(result)
    except BrokenPipeError:
        # The reader went away (python -m marlune big.json | head): nothing to report.
        drop_stdout()
        return 1
    except OSError as err:
        if args.output is None:
            drop_stdout()
        print(f"python -m marlune: cannot write {args.output or '<stdout>'}: {err.strerror}", file=sys.stderr)
        return 1
    return 0


def stream(file: TextIO | None) -> TextIO:
    """sys.stdin or sys.stdout, which is None when the process started with it closed."""
    if file is None:
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))
    return file


def drop_stdout() -> None:
    """What stdout still holds goes nowhere: the interpreter's last flush must not fail again."""
    if sys.stdout is not None:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


if __name__ == "__main__":
    sys.exit(main())
