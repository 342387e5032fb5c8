"""Integers at the top of the unsigned 64-bit range and just past it.

Integers of 16 to 20 digits take their own path in the number scanner;
every one must read as json.loads reads it: an exact int from -2**63 up to
2**64 - 1, a float beyond, and the same for the shapes around them that are
not plain integers.
"""

import json
import random

import pytest

import vornide

EDGES = [
    "10000000000000000000",  # 10**19, the smallest 20-digit integer
    "18446744073709551615",  # 2**64 - 1
    "18446744073709551616",  # 2**64: a float
    "18446744073709551610",
    "18446744073709551619",
    "18446744073709552000",
    "18446744073709550000",
    "19999999999999999999",
    "99999999999999999999",
    "12345678901234567890",
    "-10000000000000000000",
    "-18446744073709551615",
    "1844674407370955161.5",
    "184467440737095516e1",
    "1844674407370955161e1",
    "18446744073709551615.0",
    "18446744073709551615e0",
    "100000000000000000000",
    "9999999999999999999",
    "-9223372036854775808",
    "-9223372036854775809",
    "-9999999999999999999",  # 19 digits below -2**63: a float
    "1000000000000000",  # 16 digits, the shortest of the long path
    "-1234567890123456789",
    "12345678901234567.5",
    "1234567890123456e3",
]


def _expected(value):
    # Integers outside the signed and unsigned 64-bit ranges read as the
    # nearest float, which float() of the exact int also gives.
    if isinstance(value, int) and not -(2**63) <= value < 2**64:
        return float(value)
    if isinstance(value, list):
        return [_expected(v) for v in value]
    if isinstance(value, dict):
        return {k: _expected(v) for k, v in value.items()}
    return value


def _same(text):
    got = vornide.loads(text)
    want = _expected(json.loads(text))
    assert type(got) is type(want) and got == want, text


@pytest.mark.parametrize("text", EDGES)
def test_edges(text):
    _same(text)
    # inside a document, followed by each kind of terminator
    for doc in (f"[{text}]", f"[{text},1]", f'{{"k":{text}}}', f"[{text} ]", f"[{text}\n]"):
        assert vornide.loads(doc) == _expected(json.loads(doc)), doc


def test_random_twenty_digit_integers():
    rng = random.Random(64)
    values = [rng.randrange(10**19, 10**20) for _ in range(3000)]
    values += [2**64 - 1 - rng.randrange(10**6) for _ in range(1000)]
    values += [2**64 + rng.randrange(10**6) for _ in range(1000)]
    doc = "[" + ",".join(map(str, values)) + "]"
    got = vornide.loads(doc)
    want = _expected(json.loads(doc))
    assert [type(v) for v in got] == [int if v < 2**64 else float for v in values]
    assert got == want
