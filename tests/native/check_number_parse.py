#!/usr/bin/env python3
"""Differential test of vornide::decode::parse_number against Python.

Builds tests/native/number_parse_check.cpp with g++ (-O2 -std=c++20 -Wall
-Wextra -Werror) in a temporary directory, feeds it generated number texts
and compares every answer with a reference written here in plain Python:
the JSON number grammar with its fault offsets, int() for integers and
float() for everything else (float() rounds correctly, ties to even, for
any length of text). Exits non-zero on the first run with a mismatch.

    python3 tests/native/check_number_parse.py [--seed N] [--scale X]
    python3 tests/native/check_number_parse.py --bench   # also time it

Also re-runs tools/gen_pow5_table.py --check, which recomputes the 5^q table
and proves the exponent formula used with it.
"""

import argparse
import math
import os
import random
import re
import struct
import shlex
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER_SRC = os.path.join(ROOT, "tests", "native", "number_parse_check.cpp")
LIBRARY_SRC = os.path.join(ROOT, "src", "decode", "number_parse.cpp")
TABLE_TOOL = os.path.join(ROOT, "tools", "gen_pow5_table.py")

TERMINATORS = frozenset(b" \t\n\r,:[]{}")
DIGITS = frozenset(b"0123456789")
EXPONENT_LIMIT = 4294967297
INF_BITS = 0x7FF0000000000000

# ---------------------------------------------------------------- reference


def reference(doc: bytes) -> str:
    """The expected driver line for a document that starts with '-' or a digit."""
    n = len(doc)

    def at(i: int) -> int:
        return doc[i] if i < n else 0x20  # the padding after the document

    i = 1 if at(0) == ord("-") else 0
    if at(i) == ord("0"):
        i += 1
        if at(i) in DIGITS:
            return f"x {i}"
    elif at(i) in DIGITS:
        while at(i) in DIGITS:
            i += 1
    else:
        return f"x {i}"
    is_integer = True
    if at(i) == ord("."):
        i += 1
        if at(i) not in DIGITS:
            return f"x {i}"
        while at(i) in DIGITS:
            i += 1
        is_integer = False
    if at(i) in b"eE":
        i += 1
        if at(i) in b"+-":
            i += 1
        if at(i) not in DIGITS:
            return f"x {i}"
        e = 0
        while at(i) in DIGITS:
            if e >= EXPONENT_LIMIT:
                return f"x {i}"
            e = e * 10 + at(i) - 48
            i += 1
        is_integer = False
    if at(i) not in TERMINATORS:
        return f"x {i}"
    text = doc[:i].decode("ascii")
    if is_integer:
        v = int(text)
        if text[0] != "-" and v < 2**64:
            return f"u {v} {i}"
        if text[0] == "-" and v >= -(2**63):
            return f"i {v} {i}"
    f = float(text)
    if math.isinf(f):
        return "x 0"
    return f"f {struct.unpack('<Q', struct.pack('<d', f))[0]:016x} {i}"


# ---------------------------------------------------------------- helpers


def bits_to_double(b: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def exponent_text(rng: random.Random, e: int) -> str:
    sign = "-" if e < 0 else rng.choice(["", "", "+"])
    body = str(abs(e))
    if rng.random() < 0.1:
        body = "0" * rng.randrange(1, 6) + body
    return sign + body


def format_decimal(rng: random.Random, digits: str, exp10: int) -> str:
    """Some JSON spelling of int(digits) * 10^exp10 (digits: no leading zero)."""
    n = len(digits)
    style = rng.randrange(5)
    if style == 1:
        return digits + rng.choice("eE") + exponent_text(rng, exp10)
    if style == 2:
        if 0 <= exp10 < 400:
            return digits + "0" * exp10 + rng.choice(["", ".0", ".000"])
        point = n + exp10  # digits before the decimal point
        if 0 < point < n:
            return digits[:point] + "." + digits[point:]
        if point <= 0 and -point < 400:
            return "0." + "0" * (-point) + digits
    if style == 3:
        return "0." + digits + rng.choice("eE") + exponent_text(rng, exp10 + n)
    if style == 4 and n > 1:
        k = rng.randrange(1, n)
        return digits[:k] + "." + digits[k:] + "e" + exponent_text(rng, exp10 + n - k)
    mantissa = digits[0] + ("." + digits[1:] if n > 1 else "")
    return mantissa + rng.choice("eE") + exponent_text(rng, exp10 + n - 1)


def signed(rng: random.Random, text: str) -> str:
    return "-" + text if rng.random() < 0.5 else text


def random_digits(rng: random.Random, n: int) -> str:
    first = str(rng.randrange(1, 10))
    return first + "".join(rng.choice("0123456789") for _ in range(n - 1))


def exact_decimal(x: Fraction) -> tuple[str, int]:
    """(digits, exp10) with x = int(digits) * 10^exp10, for x > 0 dyadic."""
    k = x.denominator.bit_length() - 1
    assert x.denominator == 1 << k
    digits = str(x.numerator * 5**k)
    exp10 = -k
    stripped = digits.rstrip("0")
    return stripped, exp10 + len(digits) - len(stripped)


def random_finite_bits(rng: random.Random, field_lo: int = 0, field_hi: int = 2046) -> int:
    field = rng.randrange(field_lo, field_hi + 1)
    return (field << 52) | rng.getrandbits(52)


# ---------------------------------------------------------------- generators


def gen_fixed(rng, out):
    fixed = [
        "0", "-0", "0.0", "-0.0", "1", "-1", "01", "-01", "00", "-", "--1", "-a",
        "1.", "1.e5", "0.e1", "1e", "1e+", "1e-", "1E", "1x", "1.5e3x", "1.5e3", "1.2.3",
        "1e5.3", "1ee5", "1-2", "1+2", "1e400", "-1e400", "1e-400", "-1e-400",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "9223372036854775807", "9223372036854775808",
        "99999999999999999999", "10000000000000000000", "-10000000000000000000",
        "12345", "-65.613616999999977", "1.7976931348623157e308",
        "1.7976931348623158e308", "1.7976931348623159e308", "2.2250738585072011e-308",
        "2.2250738585072014e-308", "4.9406564584124654e-324", "2.4703282292062327e-324",
        "2.4703282292062328e-324", "5e-324", "3e-324", "2e-324", "1e-323",
        "9007199254740993", "9007199254740993.0", "9007199254740992.5", "4503599627370496.5",
        "4503599627370497.5", "1e23", "8.98846567431158e307", "0.1", "0.2", "0.3",
        "3.14159265358979323846264338327950288419716939937510",
        "1e0000000000000000000000000000001", "0e99999999999", "0e9999999999",
        "1e4294967296", "1e4294967297", "1e42949672970", "1e-42949672969",
        "0e42949672969", "0e42949672979", "1e00004294967297", "1e000042949672970",
        "7.2057594037927933e16", "1.0000000000000002", "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        "123456789012345678901234567890", "0.000000000000000000000000000001",
        "1" + "0" * 308, "1" + "0" * 309, "-" + "9" * 400,
        "0." + "0" * 340 + "1", "0." + "0" * 323 + "247032822920623272",
        "0." + "0" * 323 + "2470328229206232720882", "1" * 800, "0." + "1" * 800,
    ]
    for t in fixed:
        out.append(("fixed", t.encode()))


def gen_integers(rng, out, count):
    specials = []
    for base in (2**53, 2**63, 2**64, 10**18, 10**19, 10**20):
        for d in range(-3, 4):
            specials.append(str(base + d))
    for t in specials:
        out.append(("int", t.encode()))
        out.append(("int", ("-" + t).encode()))
    for _ in range(count):
        n = rng.choice([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 17, 18, 19, 19, 20, 20, 21, 25, 40])
        out.append(("int", signed(rng, random_digits(rng, n)).encode()))


def gen_repr(rng, out, count):
    """Shortest and fixed-precision spellings of random doubles."""
    for _ in range(count):
        x = bits_to_double(random_finite_bits(rng))
        style = rng.randrange(6)
        if style == 0:
            t = repr(x)
        elif style == 1:
            t = "%.17e" % x
        elif style == 2:
            t = "%.*e" % (rng.randrange(0, 25), x)
        elif style == 3:
            t = ("%.*e" % (rng.randrange(0, 25), x)).upper()
        elif style == 4:
            t = "%.17g" % x
        else:
            t = "%.*g" % (rng.randrange(1, 22), x)
        if "inf" in t or "nan" in t:
            continue
        t = t.replace("e+", rng.choice(["e+", "e"]))
        out.append(("repr", signed(rng, t.lstrip("-")).encode()))


def gen_canada_like(rng, out, count):
    for _ in range(count):
        x = rng.uniform(-180, 180)
        out.append(("canada", ("%.17g" % x).encode()))
        out.append(("canada", ("%.*f" % (rng.randrange(1, 16), x)).encode()))


def gen_random_decimals(rng, out, count):
    for _ in range(count):
        r = rng.random()
        if r < 0.6:
            n = rng.randrange(1, 20)
        elif r < 0.85:
            n = rng.randrange(17, 40)
        else:
            n = rng.randrange(40, 801)
        digits = random_digits(rng, n)
        r = rng.random()
        if r < 0.7:
            dp = rng.randrange(-345, 312)  # decimal exponent of the leading digit
        elif r < 0.9:
            dp = rng.choice([-326, -325, -324, -323, -309, -308, -307, 307, 308, 309, 310])
        else:
            dp = rng.randrange(-5000, 5000)
        text = format_decimal(rng, digits, dp - (n - 1))
        out.append(("decimal", signed(rng, text).encode()))


def midpoint_cases(rng, bits: int) -> list[str]:
    """Spellings of the midpoint above the double `bits` and of values near it."""
    x = Fraction(bits_to_double(bits))
    y = Fraction(bits_to_double(bits + 1)) if bits + 1 < INF_BITS else Fraction(2**1024)
    digits, exp10 = exact_decimal((x + y) / 2)
    texts = [format_decimal(rng, digits, exp10)]
    r = rng.randrange(0, 40)
    texts.append(format_decimal(rng, digits + "0" * r + "1", exp10 - r - 1))  # just above
    below = str(int(digits) * 10 ** (r + 1) - 1)
    texts.append(format_decimal(rng, below, exp10 - r - 1))  # just below
    if rng.random() < 0.3:
        # the exact midpoint with trailing zeros past 800 digits, then a 1
        pad = max(0, 805 - len(digits)) + rng.randrange(0, 20)
        texts.append(format_decimal(rng, digits + "0" * pad, exp10 - pad))
        texts.append(format_decimal(rng, digits + "0" * pad + "1", exp10 - pad - 1))
    n = len(digits)
    if n > 15:
        t = rng.randrange(15, min(n, 26))
        head = digits[:t]
        shift = exp10 + n - t
        texts.append(format_decimal(rng, head, shift))  # truncated: below
        texts.append(format_decimal(rng, str(int(head) + 1), shift))  # above
    return texts


def gen_midpoints(rng, out, count):
    for _ in range(count):
        r = rng.random()
        if r < 0.5:
            bits = random_finite_bits(rng, 0, 2046)
        elif r < 0.75:
            bits = random_finite_bits(rng, 1023 + 40, 1023 + 66)  # short exact midpoints
        elif r < 0.9:
            bits = random_finite_bits(rng, 0, 2)  # subnormal and smallest normals
        else:
            bits = random_finite_bits(rng, 2040, 2046)
        if bits == INF_BITS - 1 and rng.random() < 0.5:
            pass  # the overflow threshold itself is also in gen_boundaries
        for t in midpoint_cases(rng, bits):
            out.append(("midpoint", signed(rng, t).encode()))


def gen_boundaries(rng, out):
    # zero / smallest subnormal, largest double / infinity, binade edges
    for bits in (0, 1, 2, 3, (1 << 52) - 1, 1 << 52, INF_BITS - 2, INF_BITS - 1):
        for _ in range(20):
            for t in midpoint_cases(rng, bits):
                out.append(("boundary", signed(rng, t).encode()))
    for field in range(0, 2047, 7):
        for bits in ((field << 52) - 1, field << 52):
            if 0 <= bits < INF_BITS - 1:
                for t in midpoint_cases(rng, bits):
                    out.append(("boundary", signed(rng, t).encode()))
    for e in list(range(-400, -300)) + list(range(290, 330)):
        for lead in ("1", "2", "2.4703282292062327", "2.4703282292062328", "4.9", "9.99", "1.7976931348623157", "1.7976931348623159"):
            out.append(("boundary", signed(rng, f"{lead}e{e}").encode()))


def gen_exponents(rng, out, count):
    for _ in range(count):
        mantissa = rng.choice(["0", "1", "-1", "0.0", "9.5", "123", "0.000001", "1" * 25])
        n = rng.randrange(1, 15)
        body = "".join(rng.choice("0123456789") for _ in range(n))
        if rng.random() < 0.3:
            body = "0" * rng.randrange(1, 30) + body
        if rng.random() < 0.2:
            body = str(rng.choice([4294967295, 4294967296, 4294967297, 4294967298])) + body[:2]
        sign = rng.choice(["", "+", "-"])
        out.append(("exponent", f"{mantissa}{rng.choice('eE')}{sign}{body}".encode()))
    # exponent compensating a long run of digits
    for k in (1, 10, 100, 342, 343, 400, 1000, 2000):
        out.append(("exponent", f"0.{'0' * k}1e{k + 1}".encode()))
        out.append(("exponent", f"1{'0' * k}e-{k}".encode()))
        out.append(("exponent", f"{'9' * k}e-{k + 300}".encode()))


def gen_swar_sweep(rng, out):
    for int_len in range(1, 41):
        for frac_len in range(0, 41):
            ip = random_digits(rng, int_len)
            fp = "".join(rng.choice("0123456789") for _ in range(frac_len))
            t = ip + ("." + fp if frac_len else "")
            out.append(("sweep", t.encode()))
            out.append(("sweep", ("-" + t + rng.choice([",", "]", " ", "}", "x", "e"])).encode()))
    for zeros in range(0, 30):
        out.append(("sweep", ("0." + "0" * zeros + random_digits(rng, rng.randrange(1, 25))).encode()))


def gen_short_shapes(rng, out):
    """Edges of the loop-free scanner: integer parts of 1..17 digits (with and
    without a leading zero), fractions of 0..17 digits that are all zeros or
    all nines, and every way such a number can end."""
    ends = ["", ",", "]", " ", "}", ".", "e", "E", "e5", ".e1", "x", "-", "+", "0", "\n"]
    for int_len in range(1, 18):
        for lead in ["0", "9", "1"]:
            ip = lead + random_digits(rng, int_len - 1) if int_len > 1 else lead
            for frac_len in range(0, 20):
                for fill in ["0", "9", None]:
                    if fill is None:
                        fp = "".join(rng.choice("0123456789") for _ in range(frac_len))
                    else:
                        fp = fill * frac_len
                    t = ip + ("." + fp if frac_len else "")
                    for sign in ["", "-"]:
                        out.append(("short", (sign + t + rng.choice(ends)).encode()))
    for zeros in range(1, 20):
        out.append(("short", ("0" * zeros + ".5").encode()))
        out.append(("short", ("-0." + "0" * zeros).encode()))
        out.append(("short", ("0." + "0" * zeros + "e0").encode()))


def gen_short_midpoints(rng, out, count):
    """Plain decimals of 16 to 20 significant digits just below and above the
    midpoint between two doubles: the rounding boundary of the short path."""
    for _ in range(count):
        x = rng.uniform(1, 10 ** rng.randrange(1, 8))
        bits = struct.unpack("<Q", struct.pack("<d", x))[0]
        mid = (Fraction(x) + Fraction(bits_to_double(bits + 1))) / 2
        ip = str(int(mid))
        frac = str((mid - int(mid)) * 10**40 // 1).zfill(40)
        k = rng.randrange(max(1, 16 - len(ip)), 21 - len(ip))
        head = frac[:k]
        up = str(int(head) + 1).zfill(k)
        for f in (head, up if len(up) == k else head):
            text = ip + "." + f
            if rng.random() < 0.3 and ip == "1":
                text = "0." + text.replace(".", "")[: 19]
            out.append(("short-mid", signed(rng, text).encode()))


def gen_terminators(rng, out):
    bases = ["0", "1", "-0", "7", "12345678", "123456789", "1.5", "1e5", "1E+5", "-1.25e-3",
             "123456789012345678901234", "0.1", "18446744073709551615", "1e400",
             "1234567890123456", "-9223372036854775808", "12345678901234567.5"]
    for base in bases:
        for b in range(256):
            out.append(("terminator", base.encode() + bytes([b])))
            out.append(("terminator", base.encode() + bytes([b]) + b"1"))
    for prefix in ["-", "1.", "1e", "1e+", "1e-", "0", "-0", "1.5e", "0.", "12345678.", "1.23456789e"]:
        for b in range(256):
            out.append(("fault", prefix.encode() + bytes([b])))


def mutate(rng, doc: bytes) -> bytes:
    b = bytearray(doc)
    interesting = b".eE+-0123456789 ,]}x\n\t\r\x00\xff:"
    op = rng.randrange(5)
    if op == 0 and len(b) > 1:
        b[rng.randrange(1, len(b))] = rng.randrange(256)
    elif op == 1:
        ch = rng.choice(interesting) if rng.random() < 0.7 else rng.randrange(256)
        b.insert(rng.randrange(1, len(b) + 1), ch)
    elif op == 2 and len(b) > 1:
        del b[rng.randrange(1, len(b))]
    elif op == 3:
        del b[rng.randrange(1, len(b) + 1):]
    else:
        b.append(rng.choice(interesting))
    return bytes(b)


def gen_mutations(rng, out, pool, count):
    for _ in range(count):
        doc = rng.choice(pool)
        for _ in range(rng.randrange(1, 3)):
            doc = mutate(rng, doc)
        if doc and (doc[0] in DIGITS or doc[0] == ord("-")):
            out.append(("mutation", doc))


def generate(seed: int, scale: float):
    rng = random.Random(seed)
    out: list[tuple[str, bytes]] = []

    def n(k):
        return max(1, int(k * scale))

    gen_fixed(rng, out)
    gen_integers(rng, out, n(150_000))
    gen_repr(rng, out, n(300_000))
    gen_canada_like(rng, out, n(100_000))
    gen_random_decimals(rng, out, n(250_000))
    gen_midpoints(rng, out, n(60_000))
    gen_boundaries(rng, out)
    gen_exponents(rng, out, n(30_000))
    gen_swar_sweep(rng, out)
    gen_short_shapes(rng, out)
    gen_short_midpoints(rng, out, n(40_000))
    gen_terminators(rng, out)
    pool = [d for _, d in out if len(d) < 60]
    gen_mutations(rng, out, pool, n(200_000))
    return out


# ---------------------------------------------------------------- driving


# A driver built for another architecture runs through this command prefix,
# e.g. VORNIDE_NATIVE_RUN="qemu-aarch64 -L /usr/aarch64-linux-gnu" with
# CXX=aarch64-linux-gnu-g++ (see tools/arm64/check).
RUN = shlex.split(os.environ.get("VORNIDE_NATIVE_RUN", ""))


def build(tmp: str, cxx: str) -> str:
    exe = os.path.join(tmp, "number_parse_check")
    # VORNIDE_NATIVE_FLAGS adds compiler flags (e.g. -DVORNIDE_PORTABLE=1).
    cmd = [cxx, "-O2", "-std=c++20", "-Wall", "-Wextra", "-Werror",
           *shlex.split(os.environ.get("VORNIDE_NATIVE_FLAGS", "")),
           "-I", os.path.join(ROOT, "src"), DRIVER_SRC, LIBRARY_SRC, "-o", exe]
    subprocess.run(cmd, check=True)
    return exe


def run_differential(exe: str, seed: int, scale: float) -> int:
    t0 = time.time()
    cases = generate(seed, scale)
    t1 = time.time()
    expected = [reference(doc) for _, doc in cases]
    t2 = time.time()
    stdin = "".join(doc.hex() + "\n" for _, doc in cases).encode()
    proc = subprocess.run([*RUN, exe, "--hex"], input=stdin, capture_output=True, check=True,
                          timeout=600)  # a stuck rounding loop must fail, not hang
    got = proc.stdout.decode().splitlines()
    t3 = time.time()
    if len(got) != len(cases):
        print(f"driver answered {len(got)} lines for {len(cases)} cases", file=sys.stderr)
        return 1
    per_kind: dict[str, list[int]] = {}
    outcome = {"u": 0, "i": 0, "f": 0, "x": 0}
    mismatches = 0
    for (kind, doc), want, have in zip(cases, expected, got):
        stats = per_kind.setdefault(kind, [0, 0])
        stats[0] += 1
        outcome[want[0]] += 1
        if want != have:
            stats[1] += 1
            mismatches += 1
            if mismatches <= 20:
                shown = doc if len(doc) < 120 else doc[:100] + b"..." + doc[-15:]
                print(f"MISMATCH [{kind}] {shown!r}: expected {want!r}, got {have!r}")
    for kind, (total, bad) in per_kind.items():
        print(f"  {kind:<11} {total:>9} cases  {bad} mismatches")
    print(f"  outcomes: {outcome['u']} UInt64, {outcome['i']} Int64, {outcome['f']} Float64, "
          f"{outcome['x']} faults")
    print(f"total {len(cases)} cases, {mismatches} mismatches "
          f"(generate {t1 - t0:.1f}s, reference {t2 - t1:.1f}s, driver {t3 - t2:.1f}s)")
    return 1 if mismatches else 0


def run_bench(exe: str, seed: int) -> None:
    rng = random.Random(seed)
    sets = {
        "ints(1-6 digits)": [str(rng.randrange(0, 10 ** rng.randrange(1, 7))) for _ in range(10000)],
        "ints(12345-like)": [str(rng.randrange(10000, 100000)) for _ in range(10000)],
        "short-floats(%.3f)": ["%.3f" % rng.uniform(-1000, 1000) for _ in range(10000)],
        "17-digit-floats": ["%.17g" % rng.uniform(-180, 180) for _ in range(10000)],
        "repr-random-doubles": [repr(bits_to_double(random_finite_bits(rng, 900, 1150)))
                                for _ in range(10000)],
    }
    canada = os.path.join("/work", "shared", "bench-data", "canada.json")
    if os.path.exists(canada):
        with open(canada, "rb") as f:
            nums = re.findall(rb"-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?", f.read())
        sets["canada.json-numbers"] = [x.decode() for x in nums[:100000]]
    for label, texts in sets.items():
        proc = subprocess.run([*RUN, exe, "--bench", label], input="\n".join(texts).encode(),
                              capture_output=True, check=True)
        print("  bench", proc.stdout.decode().strip())


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--scale", type=float, default=0.5, help="multiplies the random case counts")
    ap.add_argument("--bench", action="store_true", help="also run the micro benchmark")
    ap.add_argument("--cxx", default=os.environ.get("CXX", "g++"))
    args = ap.parse_args()

    status = subprocess.run([sys.executable, TABLE_TOOL, "--check"]).returncode
    with tempfile.TemporaryDirectory(prefix="vornide_numparse_") as tmp:
        exe = build(tmp, args.cxx)
        status |= run_differential(exe, args.seed, args.scale)
        if args.bench:
            run_bench(exe, args.seed)
    print("FAILED" if status else "OK")
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
