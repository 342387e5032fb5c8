"""The generated benchmark documents: deterministic, valid, and of the promised shape."""

import json
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import generate  # noqa: E402


def _keys(value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            out.add(key)
            _keys(item, out)
    elif isinstance(value, list):
        for item in value:
            _keys(item, out)
    return out


def _numbers(value, out):
    if isinstance(value, list):
        for item in value:
            _numbers(item, out)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        out.append(value)
    return out


def _matrix(data, doc):
    numbers = _numbers(doc, [])
    ints = [n for n in numbers if isinstance(n, int)]
    assert min(ints) < -(2**63) + 2**21 and max(ints) > 2**64 - 2**21 and 2**63 - 2**21 < max(
        n for n in ints if n < 2**63
    )
    assert all(-(2**63) <= n < 2**64 for n in ints)
    # every float is written with 17 significant digits
    assert re.search(rb"[-\[,]\d\.\d{16}e", data)
    assert not re.search(rb"[-\[,]\d\.\d{1,15}e", data)


def _api_logs(data, doc):
    assert len(doc) > 1000 and all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r["ts"]) for r in doc)


def _deep_wide(data, doc):
    keys = _keys(doc, set())
    assert len(keys) > 2000 and min(map(len, keys)) > 64


def _texts(data, doc):
    assert re.search(rb"\\uD8[0-9A-F]{2}\\uDC[0-9A-F]{2}", data)  # surrogate pairs
    assert b"\\n" in data and b'\\"' in data
    assert {r["lang"] for r in doc} == set(generate._SCRIPTS)
    assert any(ord(c) > 0xFFFF for r in doc for c in r["body"])


SHAPES = {"gen-matrix": _matrix, "gen-api-logs": _api_logs, "gen-deep-wide": _deep_wide, "gen-texts": _texts}


@pytest.mark.parametrize("name", sorted(generate.GENERATORS))
def test_generated_document(name):
    data = generate.generate(name)
    assert generate.generate(name) == data  # seeded: the same bytes every time
    assert len(data) >= generate.TARGET_BYTES
    SHAPES[name](data, json.loads(data))
