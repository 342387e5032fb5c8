"""Leak hunting over the main paths and every error path.

    python tests/hardening/refleaks.py [--short] [-k SUBSTRING] [--verbose]

Each scenario runs a batch of calls per round: a few warm-up rounds, then
measured rounds. After every round the garbage collector runs and
sys.getallocatedblocks() is read (with sys.gettotalrefcount() on a debug
build). As in CPython's own -R leak hunting, a scenario leaks when every
measured round ends with more blocks than the one before: a leak of one
object per call shows up in every round, while caches that settle, free
lists and interning do not. A scenario that looks leaky is measured once
more and leaks only when it does so again. The process's resident memory is read before
the first measured round and after the last one and must stay within
RSS_SLACK_MB, which catches native memory that never shows up as Python
blocks (parse buffers, output scratch).

On a debug build, gettotalrefcount() is reported but does not decide: on
3.14-dbg it rises by one per call even for a trivial extension that creates
and drops a str.

--short is the CI form: fewer calls per round and the corpus scenarios
over small documents only. Exit status 1 when any scenario leaks.
"""

from __future__ import annotations

import argparse
import datetime as dt
import gc
import os
import sys
import time
from pathlib import Path

import vornide
from vornide import JSONDecodeError, dumps, loads

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench" / "data"
SEEDS = ROOT / "tests" / "fuzz" / "corpus" / "json"

WARMUP_ROUNDS = 3
# CPython's own caches and free lists on some error paths (a tzinfo whose
# utcoffset returns a str, raised and caught from Python) take up to about
# a thousand calls to settle: the encode-error scenario, after 600 calls,
# still kept 20, 20, 19, 6, 4, 2, 3, 0, 1 blocks per 20 calls and then none
# (CPython's own `dt.utcoffset()` raising from Python behaves alike). However
# few calls a round has, warm-up runs at least this many.
WARMUP_CALLS = 2000
MEASURED_ROUNDS = 4
RSS_SLACK_MB = 4.0

try:
    import numpy as np
except ImportError:  # pragma: no cover - numpy is a test dependency
    np = None


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def expect(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn.__name__}{args!r} did not raise {exc_type.__name__}")


# ---------------------------------------------------------------- scenarios

SCENARIOS: dict[str, callable] = {}


def scenario(name):
    def register(fn):
        SCENARIOS[name] = fn
        return fn

    return register


def corpus_docs(short: bool) -> list[bytes]:
    docs = [p.read_bytes() for p in sorted(SEEDS.glob("bench-*.json"))]
    if not short:
        docs += [(BENCH / n).read_bytes() for n in ("twitter.json", "citm_catalog.json", "canada.json")]
    return docs


def install_corpus_scenarios(short: bool) -> None:
    docs = corpus_docs(short)
    values = [loads(d) for d in docs]

    @scenario("loads corpus (bytes, str, bytearray, memoryview)")
    def _():
        for d in docs:
            loads(d)
            loads(d.decode())
            loads(bytearray(d))
            loads(memoryview(d))

    @scenario("dumps corpus values under several options")
    def _():
        for v in values:
            dumps(v)
            dumps(v, option=vornide.OPT_INDENT_2 | vornide.OPT_SORT_KEYS)
            dumps(v, option=vornide.OPT_APPEND_NEWLINE | vornide.OPT_PASSTHROUGH_SUBCLASS)


DECODE_ERRORS = [
    b"", b"   ", b"[1,]", b"[1 2]", b'{"a" 1}', b'{"a":1,}', b"{1:2}", b"[", b"[1,", b"tru", b"nulls",
    b"NaN", b"1 2", b"[1] 2", b'"abc', b'"\xff"', b"01", b"-", b"1e400", b'"a\\qb"', b'"\\ud800"',
    b'["\xc3\xa9", x]', b"[" * 1025 + b"]" * 1025, b'["a\x01"]', b'{"k":[1,2,"x"]' * 20,
    b'[{"key": "value", "n": [1, 2, 3]}, ' * 50 + b"]",
]


@scenario("loads: every decode error")
def _():
    for doc in DECODE_ERRORS:
        expect(JSONDecodeError, loads, doc)
        expect(JSONDecodeError, loads, bytearray(doc))
        try:
            text = doc.decode()
        except UnicodeDecodeError:
            continue
        expect(JSONDecodeError, loads, text)


@scenario("loads: wrong input types and lone surrogates")
def _():
    for obj in (1, None, [b"[]"], object(), 1.5):
        expect(JSONDecodeError, loads, obj)
    expect(JSONDecodeError, loads, '["\ud800"]')
    expect(TypeError, loads)
    expect(TypeError, loads, b"[]", b"[]")


@scenario("loads: failure after objects were built (partial trees released)")
def _():
    good = b'{"a":[1,2.5,"x",{"b":null}],"c":"' + b"y" * 40 + b'"}'
    for tail in (b",]", b",", b"x", b"]]"):
        expect(JSONDecodeError, loads, b"[" + good * 30 + tail)


class Unsupported:
    pass


class Raising:
    def __init__(self, exc):
        self.exc = exc


def default_raises(obj):
    raise ValueError("no")


def default_returns_self(obj):
    return obj


def default_returns_unsupported(obj):
    return Unsupported()


class BadTz(dt.tzinfo):
    def utcoffset(self, d):
        raise RuntimeError("offset refused")


class ReturnsStrTz(dt.tzinfo):
    def utcoffset(self, d):
        return "nonsense"


class SlotTz(dt.tzinfo):
    __slots__ = ()

    def utcoffset(self, d):
        return dt.timedelta(hours=1)


class BigInt(int):
    pass


ENCODE_ERRORS = [
    ((Unsupported(),), {}),
    (({1: 2},), {}),
    (({(1, 2): 2},), {}),
    ((2**64,), {}),
    ((-(2**63) - 1,), {}),
    ((2**53,), {"option": vornide.OPT_STRICT_INTEGER}),
    (("\ud800",), {}),
    (({"\udc00": 1},), {}),
    ((Unsupported(),), {"default": default_raises}),
    ((Unsupported(),), {"default": default_returns_self}),
    ((Unsupported(),), {"default": default_returns_unsupported}),
    (([1, 2, Unsupported()],), {"default": default_raises}),
    ((None,), {"option": 1 << 20}),
    ((None,), {"option": -1}),
    ((None,), {"option": "x"}),
    ((None,), {"default": 3}),
    ((None,), {"option": vornide.OPT_NON_STR_KEYS}),
    ((dt.datetime(2020, 1, 1, tzinfo=BadTz()),), {}),
    ((dt.time(1, 2, tzinfo=BadTz()),), {}),
    ((dt.datetime(2020, 1, 1, tzinfo=ReturnsStrTz()),), {}),
    (({"a": [Unsupported()]},), {"option": vornide.OPT_SORT_KEYS | vornide.OPT_INDENT_2}),
    (({"b": 1, "a": "\ud800"},), {"option": vornide.OPT_SORT_KEYS}),
    ((BigInt(2**70),), {}),
]


def _nested(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


DEEP_LIST = _nested(300)
DEEP_DICT = {}
_d = DEEP_DICT
for _ in range(300):
    _d["k"] = {}
    _d = _d["k"]


@scenario("dumps: every encode error class")
def _():
    for args, kwargs in ENCODE_ERRORS:
        expect(TypeError, dumps, *args, **kwargs)
    expect(TypeError, dumps, DEEP_LIST)
    expect(TypeError, dumps, DEEP_DICT, option=vornide.OPT_SORT_KEYS)
    expect(TypeError, dumps)
    expect(TypeError, dumps, 1, 2, 3, 4)
    expect(TypeError, dumps, 1, bogus=1)


@scenario("dumps: default hook that writes, and nested dumps inside default")
def _():
    dumps([Unsupported()] * 20, default=lambda o: {"x": [1, 2, "y"]})
    dumps([Unsupported()] * 20, default=lambda o: dumps([1, "z"]).decode())
    dumps({"a": Unsupported()}, default=lambda o: loads(b'{"p":[1,2]}'))


@scenario("dumps: callbacks that mutate or clear the container being written")
def _():
    data = [Unsupported() for _ in range(8)] + list(range(8))
    dumps(list(data), default=lambda o, d=data: (d.clear(), 0)[1])
    m = {str(i): Unsupported() for i in range(8)}
    try:
        dumps(m, default=lambda o, m=m: (m.clear(), 1)[1])
    except (TypeError, RuntimeError):
        pass
    lst = [Unsupported(), 1, 2]
    dumps(lst, default=lambda o, lst=lst: (lst.append(3), 0)[1] if len(lst) < 40 else 0)


ZONED = [dt.datetime(2020, 1, 2, tzinfo=t) for t in (SlotTz(), dt.UTC, SlotTz(), dt.timezone(dt.timedelta(hours=-2)))]


@scenario("dumps: datetimes with offsets and options")
def _():
    utc = dt.timezone.utc
    plus = dt.timezone(dt.timedelta(hours=5, minutes=30))
    values = [dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=t) for t in (None, utc, plus)]
    values += [dt.date(2020, 1, 2), dt.time(1, 2, 3, 4), dt.time(1, 2, tzinfo=plus)]
    for opt in (0, vornide.OPT_NAIVE_UTC | vornide.OPT_UTC_Z, vornide.OPT_OMIT_MICROSECONDS):
        dumps(values, option=opt)
    expect(TypeError, dumps, values, option=vornide.OPT_PASSTHROUGH_DATETIME)
    dumps(values, option=vornide.OPT_PASSTHROUGH_DATETIME, default=str)
    # utcoffset resolved once per tzinfo type, across types.
    dumps(ZONED)


@scenario("dumps: sorted keys of repeated dict shapes")
def _():
    keys = ["".join(("k", str(i))) for i in range(8)]
    rows = [dict.fromkeys(keys, i) for i in range(20)]
    dumps(rows, option=vornide.OPT_SORT_KEYS)
    dumps([{"x": rows[:3]}, *rows[:3]], option=vornide.OPT_SORT_KEYS | vornide.OPT_INDENT_2)
    expect(TypeError, dumps, [*rows[:3], {**rows[0], 1: 2}], option=vornide.OPT_SORT_KEYS)


if np is not None:
    ARRAYS_OK = [
        np.arange(50, dtype=np.int64),
        np.linspace(0, 1, 40),
        np.zeros((3, 4), dtype=np.float32),
        np.array([True, False]),
        np.arange(10).astype("M8[s]"),
        np.datetime64("NaT", "s"),
        np.float64(1.5),
        np.int8(-3),
    ]
    ARRAYS_REFUSED = [
        np.arange(10)[::2],
        np.zeros((2, 3), order="F"),
        np.array([1j]),
        np.array(["ab"]),
        np.zeros(3, dtype=np.dtype("f8").newbyteorder()),
        np.zeros(2, dtype="m8[s]"),
        np.zeros(2, dtype="M8"),
    ]

    @scenario("numpy: arrays and scalars written")
    def _():
        for a in ARRAYS_OK:
            dumps(a, option=vornide.OPT_SERIALIZE_NUMPY)
            dumps([a, {"k": a}], option=vornide.OPT_SERIALIZE_NUMPY | vornide.OPT_INDENT_2)

    @scenario("numpy: refusals with and without default")
    def _():
        for a in ARRAYS_REFUSED:
            try:
                dumps(a, option=vornide.OPT_SERIALIZE_NUMPY)
            except TypeError:
                pass
            dumps(a, option=vornide.OPT_SERIALIZE_NUMPY, default=lambda o: o.tolist() if hasattr(o, "tolist") else 0)
            expect(TypeError, dumps, a, option=vornide.OPT_SERIALIZE_NUMPY, default=default_raises)
        expect(TypeError, dumps, np.arange(3))


# ---------------------------------------------------------------- driver


def measure(fn, calls: int) -> tuple[list[int], list[int], float, float]:
    # Like CPython's -R: the measuring itself must allocate nothing that
    # lives on, so deltas go into preallocated lists (small deltas are
    # cached ints) and each new reading replaces the previous one.
    has_refs = hasattr(sys, "gettotalrefcount")
    # One more round than measured: its delta holds the noise of starting
    # to measure (the baseline reading, the RSS file) and is dropped.
    blocks = [0] * (MEASURED_ROUNDS + 1)
    refs = [0] * (MEASURED_ROUNDS + 1) if has_refs else []
    for _ in range(max(WARMUP_ROUNDS, -(-WARMUP_CALLS // calls))):
        for _ in range(calls):
            fn()
        gc.collect()
    rss_before = rss_mb()
    prev_blocks = sys.getallocatedblocks()
    prev_refs = sys.gettotalrefcount() if has_refs else 0
    for i in range(MEASURED_ROUNDS + 1):
        for _ in range(calls):
            fn()
        gc.collect()
        now = sys.getallocatedblocks()
        blocks[i] = now - prev_blocks
        prev_blocks = now
        if has_refs:
            now = sys.gettotalrefcount()
            refs[i] = now - prev_refs
            prev_refs = now
    return blocks[1:], refs[1:], rss_before, rss_mb()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--short", action="store_true")
    ap.add_argument("-k", default="")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    install_corpus_scenarios(args.short)
    calls = 20 if args.short else 100
    # The hunter must see a leak of one object per call, or its verdicts
    # mean nothing.
    sink = []
    if min(measure(lambda: sink.append(object()), 5)[0]) <= 0:
        print("refleaks: the measurement cannot see a known leak")
        return 2
    sink.clear()
    failed = []
    start = time.monotonic()
    for name, fn in SCENARIOS.items():
        if args.k not in name:
            continue
        blocks, refs, before, after = measure(fn, calls)
        leaked = min(blocks) > 0
        note = ""
        if leaked:
            # CPython's caches on some error paths now and then settle only
            # after the warm-up (a run of 20, 20, 20, 3 blocks, then none):
            # a suspect is measured once more, after as many calls again.
            # A real leak grows in every round of both measurements.
            first = blocks
            blocks, refs, before, after = measure(fn, calls)
            leaked = min(blocks) > 0
            note = f" (measured again; first {first})"
        grew = after - before > RSS_SLACK_MB
        verdict = "LEAK" if leaked else ("RSS GREW" if grew else "ok")
        line = (f"{verdict:8} {name}: blocks {blocks} over {MEASURED_ROUNDS}x{calls} calls{note}, "
                f"rss {before:.1f} -> {after:.1f} MB")
        if refs:
            line += f", totalrefcount deltas {refs} (not decisive)"
        print(line, flush=True)
        if leaked or grew:
            failed.append(name)
    print(f"refleaks: {len(failed)} of {sum(args.k in n for n in SCENARIOS)} scenarios leak "
          f"({time.monotonic() - start:.0f}s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
