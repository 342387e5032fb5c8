"""Every fast path against its reference on the same inputs."""

import json
import random
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vornide
from vornide import _testing

DATA = Path(__file__).resolve().parent.parent / "bench" / "data"

# ---------------------------------------------------------------- string escaping

SPECIAL_BYTES = [0x00, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x20, 0x22, 0x2F, 0x5C, 0x7F, 0x80, 0xC3, 0xFF]

# write_escaped as the encoder calls it, and each kernel behind it on its own:
# the word-at-a-time kernel everywhere, the vector phases this build has.
ESCAPERS = [
    name
    for name in ("escape_fast", "escape_word", "escape_sse2", "escape_neon")
    if hasattr(_testing, name)
]


@pytest.fixture(params=ESCAPERS)
def escape(request):
    return getattr(_testing, request.param)


def test_escape_every_special_byte_at_every_position(escape):
    for length in list(range(0, 70)) + [127, 128, 129, 255, 256, 257]:
        base = bytes((ord("a") + i % 26) for i in range(length))
        assert escape(base) == _testing.escape_reference(base)
        for special in SPECIAL_BYTES:
            for pos in range(length):
                s = base[:pos] + bytes([special]) + base[pos + 1 :]
                assert escape(s) == _testing.escape_reference(s), (length, special, pos)


def test_escape_pairs_of_specials(escape):
    base = b"x" * 40
    for a in range(0, 40, 3):
        for b in range(a, 40, 5):
            for pair in ((0x22, 0x5C), (0x01, 0x1F), (0x5C, 0x5C)):
                s = bytearray(base)
                s[a] = pair[0]
                s[b] = pair[1]
                assert escape(bytes(s)) == _testing.escape_reference(bytes(s))


@pytest.mark.parametrize("name", ESCAPERS)
@settings(max_examples=3000, deadline=None)
@given(raw=st.binary(max_size=300))
def test_escape_random_bytes(name, raw):
    assert getattr(_testing, name)(raw) == _testing.escape_reference(raw)


def test_escape_dense_specials_grow_the_buffer(escape):
    raw = bytes(random.Random(7).choice(SPECIAL_BYTES) for _ in range(100_000))
    assert escape(raw) == _testing.escape_reference(raw)


# ---------------------------------------------------------------- binary32 text


@pytest.mark.parametrize(
    "value, text",
    [
        (0.1, "0.1"),
        (1 / 3, "0.33333334"),
        (16777216.0, "16777216.0"),
        (1e-6, "0.000001"),
        (1e-7, "1e-7"),
        (1e12, "1000000000000.0"),
        (1e13, "1e+13"),
        (3.4028234663852886e38, "3.4028235e+38"),
        (1.401298464324817e-45, "1e-45"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
    ],
)
def test_binary32_text(value, text):
    assert _testing.format_f32(value) == text


# ---------------------------------------------------------------- parser kernels


@pytest.fixture
def kernels():
    return _testing.parser_kernels()


def tapes(kernels, doc):
    return [_testing.parse_tape(doc, k) for k in kernels]


def test_scalar_kernel_is_always_there(kernels):
    assert "scalar" in kernels


@pytest.mark.parametrize("doc", [b"[1,]", b'"abc', b'"\xff"', b"[" * 1025, b'{"a" 1}', b"01", b'["a\x01"]'])
def test_kernels_agree_on_faults(kernels, doc):
    results = tapes(kernels, doc)
    assert results[0][0] == "fault"
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize("path", sorted(DATA.glob("*.json")), ids=lambda p: p.name)
def test_kernels_agree_on_the_corpus(kernels, path):
    raw = path.read_bytes()
    results = tapes(kernels, raw)
    assert results[0][0] == "ok"
    assert all(r == results[0] for r in results)
    assert vornide.loads(raw) == json.loads(raw)


def test_kernels_agree_on_mutations_around_block_boundaries(kernels):
    rng = random.Random(1234)
    sources = [(DATA / name).read_bytes()[:4096] for name in ("twitter.json", "citm_catalog.json", "canada.json")]
    alphabet = b' "\\{}[],:0123456789-.eEtrufalsn\x00\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5\xff\n'
    for _ in range(600):
        doc = bytearray(rng.choice(sources)[: rng.choice([15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 500])])
        for _ in range(rng.randint(1, 3)):
            pos = rng.choice([15, 16, 31, 32, 63, 64, rng.randrange(max(1, len(doc)))])
            pos = min(pos, len(doc))
            action = rng.randrange(3)
            if action == 0 and pos < len(doc):
                doc[pos] = rng.choice(alphabet)
            elif action == 1:
                doc[pos:pos] = bytes([rng.choice(alphabet)])
            elif pos < len(doc):
                del doc[pos]
        doc = bytes(doc)
        if not doc.strip(b" \t\r\n"):
            continue
        results = tapes(kernels, doc)
        assert all(r == results[0] for r in results), doc
