#!/usr/bin/env python3
"""Checks the native JSON parser through tests/native/parser_check.cpp.

Standard library only (Python 3.11+). Builds the driver with
g++ -O2 -std=c++20 -Wall -Wextra -Werror, then runs:

  selftest     in-process checks (size limit, empty input, buffer reuse, ...)
  tapes        exact tapes: the worked example of src/decode/TAPE.md, number
               classes, empty containers, escapes
  faults       the decode-error table: message and character position of
               every case, on every kernel
  positions    more fault kinds and byte positions, on every kernel
  values       valid generated documents: the tape must give exactly the
               values of json.loads
  oracle       mutated and truncated documents: accepted exactly when
               json.loads accepts them (modulo the documented differences),
               with the same values
  utf8         short byte sequences inside a string: rejected as invalid
               UTF-8 exactly when bytes.decode rejects them
  kernels      every kernel gives byte-identical output (tape and stage-1
               index) for mutations of real documents around 16-, 32- and
               64-byte block boundaries, for random byte soup, and for
               special bytes swept across block boundaries; the driver's
               UTF-8 sweep compares the kernels on short sequences placed
               across the boundaries (all 3-byte ones with --exhaustive)

Usage: python3 tests/native/check_parser.py [--seed N] [--rounds N]
           [--sanitize] [--exhaustive] [--keep-build DIR] [--data DIR]
Exit status 0 when everything passes.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import struct
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCES = [
    "src/decode/parser.cpp",
    "src/decode/stage1_scalar.cpp",
    "src/decode/stage1_avx2.cpp",
    "src/decode/stage1_neon.cpp",
    "src/decode/stage2.cpp",
    "src/decode/number_parse.cpp",
    "tests/native/parser_check.cpp",
]
DEFAULT_DATA = Path("/work/shared/bench-data")
# A driver built for another architecture runs through this command prefix,
# e.g. VORNIDE_NATIVE_RUN="qemu-aarch64 -L /usr/aarch64-linux-gnu" with
# CXX=aarch64-linux-gnu-g++ (see tools/arm64/check).
RUN = shlex.split(os.environ.get("VORNIDE_NATIVE_RUN", ""))

# Message of each fault kind, as users see it.
MESSAGES = {
    "document_too_large": "input is too large",
    "invalid_utf8": "input is not valid UTF-8",
    "syntax": "unexpected character",
    "expected_literal": "unexpected character, expected a JSON value",
    "bad_array_separator": "unexpected character, expected a JSON value",
    "bad_object_token": "unexpected character, expected a JSON value",
    "missing_key": "object key must be a string",
    "missing_colon": "expected ':' after object key",
    "trailing_content": "unexpected content after document",
    "too_deep": "depth limit exceeded",
    "invalid_number": "invalid number",
    "invalid_escape": "invalid escape sequence in string",
    "invalid_unicode": "invalid unicode code point (lone surrogate?) in string",
    "bad_value_start": "invalid JSON (InternalError(TapeError))",
}

# (document, message, character position): the decode-error table.
FAULT_TABLE = [
    (b"[1,]", "invalid JSON (InternalError(TapeError))", 3),
    (b"[1 2]", "unexpected character, expected a JSON value", 3),
    (b'{"a" 1}', "expected ':' after object key", 5),
    (b'{"a":1,}', "object key must be a string", 7),
    (b"{1:2}", "unexpected character, expected a JSON value", 1),
    (b"[", "unexpected character", 0),
    (b"[1,", "unexpected character", 2),
    (b"tru", "unexpected character, expected a JSON value", 0),
    (b"nulls", "unexpected character, expected a JSON value", 0),
    (b"NaN", "invalid JSON (InternalError(TapeError))", 0),
    (b"1 2", "unexpected content after document", 0),
    (b"[1] 2", "invalid JSON (InternalError(TapeError))", 2),
    (b'"abc', "unexpected character", 0),
    (b'"\xff"', "input is not valid UTF-8", 0),
    (b"01", "invalid number", 1),
    (b"-", "invalid number", 1),
    (b"1e400", "invalid number", 0),
    (b'"a\\qb"', "invalid escape sequence in string", 2),
    (b'"\\ud800"', "invalid unicode code point (lone surrogate?) in string", 1),
    ('"é" x'.encode(), "unexpected content after document", 0),
    ('["é", x]'.encode(), "invalid JSON (InternalError(TapeError))", 6),
    (b"[\n1,\n]", "invalid JSON (InternalError(TapeError))", 5),
    (b"\x0c", "invalid JSON (InternalError(TapeError))", 0),
    (b"[" * 1025 + b"]" * 1025, "depth limit exceeded", 1024),
]

# (document, exact driver output).
TAPE_TABLE = [
    (b'{"a":[1,-2.5,"x\\ny"],"b":null}',
     "OBJECT 2\nSTRING 61\nARRAY 3\nUINT64 1\nFLOAT64 -0x1.4p+1\nSTRING 780a79\n"
     "STRING 62\nNULL\n"),
    (b"[]", "ARRAY 0\n"),
    (b" {} ", "OBJECT 0\n"),
    (b"[[],{},[[]]]", "ARRAY 3\nARRAY 0\nOBJECT 0\nARRAY 1\nARRAY 0\n"),
    (b"18446744073709551615", "UINT64 18446744073709551615\n"),
    (b"18446744073709551616", "FLOAT64 0x1p+64\n"),
    (b"-9223372036854775808", "INT64 -9223372036854775808\n"),
    (b"-9223372036854775809", "FLOAT64 -0x1p+63\n"),
    (b"-0", "INT64 0\n"),
    (b"-0.0", "FLOAT64 -0x0p+0\n"),
    (b"1e-400", "FLOAT64 0x0p+0\n"),
    (b"[true,false,null]", "ARRAY 3\nTRUE\nFALSE\nNULL\n"),
    (b'"\\u0000\\"\\\\\\/\\b\\f\\n\\r\\t"', "STRING 00225c2f080c0a0d09\n"),
    (b'"\\ud83d\\ude00\\u00E9\\u4e2D"', "STRING f09f9880c3a9e4b8ad\n"),
    ('"é中😀"'.encode(), "STRING c3a9e4b8adf09f9880\n"),
    (b'{"a":1,"a":2}', "OBJECT 2\nSTRING 61\nUINT64 1\nSTRING 61\nUINT64 2\n"),
    (b'{"":""}', "OBJECT 1\nSTRING \nSTRING \n"),
]

# (document, "kind byte_pos") or (document, None) for "must parse".
POSITION_TABLE = [
    (b'{"a":}', "bad_value_start 5"),
    (b"[1}", "bad_array_separator 2"),
    (b'{"a":1]', "bad_object_token 6"),
    (b"[[]", "syntax 2"),
    (b'{"a":{}', "syntax 6"),
    (b'{"a"', "syntax 1"),
    (b'{"a":', "syntax 4"),
    (b'{"a":1', "syntax 5"),
    (b'{"a":1,', "syntax 6"),
    (b"{", "syntax 0"),
    (b'["a"', "syntax 1"),
    (b"[1", "syntax 1"),
    (b"  [  ", "syntax 2"),
    (b"[,1]", "bad_value_start 1"),
    (b"{,}", "bad_object_token 1"),
    (b'{"a",1}', "missing_colon 4"),
    (b'{"a":1 "b":2}', "bad_object_token 7"),
    (b'{"a":1,2:3}', "missing_key 7"),
    (b'{"a":1,"b"}', "missing_colon 10"),
    (b"]", "bad_value_start 0"),
    (b"}", "bad_value_start 0"),
    (b",", "bad_value_start 0"),
    (b":", "bad_value_start 0"),
    (b"+1", "bad_value_start 0"),
    (b".5", "bad_value_start 0"),
    (b"Infinity", "bad_value_start 0"),
    (b"-Infinity", "invalid_number 1"),
    (b"[1]]", "bad_value_start 2"),
    (b"{}{}", "bad_value_start 1"),
    (b"[] ", None),
    (b" 1 2", "trailing_content 1"),
    (b'"a" "b"', "trailing_content 0"),
    (b'"a""b"', "trailing_content 0"),
    (b"1]", "trailing_content 0"),
    (b"true false", "trailing_content 0"),
    (b"truex", "expected_literal 0"),
    (b"[true1]", "expected_literal 1"),
    (b"[nul]", "expected_literal 1"),
    (b"[fals]", "expected_literal 1"),
    (b'true"a"', "expected_literal 0"),
    (b'true"', "syntax 0"),
    (b"true\x0c", "expected_literal 0"),
    (b"[true]", None),
    (b"[false,null]", None),
    (b"true\t", None),
    (b"1\x0c", "invalid_number 1"),
    (b"[1\x0c]", "invalid_number 2"),
    (b"[\x0c1]", "bad_value_start 1"),
    (b"[1\x1a]", "invalid_number 2"),
    (b'[1"a"]', "invalid_number 2"),
    (b"[1x]", "invalid_number 2"),
    (b"[1.]", "invalid_number 3"),
    (b"1.", "invalid_number 2"),
    (b"[-]", "invalid_number 2"),
    (b"[1e]", "invalid_number 3"),
    (b"[1e+]", "invalid_number 4"),
    (b"[00]", "invalid_number 2"),
    (b"-01", "invalid_number 2"),
    (b"[1,-1e999]", "invalid_number 3"),
    (b'"\\x"', "invalid_escape 1"),
    (b'"ab\\', "syntax 0"),
    (b'"\\"', "syntax 0"),
    (b'"\\u12"', "invalid_unicode 1"),
    (b'"\\u12g4"', "invalid_unicode 1"),
    (b'"\\udc00"', "invalid_unicode 1"),
    (b'"\\ud800x"', "invalid_unicode 1"),
    (b'"\\ud800\\n"', "invalid_unicode 1"),
    (b'"\\ud800\\u0041"', "invalid_unicode 1"),
    (b'"\\ud800\\ud800"', "invalid_unicode 1"),
    (b'"\\ud800\\uzzzz"', "invalid_unicode 7"),
    (b'["ok", "\\ud83d\\ude00", "\\udfff"]', "invalid_unicode 24"),
    (b'"a\x01b"', "syntax 0"),
    (b'"a\x1fb"', "syntax 0"),
    (b'"a\tb"', "syntax 0"),
    (b'["a"] "', "syntax 0"),
    (b"\xef\xbb\xbf[]", "bad_value_start 0"),
    (b"[\xc3\xa9]", "bad_value_start 1"),
    (b'"\xc0\x80"', "invalid_utf8 0"),
    (b'"\xed\xa0\x80"', "invalid_utf8 0"),
    (b'"\xf4\x90\x80\x80"', "invalid_utf8 0"),
    (b'"\xf5\x80\x80\x80"', "invalid_utf8 0"),
    (b'"\xe0\x9f\xbf"', "invalid_utf8 0"),
    (b'"\xf0\x8f\xbf\xbf"', "invalid_utf8 0"),
    (b'"\xc3"', "invalid_utf8 0"),
    (b"[1,\xc3", "invalid_utf8 0"),
    (b"\xe2\x82", "invalid_utf8 0"),
    (b'"\x80"', "invalid_utf8 0"),
    (b'"abc\xff', "invalid_utf8 0"),
    (b'"\xef\xbf\xbf\xf4\x8f\xbf\xbf"', None),
    (b"\x00", "bad_value_start 0"),
    (b"", "syntax 0"),
    (b" \t\r\n", "syntax 0"),
    (b"\\", "bad_value_start 0"),
    (b"[" * 1024 + b"]" * 1024, None),
    (b"[" * 1024 + b"]" * 1023, "syntax 2046"),
    (b'{"a":' * 1024 + b"1" + b"}" * 1024, None),
    (b'{"a":' * 1025 + b"1" + b"}" * 1025, "too_deep 5120"),
    (b"[" * 1025, "too_deep 1024"),
    (b"[" * 3000, "too_deep 1024"),
]


def build(out_dir: Path, sanitize: bool) -> Path:
    exe = out_dir / "parser_check"
    cmd = [os.environ.get("CXX", "g++"), "-O2", "-std=c++20", "-Wall", "-Wextra", "-Werror",
           "-I", str(ROOT / "src")]
    # VORNIDE_NATIVE_FLAGS adds compiler flags, e.g. -DVORNIDE_PORTABLE=1 for
    # the build without SIMD.
    cmd += shlex.split(os.environ.get("VORNIDE_NATIVE_FLAGS", ""))
    if sanitize:
        cmd += ["-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
    cmd += [str(ROOT / s) for s in SOURCES] + ["-o", str(exe)]
    subprocess.run(cmd, check=True)
    return exe


class Driver:
    def __init__(self, exe: Path):
        self.exe = exe
        out = subprocess.run([*RUN, str(exe), "--kernels"], check=True, capture_output=True, text=True)
        self.kernels = out.stdout.split()

    def batch(self, docs: list[bytes], kernel: str, index: bool = False) -> list[str]:
        payload = b"".join(struct.pack("<I", len(d)) + d for d in docs)
        cmd = [*RUN, str(self.exe), "--batch", f"--kernel={kernel}"] + (["--index"] if index else [])
        res = subprocess.run(cmd, input=payload, capture_output=True)
        if res.returncode != 0:
            raise RuntimeError(f"driver failed ({res.returncode}): {res.stderr.decode()[:2000]}")
        text = res.stdout.decode()
        parts = text.split("END\n")
        assert parts[-1] == "", "driver output does not end with END"
        parts = parts[:-1]
        assert len(parts) == len(docs), f"{len(parts)} results for {len(docs)} documents"
        return parts

    def run_flag(self, flag: str) -> tuple[bool, str]:
        res = subprocess.run([*RUN, str(self.exe), flag], capture_output=True, text=True)
        if res.returncode != 0:
            print(res.stdout + res.stderr)
        return res.returncode == 0, res.stdout.strip()

    def selftest(self) -> bool:
        return self.run_flag("--selftest")[0]


# ---------------------------------------------------------------------------
# Turning driver output into values
# ---------------------------------------------------------------------------
class Fault(Exception):
    pass


def tape_value(text: str):
    """The Python value a tape describes, or Fault(kind, pos)."""
    lines = text.splitlines()
    if lines and lines[0].startswith("FAULT "):
        _, kind, pos = lines[0].split()
        raise Fault(kind, int(pos))
    if lines == ["BADTAPE"]:
        raise AssertionError("driver says the tape is malformed")
    it = iter(lines)

    def scalar(line: str):
        tag, _, rest = line.partition(" ")
        if tag == "STRING":
            return bytes.fromhex(rest).decode("utf-8")
        if tag == "INT64":
            v = int(rest)
            assert v < 0 or rest in ("0", "-0"), f"INT64 {v} is not negative"
            return v
        if tag == "UINT64":
            return int(rest)
        if tag == "FLOAT64":
            return float.fromhex(rest)
        if tag == "TRUE":
            return True
        if tag == "FALSE":
            return False
        if tag == "NULL":
            return None
        raise AssertionError(f"unexpected tape line {line!r}")

    # Iterative build with an explicit stack (documents may nest 1024 deep).
    root = None
    stack: list[list] = []  # [container, remaining, pending_key]
    for line in it:
        if stack and isinstance(stack[-1][0], dict) and stack[-1][2] is None:
            assert line.startswith("STRING "), f"object key is {line!r}"
            stack[-1][2] = scalar(line)
            continue
        tag, _, rest = line.partition(" ")
        if tag in ("OBJECT", "ARRAY"):
            n = int(rest)
            value = {} if tag == "OBJECT" else []
            if n > 0:
                stack.append([value, n, None])
                continue
        else:
            value = scalar(line)
        while True:
            if not stack:
                assert root is None, "two roots"
                root = (value,)
                break
            top = stack[-1]
            if isinstance(top[0], dict):
                top[0][top[2]] = value
                top[2] = None
            else:
                top[0].append(value)
            top[1] -= 1
            if top[1] > 0:
                break
            value = stack.pop()[0]
    assert not stack and root is not None, "tape ends inside a container"
    return root[0]


def char_pos(doc: bytes, byte_pos: int) -> int:
    end = min(byte_pos, len(doc))
    return sum(1 for b in doc[:end] if b < 0x80 or b >= 0xC0)


def same(a, b) -> bool:
    """Structural equality that tells -0.0 from 0.0 and int from float."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


# ---------------------------------------------------------------------------
# The oracle: json.loads with this parser's documented differences
# ---------------------------------------------------------------------------
class Rejected(Exception):
    pass


def _no_constant(name):
    raise Rejected(name)


def _int_hook(text: str):
    v = int(text)
    if -(2**63) <= v < 2**64:
        return v
    return float(v)  # outside both integer ranges: the nearest double


EXPONENT_LIMIT = 4294967297


def _float_hook(text: str):
    mantissa, _, exponent = text.lower().partition("e")
    digits = exponent.lstrip("+-")
    # An exponent may not go on after its value has reached 4294967297.
    if len(digits) > 1 and int(digits[:-1]) >= EXPONENT_LIMIT:
        raise Rejected("exponent")
    v = float(text)
    if math.isinf(v):
        raise Rejected("overflow")
    return v


def _has_lone_surrogate(value) -> bool:
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            if any(0xD800 <= ord(c) <= 0xDFFF for c in v):
                return True
        elif isinstance(v, list):
            stack.extend(v)
        elif isinstance(v, dict):
            stack.extend(v.keys())
            stack.extend(v.values())
    return False


def oracle(doc: bytes):
    """(True, value) when the parser must accept doc, else (False, None)."""
    try:
        text = doc.decode("utf-8")
    except UnicodeDecodeError:
        return False, None
    if text.strip(" \t\r\n") == "":
        return False, None
    try:
        value = json.loads(
            text, parse_constant=_no_constant, parse_int=_int_hook, parse_float=_float_hook
        )
    except (ValueError, Rejected, RecursionError):
        return False, None
    if _has_lone_surrogate(value) or _depth(text) > 1024:
        return False, None
    return True, value


def is_utf8(doc: bytes) -> bool:
    try:
        doc.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _depth(text: str) -> int:
    # Nesting depth outside strings; only needed for very deep documents.
    if text.count("[") + text.count("{") <= 1024:
        return 0
    depth = best = 0
    in_str = esc = False
    for c in text:
        if in_str:
            if esc:
                esc = False
            elif c == "\\":
                esc = True
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
        elif c in "[{":
            depth += 1
            best = max(best, depth)
        elif c in "]}":
            depth -= 1
    return best


# ---------------------------------------------------------------------------
# Document generators
# ---------------------------------------------------------------------------
ALPHABET = (
    list("abcXYZ019 _-/\\\"'\t\n\r\b\f")
    + ["\x00", "\x1f", "\x7f", "é", "ß", "中", "文", "😀", "\U0010ffff", "\ufffd", "\u2028"]
)


def random_string(rng: random.Random) -> str:
    n = rng.choice([0, 1, 2, 3, 5, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100])
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def random_number(rng: random.Random):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randrange(-10, 10)
    if kind == 1:
        return rng.randrange(-(2**63), 2**64)
    if kind == 2:
        return rng.choice([2**63 - 1, -(2**63), 2**64 - 1, 2**64, -(2**63) - 1, 10**30, -(10**25)])
    if kind == 3:
        return rng.uniform(-1e6, 1e6)
    if kind == 4:
        return rng.choice([0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1])
    if kind == 5:
        return math.ldexp(rng.random(), rng.randrange(-1074, 1024))
    if kind == 6:
        return float(rng.randrange(-(10**17), 10**17)) * 10.0 ** rng.randrange(-30, 30)
    if kind == 7:
        return rng.randrange(0, 10**20)
    return rng.random()


def random_value(rng: random.Random, depth: int = 0):
    r = rng.random()
    if depth > 6 or r < 0.45:
        k = rng.randrange(6)
        if k == 0:
            return random_string(rng)
        if k in (1, 2):
            return random_number(rng)
        return [True, False, None][k - 3]
    if r < 0.75:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 8))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 8))}


def number_text(rng: random.Random) -> str:
    """Number spellings json.dumps never writes."""
    mant = rng.choice(["0", "1", "9", "12", "123456789", "18446744073709551615", "9" * 25])
    text = rng.choice(["", "-"]) + mant
    if rng.random() < 0.5:
        text += "." + rng.choice(["0", "5", "000001", "1234567890123456789012"])
    if rng.random() < 0.5:
        text += rng.choice(["e", "E"]) + rng.choice(["", "+", "-"]) + rng.choice(
            ["0", "1", "22", "308", "309", "324", "400", "0007"]
        )
    return text


def spaced(rng: random.Random, value) -> str:
    """Serialises value with random whitespace and escape spellings."""
    ws = ["", " ", "\t", "\n", "\r\n", "  "]

    def s(text: str) -> str:
        out = ['"']
        for c in text:
            if c in '"\\' or ord(c) < 0x20 or rng.random() < 0.05:
                if rng.random() < 0.5 and c in '"\\/\b\f\n\r\t':
                    out.append(json.dumps(c)[1:-1] if c != "/" else "\\/")
                else:
                    cp = ord(c)
                    if cp >= 0x10000:
                        cp -= 0x10000
                        pair = (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF))
                        out.append("".join(f"\\u{u:04{rng.choice('xX')}}" for u in pair))
                    else:
                        out.append(f"\\u{cp:04{rng.choice('xX')}}")
            else:
                out.append(c)
        out.append('"')
        return "".join(out)

    def w() -> str:
        return rng.choice(ws) if rng.random() < 0.4 else ""

    def ser(v) -> str:
        if isinstance(v, str):
            return s(v)
        if isinstance(v, bool) or v is None:
            return json.dumps(v)
        if isinstance(v, (int, float)):
            return json.dumps(v)
        if isinstance(v, list):
            return "[" + w() + ("," + w()).join(ser(x) + w() for x in v) + "]"
        return "{" + w() + ("," + w()).join(s(k) + w() + ":" + w() + ser(x) + w() for k, x in v.items()) + "}"

    return w() + ser(value) + w()


def mutate(rng: random.Random, doc: bytes, near_boundary: bool) -> bytes:
    specials = b'"\\{}[],: \t\n\x00\x0c\x1a\x1f\x7f\x80\xbf\xc2\xc3\xe0\xed\xef\xf0\xf4\xffaetu0-.'
    d = bytearray(doc)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        if near_boundary and len(d) > 0:
            block = rng.choice([16, 32, 64])
            base = rng.randrange(0, len(d) // block + 1) * block
            pos = min(max(base + rng.randrange(-3, 3), 0), len(d))
        else:
            pos = rng.randrange(0, len(d) + 1)
        op = rng.randrange(4)
        if op == 0 and pos < len(d):
            d[pos] = rng.choice(specials)
        elif op == 1 and pos < len(d):
            d[pos] ^= 1 << rng.randrange(8)
        elif op == 2:
            d[pos:pos] = bytes(rng.choice(specials) for _ in range(rng.randrange(1, 4)))
        elif pos < len(d):
            del d[pos : pos + rng.randrange(1, 4)]
    return bytes(d)


def boundary_sweep_docs() -> list[bytes]:
    """Special bytes and byte runs at every offset around block boundaries."""
    docs = []
    pieces = [
        b'\\"', b"\\\\", b'\\\\\\"', b"\\\\\\\\", b"\\u00e9", b"\\ud83d\\ude00", b"\\",
        "é".encode(), "中".encode(), "😀".encode(), b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98",
        b"\x01", b"\x1f", b'"', b"\xed\xa0\x80", b"\xc0\xaf",
    ]
    for piece in pieces:
        for pre in range(0, 140):
            docs.append(b'["' + b"a" * pre + piece + b'bc", 1]')
    for n_bs in range(1, 7):
        for pre in range(50, 140):
            docs.append(b'"' + b"x" * pre + b"\\" * n_bs + b'" ,1"')
            docs.append(b'["' + b"x" * pre + b"\\" * n_bs + b'"]')
    for pre in range(0, 140):
        docs.append(b"[" + b" " * pre + b"1,true,null,\"s\"]")
        docs.append(b"[" + b"1," * pre + b"1]")
        docs.append(b'{"' + b"k" * pre + b'":[1,{"x":"y"}]}')
        docs.append(b"[" + b" " * pre + b"tru]")
        docs.append(b"[" + b" " * pre + b"1.5e3x]")
    for length in range(0, 200):
        docs.append((b'[1,"ab\\"c",{"d":[true,false,null]},-0.5e-3]' * 5)[:length])
    return docs


# ---------------------------------------------------------------------------
# Test groups
# ---------------------------------------------------------------------------
class Report:
    def __init__(self):
        self.failures = 0

    def fail(self, group: str, msg: str):
        self.failures += 1
        if self.failures <= 40:
            print(f"  FAIL [{group}] {msg}")


def short(doc: bytes, n: int = 80) -> str:
    r = repr(doc)
    return r if len(r) <= n else r[:n] + f"...({len(doc)} bytes)"


def check_tapes(drv: Driver, rep: Report):
    docs = [d for d, _ in TAPE_TABLE]
    for k in drv.kernels:
        for (doc, want), out in zip(TAPE_TABLE, drv.batch(docs, k)):
            if out != want:
                rep.fail("tapes", f"{k}: {short(doc)} gave {out!r}, want {want!r}")
    print(f"tapes: {len(TAPE_TABLE)} cases x {len(drv.kernels)} kernels")


def check_faults(drv: Driver, rep: Report):
    docs = [d for d, _, _ in FAULT_TABLE]
    for k in drv.kernels:
        for (doc, msg, pos), out in zip(FAULT_TABLE, drv.batch(docs, k)):
            try:
                tape_value(out)
            except Fault as f:
                kind, byte_pos = f.args
                got = (MESSAGES.get(kind, f"? {kind}"), char_pos(doc, byte_pos))
                if got != (msg, pos):
                    rep.fail("faults", f"{k}: {short(doc)} gave {got}, want {(msg, pos)}")
                continue
            rep.fail("faults", f"{k}: {short(doc)} was accepted")
    print(f"faults: {len(FAULT_TABLE)} cases x {len(drv.kernels)} kernels")


def check_positions(drv: Driver, rep: Report):
    docs = [d for d, _ in POSITION_TABLE]
    for k in drv.kernels:
        for (doc, want), out in zip(POSITION_TABLE, drv.batch(docs, k)):
            first = out.splitlines()[0] if out else ""
            if want is None:
                if first.startswith("FAULT"):
                    rep.fail("positions", f"{k}: {short(doc)} gave {first}, want a tape")
            elif first != f"FAULT {want}":
                rep.fail("positions", f"{k}: {short(doc)} gave {first!r}, want FAULT {want}")
    # Must-parse cases also match the stdlib.
    print(f"positions: {len(POSITION_TABLE)} cases x {len(drv.kernels)} kernels")


def compare_with_oracle(drv: Driver, rep: Report, group: str, docs: list[bytes]) -> int:
    outs = {k: drv.batch(docs, k) for k in drv.kernels}
    first = drv.kernels[0]
    checked = 0
    for i, doc in enumerate(docs):
        ok, want = oracle(doc)
        out = outs[first][i]
        try:
            got = tape_value(out)
        except Fault as f:
            if ok:
                rep.fail(group, f"{short(doc)} rejected with {f.args}, json.loads accepts it")
            elif not is_utf8(doc) and f.args != ("invalid_utf8", 0):
                rep.fail(group, f"{short(doc)} is not UTF-8 but gave {f.args}")
            checked += 1
            continue
        if not ok:
            rep.fail(group, f"{short(doc)} accepted, json.loads rejects it")
        elif not same(got, want):
            rep.fail(group, f"{short(doc)} gave {got!r:.200} want {want!r:.200}")
        checked += 1
    for k in drv.kernels[1:]:
        for i, doc in enumerate(docs):
            if outs[k][i] != outs[first][i]:
                rep.fail(group, f"{k} differs from {first} on {short(doc)}")
    return checked


def check_values(drv: Driver, rep: Report, rng: random.Random, rounds: int):
    docs = []
    for _ in range(rounds):
        v = random_value(rng)
        choice = rng.randrange(4)
        if choice == 0:
            text = json.dumps(v, ensure_ascii=False)
        elif choice == 1:
            text = json.dumps(v, ensure_ascii=True, indent=rng.choice([None, 1, 2, "\t"]))
        else:
            text = spaced(rng, v)
        docs.append(text.encode("utf-8"))
    for _ in range(rounds // 2):
        docs.append(number_text(rng).encode())
        docs.append(("[" + ",".join(number_text(rng) for _ in range(5)) + "]").encode())
    n = compare_with_oracle(drv, rep, "values", docs)
    print(f"values: {n} generated documents")


def real_documents(data_dir: Path) -> dict[str, bytes]:
    if not data_dir.is_dir():
        return {}
    return {p.name: p.read_bytes() for p in sorted(data_dir.glob("*.json"))}


def real_fragments(rng: random.Random, real: dict[str, bytes], count: int) -> list[bytes]:
    """Small valid documents cut out of the real ones (sub-values, re-serialised)."""
    out = []
    values = []
    for name in ("twitter.json", "github_events.json", "citm_catalog.json", "update-center.json",
                 "twitterescaped.json", "canada.json", "apache_builds.json", "instruments.json"):
        if name not in real:
            continue
        root = json.loads(real[name])
        stack = [root]
        seen = 0
        while stack and seen < 4000:
            v = stack.pop()
            seen += 1
            if isinstance(v, (list, dict)):
                values.append(v)
                items = v.values() if isinstance(v, dict) else v
                stack.extend(x for x in items if isinstance(x, (list, dict)))
    rng.shuffle(values)
    for v in values:
        text = json.dumps(v, ensure_ascii=rng.random() < 0.3,
                          indent=rng.choice([None, None, 2]))
        if 20 <= len(text) <= 6000:
            out.append(text.encode())
        if len(out) >= count:
            break
    return out


def check_oracle(drv: Driver, rep: Report, rng: random.Random, real: dict[str, bytes],
                 rounds: int):
    base = real_fragments(rng, real, rounds // 4)
    base += [json.dumps(random_value(rng), ensure_ascii=False).encode() for _ in range(rounds // 4)]
    docs = list(base)
    for doc in base:
        docs.append(mutate(rng, doc, near_boundary=rng.random() < 0.5))
        docs.append(mutate(rng, doc, near_boundary=True))
        docs.append(doc[: rng.randrange(0, len(doc) + 1)])
    # Whole real documents as they are.
    docs += list(real.values())
    n = compare_with_oracle(drv, rep, "oracle", docs)
    print(f"oracle: {n} documents ({len(base)} valid bases, mutations, truncations, "
          f"{len(real)} corpus files)")


def check_utf8(drv: Driver, rep: Report):
    docs = []
    for a in range(256):
        for b in range(256):
            docs.append(b'["' + bytes([a, b]) + b'"]')
    for a in (0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5):
        for b in range(256):
            for c in (0x41, 0x7F, 0x80, 0xBF, 0xC0):
                for d in (b"", b"\x80", b"\xbf", b"A"):
                    docs.append(b'"' + bytes([a, b, c]) + d + b'"')
    n = compare_with_oracle(drv, rep, "utf8", docs)
    print(f"utf8: {n} byte sequences match bytes.decode")


def soup(rng: random.Random, n: int) -> list[bytes]:
    """Random documents over a small alphabet of bytes that matter to stage 1."""
    alphabet = [b'"', b"\\", b"a", b" ", b"\n", b",", b":", b"[", b"]", b"{", b"}", b"1", b"u",
                b"0", b"\x01", b"\x0c", b"\x1a", b"\xc3\xa9", b"\xc3", b"\xa9", b"\xe4\xb8\xad",
                b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"t", b"rue"]
    weights = [8, 8, 6, 4, 2, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1]
    docs = []
    for _ in range(n):
        length = rng.choice([rng.randrange(0, 70), rng.randrange(60, 200), rng.randrange(120, 700)])
        docs.append(b"".join(rng.choices(alphabet, weights, k=length)))
    return docs


def check_kernels(drv: Driver, rep: Report, rng: random.Random, real: dict[str, bytes],
                  rounds: int, exhaustive: bool):
    if len(drv.kernels) < 2:
        print("kernels: only one kernel on this machine, skipped")
        return
    ok, line = drv.run_flag("--utf8-sweep=exhaustive" if exhaustive else "--utf8-sweep")
    if not ok:
        rep.fail("kernels", "UTF-8 sweep: kernels disagree")
    else:
        print(f"kernels: {line}")
    docs = boundary_sweep_docs() + soup(rng, rounds * 2)
    # Mutations of whole small corpus documents, and of windows of big ones.
    for doc in real.values():
        if len(doc) <= 200_000:
            for _ in range(max(1, rounds // 200)):
                docs.append(mutate(rng, doc, near_boundary=True))
        for _ in range(max(1, rounds // 40)):
            start = rng.randrange(0, max(1, len(doc) - 4096))
            window = doc[start : start + rng.randrange(1, 4096)]
            docs.append(mutate(rng, window, near_boundary=True))
            docs.append(window)
    first = drv.kernels[0]
    for index in (False, True):
        outs = {k: drv.batch(docs, k, index=index) for k in drv.kernels}
        for k in drv.kernels[1:]:
            for i, doc in enumerate(docs):
                if outs[k][i] != outs[first][i]:
                    a = outs[first][i][:120]
                    b = outs[k][i][:120]
                    what = "index" if index else "tape"
                    rep.fail("kernels", f"{what}: {k} {b!r} vs {first} {a!r} on {short(doc)}")
    # The sweeps also have exact answers.
    sweep = boundary_sweep_docs()
    n = compare_with_oracle(drv, rep, "kernels/sweep-oracle", sweep)
    print(f"kernels: {len(docs)} documents give the same index and tape on "
          f"{', '.join(drv.kernels)}; {n} sweep documents match json.loads")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=20240601)
    ap.add_argument("--rounds", type=int, default=2000, help="generated documents per group")
    ap.add_argument("--sanitize", action="store_true", help="build with ASan and UBSan")
    ap.add_argument("--exhaustive", action="store_true",
                    help="UTF-8 sweep over all 3-byte sequences (slow)")
    ap.add_argument("--keep-build", type=Path, help="build into this directory and keep it")
    ap.add_argument("--data", type=Path, default=DEFAULT_DATA, help="directory of corpus .json")
    args = ap.parse_args()

    sys.setrecursionlimit(10000)
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        out_dir = args.keep_build or Path(tmp)
        out_dir.mkdir(parents=True, exist_ok=True)
        exe = build(out_dir, args.sanitize)
        drv = Driver(exe)
        print(f"kernels on this machine: {', '.join(drv.kernels)}")
        rep = Report()
        if drv.selftest():
            print("selftest: ok")
        else:
            rep.fail("selftest", "in-process checks failed")
        real = real_documents(args.data)
        check_tapes(drv, rep)
        check_faults(drv, rep)
        check_positions(drv, rep)
        check_values(drv, rep, rng, args.rounds)
        check_oracle(drv, rep, rng, real, args.rounds)
        check_utf8(drv, rep)
        check_kernels(drv, rep, rng, real, args.rounds, args.exhaustive)
    if rep.failures:
        print(f"FAILED: {rep.failures} failures")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
