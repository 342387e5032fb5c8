"""Reference texts for the encoder's float output, independent of its C++ code.

f64_text(x)  binary64 text: the digits of repr(x), laid out in the encoder's
             format.
f32_text(x)  binary32 text of x rounded to binary32 (struct "f"): the shortest
             decimal in the value's rounding interval, found with exact
             fractions.Fraction arithmetic straight from the definition.
f32_text_fast(x), f32_binade_texts(biased)
             the same definition worked out one binade and one decade at a
             time in integer arithmetic (see "binary32 in bulk" below): tens to
             hundreds of times faster, for sweeps. check_numbers.py compares it
             with f32_text on a sample every run.

The definition, for a finite nonzero value v:
  - the rounding interval R holds the reals that read back as v with
    round-to-nearest-even at v's width; its bounds lie half a gap from v (a
    quarter gap below a normal power of two) and belong to R iff v's binary
    significand is even;
  - the digits d1..dn (d1, dn nonzero) and exponent E give the number
    d1.d2...dn * 10^E in R with the fewest significant digits n, the nearest to
    v among those, the one with an even last digit on an exact tie.

Layout (E is the power of ten of the first digit):
  fixed notation for -5 <= E <= 15 (binary64), -6 <= E <= 12 (binary32):
      "100.0", "12.5", "0.00012"
  scientific otherwise: "1.5e+16", "1e-7" (signed, unpadded exponent)
  zero: "0.0", "-0.0"
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction

F64_FIXED = (-5, 15)
F32_FIXED = (-6, 12)


def layout(negative: bool, digits: str, exponent: int, fixed: tuple[int, int]) -> str:
    """Text of 0.d1d2...dn * 10^(exponent + 1), i.e. d1.d2...dn * 10^exponent."""
    assert digits and digits[0] != "0" and digits[-1] != "0", digits
    n = len(digits)
    e = exponent
    if fixed[0] <= e <= fixed[1]:
        if e < 0:
            body = "0." + "0" * (-e - 1) + digits
        elif n <= e + 1:
            body = digits + "0" * (e + 1 - n) + ".0"
        else:
            body = digits[: e + 1] + "." + digits[e + 1 :]
    else:
        body = digits[0]
        if n > 1:
            body += "." + digits[1:]
        body += ("e-" if e < 0 else "e+") + str(abs(e))
    return ("-" if negative else "") + body


# ---------------------------------------------------------------------------
# binary64: repr's digits, re-laid out


def f64_text(x: float) -> str:
    if not math.isfinite(x):
        raise ValueError("non-finite values have no number text")
    negative = math.copysign(1.0, x) < 0
    if x == 0:
        return "-0.0" if negative else "0.0"
    mantissa, _, exp = repr(abs(x)).partition("e")
    whole, _, frac = mantissa.partition(".")
    d = int(whole + frac)
    e10 = (int(exp) if exp else 0) - len(frac)
    while d % 10 == 0:
        d //= 10
        e10 += 1
    digits = str(d)
    return layout(negative, digits, e10 + len(digits) - 1, F64_FIXED)


# ---------------------------------------------------------------------------
# binary32: exact shortest-digit search


def f32_bits(x: float) -> int:
    """The binary32 bit pattern of x (rounded to binary32 by struct)."""
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _f32_parts(bits: int) -> tuple[bool, int, int, bool]:
    """(negative, c, q, asymmetric) with |v| = c * 2^q."""
    negative = bool(bits >> 31)
    biased = (bits >> 23) & 0xFF
    fraction = bits & 0x7FFFFF
    if biased == 0xFF:
        raise ValueError("non-finite values have no number text")
    if biased == 0:
        return negative, fraction, -149, False
    return negative, fraction | 0x800000, biased - 150, fraction == 0 and biased > 1


def _floor_log10(x: Fraction) -> int:
    e = math.floor(math.log10(x.numerator) - math.log10(x.denominator))
    while Fraction(10) ** e > x:
        e -= 1
    while Fraction(10) ** (e + 1) <= x:
        e += 1
    return e


def _last_digit_even(d: int) -> bool:
    while d % 10 == 0:
        d //= 10
    return d % 2 == 0


def f32_shortest(bits: int) -> tuple[bool, str, int]:
    """(negative, digits, E) for a finite nonzero binary32, by the definition,
    in Fraction arithmetic."""
    negative, c, q, asymmetric = _f32_parts(bits)
    assert c != 0
    v = Fraction(c) * Fraction(2) ** q
    half_gap = Fraction(2) ** q / 2
    lo = v - (half_gap / 2 if asymmetric else half_gap)
    hi = v + half_gap
    closed = c % 2 == 0

    def inside(x: Fraction) -> bool:
        return lo <= x <= hi if closed else lo < x < hi

    e_lo, e_hi = _floor_log10(lo), _floor_log10(hi)
    for n in range(1, 10):
        # Numbers with at most n significant digits in decade e are the
        # multiples of 10^(e - n + 1) there; the nearest to v in R is at an end
        # of R's range of multiples or next to v.
        found = {}  # value -> (d, unit exponent)
        for e in range(e_lo, e_hi + 1):
            j = e - n + 1
            unit = Fraction(10) ** j
            d_min = max(math.ceil(lo / unit), 1)
            d_max = min(math.floor(hi / unit), 10**n - 1)
            if d_min > d_max:
                continue
            below = min(max(math.floor(v / unit), d_min), d_max)
            for d in {d_min, d_max, below, min(below + 1, d_max)}:
                x = d * unit
                if inside(x):
                    found[x] = (d, j)
        if not found:
            continue
        nearest = min(abs(x - v) for x in found)
        ties = [found[x] for x in found if abs(x - v) == nearest]
        if len(ties) > 1:
            ties = [t for t in ties if _last_digit_even(t[0])]
        if len(ties) != 1:
            raise AssertionError(f"undecidable tie for {bits:08x}")
        d, j = ties[0]
        while d % 10 == 0:
            d //= 10
            j += 1
        digits = str(d)
        return negative, digits, j + len(digits) - 1
    raise AssertionError(f"no decimal of 9 digits or fewer for {bits:08x}")


def f32_text(x: float) -> str:
    return f32_text_from_bits(f32_bits(x))


def f32_text_from_bits(bits: int) -> str:
    if bits & 0x7FFFFFFF == 0:
        return "-0.0" if bits >> 31 else "0.0"
    negative, digits, e = f32_shortest(bits)
    return layout(negative, digits, e, F32_FIXED)


# ---------------------------------------------------------------------------
# binary32 in bulk
#
# The same definition, organised for sweeps. Inside one binade (fixed q) the
# rounding interval of v = c * 2^q is, in units of 2^(q-2), R = [4c - 2, 4c + 2]
# (open when c is odd): 4 units wide, centred on V = 4c. Take the c whose whole
# R lies inside one decade [10^E, 10^(E+1)). There, the decimals of at most n
# significant digits are the multiples of u_n = 10^(E - n + 1). Let N be the
# smallest n with u_N < 4. Then
#   - R holds a multiple of u_N (they are closer together than R is wide), and
#     the one nearest V is less than u_N / 2 < 2 from V, so inside R;
#   - u_(N-1) = 10 u_N > 4, so R holds at most one multiple of u_(N-1). If it
#     holds one, nothing else has N - 1 digits or fewer: it is the answer,
#     written without its trailing zeros;
#   - otherwise the answer is the multiple of u_N nearest V, ties to even. (A
#     tied or chosen multiple ending in 0 would be a multiple of u_(N-1) in R.)
# Everything else (the interval of a power of two, intervals touching a power
# of ten, the rare segment where u_(N-1) is exactly 4) goes to f32_text.


def _layout_for(exponent: int, fixed: tuple[int, int]):
    """layout() with E fixed: a function of the digit string."""
    e = exponent
    if fixed[0] <= e <= fixed[1]:
        if e < 0:
            prefix = "0." + "0" * (-e - 1)
            return lambda digits: prefix + digits

        def fixed_text(digits: str) -> str:
            n = len(digits)
            if n <= e + 1:
                return digits + "0" * (e + 1 - n) + ".0"
            return digits[: e + 1] + "." + digits[e + 1 :]

        return fixed_text
    suffix = ("e-" if e < 0 else "e+") + str(abs(e))

    def scientific_text(digits: str) -> str:
        if len(digits) == 1:
            return digits + suffix
        return digits[0] + "." + digits[1:] + suffix

    return scientific_text


class _Segment:
    __slots__ = ("start", "end", "scale", "g_main", "g_short", "short_unit_exp", "text")

    def __init__(self, start, end, scale, g_main, g_short, short_unit_exp, text):
        self.start = start  # c range, end exclusive
        self.end = end
        self.scale = scale  # S: u_n * S is an integer for n <= 9
        self.g_main = g_main  # u_N * S
        self.g_short = g_short  # u_(N-1) * S, or 0 when N = 1
        self.short_unit_exp = short_unit_exp  # u_(N-1) = 10^short_unit_exp (decimal)
        self.text = text  # digits -> text, for this decade


_segments_cache: dict[int, list[_Segment]] = {}


def _f32_binade(biased: int) -> tuple[int, int, int]:
    """(q, first c, end c) of the binade with this biased exponent."""
    if biased == 0:
        return -149, 1, 1 << 23
    return biased - 150, 1 << 23, 1 << 24


def _segments(biased: int) -> list[_Segment]:
    segs = _segments_cache.get(biased)
    if segs is not None:
        return segs
    q, c_first, c_end = _f32_binade(biased)
    if biased > 1:
        c_first += 1  # the power of two has an asymmetric interval
    unit = Fraction(2) ** (q - 2)
    segs = []
    e_first = _floor_log10((4 * c_first - 2) * unit)
    e_last = _floor_log10((4 * (c_end - 1) + 2) * unit)
    for e in range(e_first, e_last + 1):
        # 10^e <= (4c - 2) * unit  and  (4c + 2) * unit < 10^(e+1)
        start = max(c_first, math.ceil((Fraction(10) ** e / unit + 2) / 4))
        end = min(c_end, math.ceil((Fraction(10) ** (e + 1) / unit - 2) / 4))
        if start >= end:
            continue
        u = {n: Fraction(10) ** (e - n + 1) / unit for n in range(1, 10)}
        big_n = min(n for n in u if u[n] < 4)
        scale = u[9].denominator
        if big_n > 1 and u[big_n - 1] == 4:
            continue  # two candidates possible on R's bounds: leave to f32_text
        g_main = u[big_n] * scale
        g_short = u[big_n - 1] * scale if big_n > 1 else Fraction(0)
        assert g_main.denominator == 1 and g_short.denominator == 1
        segs.append(
            _Segment(
                start,
                end,
                scale,
                int(g_main),
                int(g_short),
                e - big_n + 2,
                _layout_for(e, F32_FIXED),
            )
        )
    _segments_cache[biased] = segs
    return segs


def _segment_text(seg: _Segment, c: int) -> str:
    v = (c << 2) * seg.scale
    half = 2 * seg.scale
    odd = c & 1
    g = seg.g_short
    if g:
        # the largest multiple of u_(N-1) at or below R's upper bound
        m = (v + half - odd) // g
        if m * g - odd >= v - half:
            digits = m
            while digits % 10 == 0:
                digits //= 10
            return seg.text(str(digits))
    d, r = divmod(v, seg.g_main)
    r2 = 2 * r
    if r2 > seg.g_main or (r2 == seg.g_main and d & 1):
        d += 1
    return seg.text(str(d))


def f32_text_fast_from_bits(bits: int) -> str:
    magnitude = bits & 0x7FFFFFFF
    if magnitude == 0:
        return "-0.0" if bits >> 31 else "0.0"
    biased = magnitude >> 23
    c = magnitude & 0x7FFFFF
    if biased:
        c |= 0x800000
    for seg in _segments(biased):
        if seg.start <= c < seg.end:
            text = _segment_text(seg, c)
            return "-" + text if bits >> 31 else text
    return f32_text_from_bits(bits)


def f32_text_fast(x: float) -> str:
    return f32_text_fast_from_bits(f32_bits(x))


def f32_binade_texts(biased: int, c_from: int | None = None, c_to: int | None = None) -> list[str]:
    """Texts of the positive binary32 values c * 2^q of one binade for c in
    [c_from, c_to) (default: the whole binade), in order: the bulk form of
    f32_text_fast_from_bits. The loop carries both divisions from one value to
    the next, as v grows by 4S per step."""
    q, c_first, c_end = _f32_binade(biased)
    c_from = c_first if c_from is None else max(c_from, c_first)
    c_to = c_end if c_to is None else min(c_to, c_end)
    base = biased << 23
    texts: list[str] = []
    c = c_from
    for seg in _segments(biased):
        start, end = max(seg.start, c), min(seg.end, c_to)
        if start >= end:
            continue
        texts.extend(f32_text_from_bits(base | (x & 0x7FFFFF)) for x in range(c, start))
        text = seg.text
        s2 = 2 * seg.scale
        s4 = 2 * s2
        gm = seg.g_main
        gs = seg.g_short
        # main grid: v = d * gm + r; short grid: v + s2 = m * gs + rs
        v = start * s4
        d, r = divmod(v, gm)
        step_d, step_r = divmod(s4, gm)
        m, rs = divmod(v + s2, gs) if gs else (0, s4 + 1)
        step_m, step_rs = divmod(s4, gs) if gs else (0, 0)
        for c in range(start, end):
            # R = [v - s2, v + s2] holds m * gs iff v + s2 - rs >= v - s2, that
            # is rs <= s4; without its bounds (odd c) iff 0 < rs < s4.
            if (0 < rs < s4) if c & 1 else (rs <= s4):
                digits = m
                while digits % 10 == 0:
                    digits //= 10
                texts.append(text(str(digits)))
            else:
                r2 = r + r
                texts.append(text(str(d + 1 if r2 > gm or (r2 == gm and d & 1) else d)))
            d += step_d
            r += step_r
            if r >= gm:
                r -= gm
                d += 1
            if gs:
                m += step_m
                rs += step_rs
                if rs >= gs:
                    rs -= gs
                    m += 1
        c = end
    texts.extend(f32_text_from_bits(base | (x & 0x7FFFFF)) for x in range(c, c_to))
    return texts
