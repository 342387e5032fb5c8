"""Non-ASCII strings from loads: built in their final kind (1, 2 or 4 bytes a
character) from a measuring pass and one writing pass.

The str must be exactly what CPython's own decoder makes of the same UTF-8:
equal, of the narrowest kind (equality compares kinds first, and
sys.getsizeof shows the kind), and usable as a dict key."""

from __future__ import annotations

import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vornide
from vornide import _testing

# The last and first characters of each width class, and the lead bytes
# around the 1-byte/2-byte kind boundary (U+00FF is C3 BF, U+0100 is C4 80).
BOUNDARY_CHARS = ["\x7f", "\x80", "\xbf", "\xc0", "\xff", "\u0100", "\u013f", "\u0140", "\u07ff",
                  "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff"]


def _fresh(text: str) -> str:
    # A str as CPython's decoder builds it, with no cached UTF-8 copy.
    return bytes(text, "utf-8").decode("utf-8")


def _check(text: str) -> None:
    doc = json.dumps([text, {text: 1}], ensure_ascii=False).encode()
    value, obj = vornide.loads(doc)
    expected = _fresh(text)
    assert value == expected
    assert len(value) == len(expected)
    if len(text) > 1:  # single Latin-1 characters are CPython singletons
        assert sys.getsizeof(value) == sys.getsizeof(expected), repr(text)
    assert obj[expected] == 1
    assert hash(value) == hash(expected)


# Each boundary character alone, between ASCII runs of lengths around the
# eight-byte steps of both passes, and next to each other character class.
@pytest.mark.parametrize("char", BOUNDARY_CHARS)
@pytest.mark.parametrize("before,after", [(0, 0), (1, 0), (0, 1), (7, 8), (8, 7), (9, 16), (15, 17),
                                          (64, 3)])
def test_width_boundaries_between_ascii_runs(char, before, after):
    _check("a" * before + char + "z" * after)


@pytest.mark.parametrize("first", BOUNDARY_CHARS)
def test_mixed_widths(first):
    for second in BOUNDARY_CHARS:
        _check(first + "xy" + second + first)


@pytest.mark.parametrize("text", [
    "é" * 2000,                # two-byte characters only, past the 255-word fold
    "中" * 3000 + "a",          # three-byte characters
    "😀" * 1000,               # four-byte characters
    "a" * 5000 + "\U0001f600",  # one wide character at the very end
    "\xe9" + "a" * 5000,        # one narrow character at the start
])
def test_long_texts(text):
    _check(text)


def test_escapes_decode_to_the_same_kinds():
    for char in BOUNDARY_CHARS:
        escaped = json.dumps("ab" + char + "cd")  # \\uXXXX escapes, pairs for astral
        assert vornide.loads(escaped) == _fresh("ab" + char + "cd")


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=200))
def test_text_matches_the_standard_library(text):
    doc = json.dumps({"k" + text: [text, text * 3]}, ensure_ascii=False).encode()
    assert vornide.loads(doc) == json.loads(doc)
    _check(text)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=300))
def test_measuring_kernel_matches_its_reference(text):
    raw = text.encode()
    fast, reference, vector = _testing.measure_utf8(raw)
    assert fast == reference
    assert vector is None or vector == reference
    width = 4 if any(ord(c) > 0xFFFF for c in text) else 2 if any(ord(c) > 0xFF for c in text) else 1
    assert fast == (len(text), width)


def test_measuring_kernel_at_every_length():
    # Every tail length 0..7 after whole words (and 0..31 after the vector
    # kernel's 32-byte steps), with the widest byte in each position.
    for n in range(0, 100):
        for pos in range(n):
            for char in ("\xff", "\u0100", "\U00010000"):
                text = "a" * pos + char + "b" * (n - pos)
                fast, reference, vector = _testing.measure_utf8(text.encode())
                assert fast == reference, (n, pos, char)
                assert vector is None or vector == reference, (n, pos, char)


def _units_both_ways(text: str, width: int) -> None:
    expected = text.encode("latin-1" if width == 1 else "utf-16-le")
    raw = text.encode()
    assert _testing.utf8_units(raw, width, False) == expected
    vector = _testing.utf8_units(raw, width, True)
    assert vector is None or vector == expected, repr(text)


# Characters of every length at every offset of the vector decoder's
# 64-byte blocks and 8-byte steps, after ASCII runs that shift them through
# them; runs of one length (whose ends the step's table must place); and
# texts that end within a block's reach, where the decoder must stop early
# rather than write past the last character.
UNIT_PIECES = {
    1: ["a", "\x7f", "\x80", "\xe9", "\xff", "\xc3", "\xa9"],
    2: ["a", "\xe9", "\u0100", "\u0416", "\u07ff", "\u0800", "\u4e2d", "\uffff", "\ue000"],
}


@pytest.mark.parametrize("width", [1, 2])
def test_vector_decoder_at_every_offset(width):
    pieces = UNIT_PIECES[width]
    for lead in range(0, 20):
        for char in pieces:
            for run in (1, 2, 5, 9, 17, 40):
                _units_both_ways("." * lead + char * run + "xyz" * 30, width)
                _units_both_ways("." * lead + (char + " ") * run + "tail" * 20, width)
            for total in range(20, 140, 7):
                _units_both_ways("." * lead + char * total, width)
        for a in pieces:
            for b in pieces:
                _units_both_ways("." * lead + (a + b) * 40 + a, width)


@settings(max_examples=400, deadline=None)
@given(st.data())
def test_vector_decoder_matches_the_scalar_one(data):
    width = data.draw(st.sampled_from([1, 2]))
    top = 0xFF if width == 1 else 0xFFFF
    # Mostly runs of a few alphabets, as text is, with ASCII between them.
    alphabet = st.characters(max_codepoint=top, blacklist_categories=("Cs",))
    text = data.draw(st.text(alphabet=alphabet, max_size=300))
    _units_both_ways(text, width)
    _units_both_ways(text * 5, width)


def test_vector_decoder_is_held_to_valid_text():
    with pytest.raises(UnicodeDecodeError):
        _testing.utf8_units(b"ab\xc3", 2, True)
    with pytest.raises(ValueError):
        _testing.utf8_units("\u0100".encode(), 1, True)


def test_key_cache_compare_at_every_length():
    # The cache compares a candidate key with the cached one word-wise for up
    # to 16 bytes: one differing byte anywhere must be seen.
    for n in range(0, 70):
        key = bytes(range(65, 65 + n))
        assert _testing.same_key_bytes(key, bytes(key))
        for pos in range(n):
            other = bytearray(key)
            other[pos] ^= 0x20
            assert not _testing.same_key_bytes(key, bytes(other)), (n, pos)
