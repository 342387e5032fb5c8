"""Case tables shared by the tests and the standalone native checks.

Each table lives here once, so that the Python-level tests (through `dumps`
and `vornide._testing`) and the C++ drivers under tests/native/ check the same
values, and a case added for one is checked by all.

F64_TEXTS     binary64 values and the exact text the encoder writes
F32_TEXTS     binary32 values (the float rounded to binary32) and their text
escape_sweep  strings with escape-relevant characters at every position,
              around the 8- and 16-byte blocks the escaper kernels work in
escaped       the escaper's output by definition, independent of its C++ code
"""

from __future__ import annotations

from collections.abc import Iterator

# ---------------------------------------------------------------- number texts

F64_TEXTS = [
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (1.0, "1.0"),
    (-1.5, "-1.5"),
    (0.1, "0.1"),
    (0.1 + 0.2, "0.30000000000000004"),
    (123456789.123, "123456789.123"),
    (1e15, "1000000000000000.0"),
    (1e16, "1e+16"),
    (1.5e16, "1.5e+16"),
    (1e23, "1e+23"),
    (float(2**53 + 1), "9007199254740992.0"),
    (0.0001, "0.0001"),
    (1e-5, "0.00001"),
    (1e-6, "1e-6"),
    (1.2345e-7, "1.2345e-7"),
    (5e-324, "5e-324"),
    (2.2250738585072014e-308, "2.2250738585072014e-308"),
    (1.7976931348623157e308, "1.7976931348623157e+308"),
    # layout shapes and the longest texts
    (100.0, "100.0"),
    (12.5, "12.5"),
    (0.00012, "0.00012"),
    (-65.613616999999977, "-65.61361699999998"),
    (-1.2345678901234568e-5, "-0.000012345678901234568"),
    (-1.2345678901234568e-300, "-1.2345678901234568e-300"),
    (999999999999999.9, "999999999999999.9"),
    (9999999999999998.0, "9999999999999998.0"),
    (1e100, "1e+100"),
    (1e-100, "1e-100"),
    (-2.5e-7, "-2.5e-7"),
]

F32_TEXTS = [
    (0.1, "0.1"),
    (1 / 3, "0.33333334"),
    (16777216.0, "16777216.0"),
    (16777215.0, "16777215.0"),
    (1e-6, "0.000001"),
    (1e-7, "1e-7"),
    (1e12, "1000000000000.0"),
    (1e13, "1e+13"),
    (3.4028234663852886e38, "3.4028235e+38"),
    (2.0**-149, "1e-45"),
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (-1.5, "-1.5"),
]

# ---------------------------------------------------------------- string escaping

# Lengths around the 8-byte words and 16-byte vectors of the kernels, their
# tails, and a few lengths past the first buffer growth.
ESCAPE_LENGTHS = [*range(70), 127, 128, 129, 255, 256, 257]

# One character of every class the escaper tells apart: short escapes, \u00XX
# escapes, the bounds of the control range, the bytes that are never escaped
# although they look special ("/", DEL), and UTF-8 sequences of two to four
# bytes, whose bytes are all >= 0x80.
ESCAPE_SPECIALS = ["\x00", "\x08", "\t", "\n", "\x0b", "\x0c", "\r", "\x1b", "\x1f", " ", '"', "/",
                   "\\", "\x7f", "é", "€", "\U0001f525"]

# Bytes that are no UTF-8 on their own: the kernels work on bytes and must copy
# them through unchanged. (`dumps` never passes them: its str is valid UTF-8.)
ESCAPE_SPECIAL_BYTES = [s.encode() for s in ESCAPE_SPECIALS] + [b"\x80", b"\xc3", b"\xff"]

_PLAIN = ("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" * 5)[: max(ESCAPE_LENGTHS)]


def escape_sweep(specials: list[str] | list[bytes], lengths: list[int] = ESCAPE_LENGTHS) -> Iterator:
    """For each length: the plain text, each special in place of each of its
    characters, and the special repeated `length` times. str or bytes, as the
    specials are."""
    plain_all = _PLAIN.encode() if isinstance(specials[0], bytes) else _PLAIN
    for length in lengths:
        plain = plain_all[:length]
        yield plain
        for special in specials:
            for pos in range(length):
                yield plain[:pos] + special + plain[pos + 1 :]
            yield special * length


def escape_pairs(specials: tuple[bytes, ...] = (b'"', b"\\", b"\x01", b"\x1f"), length: int = 40) -> Iterator[bytes]:
    """Two specials at once: the first at every third position, the second at
    every position from there on."""
    for a in range(0, length, 3):
        for b in range(a, length):
            for first in specials:
                for second in specials:
                    s = bytearray(b"x" * length)
                    s[a] = first[0]
                    s[b] = second[0]
                    yield bytes(s)


_SHORT_ESCAPES = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r", 0x22: '\\"', 0x5C: "\\\\"}
_ESCAPES = str.maketrans({c: _SHORT_ESCAPES.get(c, "\\u%04x" % c) for c in [*range(0x20), 0x22, 0x5C]})


def escaped(value: str | bytes) -> bytes:
    """The quoted JSON string by definition: '"' and '\\' and the bytes below
    0x20 escaped (short forms where JSON has them, else lower-case \\u00XX),
    every other byte copied. Bytes pass through latin-1, which maps each byte
    to the code point of its value, so the escaping stays byte by byte."""
    raw = value.encode() if isinstance(value, str) else value
    return b'"' + raw.decode("latin-1").translate(_ESCAPES).encode("latin-1") + b'"'
