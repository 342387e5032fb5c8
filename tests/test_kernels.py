"""Every fast path against its reference on the same inputs."""

import json
import random
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vornide
from cases import ESCAPE_SPECIAL_BYTES, F32_TEXTS, F64_TEXTS, escape_pairs, escape_sweep, escaped
from vornide import _testing

DATA = Path(__file__).resolve().parent.parent / "bench" / "data"

# ---------------------------------------------------------------- string escaping

# Every escaper kernel the build has: the word-at-a-time loop is always there,
# the SSE2 loop only on x86-64 builds with SIMD (and the AVX2 phase in front
# of it where the processor has AVX2), the NEON loop only on aarch64 ones;
# `escape_fast` is the best of them, and `escape_inline` what `dumps` runs
# (short strings without an escape done in line, then `escape_fast`). Each
# must agree with the byte-by-byte reference.
def _runs(name):
    if not hasattr(_testing, name):
        return False
    try:
        getattr(_testing, name)(b"")
    except RuntimeError:  # compiled in, but this processor lacks the instructions
        return False
    return True


ESCAPERS = [
    name
    for name in ("escape_fast", "escape_inline", "escape_word", "escape_sse2", "escape_avx2", "escape_neon")
    if _runs(name)
]


@pytest.fixture(params=ESCAPERS)
def escaper(request):
    return getattr(_testing, request.param)


def test_escape_reference_agrees_with_the_definition():
    for case in escape_sweep(ESCAPE_SPECIAL_BYTES):
        assert _testing.escape_reference(case) == escaped(case), case


def test_escape_every_special_at_every_position(escaper):
    for case in escape_sweep(ESCAPE_SPECIAL_BYTES):
        assert escaper(case) == _testing.escape_reference(case), case


def test_escape_pairs_of_specials(escaper):
    for case in escape_pairs():
        assert escaper(case) == _testing.escape_reference(case), case


@pytest.mark.slow
@settings(max_examples=3000, deadline=None)
@given(st.binary(max_size=300))
def test_escape_random_bytes(raw):
    expected = _testing.escape_reference(raw)
    for name in ESCAPERS:
        assert getattr(_testing, name)(raw) == expected, name


def test_escape_dense_specials_grow_the_buffer(escaper):
    raw = b"".join(random.Random(7).choices(ESCAPE_SPECIAL_BYTES, k=100_000))
    assert escaper(raw) == _testing.escape_reference(raw)


# ---------------------------------------------------------------- number texts


@pytest.mark.parametrize("value, text", F32_TEXTS)
def test_binary32_text(value, text):
    assert _testing.format_f32(value) == text


@pytest.mark.parametrize("value, text", F64_TEXTS)
def test_binary64_text(value, text):
    assert _testing.format_f64(value) == text


# ---------------------------------------------------------------- parser kernels


@pytest.fixture
def kernels():
    return _testing.parser_kernels()


def tapes(kernels, doc):
    return [_testing.parse_tape(doc, k) for k in kernels]


def test_scalar_kernel_is_always_there(kernels):
    assert "scalar" in kernels


# The last two: a stray backslash outside a string escapes the space after
# it, not the byte after a run of spaces.
FAULTS = [
    b"[1,]",
    b'"abc',
    b'"\xff"',
    b"[" * 1025,
    b'{"a" 1}',
    b"01",
    b'["a\x01"]',
    b"[1\\" + b" " * 8 + b'\\"]',
    b'["a"\\' + b" " * 16 + b'\\"]"',
]


@pytest.mark.parametrize("doc", FAULTS)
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


def test_tapes_mark_object_keys(kernels):
    doc = b'{"a":"b","c":["d",{"e":{}}],"f":"a"}'
    for tape in tapes(kernels, doc):
        assert tape[0] == "ok"
        marked = [(text, is_key) for kind, text, is_key in (r for r in tape[1] if len(r) == 3)]
        assert marked == [(b"a", 1), (b"b", 0), (b"c", 1), (b"d", 0), (b"e", 1), (b"f", 1), (b"a", 0)]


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


# ---------------------------------------------------------------- key hashing

# The decoder stores the hashes of long ASCII keys itself; they must be the
# ones hash() gives, which for ASCII text is the hash of its bytes.
HAS_SIP_X4 = hasattr(_testing, "sip_hash_x4") and vornide._key_hash_fastpath


def test_key_hashing_is_on_where_its_kernel_runs():
    if not hasattr(_testing, "sip_hash_x4"):
        assert vornide._key_hash_fastpath is False
        return
    try:
        _testing.sip_hash_x4([b"12345678"] * 4)
    except RuntimeError:  # compiled in, but this processor lacks AVX2
        assert vornide._key_hash_fastpath is False
    else:
        assert vornide._key_hash_fastpath is True


def _sip_batches():
    """Batches of four: every length 8..140 beside others, so each tail length
    meets lanes that end earlier and later, and one byte >= 0x80 at each
    position of some lengths."""
    rng = random.Random(7)

    def text(n):
        return bytes(rng.randrange(32, 127) for _ in range(n))

    for n in range(8, 141):
        yield [text(n), text(8 + n % 9), text(n + 23), text(max(8, 150 - n))]
    for n in (8, 15, 65, 89):
        for pos in range(n):
            raw = bytearray(text(n))
            raw[pos] = 0x80 + pos % 128
            yield [text(70), bytes(raw), text(n), text(9)]
    yield [text(5000), text(8), text(64), text(65)]


@pytest.mark.skipif(not HAS_SIP_X4, reason="no AVX2 key hashing in this build or processor")
def test_sip_hash_x4_gives_hash_and_ascii_mask():
    for batch in _sip_batches():
        hashes, wide = _testing.sip_hash_x4(batch)
        assert hashes == [hash(t) for t in batch], [len(t) for t in batch]
        assert wide == sum(1 << i for i, t in enumerate(batch) if max(t) >= 0x80)


@pytest.mark.skipif(not HAS_SIP_X4, reason="no AVX2 key hashing in this build or processor")
@settings(max_examples=500, deadline=None)
@given(st.lists(st.binary(min_size=8, max_size=200), min_size=4, max_size=4))
def test_sip_hash_x4_random_bytes(batch):
    hashes, _ = _testing.sip_hash_x4(batch)
    assert hashes == [hash(t) for t in batch]


@pytest.mark.skipif(sys.hash_info.algorithm != "siphash13", reason="the interpreter hashes otherwise")
@settings(max_examples=300, deadline=None)
@given(st.binary(min_size=1, max_size=200))
def test_sip_hash_reference_gives_hash(raw):
    assert _testing.sip_hash_reference(raw) == hash(raw)
