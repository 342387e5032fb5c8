"""The ``python -m vornide`` command: validate and reformat JSON documents.

Everything here is plain Python around ``loads`` and ``dumps``; the work per
document is one call of each, so the command runs at the library's speed.
JSON-lines input is streamed line by line and never held whole in memory.
"""

from __future__ import annotations

import argparse
import errno
import os
import re
import stat
import sys
import time
from collections.abc import Iterator
from typing import BinaryIO, TextIO

from .vornide import (
    OPT_APPEND_NEWLINE,
    OPT_INDENT_2,
    OPT_SORT_KEYS,
    JSONDecodeError,
    __version__,
    dumps,
    loads,
)

STDIN_NAME = "<stdin>"

# Inputs at least this large get a progress bar when standard error is a
# terminal; smaller ones finish before a bar would be worth drawing.
PROGRESS_THRESHOLD = 32 * 1024 * 1024

# JSON-lines input is read in batches of at most this many bytes: large
# enough that the loop over lines dominates, small enough to keep memory flat.
LINES_BATCH_BYTES = 1 << 20

# The encoder indents by two spaces per level. Other indentations rewrite the
# leading spaces of each line; a JSON string never holds a raw line feed, so
# every line feed in the output starts a new indented line.
_INDENT_RUN = re.compile(rb"\n((?:  )*)")
_COMMA_BREAK = re.compile(rb",\n *")
_LINE_BREAK = re.compile(rb"\n *")
_NON_ASCII = re.compile(r"[^\x00-\x7f]")

EPILOG = """\
output:
  Each document is written as vornide writes it: UTF-8 unless --ensure-ascii,
  integers outside the 64-bit range read (and written) as floats, keys in
  their order unless --sort-keys (then by their UTF-8 bytes). NaN and
  Infinity are not JSON and are rejected. Documents nested deeper than 254
  containers validate (up to 1024) but cannot be rewritten.

errors:
  An invalid document is reported on standard error as
  FILE:LINE:COLUMN: message
  LINE is the line in the file, also with --json-lines; COLUMN counts
  characters from 1. With --check every invalid document is reported;
  otherwise the first one stops the command.

exit status:
  0 all documents valid, 1 an invalid document, 2 a usage error or an
  unreadable file.

examples:
  python -m vornide data.json                  pretty-print, 2 spaces
  python -m vornide --compact -o min.json a.json   minify into a file
  curl -s URL | python -m vornide --sort-keys  pretty-print piped input
  python -m vornide --check *.json             validate, print nothing
  python -m vornide --json-lines log.jsonl     one compact document per line
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m vornide",
        description="Validate and pretty-print JSON documents with vornide.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="JSON files to read; '-' or no FILE reads standard input",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="write to OUT instead of standard output",
    )
    parser.add_argument(
        "-c",
        "--check",
        "--validate",
        action="store_true",
        help="only validate: write nothing, report every invalid document",
    )
    parser.add_argument(
        "--json-lines",
        action="store_true",
        help="read one document per line and write one per line "
        "(compact unless an indentation is given); blank lines are skipped",
    )
    parser.add_argument(
        "--sort-keys",
        action="store_true",
        help="sort object keys by their UTF-8 bytes",
    )
    parser.add_argument(
        "--ensure-ascii",
        action="store_true",
        help="escape every non-ASCII character as \\uXXXX",
    )
    parser.add_argument(
        "--no-ensure-ascii",
        dest="ensure_ascii",
        action="store_false",
        help="write non-ASCII characters as UTF-8 (the default)",
    )
    layout = parser.add_mutually_exclusive_group()
    layout.add_argument(
        "--indent",
        type=_indent_width,
        metavar="N",
        help="indent nested values by N spaces (default 2 for whole documents)",
    )
    layout.add_argument(
        "--tab",
        action="store_true",
        help="indent nested values by one tab per level",
    )
    layout.add_argument(
        "--no-indent",
        action="store_true",
        help="one line per document, with a space after ',' and ':'",
    )
    layout.add_argument(
        "--compact",
        action="store_true",
        help="one line per document, no whitespace at all",
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="draw a progress bar on standard error (default: for inputs "
        "of 32 MiB or more when standard error is a terminal)",
    )
    parser.add_argument("-V", "--version", action="version", version=f"vornide {__version__}")
    return parser


def _indent_width(text: str) -> int:
    try:
        width = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= width <= 64:
        raise argparse.ArgumentTypeError("must be between 0 and 64")
    return width


class Layout:
    """Turns a decoded document into output bytes for the chosen layout."""

    def __init__(self, args: argparse.Namespace) -> None:
        if args.compact or args.no_indent:
            indent_unit: bytes | None = None
        elif args.tab:
            indent_unit = b"\t"
        elif args.indent is not None:
            indent_unit = b" " * args.indent
        elif args.json_lines:
            indent_unit = None
        else:
            indent_unit = b"  "
        self.option = OPT_APPEND_NEWLINE
        if args.sort_keys:
            self.option |= OPT_SORT_KEYS
        # --no-indent is derived from the indented form, like other units.
        if indent_unit is not None or args.no_indent:
            self.option |= OPT_INDENT_2
        self.reindent = indent_unit if indent_unit not in (None, b"  ") else None
        self.spaced = bool(args.no_indent)
        self.ensure_ascii = bool(args.ensure_ascii)

    @property
    def is_plain(self) -> bool:
        """True when the encoder's bytes are the output, with no rewriting."""
        return self.reindent is None and not self.spaced and not self.ensure_ascii

    def render(self, obj: object) -> bytes:
        data = dumps(obj, None, self.option)
        if self.reindent is not None:
            unit = self.reindent
            data = _INDENT_RUN.sub(lambda m: b"\n" + unit * (len(m.group(1)) // 2), data)
        if self.spaced:
            # Indented output has exactly one line feed after every "," and
            # "[" / "{" and before every "]" / "}" of a non-empty container.
            body = _LINE_BREAK.sub(b"", _COMMA_BREAK.sub(b", ", data[:-1]))
            data = body + b"\n"
        if self.ensure_ascii:
            data = _escape_non_ascii(data)
        return data


def _escape_non_ascii(data: bytes) -> bytes:
    if data.isascii():
        return data

    # Outside strings JSON text is ASCII, so every non-ASCII character is
    # inside a string, where a \u escape means the same character.
    def escape(m: re.Match[str]) -> str:
        code = ord(m.group())
        if code < 0x10000:
            return f"\\u{code:04x}"
        code -= 0x10000
        return f"\\u{0xD800 | (code >> 10):04x}\\u{0xDC00 | (code & 0x3FF):04x}"

    return _NON_ASCII.sub(escape, data.decode("utf-8")).encode("ascii")


class Progress:
    """A one-line progress bar on a terminal, redrawn at most ten times a second."""

    WIDTH = 30

    def __init__(self, stream: TextIO, label: str, total: int) -> None:
        self.stream = stream
        self.label = label
        self.total = max(total, 1)
        self.shown_at = 0.0
        self.width = 0  # of the line on screen, 0 while none is drawn

    def update(self, done: int, stage: str = "") -> None:
        now = time.monotonic()
        if now - self.shown_at < 0.1 and not stage and done < self.total:
            return
        self.shown_at = now
        fraction = min(done / self.total, 1.0)
        filled = int(fraction * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        mib = 1024 * 1024
        text = (
            f"{self.label} [{bar}] {fraction * 100:5.1f}% "
            f"{done / mib:.0f}/{self.total / mib:.0f} MiB {stage}"
        )
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def close(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


class Input:
    """One named input: a file path or standard input."""

    def __init__(self, name: str) -> None:
        self.is_stdin = name == "-"
        self.path = name
        self.name = STDIN_NAME if self.is_stdin else name

    def open(self) -> BinaryIO:
        if self.is_stdin:
            return sys.stdin.buffer
        return open(self.path, "rb", buffering=LINES_BATCH_BYTES)


def _size_of(stream: BinaryIO) -> int | None:
    """The size of a regular file, None for pipes and terminals."""
    try:
        st = os.fstat(stream.fileno())
    except (OSError, ValueError):
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


class Output:
    """Standard output or a file, opened at the first write.

    Opening late lets ``-o`` name one of the inputs of a whole-document run:
    the input is read completely before the file is truncated.
    """

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.stream: BinaryIO | None = None

    def write(self, data: bytes) -> None:
        if self.stream is None:
            if self.path is None:
                self.stream = sys.stdout.buffer
            else:
                self.stream = open(self.path, "wb", buffering=LINES_BATCH_BYTES)
        self.stream.write(data)

    def flush(self) -> None:
        if self.stream is not None:
            self.stream.flush()

    def close(self) -> None:
        if self.stream is not None:
            if self.path is None:
                self.stream.flush()
            else:
                self.stream.close()


class Reporter:
    def __init__(self) -> None:
        self.failed = False

    def error(self, name: str, line: int, column: int, message: str) -> None:
        self.failed = True
        sys.stderr.write(f"{name}:{line}:{column}: {message}\n")
        sys.stderr.flush()


def _decode_error_place(data: bytes, err: JSONDecodeError) -> tuple[int, int]:
    """Line and column of a decode error, both from 1, columns in characters.

    The parser reports invalid UTF-8 at the document's start; the command can
    afford to find the first bad byte itself, which is what a user needs.
    """
    if err.msg == "input is not valid UTF-8":
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as bad:
            start = bad.start
            line_start = data.rfind(b"\n", 0, start) + 1
            column = len(data[line_start:start].decode("utf-8")) + 1
            return data.count(b"\n", 0, start) + 1, column
    return err.lineno, err.colno


def _progress_for(inp: Input, stream: BinaryIO, args: argparse.Namespace) -> Progress | None:
    """A progress bar for this input, or None. Only inputs of known size get one."""
    size = _size_of(stream)
    if args.progress is False or size is None:
        return None
    if args.progress or (size >= PROGRESS_THRESHOLD and sys.stderr.isatty()):
        return Progress(sys.stderr, inp.name, size)
    return None


def _read_whole(stream: BinaryIO, progress: Progress | None) -> bytes | bytearray:
    if progress is None:
        return stream.read()
    # Read into one preallocated buffer in slices, so the bar can move.
    size = progress.total
    buf = bytearray(size)
    view = memoryview(buf)
    done = 0
    chunk = 8 * 1024 * 1024
    while done < size:
        n = stream.readinto(view[done : done + chunk])  # type: ignore[attr-defined]
        if not n:
            break
        done += n
        progress.update(done)
    view.release()
    if done < size:
        del buf[done:]
    rest = stream.read()  # the file may have grown since it was measured
    if rest:
        buf += rest
    return buf


def run_document(
    inp: Input, stream: BinaryIO, args: argparse.Namespace, layout: Layout, out: Output, report: Reporter
) -> bool:
    """One whole document per input. Returns False when the run must stop."""
    progress = _progress_for(inp, stream, args)
    try:
        data = _read_whole(stream, progress)
        if progress is not None:
            progress.update(len(data), "parsing")
        try:
            obj = loads(data)
        except JSONDecodeError as err:
            if progress is not None:
                progress.close()
            line, column = _decode_error_place(bytes(data), err)
            report.error(inp.name, line, column, err.msg)
            return bool(args.check)
        del data
        if args.check:
            return True
        if progress is not None:
            progress.update(progress.total, "writing")
        try:
            rendered = layout.render(obj)
        except TypeError as err:  # nesting the encoder does not write
            if progress is not None:
                progress.close()
            report.error(inp.name, 1, 1, f"cannot be rewritten: {err}")
            return False
        del obj
        out.write(rendered)
        return True
    finally:
        if progress is not None:
            progress.close()


def _line_batches(stream: BinaryIO) -> Iterator[tuple[list[bytes], int]]:
    """Complete lines (without their line feed) as they arrive, with the bytes read so far.

    `read1` makes at most one read of the underlying file, so a pipe yields
    each line as soon as it is written, and a file yields about
    LINES_BATCH_BYTES at a time. A line longer than a batch is collected in
    pieces and joined once.
    """
    read1 = stream.read1  # type: ignore[attr-defined]
    pending: list[bytes] = []
    total = 0
    while True:
        chunk = read1(LINES_BATCH_BYTES)
        if not chunk:
            break
        total += len(chunk)
        cut = chunk.rfind(b"\n")
        if cut < 0:
            pending.append(chunk)
            continue
        head = chunk[:cut]
        if pending:
            pending.append(head)
            head = b"".join(pending)
            pending = []
        rest = chunk[cut + 1 :]
        if rest:
            pending.append(rest)
        yield head.split(b"\n"), total
    if pending:
        yield [b"".join(pending)], total  # the last line, without a line feed


def run_lines(
    inp: Input, stream: BinaryIO, args: argparse.Namespace, layout: Layout, out: Output, report: Reporter
) -> bool:
    """JSON lines: one document per line, streamed. Returns False to stop."""
    progress = _progress_for(inp, stream, args)
    check = bool(args.check)
    plain = layout.is_plain
    option = layout.option
    render = layout.render
    write = out.write
    lineno = 0
    try:
        for batch, done in _line_batches(stream):
            for line in batch:
                lineno += 1
                try:
                    obj = loads(line)
                except JSONDecodeError as err:
                    if not line.strip(b" \t\r"):
                        continue  # blank lines separate nothing; skip them
                    line_no, column = _decode_error_place(line, err)
                    if progress is not None:
                        progress.close()
                    report.error(inp.name, lineno + line_no - 1, column, err.msg)
                    if not check:
                        return False
                    continue
                if check:
                    continue
                try:
                    write(dumps(obj, None, option) if plain else render(obj))
                except TypeError as err:
                    if progress is not None:
                        progress.close()
                    report.error(inp.name, lineno, 1, f"cannot be rewritten: {err}")
                    return False
            # Whoever reads a pipe from us sees each batch as it is done.
            out.flush()
            if progress is not None:
                progress.update(done)
        return True
    finally:
        if progress is not None:
            progress.close()


def _names_an_input(output: str, names: list[str]) -> bool:
    for name in names:
        try:
            if name != "-" and os.path.samefile(output, name):
                return True
        except OSError:
            pass  # a missing file is reported when it is opened
    return False


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    names = args.files or ["-"]
    if names.count("-") > 1:
        parser.error("standard input ('-') can be read only once")
    if args.output and args.json_lines and not args.check and _names_an_input(args.output, names):
        # Whole documents are read before the output is opened; a stream is not.
        parser.error(f"-o {args.output} is also an input, which --json-lines would overwrite while reading")
    layout = Layout(args)
    out = Output(None if args.check else args.output)
    report = Reporter()
    run = run_lines if args.json_lines else run_document
    status = 0
    try:
        for name in names:
            inp = Input(name)
            try:
                stream = inp.open()
            except OSError as err:
                sys.stderr.write(f"python -m vornide: cannot read {name}: {err.strerror}\n")
                status = 2
                if args.check:
                    continue
                break
            try:
                keep_going = run(inp, stream, args, layout, out, report)
            finally:
                if not inp.is_stdin:
                    stream.close()
            if not keep_going:
                break
        out.close()
    except BrokenPipeError:
        # The reader went away (`... | head`); that is not our failure, but
        # flushing at exit would raise again, so hand stdout to /dev/null.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return errno.EPIPE
    except OSError as err:
        sys.stderr.write(f"python -m vornide: cannot write {args.output or 'output'}: {err.strerror}\n")
        return 2
    if report.failed:
        return 1
    return status
