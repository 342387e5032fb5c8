#!/usr/bin/env python3
"""Check the number formatters (src/numbers/) against independent oracles.

Builds tests/native/numbers_check.cpp with g++ into a temporary directory and
feeds it, section by section:

  tables      pow10_table.h recomputed by its generator; the C++ exponent
              formulas against exact values over their whole range
  intervals   Schubfach's scaled, round-to-odd interval of sampled binary64 and
              binary32 values against exact integer arithmetic
  edge        the documented edge cases, with their literal expected texts
  f64         >= 2 million binary64 patterns: uniform bits, every exponent,
              subnormals, integers near 2^53, powers of 10 and 2 and their
              neighbours, short decimals, layout switch points; oracle
              float_text.f64_text (repr's digits)
  f32         >= 1 million random binary32 patterns plus structured ones;
              oracle float_text.f32_text_fast, itself compared with the
              Fraction-based float_text.f32_text on a sample
  binades     every binary32 of a few whole binades (biased exponents, see
              --binades), both signs for a part
  ints        write_i64/write_u64 and format_u64/u32/u16 against str(int)
  selftest    the driver's own exhaustive checks (all 10^8 SWAR inputs, digit
              counts)

With --prove-f32, also checks the binary32 scaled interval of every binary32
against exact arithmetic (about a minute). --sanitize builds the driver with
AddressSanitizer and UndefinedBehaviorSanitizer; --quick runs smaller samples.

Exits 1 on any mismatch and prints the first few. Python 3.11+, stdlib only.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import struct
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tools"))

import cases  # noqa: E402
import float_text  # noqa: E402
import gen_pow10_table  # noqa: E402

CXX = os.environ.get("CXX", "g++")
# A driver built for another architecture runs through this command prefix,
# e.g. VORNIDE_NATIVE_RUN="qemu-aarch64 -L /usr/aarch64-linux-gnu" with
# CXX=aarch64-linux-gnu-g++ (see tools/arm64/check).
RUN = shlex.split(os.environ.get("VORNIDE_NATIVE_RUN", ""))
# VORNIDE_NATIVE_FLAGS adds compiler flags (e.g. -DVORNIDE_PORTABLE=1).
CXXFLAGS = ["-O2", "-std=c++20", "-Wall", "-Wextra", "-Werror",
            *shlex.split(os.environ.get("VORNIDE_NATIVE_FLAGS", ""))]
CHUNK = 500_000  # commands per driver run; keeps memory flat


def build(tmp: Path, sanitize: bool) -> Path:
    exe = tmp / "numbers_check"
    extra = ["-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"] if sanitize else []
    cmd = [
        CXX,
        *CXXFLAGS,
        *extra,
        f"-I{ROOT / 'src'}",
        str(ROOT / "tests" / "native" / "numbers_check.cpp"),
        str(ROOT / "src" / "numbers" / "float_format.cpp"),
        "-o",
        str(exe),
    ]
    print("build:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)
    return exe


class Checker:
    def __init__(self, exe: Path, show: int):
        self.exe = exe
        self.show = show
        self.counts: dict[str, int] = {}
        self.failures: dict[str, int] = {}
        self.examples: list[str] = []

    def fail(self, section: str, message: str) -> None:
        self.failures[section] = self.failures.get(section, 0) + 1
        if len(self.examples) < self.show:
            self.examples.append(f"[{section}] {message}")
            print(f"  MISMATCH [{section}] {message}", flush=True)

    def count(self, section: str, n: int) -> None:
        self.counts[section] = self.counts.get(section, 0) + n

    def run(self, commands: list[str], *args: str) -> list[str]:
        data = ("\n".join(commands) + "\n").encode()
        proc = subprocess.run([*RUN, str(self.exe), *args], input=data, stdout=subprocess.PIPE)
        lines = proc.stdout.decode().split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if proc.returncode != 0 or len(lines) != len(commands):
            raise SystemExit(
                f"driver failed: exit {proc.returncode}, {len(lines)} answers "
                f"for {len(commands)} commands"
            )
        return lines

    def compare(self, section: str, commands: list[str], expected: list[str]) -> None:
        assert len(commands) == len(expected)
        for i in range(0, len(commands), CHUNK):
            cmds = commands[i : i + CHUNK]
            got = self.run(cmds)
            for cmd, g, e in zip(cmds, got, expected[i : i + CHUNK]):
                if g != e:
                    self.fail(section, f"{cmd!r}: got {g!r}, want {e!r}")
            self.count(section, len(cmds))


# ---------------------------------------------------------------------------
# helpers

F64_MAX_FINITE_BITS = 0x7FEFFFFFFFFFFFFF
F32_MAX_FINITE_BITS = 0x7F7FFFFF


def f64_from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def f64_bits(x: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def f64_finite(bits: int) -> bool:
    return bits & 0x7FFFFFFFFFFFFFFF <= F64_MAX_FINITE_BITS


def f32_finite(bits: int) -> bool:
    return bits & 0x7FFFFFFF <= F32_MAX_FINITE_BITS


def f64_expected(bits: int) -> str:
    return float_text.f64_text(f64_from_bits(bits))


def neighbours(bits: int, reach: int, finite) -> list[int]:
    """bits and the patterns up to reach steps away from it (same sign, so
    neighbouring magnitudes), finite ones only."""
    out = []
    for step in range(-reach, reach + 1):
        b = bits + step
        if b >= 0 and finite(b):
            out.append(b)
    return out


# ---------------------------------------------------------------------------
# tables


def check_tables(ck: Checker) -> None:
    section = "tables"
    for err in gen_pow10_table.check():
        ck.fail(section, err)
    i_min, i_max = gen_pow10_table.table_bounds()
    ck.count(section, i_max - i_min + 1)

    qs = list(range(-1200, 1201))
    got = ck.run([f"l {q}" for q in qs])
    for q, line in zip(qs, got):
        want = f"{gen_pow10_table.floor_log10_pow2(q)} " + str(
            gen_pow10_table.floor_log10_three_quarters_pow2(q)
        )
        if line != want:
            ck.fail(section, f"l {q}: got {line!r}, want {want!r}")
    ck.count(section, 2 * len(qs))

    ids = list(range(-400, 401))
    got = ck.run([f"p {i}" for i in ids])
    for i, line in zip(ids, got):
        want = str(gen_pow10_table.floor_log2_pow10(i))
        if line != want:
            ck.fail(section, f"p {i}: got {line!r}, want {want!r}")
    ck.count(section, len(ids))


# ---------------------------------------------------------------------------
# scaled intervals

_k_cache: dict[tuple[int, bool], int] = {}


def expected_k(q: int, asymmetric: bool) -> int:
    key = (q, asymmetric)
    k = _k_cache.get(key)
    if k is None:
        k = (
            gen_pow10_table.floor_log10_three_quarters_pow2(q)
            if asymmetric
            else gen_pow10_table.floor_log10_pow2(q)
        )
        _k_cache[key] = k
    return k


def exact_round_to_odd(x: int, q: int, k: int) -> int:
    """x * 2^q * 10^-k truncated, bit 0 set when inexact."""
    num, den = x, 1
    if q >= 0:
        num <<= q
    else:
        den <<= -q
    if k <= 0:
        num *= 10 ** (-k)
    else:
        den *= 10**k
    fl, r = divmod(num, den)
    return fl | (1 if r else 0)


def interval_expected(c: int, q: int, asymmetric: bool) -> str:
    k = expected_k(q, asymmetric)
    cb = 4 * c
    lower = exact_round_to_odd(cb - (1 if asymmetric else 2), q, k)
    value = exact_round_to_odd(cb, q, k)
    upper = exact_round_to_odd(cb + 2, q, k)
    return f"{k} {lower} {value} {upper}"


def f64_parts(bits: int) -> tuple[int, int, bool]:
    biased = (bits >> 52) & 0x7FF
    fraction = bits & ((1 << 52) - 1)
    if biased == 0:
        return fraction, -1074, False
    return fraction | (1 << 52), biased - 1075, fraction == 0 and biased > 1


def f32_parts(bits: int) -> tuple[int, int, bool]:
    biased = (bits >> 23) & 0xFF
    fraction = bits & 0x7FFFFF
    if biased == 0:
        return fraction, -149, False
    return fraction | 0x800000, biased - 150, fraction == 0 and biased > 1


def check_intervals(ck: Checker, rng: random.Random, n64: int, n32: int) -> None:
    pats64 = []
    for biased in range(0, 2047):  # every exponent, its power of two included
        pats64.append(biased << 52 if biased else 1)
        pats64.append((biased << 52) | ((1 << 52) - 1))
    while len(pats64) < n64:
        b = rng.getrandbits(63)
        if f64_finite(b) and b & ((1 << 63) - 1):
            pats64.append(b)
    exp = [interval_expected(*f64_parts(b)) for b in pats64]
    ck.compare("intervals", [f"s {b:016x}" for b in pats64], exp)

    pats32 = []
    for biased in range(0, 255):
        pats32.append(biased << 23 if biased else 1)
        pats32.append((biased << 23) | 0x7FFFFF)
    while len(pats32) < n32:
        b = rng.getrandbits(31)
        if f32_finite(b) and b:
            pats32.append(b)
    exp = [interval_expected(*f32_parts(b)) for b in pats32]
    ck.compare("intervals", [f"S {b:08x}" for b in pats32], exp)


# ---------------------------------------------------------------------------
# documented edge cases

INT_EDGE = [
    ("i", 0, "0"),
    ("i", -1, "-1"),
    ("i", -9223372036854775808, "-9223372036854775808"),
    ("i", 9223372036854775807, "9223372036854775807"),
    ("u", 9223372036854775808, "9223372036854775808"),
    ("u", 18446744073709551615, "18446744073709551615"),
    ("i", 9007199254740991, "9007199254740991"),
    ("i", -9007199254740991, "-9007199254740991"),
]


def check_edge(ck: Checker) -> None:
    section = "edge"
    cmds, exp = [], []
    # The float tables are the ones the Python-level tests use.
    for x, text in cases.F64_TEXTS:
        if float_text.f64_text(x) != text:
            ck.fail(section, f"oracle f64_text({x!r}) = {float_text.f64_text(x)!r}, want {text!r}")
        cmds.append(f"d {f64_bits(x):016x}")
        exp.append(text)
    for x, text in cases.F32_TEXTS:
        for oracle in (float_text.f32_text, float_text.f32_text_fast):
            if oracle(x) != text:
                ck.fail(section, f"oracle {oracle.__name__}({x!r}) = {oracle(x)!r}, want {text!r}")
        cmds.append(f"f {float_text.f32_bits(x):08x}")
        exp.append(text)
    for kind, v, text in INT_EDGE:
        cmds.append(f"{kind} {v}")
        exp.append(text)
    ck.compare(section, cmds, exp)


# ---------------------------------------------------------------------------
# exact cases: bounds and midpoints that land on decimals
#
# Random patterns almost never make the rounding interval's bound, or v itself,
# fall exactly on one of the decimals the formatter compares against; these do.
# Width p (53 or 24 significand bits), v = c * 2^q, k = floor(log10(2^q)).


def exact_bound_patterns(rng: random.Random, p: int, per_q: int) -> list[tuple[int, int]]:
    """(c, q) pairs whose interval bound (2c +- 1) * 2^(q-1) is an integer
    multiple of 10^k: the odd m = 2c +- 1 is a multiple of 5^k, so both
    doubles next to the midpoint m * 2^(q-1) qualify, one with c even (bound
    included) and one with c odd (excluded)."""
    out = []
    q = 1
    while True:
        k = gen_pow10_table.floor_log10_pow2(q)
        five = 5**k
        lo, hi = (1 << p) + 1, (1 << (p + 1)) - 1  # m = 2c +- 1 for c in [2^(p-1), 2^p)
        if five * 3 > hi:
            break
        for _ in range(per_q):
            r = rng.randrange(-(-lo // five), hi // five + 1)
            m = five * (r | 1)
            if m > hi:
                continue
            out += [((m - 1) // 2, q), ((m + 1) // 2, q)]
        q += 1
    return out


def tie_patterns(rng: random.Random, p: int, per_q: int) -> list[tuple[int, int]]:
    """(c, q) pairs with v * 10^-k exactly halfway between two integers: for
    q < 0, v * 10^-k = c * 5^-k / 2^(k - q), so c needs exactly k - q - 1
    trailing zero bits."""
    out = []
    for q in range(-1, -3 * p, -1):
        k = gen_pow10_table.floor_log10_pow2(q)
        t = k - q - 1
        if t < 0:
            continue
        if t >= p:
            break
        for _ in range(per_q):
            odd = rng.randrange(1 << max(p - 1 - t, 0), 1 << (p - t)) | 1
            c = odd << t
            if (1 << (p - 1)) <= c < (1 << p):
                out.append((c, q))
    return out


# ---------------------------------------------------------------------------
# binary64


def f64_patterns(rng: random.Random, n_uniform: int, per_exponent: int) -> list[int]:
    pats: list[int] = []
    sign = 1 << 63
    low52 = (1 << 52) - 1

    # Uniform bit patterns: all exponents in proportion, both signs.
    while len(pats) < n_uniform:
        b = rng.getrandbits(64)
        if f64_finite(b):
            pats.append(b)

    # Every biased exponent, with random and extreme fractions.
    for biased in range(0, 2047):
        base = biased << 52
        for f in (0, 1, 2, low52, low52 - 1, 1 << 51):
            pats.append(base | f)
        for _ in range(per_exponent):
            pats.append(base | rng.getrandbits(52) | (sign if rng.random() < 0.25 else 0))

    # Subnormals: the smallest ones all, the rest sampled.
    pats.extend(range(1, 20001))
    pats.extend(rng.getrandbits(52) for _ in range(50_000))
    pats.extend(low52 - i for i in range(1000))

    # Integers near 2^53 (above it only even integers are doubles), random
    # integers below it, and round numbers n * 10^k.
    two53 = 1 << 53
    for v in range(two53 - 40_000, two53 + 80_000):
        pats.append(f64_bits(float(v)))
    for _ in range(100_000):
        pats.append(f64_bits(float(rng.randrange(1, two53))))
    for _ in range(50_000):
        v = rng.randrange(1, 100_000) * 10 ** rng.randrange(0, 19)
        pats.append(f64_bits(float(v)))

    # Powers of 10 and of 2, with neighbours a few ulps away.
    for k in range(-325, 309):
        b = f64_bits(float(f"1e{k}"))
        pats.extend(neighbours(b, 3, f64_finite))
    for e in range(-1074, 1024):
        pats.extend(neighbours(f64_bits(2.0**e), 2, f64_finite))

    # Short decimals, the common case in real data: 1-17 digits, any exponent.
    for _ in range(300_000):
        n = rng.randrange(1, 18)
        digits = rng.randrange(10 ** (n - 1), 10**n)
        e = rng.randrange(-330, 310)
        x = float(f"{digits}e{e}")
        if math.isfinite(x):
            pats.append(f64_bits(x) | (sign if rng.random() < 0.25 else 0))
    # Short decimals where the encoder tests for them before Schubfach
    # (first digit at 10^-8 .. 10^36), and just outside.
    for _ in range(200_000):
        n = rng.randrange(1, 18)
        digits = rng.randrange(10 ** (n - 1), 10**n)
        first = rng.randrange(-11, 40)
        pats.append(f64_bits(float(f"{digits}e{first - n + 1}")) | (sign if rng.random() < 0.25 else 0))
    # Geo-like: 6 decimals within +-180
    for _ in range(50_000):
        pats.append(f64_bits(rng.randrange(-180_000_000, 180_000_001) / 1e6))

    # Exact bounds and exact ties.
    for c, q in exact_bound_patterns(rng, 53, 200) + tie_patterns(rng, 53, 200):
        pats.append(((q + 1075) << 52) | (c & low52))

    # Around the layout switches 1e-5 / 1e-6 and 1e15 / 1e16.
    for x in (1e-5, 1e-6, 1e15, 1e16, 9.9999999999999995e-6, 9.999999999999998e15):
        pats.extend(neighbours(f64_bits(x), 50, f64_finite))
    return pats


def check_f64(ck: Checker, rng: random.Random, n_uniform: int, per_exponent: int) -> None:
    pats = f64_patterns(rng, n_uniform, per_exponent)
    for i in range(0, len(pats), CHUNK):
        part = pats[i : i + CHUNK]
        ck.compare("f64", [f"d {b:016x}" for b in part], [f64_expected(b) for b in part])


# ---------------------------------------------------------------------------
# binary32


def f32_patterns(rng: random.Random, n_uniform: int) -> list[int]:
    pats: list[int] = []
    while len(pats) < n_uniform:
        b = rng.getrandbits(32)
        if f32_finite(b):
            pats.append(b)
    for biased in range(0, 255):  # every power of two and its neighbours
        pats.extend(neighbours(biased << 23, 3, f32_finite))
        pats.extend(neighbours((biased << 23) | 0x7FFFFF, 1, f32_finite))
    for k in range(-46, 39):
        x = float(f"1e{k}")
        if abs(x) < 3.4e38:
            pats.extend(neighbours(float_text.f32_bits(x), 3, f32_finite))
    pats.extend(range(1, 5001))  # smallest subnormals
    for v in range((1 << 24) - 2000, (1 << 24) + 4000):  # integers near 2^24
        pats.append(float_text.f32_bits(float(v)))
    for _ in range(100_000):  # short decimals
        n = rng.randrange(1, 10)
        digits = rng.randrange(10 ** (n - 1), 10**n)
        x = float(f"{digits}e{rng.randrange(-50, 39)}")
        if abs(x) < 3.4e38:
            pats.append(float_text.f32_bits(x) | (0x80000000 if rng.random() < 0.25 else 0))
    for c, q in exact_bound_patterns(rng, 24, 200) + tie_patterns(rng, 24, 200):
        pats.append(((q + 150) << 23) | (c & 0x7FFFFF))
    for x in (1e-6, 1e-7, 1e12, 1e13):  # layout switches
        pats.extend(neighbours(float_text.f32_bits(x), 50, f32_finite))
    return pats


def check_f32_oracles(ck: Checker, rng: random.Random, n_sample: int) -> None:
    """The bulk oracle against the Fraction-based definition."""
    section = "f32 oracle"
    sample = [rng.getrandbits(32) for _ in range(n_sample)]
    sample += [biased << 23 for biased in range(1, 255)]  # asymmetric intervals
    sample += list(range(1, 200))
    for biased in range(0, 255, 7):  # decade segment edges
        for seg in float_text._segments(biased):
            base = biased << 23
            for c in (seg.start - 1, seg.start, seg.end - 1, seg.end):
                sample.append(base | (c & 0x7FFFFF))
    sample = [b for b in sample if f32_finite(b)]
    for b in sample:
        fast = float_text.f32_text_fast_from_bits(b)
        slow = float_text.f32_text_from_bits(b)
        if fast != slow:
            ck.fail(section, f"{b:08x}: f32_text_fast {fast!r}, f32_text {slow!r}")
    ck.count(section, len(sample))


def check_f32(ck: Checker, rng: random.Random, n_uniform: int) -> None:
    pats = f32_patterns(rng, n_uniform)
    for i in range(0, len(pats), CHUNK):
        part = pats[i : i + CHUNK]
        ck.compare(
            "f32",
            [f"f {b:08x}" for b in part],
            [float_text.f32_text_fast_from_bits(b) for b in part],
        )


def check_binade(ck: Checker, biased: int, negative_every: int = 16) -> None:
    """Every positive value of the binade, and every 16th one negated."""
    section = f"binade {biased}"
    _, c_first, c_end = float_text._f32_binade(biased)
    base = biased << 23
    for c0 in range(c_first, c_end, CHUNK):
        c1 = min(c0 + CHUNK, c_end)
        texts = float_text.f32_binade_texts(biased, c0, c1)
        cmds = [f"f {base | (c & 0x7FFFFF):08x}" for c in range(c0, c1)]
        negated = range(0, c1 - c0, negative_every)
        cmds += [f"f {0x80000000 | base | ((c0 + i) & 0x7FFFFF):08x}" for i in negated]
        texts += ["-" + texts[i] for i in negated]
        ck.compare(section, cmds, texts)


# ---------------------------------------------------------------------------
# integers


def check_ints(ck: Checker, rng: random.Random, n_random: int) -> None:
    values_i: list[int] = []
    values_u: list[int] = list(range(0, 1 << 16))  # every format_u16 input
    for p in range(0, 20):
        for d in (-1, 0, 1):
            v = 10**p + d
            values_u.append(v)
            if v < 2**63:
                values_i += [v, -v]
    for b in range(0, 64):
        for d in (-1, 0, 1):
            v = (1 << b) + d
            if 0 <= v < 2**64:
                values_u.append(v)
            if 0 <= v <= 2**63:
                values_i.append(-v)
                if v < 2**63:
                    values_i.append(v)
    values_u += [2**32 - 1, 2**32, 2**64 - 1, 2**64 - 2]
    for _ in range(n_random):
        bits = rng.randrange(1, 65)
        values_u.append(rng.getrandbits(bits))
        v = rng.getrandbits(bits - 1) if bits > 1 else 0
        values_i.append(-v if rng.random() < 0.5 else v)
    values_i.append(-(2**63))
    ck.compare("ints", [f"i {v}" for v in values_i], [str(v) for v in values_i])
    ck.compare("ints", [f"u {v}" for v in values_u], [str(v) for v in values_u])


# ---------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument(
        "--binades",
        default=None,
        help="binary32 biased exponents to sweep in full (default: 0 = subnormals, "
        "103 = [2^-24, 2^-23) holding the 1e-7 switch, 170 = [2^43, 2^44) holding "
        "the 1e13 switch; 103 alone with --quick); empty for none",
    )
    parser.add_argument("--quick", action="store_true", help="smaller samples, one binade")
    parser.add_argument("--prove-f32", action="store_true", help="also run --prove-f32")
    parser.add_argument(
        "--sanitize", action="store_true", help="build the driver with ASan and UBSan"
    )
    parser.add_argument("--show", type=int, default=10, help="mismatches to print")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    if args.quick:
        sizes = dict(f64_uniform=100_000, per_exponent=10, f32_uniform=100_000, ints=20_000,
                     oracle=300, s64=5_000, s32=5_000)
        binades_arg = "103" if args.binades is None else args.binades
    else:
        sizes = dict(f64_uniform=1_000_000, per_exponent=300, f32_uniform=1_000_000,
                     ints=200_000, oracle=3_000, s64=100_000, s32=100_000)
        binades_arg = "0,103,170" if args.binades is None else args.binades
    binades = [int(b) for b in binades_arg.split(",") if b.strip()]

    with tempfile.TemporaryDirectory(prefix="numbers_check.") as tmp:
        ck = Checker(build(Path(tmp), args.sanitize), args.show)
        steps = [
            ("tables", lambda: check_tables(ck)),
            ("intervals", lambda: check_intervals(ck, rng, sizes["s64"], sizes["s32"])),
            ("edge", lambda: check_edge(ck)),
            ("ints", lambda: check_ints(ck, rng, sizes["ints"])),
            ("f64", lambda: check_f64(ck, rng, sizes["f64_uniform"], sizes["per_exponent"])),
            ("f32 oracle", lambda: check_f32_oracles(ck, rng, sizes["oracle"])),
            ("f32", lambda: check_f32(ck, rng, sizes["f32_uniform"])),
        ]
        steps += [(f"binade {b}", (lambda b=b: check_binade(ck, b))) for b in binades]
        for name, step in steps:
            t0 = time.perf_counter()
            step()
            print(
                f"{name:12} {ck.counts.get(name, 0):>10,} checked "
                f"{ck.failures.get(name, 0):>6} mismatches  {time.perf_counter() - t0:6.1f} s",
                flush=True,
            )

        for flag in ["--selftest"] + (["--prove-f32"] if args.prove_f32 else []):
            t0 = time.perf_counter()
            proc = subprocess.run([*RUN, str(ck.exe), flag], stdout=subprocess.PIPE, text=True)
            print(f"{flag}: {proc.stdout.strip()}  {time.perf_counter() - t0:6.1f} s", flush=True)
            if proc.returncode != 0:
                ck.fail(flag, proc.stdout.strip())

    total = sum(ck.counts.values())
    bad = sum(ck.failures.values())
    print(f"total: {total:,} checked, {bad} mismatches")
    if bad:
        print("first mismatches:")
        for line in ck.examples:
            print("  " + line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
