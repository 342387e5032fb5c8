"""Running out of memory: every failed allocation ends in MemoryError.

The allocation hook of vornide._testing counts every request in CPython's
three allocator domains and fails the Nth. Each representative call below
runs once for every N from 1 until it no longer reaches a failure; every run
must either return exactly what the call returns with memory to spare, or
raise MemoryError. Where the encoder routes an exception raised by user code
(`default`, `utcoffset()`) into a TypeError, a TypeError whose cause chain
holds the MemoryError is the correct outcome too. In a build with
VORNIDE_FAILPOINTS (`make oom`) the module's own native allocations answer
to the same counter.

Two forms of failure are swept: one refused request among successes (a
transient failure: every error path must still release what it holds), and
every request from N on refused (memory truly gone: the error path itself
must not need memory it cannot get).

A stepped RLIMIT_AS in a child process then checks the same on large
documents, where the failing allocation is a big one.
"""

from __future__ import annotations

import datetime
import gc
import json
import math
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import vornide
from vornide import _testing

DATA = Path(__file__).resolve().parent.parent / "bench" / "data"

try:
    import numpy
except ImportError:  # pragma: no cover - numpy is a test dependency
    numpy = None

NATIVE_HOOKED = os.environ.get("VORNIDE_EXPECT_FAILPOINTS") == "1"


# ------------------------------------------------------------------ the sweep

_arm = _testing.fail_nth_allocation
_disarm = _testing.allocation_count


def _attempt(fn, n: int, sticky: bool):
    """Runs fn with the nth allocation failing: (returned, value, requests, failed).

    The automatic collector is paused while the hook is armed. A collection
    the interpreter starts there (its allocation counter runs across
    attempts) would take the failure in CPython's own collector, not in the
    call under test, and report it through its gc.callbacks (hypothesis
    installs one) as an unraisable MemoryError in whichever test runs then.
    """
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        _arm(n, sticky)
        try:
            value = fn()
        except BaseException as exc:  # noqa: BLE001 - every outcome is judged below
            counts = _disarm()
            return False, exc, counts[0], counts[1]
        counts = _disarm()
        return True, value, counts[0], counts[1]
    finally:
        if was_enabled:
            gc.enable()


def _attempt_on_new_thread(fn, n: int, sticky: bool):
    """_attempt on a thread of its own, whose per-thread buffers start empty,
    so every writer has to grow them. The hook is armed inside the thread,
    after it started: the failures land in the call, not in thread start-up."""
    box = []
    worker = threading.Thread(target=lambda: box.append(_attempt(fn, n, sticky)))
    worker.start()
    worker.join()
    return box[0]


def _chain(exc: BaseException):
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ if exc.__cause__ is not None else exc.__context__
    return seen


def same(a, b) -> bool:
    """Equal values of the same types all the way down (1 == 1.0 is not enough)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


def _describe(exc: BaseException):
    cause = exc.__cause__
    return (type(exc), str(exc), type(cause) if cause is not None else None)


def sweep(fn, *, sticky: bool, user_code: bool = False, raises=None, cold: bool = False) -> int:
    """Fails every allocation of fn in turn; returns the number of runs.

    `raises`: the exception class the call raises with memory to spare, or
    None when it returns a value. `cold`: each run on a new thread."""
    _testing.stop_allocation_hook()
    try:
        baseline = fn()
        expected_ok, expected = True, baseline
    except Exception as exc:  # noqa: BLE001
        expected_ok, expected = False, _describe(exc)
    # The baseline itself is what the case says: a sweep over a call that
    # fails before it reaches the module would prove nothing.
    if raises is None:
        assert expected_ok, expected
    else:
        assert not expected_ok and expected[0] is raises, expected
    # Warm caches and per-thread buffers so that the sweep sees steady state.
    for _ in range(3):
        try:
            fn()
        except Exception:  # noqa: BLE001
            pass
    total = (_attempt_on_new_thread if cold else _attempt)(fn, 0, False)[2]
    assert total > 0
    try:
        n = 1
        while True:
            attempt = _attempt_on_new_thread if cold else _attempt
            returned, value, requests, failed = attempt(fn, n, sticky)
            where = f"allocation {n} of {requests} failed ({'sticky' if sticky else 'once'})"
            if returned:
                if expected_ok:
                    assert same(value, expected), f"{where}: wrong result {value!r:.200}"
                else:
                    pytest.fail(f"{where}: returned {value!r:.200} instead of raising {expected}")
            elif isinstance(value, MemoryError):
                pass
            elif failed and user_code and any(isinstance(e, MemoryError) for e in _chain(value)):
                pass
            elif not expected_ok and _describe(value) == expected:
                pass
            else:
                raise AssertionError(f"{where}: raised {value!r}") from value
            if failed == 0:
                break
            n += 1
            # Each call makes a bounded number of requests (`total` with
            # memory to spare); running far past it means the hook no longer
            # counts what it should.
            assert n < 8 * total + 1000, f"no run without failure after {n} runs ({total} requests)"
    finally:
        _testing.stop_allocation_hook()
    # The module still works after all of that.
    if expected_ok:
        assert same(fn(), baseline)
    return n


# ----------------------------------------------------------- the calls swept

class Offset(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=5, minutes=30)

    def dst(self, dt):
        return None


class RaisingOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise ValueError("no offset here")


class Unknown:
    pass


def _corpus_tree():
    events = json.loads((DATA / "github_events.json").read_text())
    tree = {
        "events": events[:2],
        "ints": [0, -1, 2**63 - 1, -(2**63), 2**64 - 1, 12345678901234],
        "floats": [0.0, -0.0, 1.5, 1e300, 5e-324, 0.1 + 0.2],
        "pairs": [[1.5, -2.25], [0.1, 3e-7, 4.0], [math.nan, 1e-300, 7.0, 8.5]],
        "text": ["", "plain", "é ü 中文 🎉", "quote \" back \\ nl \n tab \t \x01", "x" * 300],
        "nested": {"a": [[], {}, [None, True, False]], "b": {"c": {"d": [1, {"e": "f"}]}}},
        "tuple": (1, "two", 3.0),
        "when": datetime.datetime(2024, 2, 29, 23, 59, 58, 123456),
        "when_tz": datetime.datetime(2001, 1, 1, 0, 0,
                                     tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
        "utc": datetime.datetime(2020, 5, 17, 12, 0, tzinfo=datetime.timezone.utc),
        "day": datetime.date(1999, 12, 31),
        "clock": datetime.time(7, 8, 9, 10),
        # A run of naive and UTC values, broken by an aware one and a date.
        "stamps": [datetime.datetime(2024, 1, 1, 0, 0, 0, 1), datetime.datetime(2024, 1, 2),
                   datetime.datetime(2024, 1, 3, tzinfo=datetime.timezone.utc),
                   datetime.datetime(2024, 1, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
                   datetime.datetime(2024, 1, 5), datetime.date(2024, 1, 6),
                   datetime.datetime(2024, 1, 7)],
    }
    for i in range(40):
        tree[f"key{i:03d}"] = i
    return tree


TREE = _corpus_tree()
OPT_NUMPY = vornide.OPT_SERIALIZE_NUMPY


def _numpy_tree():
    return {
        "f64": numpy.array([[1.5, -2.0], [3.25, 1e-7]]),
        "i32": numpy.arange(12, dtype=numpy.int32).reshape(3, 4),
        "bool": numpy.array([True, False]),
        "scalar": numpy.float32(0.1),
        "stamp": numpy.datetime64("2021-03-04T05:06:07.123456"),
        "stamps": numpy.array(["2000-01-01", "2000-01-02"], dtype="datetime64[D]"),
    }


# Every value kind the parser knows, escapes and non-ASCII text, repeated
# keys that the key cache shares, and a nesting of a few levels.
DOCUMENT = json.dumps({
    "null": None, "t": True, "f": False,
    "ints": [0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615],
    "big": [18446744073709551616, -9223372036854775809],
    "floats": [0.5, -0.0, 1e-300, 2.5e300, 123.456],
    "strings": ["", "ascii", "é", "中文", "🎉", "esc \\ \" \n \t \u0001 PAIR"],
    "objects": [{"id": i, "name": f"n{i}", "tags": ["a", "b"]} for i in range(8)],
    # Records of one key order, copied from a template, and one that leaves
    # it halfway.
    "records": [{"id": i, "a": 1, "b": [i], "c": "x", "d": None, "e": 2.5, "f": i % 2 == 0}
                for i in range(4)] + [{"id": 9, "a": 1, "b": [0], "z": "y", "d": 0, "e": 1, "f": 2}],
    "deep": [[[[{"x": [[[]]]}]]]],
    # keys past the key cache's length, enough of them to be hashed ahead
    "long-keys": {f"a long key, number {i}, ".ljust(70, "-"): i for i in range(6)},
    "empty": [{}, [], ""],
    # Scalars before and after nested containers in one list.
    "mixed": [1, "two", [3.5, None], {"k": [True]}, 4.25, "five"],
}, ensure_ascii=False).replace("PAIR", "\\ud83d\\ude00")
DOCUMENT_BYTES = DOCUMENT.encode()
DOCUMENT_BYTEARRAY = bytearray(DOCUMENT_BYTES)
DOCUMENT_VIEW = memoryview(DOCUMENT_BYTES)
assert "\\ud83d\\ude00" in DOCUMENT

INVALID = [
    b"[1,]",
    b'{"a" 1}',
    b'{"a":1,}',
    b"[1 2]",
    b"tru",
    b"01",
    b"1e400",
    b'"a\\qb"',
    b'"\\ud800"',
    b'"\xff"',
    b"   ",
    b"[" * 1025,
    '["é", x]'.encode(),
    b'{"k": [1, 2, {"n": nul}]}',
]

def _outgrown_output():
    """A large output that outgrows the bytes object sized from the one before
    it: tiny outputs first, so that the thread expects nothing large."""
    for _ in range(16):
        vornide.dumps(1)
    return vornide.dumps(["x" * 1000] * 20), vornide.dumps(["y" * 1000] * 60)


DUMPS_CALLS = [
    ("tree", lambda: vornide.dumps(TREE), False, None),
    ("outgrown-output", _outgrown_output, False, None),
    ("tree-sorted-indent",
     lambda: vornide.dumps(TREE, option=vornide.OPT_SORT_KEYS | vornide.OPT_INDENT_2
                           | vornide.OPT_APPEND_NEWLINE), False, None),
    ("sorted-keys",
     lambda: vornide.dumps({"é": 1, "b": [1], "a": {"z": None, "y": 2}, "中": "x"},
                           option=vornide.OPT_SORT_KEYS), False, None),
    ("sorted-bad-key",
     lambda: vornide.dumps({"b": 1, "a": [2], 3: 4}, option=vornide.OPT_SORT_KEYS),
     False, TypeError),
    # utcoffset() of a tzinfo written in Python is user code: its MemoryError
    # becomes the cause of the TypeError that names the failing call.
    ("python-tzinfo",
     lambda: vornide.dumps([datetime.datetime(2001, 1, 1, 0, 0, tzinfo=Offset()),
                            datetime.time(1, 2, tzinfo=Offset())]), True, None),
    ("default-returns",
     lambda: vornide.dumps([Unknown(), {"k": Unknown()}], default=lambda o: {"unknown": [1, "x"]}),
     True, None),
    ("default-raises",
     lambda: vornide.dumps({"a": [1, Unknown()]}, default=lambda o: (_ for _ in ()).throw(ValueError("no"))),
     True, TypeError),
    ("no-default", lambda: vornide.dumps([1, {"x": Unknown()}]), False, TypeError),
    ("default-recursion-limit", lambda: vornide.dumps(Unknown(), default=lambda o: o), True, TypeError),
    ("utcoffset-raises",
     lambda: vornide.dumps([datetime.datetime(2020, 1, 1, tzinfo=RaisingOffset())]), True, TypeError),
    ("too-deep", lambda: vornide.dumps(DEEP_300), False, TypeError),
]

if numpy is not None:
    NUMPY_TREE = _numpy_tree()
    COMPLEX_ARRAY = numpy.array([1 + 2j])
    DUMPS_CALLS += [
        ("numpy", lambda: vornide.dumps(NUMPY_TREE, option=OPT_NUMPY), False, None),
        ("numpy-refused",
         lambda: vornide.dumps(COMPLEX_ARRAY, option=OPT_NUMPY), False, TypeError),
        ("numpy-refused-default",
         lambda: vornide.dumps(COMPLEX_ARRAY, option=OPT_NUMPY,
                               default=lambda o: (_ for _ in ()).throw(ValueError("no"))),
         True, TypeError),
    ]


def _deep_list(n):
    root = []
    node = root
    for _ in range(n):
        node.append([])
        node = node[0]
    return root


DEEP_300 = _deep_list(300)

LOADS_CALLS = [
    ("document-bytes", lambda: vornide.loads(DOCUMENT_BYTES), None),
    ("document-str", lambda: vornide.loads(DOCUMENT), None),
    ("document-bytearray", lambda: vornide.loads(DOCUMENT_BYTEARRAY), None),
    ("document-memoryview", lambda: vornide.loads(DOCUMENT_VIEW), None),
    ("wrong-type", lambda: vornide.loads(1), vornide.JSONDecodeError),
    ("surrogate", lambda: vornide.loads("\ud800"), vornide.JSONDecodeError),
] + [(f"invalid-{i}", (lambda d=doc: vornide.loads(d)), vornide.JSONDecodeError)
     for i, doc in enumerate(INVALID)]


@pytest.fixture(autouse=True)
def _hook_removed():
    yield
    _testing.stop_allocation_hook()


def _sweep_case(name: str, sticky: bool, cold: bool = False) -> int:
    for case_name, fn, user_code, raises in DUMPS_CALLS:
        if case_name == name:
            return sweep(fn, sticky=sticky, user_code=user_code, raises=raises, cold=cold)
    for case_name, fn, raises in LOADS_CALLS:
        if case_name == name:
            return sweep(fn, sticky=sticky, raises=raises, cold=cold)
    raise LookupError(name)


def _run_sweep(name: str, sticky: bool, cold: bool = False) -> None:
    if not NATIVE_HOOKED:
        runs = _sweep_case(name, sticky, cold)
        print(f"{name}: {runs} runs")
        return
    # Native allocations can fail in ways that end the process; each sweep
    # runs in a child of its own so that one abort names its case and the
    # others still run.
    code = (f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); import test_oom; "
            f"print(test_oom._sweep_case({name!r}, {sticky!r}, {cold!r}))")
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{name} ended with {done.returncode}:\n{done.stderr[-4000:]}"
    print(f"{name}: {done.stdout.strip()} runs")


# "warm": the thread's output scratch and parse buffers already fit the
# call; "cold": a new thread, whose buffers start empty and must grow.
SWEEP_FORMS = pytest.mark.parametrize("sticky,cold", [(False, False), (True, False), (False, True)],
                                      ids=["once", "sticky", "once-cold"])


@SWEEP_FORMS
@pytest.mark.parametrize("name", [c[0] for c in DUMPS_CALLS])
def test_dumps_every_allocation_fails(name, sticky, cold):
    _run_sweep(name, sticky, cold)


@SWEEP_FORMS
@pytest.mark.parametrize("name", [c[0] for c in LOADS_CALLS])
def test_loads_every_allocation_fails(name, sticky, cold):
    _run_sweep(name, sticky, cold)


def test_sweep_sees_failures_and_judges_results():
    """The hook really fails requests, and a wrong result would be caught."""
    _arm(1)
    try:
        vornide.loads(b'["a fresh string that must be built", 1.5]')
    except MemoryError:
        pass
    requests, failed = _disarm()
    _testing.stop_allocation_hook()
    assert failed == 1 and requests >= 1
    assert not same({"a": 1}, {"a": 1.0})
    assert not same([1, 2], [1])


@pytest.mark.skipif(not NATIVE_HOOKED, reason="native failpoints need a VORNIDE_FAILPOINTS build (make oom)")
def test_native_allocations_are_counted():
    # Writing one long str makes a single Python allocation (the result);
    # growing the native output buffer for it adds at least one more.
    big = "x" * (1 << 20)
    vornide.dumps("warm")
    _arm(0)
    vornide.dumps(big)
    requests = _disarm()[0]
    _testing.stop_allocation_hook()
    assert requests >= 2


# ------------------------------------------------------------- RLIMIT_AS

RLIMIT_SCRIPT = r"""
import gc, json, resource, sys
import vornide

def vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

STEP = {step}
ROUNDS = {rounds}
objects = [{{"id": i, "name": "name %d é" % i, "tags": ["x", "y"], "v": i * 0.5,
             "deep": [[i], {{"k": None}}]}} for i in range({items})]
text = vornide.dumps(objects)
expected_text = text
calls = {{"dumps": 0, "loads": 0}}
outcomes = {{"ok": 0, "memory": 0}}
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
for r in range(ROUNDS):
    gc.collect()
    limit = vm_bytes() + r * STEP
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    for kind in ("dumps", "loads"):
        calls[kind] += 1
        try:
            if kind == "dumps":
                ok = vornide.dumps(objects) == expected_text
            else:
                ok = vornide.loads(text) == objects
        except MemoryError:
            outcomes["memory"] += 1
            continue
        if not ok:
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            print("wrong result", kind, r, file=sys.stderr)
            sys.exit(3)
        outcomes["ok"] += 1
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
print(json.dumps({{"calls": calls, "outcomes": outcomes, "size": len(text)}}))
"""


# A user-mode emulator such as qemu-user maps the guest's memory itself and
# lets RLIMIT_AS pass without effect, so no call would ever run out and the
# sweep would prove nothing. A child first checks that an allocation far past
# the limit really fails.
ENFORCED_SCRIPT = r"""
import resource
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
try:
    block = bytearray(512 << 20)
except MemoryError:
    print("enforced")
else:
    print("ignored")
"""


def _address_space_limit_enforced():
    done = subprocess.run([sys.executable, "-c", ENFORCED_SCRIPT], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip() == "enforced"


# AddressSanitizer reserves terabytes of address space for its shadow
# memory; a limit on the address space is meaningless under it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="RLIMIT_AS cannot be stepped under AddressSanitizer")
@pytest.mark.parametrize("items,step,rounds", [
    pytest.param(10_000, 512 << 10, 12, id="1MB"),
    pytest.param(400_000, 8 << 20, 40, marks=pytest.mark.soak, id="40MB"),
])
def test_stepped_address_space_limit(items, step, rounds):
    if not _address_space_limit_enforced():
        pytest.skip("this machine does not enforce RLIMIT_AS (user-mode emulation ignores it)")
    done = subprocess.run([sys.executable, "-c", RLIMIT_SCRIPT.format(items=items, step=step,
                                                                       rounds=rounds)],
                          capture_output=True, text=True, timeout=1800)
    # A crash or abort under the limit shows here as a signal exit.
    assert done.returncode == 0, (done.returncode, done.stderr[-4000:])
    out = done.stdout
    report = json.loads(out.strip().splitlines()[-1])
    print(f"\nRLIMIT_AS in {rounds} steps of {step >> 10} KiB over a {report['size']}-byte "
          f"document: {report['calls']} calls, {report['outcomes']}")
    # The limits must cover both sides: calls that ran out and calls that fit.
    assert report["outcomes"]["memory"] > 0 and report["outcomes"]["ok"] > 0, report
