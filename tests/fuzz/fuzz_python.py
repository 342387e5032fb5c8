"""Fuzzing through the Python entry points, against the standard library.

    python tests/fuzz/fuzz_python.py [--seconds N] [--seed N]

hypothesis generates documents three ways: values written by the standard
library's json.dumps in varied layouts, token soup, and the committed seed
corpus; any of them may then be mutated (bytes flipped, inserted, deleted,
truncated). For every document:

  * vornide.loads and json.loads agree: the same value (types, float bits
    and key order included), or both reject it. The standard library is
    more lenient in a few documented ways (NaN and Infinity, numbers that
    overflow to infinity, exponents of more than 4294967297, lone surrogate
    escapes, nesting deeper than the 1024 levels accepted here); the
    harness allows exactly those. Integers
    beyond the 64-bit ranges become the nearest float here.
  * every rejection is a JSONDecodeError whose position lies in the document;
  * bytes, bytearray, memoryview and str inputs give the same result;
  * dumps(loads(x)) loads back to the same value, here and in the standard
    library.

This file is both a library and a harness: fuzz_atheris.py feeds
check_document with libFuzzer's coverage-guided mutations, and run as a
script, hypothesis drives it in rounds with fresh random seeds until the
time is up (structured generation reaches deep, valid documents that byte
mutations rarely build). A failure prints the shrunk document and exits
with status 1.
"""

from __future__ import annotations

import argparse
import json
import math
import random
import re
import struct
import sys
import time
from pathlib import Path

from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

import vornide

CORPUS = sorted((Path(__file__).resolve().parent / "corpus" / "json").glob("*"))
SEEDS = [p.read_bytes() for p in CORPUS]

INT_MIN, UINT_MAX = -(2**63), 2**64 - 1
MAX_DEPTH = 1024
ENCODE_DEPTH = 254


# ---------------------------------------------------------------- the oracle


class Lenient(Exception):
    """The standard library accepts what this library rejects by design."""


def canon(value, stdlib: bool = False) -> list:
    """The value as a flat token list: types, float bits and key order count.

    With stdlib=True the value comes from the standard library: integers
    beyond the 64-bit ranges become the float this library gives for them,
    and whatever this library rejects by design raises Lenient (lone
    surrogate escapes are found in the text, before this). Iterative,
    so that documents nested 1024 deep need no deep recursion.
    """
    out = []
    stack = [(value, 0)]
    while stack:
        v, d = stack.pop()
        if stdlib and d >= MAX_DEPTH and isinstance(v, (list, dict)):
            raise Lenient("deeper than the nesting limit")  # d + 1 open containers
        if isinstance(v, bool) or v is None:
            out.append(("lit", v))
        elif isinstance(v, int):
            if stdlib and not INT_MIN <= v <= UINT_MAX:
                out.append(("float", struct.pack("<d", float(v))))
            else:
                out.append(("int", v))
        elif isinstance(v, float):
            if stdlib and (math.isnan(v) or math.isinf(v)):
                raise Lenient("NaN, Infinity or an overflowing number")
            out.append(("float", struct.pack("<d", v)))
        elif isinstance(v, str):
            out.append(("str", v))
        elif isinstance(v, list):
            out.append(("list", len(v)))
            stack.extend((x, d + 1) for x in reversed(v))
        elif isinstance(v, dict):
            out.append(("dict", len(v)))
            for k, x in reversed(list(v.items())):
                stack.append((x, d + 1))
                stack.append((k, d + 1))
        else:
            raise AssertionError(f"unexpected type {type(v)}")
    return out


EXPONENT = re.compile(r"[0-9][eE][-+]?([0-9]+)")


def _huge_exponent(text: str) -> bool:
    # Exponent digits stop being read here once the value reaches 2**32 + 1
    # and another digit follows; the standard library reads them all (and
    # gives zero or infinity).
    return any(int(m.group(1)[:-1] or "0") >= 2**32 + 1 for m in EXPONENT.finditer(text))


# One escape of a document the standard library accepted: there every
# backslash starts an escape inside a string, so scanning them left to right
# pairs each with the character it escapes.
ESCAPE = re.compile(r"\\(?:u([0-9a-fA-F]{4})|.)", re.S)


def _lone_surrogate_escape(text: str) -> bool:
    # Looked for in the text rather than in the result: a duplicate key can
    # drop the string (or the whole object around a key) that held one.
    high_end = None  # where a high surrogate escape ended, awaiting its low half
    for m in ESCAPE.finditer(text):
        unit = int(m.group(1), 16) if m.group(1) else None
        low = unit is not None and 0xDC00 <= unit <= 0xDFFF
        if high_end is not None:
            if low and m.start() == high_end:
                high_end = None
                continue
            return True
        if unit is not None and 0xD800 <= unit <= 0xDBFF:
            high_end = m.end()
        elif low:
            return True
    return high_end is not None


def depth(value) -> int:
    deepest, stack = 0, [(value, 1)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, (list, dict)):
            deepest = max(deepest, d)
            stack.extend((x, d + 1) for x in (v.values() if isinstance(v, dict) else v))
    return deepest


def check_document(raw: bytes) -> None:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    expected = None
    stdlib_ok = False
    lenient = False  # the stdlib accepts what is rejected here by design
    unknown = False
    if text is not None:
        # Non-finite numbers are caught where the standard library reads them:
        # a duplicate key can drop the value from the result it returns.
        def read_float(s):
            v = float(s)
            if math.isinf(v):
                raise Lenient("a number that overflows to infinity")
            return v

        def read_int(s):
            v = int(s)
            if not INT_MIN <= v <= UINT_MAX and math.isinf(float(s)):
                raise Lenient("an integer beyond the largest double")
            return v

        def read_constant(s):
            raise Lenient("NaN or Infinity")

        try:
            parsed = json.loads(
                text, parse_float=read_float, parse_int=read_int, parse_constant=read_constant
            )
            if _lone_surrogate_escape(text):
                raise Lenient("lone surrogate escape")
            expected = canon(parsed, stdlib=True)
            stdlib_ok = True
        except Lenient:
            lenient = True
        except RecursionError:
            unknown = True  # the stdlib's own recursion limit, not a verdict
        except ValueError:
            pass

    try:
        got = vornide.loads(raw)
        ok = True
    except vornide.JSONDecodeError as exc:
        ok = False
        if stdlib_ok and exc.msg == "invalid number" and _huge_exponent(text):
            return
        assert 0 <= exc.pos <= len(raw), (exc.pos, len(raw))
        assert isinstance(exc.msg, str) and exc.msg
    if unknown:
        return
    if lenient:
        assert not ok, "accepted what only the standard library should accept"
        return
    assert ok == stdlib_ok, f"vornide {'accepts' if ok else 'rejects'}, stdlib disagrees"
    if not ok:
        return
    assert canon(got) == expected, (got, parsed)

    # Every input kind gives the same value.
    for form in (bytearray(raw), memoryview(raw), text):
        assert canon(vornide.loads(form)) == expected

    # Written back and read again, here and by the standard library. The
    # encoder stops at 254 nested containers, the decoder at 1024.
    if depth(got) > ENCODE_DEPTH:
        try:
            vornide.dumps(got)
        except vornide.JSONEncodeError as exc:
            assert str(exc) == "Recursion limit reached"
            return
        raise AssertionError("dumps wrote more nesting than its limit")
    out = vornide.dumps(got)
    assert canon(vornide.loads(out)) == expected
    assert canon(json.loads(out), stdlib=True) == expected


# ---------------------------------------------------------------- documents

scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.floats(width=32, allow_nan=False, allow_infinity=False)
    | st.text()
)
values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6) | st.dictionaries(st.text(max_size=8), children, max_size=6),
    max_leaves=40,
)


@st.composite
def stdlib_text(draw):
    value = draw(values)
    indent = draw(st.sampled_from([None, 0, 1, "\t", " \r\n"]))
    ensure_ascii = draw(st.booleans())
    try:
        text = json.dumps(value, indent=indent, ensure_ascii=ensure_ascii)
    except ValueError:
        text = "null"
    # Lone surrogates from st.text() are written as escapes by ensure_ascii
    # and left raw otherwise; raw ones cannot become UTF-8.
    return text.encode("utf-8", "surrogatepass")


TOKENS = [
    b"[", b"]", b"{", b"}", b",", b":", b" ", b"\n", b"\t", b"\r", b"\x0c", b'"', b'"a"', b'"\\"',
    b"\\", b"\\u", b"\\ud800", b"\\udc00", b"\\u00e9", b"0", b"-", b"1", b"-0", b".", b"e", b"E+",
    b"1e400", b"18446744073709551616", b"-9223372036854775809", b"0.1", b"true", b"false", b"null",
    b"tru", b"NaN", b"Infinity", b"\xc3\xa9", b"\xff", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\x00",
    b"\x1f", b"x",
]
token_soup = st.lists(st.sampled_from(TOKENS), max_size=40).map(b"".join)
seeds = st.sampled_from(SEEDS) if SEEDS else st.just(b"[]")


@st.composite
def mutated(draw, base):
    data = bytearray(draw(base))
    for _ in range(draw(st.integers(0, 4))):
        op = draw(st.sampled_from(["flip", "insert", "delete", "truncate", "token"]))
        at = draw(st.integers(0, len(data)))
        if op == "flip" and at < len(data):
            data[at] = draw(st.integers(0, 255))
        elif op == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
        elif op == "delete":
            del data[at : at + draw(st.integers(1, 8))]
        elif op == "truncate":
            del data[at:]
        elif op == "token":
            data[at:at] = draw(st.sampled_from(TOKENS))
    return bytes(data)


documents = st.one_of(
    stdlib_text(),
    mutated(stdlib_text()),
    token_soup,
    mutated(seeds),
    st.binary(max_size=64),
)


def run(seconds: float, start_seed: int) -> int:
    rng = random.Random(start_seed)
    end = time.monotonic() + seconds
    examples = 0
    rounds = 0

    while time.monotonic() < end:
        count = [0]

        @settings(
            max_examples=300,
            deadline=None,
            database=None,
            suppress_health_check=list(HealthCheck),
        )
        @given(documents)
        def one(raw):
            count[0] += 1  # noqa: B023 (each round's test runs within the round)
            check_document(raw)

        # A fresh seed per round: each round explores new ground.
        seed(rng.getrandbits(64))(one)()
        examples += count[0]
        rounds += 1
    print(f"fuzz_python: {examples} documents in {rounds} rounds, {seconds:.0f}s, no fault")
    return examples


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    print(f"fuzz_python: seed {args.seed}")
    # Room for the comparisons (and the standard library) to recurse through
    # documents nested as deep as this library accepts.
    sys.setrecursionlimit(20000)
    try:
        run(args.seconds, args.seed)
    except AssertionError:
        import traceback

        traceback.print_exc()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
