"""Out-of-memory sweeps, run in a child process by test_out_of_memory.py.

    python tests/hardening/oom_worker.py inject SCENARIO
        For N = 1, 2, ... calls the scenario with the Nth allocation request
        (CPython's raw, mem and object domains) failing, until a call makes
        no Nth request. Every call must give the correct result or raise
        MemoryError (or, for the error scenarios, the scenario's own error);
        never another exception, a wrong result or a crash. The whole sweep
        runs six times; allocated blocks must not grow in every repeat.
        Prints one summary line.

    python tests/hardening/oom_worker.py rlimit STEPS [CALL]
        Big loads and dumps calls (a 7 MB document), each in forked children
        under RLIMIT_AS stepped in STEPS from the current address-space size
        to well past what the call needs: each child must end with the
        correct result or MemoryError, never a crash or another exception.

Allocations the native code makes with std::malloc (parse buffers, output
scratch) do not go through CPython's allocators; the RLIMIT_AS form reaches
them.
"""

from __future__ import annotations

import datetime as dt
import gc
import json
import os
import resource
import sys
from pathlib import Path

import vornide
from vornide import _testing

ROOT = Path(__file__).resolve().parents[2]
SEEDS = ROOT / "tests" / "fuzz" / "corpus" / "json"

DOC = (SEEDS / "bench-twitter.json").read_bytes()
VALUE = json.loads(DOC)
NUMBERS = (SEEDS / "bench-canada.json").read_bytes()


class Unsupported:
    pass


def default_raises(obj):
    raise ValueError("refused")


class PlusFive(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(hours=5)


# name -> (callable, args, kwargs, accepted error (type, text) or None)
SCENARIOS = {
    "dumps": (vornide.dumps, (VALUE,), None, None),
    "dumps-indent-sorted": (vornide.dumps, (VALUE,), {"option": vornide.OPT_INDENT_2 | vornide.OPT_SORT_KEYS}, None),
    "dumps-datetime": (vornide.dumps, ([dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=PlusFive()), dt.date(2021, 1, 1)] * 5,), None, None),
    "dumps-default": (vornide.dumps, ([Unsupported(), 1] * 5,), {"default": lambda o: {"a": [1, "b"]}}, None),
    "dumps-not-serializable": (vornide.dumps, ([1, {"k": Unsupported()}],), None,
                               (TypeError, "Type is not JSON serializable: Unsupported")),
    "dumps-default-raises": (vornide.dumps, ([Unsupported()],), {"default": default_raises},
                             (TypeError, "Type is not JSON serializable: Unsupported")),
    "dumps-surrogate": (vornide.dumps, (["ok", "\ud800"],), None,
                        (TypeError, "str is not valid UTF-8: surrogates not allowed")),
    "dumps-int-range": (vornide.dumps, ([1, 2**64],), None, (TypeError, "Integer exceeds 64-bit range")),
    "loads-bytes": (vornide.loads, (DOC,), None, None),
    "loads-str": (vornide.loads, (DOC.decode(),), None, None),
    "loads-numbers": (vornide.loads, (NUMBERS,), None, None),
    "loads-error": (vornide.loads, (DOC[:-1] + b",]",), None, (vornide.JSONDecodeError, None)),
    "loads-error-str": (vornide.loads, ('["é", x]',), None,
                        (vornide.JSONDecodeError, "invalid JSON (InternalError(TapeError))")),
    # Fresh non-ASCII strings: their UTF-8 form is not cached yet, so
    # taking it allocates.
    "dumps-fresh-non-ascii": (lambda: vornide.dumps(["".join(("é", "abc"))]), (), None, None),
    "loads-fresh-non-ascii-str": (lambda: vornide.loads("".join(('["é', 'x"]'))), (), None, None),
    "loads-invalid-utf8": (vornide.loads, (b'["\xff"]',), None, (vornide.JSONDecodeError, "input is not valid UTF-8")),
}


def _numpy_scenarios():
    try:
        import numpy as np
    except ImportError:
        return
    SCENARIOS["dumps-numpy"] = (vornide.dumps, (np.arange(200.0).reshape(10, 20),),
                                {"option": vornide.OPT_SERIALIZE_NUMPY}, None)
    SCENARIOS["dumps-numpy-refused"] = (vornide.dumps, (np.arange(10)[::2],),
                                        {"option": vornide.OPT_SERIALIZE_NUMPY},
                                        (TypeError, "numpy array is not C contiguous; use ndarray.tolist() in default"))



def expected_outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **(kwargs or {})))
    except Exception as exc:  # noqa: BLE001 - the reference outcome
        return ("error", type(exc), exc.args[0] if exc.args else None)


def accepted(outcome, expected, error) -> str | None:
    """None when the outcome is acceptable, else why not."""
    kind = outcome[0]
    if kind == "ok":
        return None if expected[0] == "ok" and outcome[1] == expected[1] else "wrong result"
    exc = outcome[1]
    if type(exc) is MemoryError:
        return None
    if error is not None and isinstance(exc, error[0]):
        if isinstance(exc, vornide.JSONDecodeError):
            return None if exc.msg == expected[2].split(":")[0] or exc.msg == error[1] else f"message {exc.msg!r}"
        if exc.args and exc.args[0] == expected[2]:
            return None
    # User code that ran out of memory inside default or utcoffset becomes
    # the cause of the encoder's TypeError.
    if type(exc) is TypeError and type(exc.__cause__) is MemoryError:
        return None
    return f"{type(exc).__name__}: {exc}"


def sweep(name) -> tuple[int, list[str]]:
    fn, args, kwargs, error = SCENARIOS[name]
    expected = expected_outcome(fn, args, kwargs)
    if expected[0] == "error":
        assert error is not None and issubclass(expected[1], error[0]), expected
        expected = ("error", expected[1], str(expected[2]))
    problems = []
    n = 0
    while True:
        n += 1
        try:
            outcome = ("ok", _testing.call_failing_alloc(n, fn, args, kwargs))
        except BaseException as exc:  # noqa: BLE001 - every outcome is judged
            outcome = ("error", exc)
        requests, failed = _testing.alloc_stats()
        why = accepted(outcome, expected, error)
        if why is not None:
            problems.append(f"n={n}: {why}")
        if not failed:
            return n, problems


REPEATS = 20


def inject(name) -> int:
    fn, args, kwargs, _ = SCENARIOS[name]
    points, problems = sweep(name)
    points -= 1
    # A leak on the path of one failure point shows as at least one block
    # per call when that point fails REPEATS times in a row; caches and
    # free lists do not grow like that. The bookkeeping reuses one slot so
    # that it allocates nothing that outlives a call.
    leaky = []
    for n in range(1, points + 1):
        for _ in range(3):
            _call_failing(n, fn, args, kwargs)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(REPEATS):
            _call_failing(n, fn, args, kwargs)
        gc.collect()
        grown = sys.getallocatedblocks() - before
        if grown >= REPEATS:
            leaky.append(f"n={n}: {grown} blocks after {REPEATS} calls")
    print(f"{name}: {points} allocation points, {len(problems)} wrong outcomes, "
          f"{len(leaky)} leaking failure points")
    for p in sorted(set(problems))[:20] + leaky[:20]:
        print("  ", p)
    return 1 if problems or leaky else 0


def _call_failing(n, fn, args, kwargs):
    try:
        _testing.call_failing_alloc(n, fn, args, kwargs)
    except BaseException:  # noqa: BLE001 - outcomes were judged by sweep()
        pass


BIG_DOC = b"[" + b",".join([(ROOT / "bench" / "data" / "twitter.json").read_bytes()] * 12) + b"]"
BIG_CALLS = {
    "loads": lambda: vornide.loads(BIG_DOC),
    "loads-str": lambda: vornide.loads(BIG_DOC.decode()),
    "dumps": lambda: vornide.dumps(BIG_VALUE),
    "dumps-indent-sorted": lambda: vornide.dumps(BIG_VALUE, option=vornide.OPT_INDENT_2 | vornide.OPT_SORT_KEYS),
}
BIG_VALUE = None


def vm_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize() / 2**20


def rlimit_sweep(steps: int, only: str | None = None) -> int:
    """Each big call in forked children under RLIMIT_AS stepped from the
    current address-space size up to well past what the call needs. Each
    child must exit with the correct result or MemoryError."""
    global BIG_VALUE
    BIG_VALUE = vornide.loads(BIG_DOC)
    expected = {name: call() for name, call in BIG_CALLS.items()}
    gc.collect()
    base = vm_mb()
    failures = 0
    for name, call in BIG_CALLS.items():
        if only is not None and name != only:
            continue
        top = base + 6 * len(BIG_DOC) / 2**20 + 64
        outcomes = {}
        for k in range(steps + 1):
            limit = int((base + (top - base) * k / steps) * 2**20)
            pid = os.fork()
            if pid == 0:
                code = 4
                try:
                    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                    code = 0 if call() == expected[name] else 2
                except MemoryError:
                    code = 3
                except BaseException as exc:  # noqa: BLE001 - reported by the parent
                    print(f"    {type(exc).__name__}: {str(exc)[:200]}", flush=True)
                    code = 4
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            what = {0: "ok", 3: "MemoryError", 2: "WRONG RESULT", 4: "OTHER EXCEPTION"}.get(
                os.waitstatus_to_exitcode(status), f"CRASH ({os.waitstatus_to_exitcode(status)})")
            outcomes[what] = outcomes.get(what, 0) + 1
            if what not in ("ok", "MemoryError"):
                failures += 1
                print(f"  {name} at RLIMIT_AS {limit >> 20} MiB: {what}")
        print(f"{name}: {steps + 1} limits from {base:.0f} to {top:.0f} MiB: {outcomes}")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "inject":
        _numpy_scenarios()
        sys.exit(inject(sys.argv[2]))
    if sys.argv[1] == "rlimit":
        sys.exit(rlimit_sweep(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None))
    if sys.argv[1] == "list-big":
        print("\n".join(BIG_CALLS))
        sys.exit(0)
    if sys.argv[1] == "list":
        _numpy_scenarios()
        print("\n".join(SCENARIOS))
        sys.exit(0)
    sys.exit(f"unknown command {sys.argv[1]}")
