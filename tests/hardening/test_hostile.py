"""Hostile input: extreme nesting, huge strings and documents, invalid UTF-8
at every offset, and callbacks that fight the encoder. Each ends in the
result or the exception the behaviour names, without a crash or a leak."""

import datetime as dt
import gc
import json
import sys
from pathlib import Path

import pytest

import vornide
from vornide import JSONDecodeError, dumps, loads

SEEDS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "json"
MILLION = 10**6


def mem_available_gib() -> float:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 2**20
    return 0.0


# ---------------------------------------------------------------- nesting


def nested_lists(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def nested_dicts(depth):
    v = {}
    for _ in range(depth):
        v = {"k": v}
    return v


@pytest.mark.parametrize("build", [nested_lists, nested_dicts])
@pytest.mark.parametrize("option", [0, vornide.OPT_INDENT_2 | vornide.OPT_SORT_KEYS])
def test_dumps_of_a_million_levels(build, option):
    value = build(MILLION)
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps(value, option=option)


def test_dumps_of_a_million_levels_through_default():
    class Wrap:
        pass

    # Each default result is a fresh object for default again...
    with pytest.raises(TypeError, match="^default serializer exceeds recursion limit$"):
        dumps(Wrap(), default=lambda o: Wrap())
    # ...or a container holding one, which meets the container limit first.
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps(Wrap(), default=lambda o: [Wrap()])


@pytest.mark.parametrize(
    "doc",
    [
        b"[" * MILLION + b"]" * MILLION,
        b'{"a":' * MILLION + b"1" + b"}" * MILLION,
        b"[" * MILLION,
        b'{"a":[' * (MILLION // 2),
        b"]" * MILLION,
    ],
    ids=["arrays", "objects", "arrays-unclosed", "mixed-unclosed", "closers"],
)
def test_loads_of_a_million_levels(doc):
    with pytest.raises(JSONDecodeError):
        loads(doc)


def test_nesting_limit_edge_still_builds():
    assert loads(b"[" * 1024 + b"]" * 1024) == nested_lists(1023)
    with pytest.raises(JSONDecodeError, match="depth limit exceeded"):
        loads(b"[" * 1025 + b"]" * 1025)


# ---------------------------------------------------------------- invalid UTF-8 everywhere

INVALID = [b"\xff", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82", b"\xf0\x9f\x98"]


@pytest.mark.parametrize("bad", INVALID, ids=lambda b: b.hex())
def test_invalid_utf8_at_every_offset(bad):
    doc = json.dumps(json.loads((SEEDS / "bench-twitter.json").read_bytes()), ensure_ascii=False).encode()[:1024]
    for i in range(len(doc) + 1):
        broken = doc[:i] + bad + doc[i:]
        with pytest.raises(JSONDecodeError) as info:
            loads(broken)
        assert info.value.msg == "input is not valid UTF-8", i
        assert info.value.pos == 0


# ---------------------------------------------------------------- huge strings and documents


@pytest.mark.slow
@pytest.mark.parametrize("fill", ["x", "\"", "é", "\x01"])
def test_strings_of_100_mb(fill):
    text = fill * (100 * 2**20 // len(fill.encode()))
    out = dumps(text)
    assert loads(out) == text
    assert out == json.dumps(text, ensure_ascii=False).encode()
    del out
    doc = json.dumps([text, text[:1000]], ensure_ascii=False).encode()
    assert loads(doc) == [text, text[:1000]]


@pytest.mark.slow
def test_document_of_4_gib_and_one_byte():
    need = 10.0
    if mem_available_gib() < need:
        pytest.skip(f"needs {need:.0f} GiB of available memory for a 4 GiB + 1 byte document "
                    f"and its copy; this machine has {mem_available_gib():.1f} GiB")
    doc = bytearray(b" ") * (2**32 + 1)
    doc[0:1] = b"["
    doc[-1:] = b"]"
    with pytest.raises(JSONDecodeError) as info:
        loads(doc)
    assert info.value.msg.startswith("input is too large (")
    assert info.value.pos == 0


# ---------------------------------------------------------------- callbacks that fight back


class Thing:
    pass


def test_default_that_raises_becomes_the_cause():
    def default(o):
        raise KeyError("nope")

    with pytest.raises(TypeError, match="^Type is not JSON serializable: Thing$") as info:
        dumps([1, Thing()], default=default)
    assert type(info.value.__cause__) is KeyError


def test_default_that_returns_its_argument():
    with pytest.raises(TypeError, match="^default serializer exceeds recursion limit$"):
        dumps({"a": Thing()}, default=lambda o: o)


@pytest.mark.parametrize(
    "mutate",
    [
        lambda c: c.clear(),
        lambda c: c.extend(range(50)),
        lambda c: c.__setitem__(slice(None), [Thing()] * 3),
        lambda c: c.pop(),
        lambda c: c.reverse(),
    ],
    ids=["clear", "extend", "replace-all", "pop", "reverse"],
)
def test_default_that_mutates_the_list_being_written(mutate):
    for _ in range(3):
        data = [Thing(), "x", 1, [Thing(), 2], Thing()]
        calls = []

        def default(o):
            calls.append(o)
            if len(calls) < 10:
                mutate(data)
            return len(calls)

        try:
            out = dumps(data, default=default)
        except TypeError:
            continue
        json.loads(out)  # whatever was written is valid JSON


@pytest.mark.parametrize(
    "mutate",
    [lambda d: d.clear(), lambda d: d.update({str(i): i for i in range(50)}), lambda d: d.pop("b", None)],
    ids=["clear", "grow", "pop"],
)
@pytest.mark.parametrize("option", [0, vornide.OPT_SORT_KEYS, vornide.OPT_INDENT_2])
def test_default_that_mutates_the_dict_being_written(mutate, option):
    data = {"a": Thing(), "b": Thing(), "c": [Thing()], "d": 1}

    def default(o):
        mutate(data)
        return 0

    try:
        out = dumps(data, default=default, option=option)
    except (TypeError, RuntimeError):
        return
    json.loads(out)


class RaisingTz(dt.tzinfo):
    def utcoffset(self, d):
        raise ArithmeticError("offset")


class SelfTz(dt.tzinfo):
    def utcoffset(self, d):
        return self


class ClearingTz(dt.tzinfo):
    def __init__(self, victim):
        self.victim = victim

    def utcoffset(self, d):
        self.victim.clear()
        return dt.timedelta(hours=1)


def test_tzinfo_that_raises():
    with pytest.raises(TypeError) as info:
        dumps([dt.datetime(2020, 1, 1, tzinfo=RaisingTz())])
    assert type(info.value.__cause__) is ArithmeticError


def test_tzinfo_that_returns_itself():
    with pytest.raises(TypeError):
        dumps(dt.datetime(2020, 1, 1, tzinfo=SelfTz()))
    with pytest.raises(TypeError):
        dumps(dt.time(1, 2, tzinfo=SelfTz()))


@pytest.mark.parametrize("container", ["list", "dict"])
def test_tzinfo_that_clears_the_container_being_written(container):
    for _ in range(3):
        holder = [] if container == "list" else {}
        tz = ClearingTz(holder)
        values = [dt.datetime(2020, 1, 1, tzinfo=tz), dt.time(3, 4, tzinfo=tz), "x", 5]
        if container == "list":
            holder.extend(values)
        else:
            holder.update({str(i): v for i, v in enumerate(values)})
        try:
            out = dumps(holder)
        except TypeError:
            continue
        json.loads(out)


def test_hostile_callbacks_leak_nothing():
    def default_raises(o):
        raise KeyError("nope")

    holder = []
    calls = [
        lambda: dumps([1, Thing()], default=default_raises),
        lambda: dumps({"a": Thing()}, default=lambda o: o),
        lambda: dumps([dt.datetime(2020, 1, 1, tzinfo=RaisingTz())]),
        lambda: dumps(dt.datetime(2020, 1, 1, tzinfo=SelfTz())),
        lambda: dumps(dt.time(1, 2, tzinfo=SelfTz())),
        lambda: (holder.clear(), holder.extend([dt.datetime(2020, 1, 1, tzinfo=ClearingTz(holder)), 1]),
                 dumps(holder)),
    ]

    def once():
        for call in calls:
            try:
                call()
            except TypeError:
                pass

    for _ in range(20):
        once()
    # A leak on any of these paths keeps at least one block per call;
    # caches and free lists settle below that.
    rounds = 200
    deltas = [0] * 3
    gc.collect()
    prev = sys.getallocatedblocks()
    for i in range(3):
        for _ in range(rounds):
            once()
        gc.collect()
        now = sys.getallocatedblocks()
        deltas[i] = now - prev
        prev = now
    assert min(deltas) < rounds, deltas
