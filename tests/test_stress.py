"""Sub-interpreters and threads under load.

Each interpreter that imports the module gets its own module state (key
cache, exception class, type cache); the per-thread parse buffers and output
scratch are shared by every interpreter that runs on a thread. These tests
create and destroy many interpreters that each own their GIL, and run
several interpreters and threads at once, checking every result.

The long forms run with VORNIDE_STRESS_SECONDS set (or under `-m slow`).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vornide

interpreters = pytest.importorskip("concurrent.interpreters")

DATA = Path(__file__).resolve().parent.parent / "bench" / "data"
CORPUS = sorted(DATA.glob("*.json"))
# The smaller half of the corpus: the same kinds of documents at a size that
# lets 200 interpreters each work through them within seconds.
SMALL_CORPUS = [p for p in CORPUS if p.stat().st_size < 700_000]

STRESS_SECONDS = float(os.environ.get("VORNIDE_STRESS_SECONDS", "10"))


# --------------------------------------------------- 200 interpreters, RSS

# Runs in a fresh process: creates, uses and closes interpreters one after
# another and reports the resident set size after the warm-up and at the end.
CYCLE_SCRIPT = r"""
import gc, json, sys
from concurrent import interpreters

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

PATHS = {paths!r}
CODE = '''
import json
import {module} as lib
for path in PATHS:
    with open(path, "rb") as f:
        raw = f.read()
    expected = json.loads(raw)
    value = lib.loads(raw)
    assert value == expected, path
    again = lib.dumps(value)
    assert lib.loads(again) == expected, path
    if WITH_STR:
        assert lib.loads(raw.decode()) == expected, path
'''

def cycle():
    interp = interpreters.create()
    try:
        interp.prepare_main(PATHS=PATHS, WITH_STR=True)
        interp.exec(CODE)
    finally:
        interp.close()

for _ in range({warmup}):
    cycle()
gc.collect()
before = rss()
for _ in range({count} - {warmup}):
    cycle()
gc.collect()
after = rss()
print(json.dumps({{"before": before, "after": after}}))
"""


def _cycle_rss(module: str, paths, count: int, warmup: int):
    code = CYCLE_SCRIPT.format(paths=tuple(str(p) for p in paths), count=count, warmup=warmup,
                               module=module)
    # Creating an interpreter costs a good part of a second on a busy
    # machine; the 200-interpreter runs take minutes.
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=3600)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def _interpreter_cycles(paths, count: int, warmup: int):
    ours = _cycle_rss("vornide", paths, count, warmup)
    # The same loop with the standard library alone: what creating and
    # destroying interpreters costs CPython itself on this machine.
    base = _cycle_rss("json", paths, count, warmup)
    grown = ours["after"] - ours["before"]
    base_grown = base["after"] - base["before"]
    print(f"\n{count} interpreters: RSS {ours['before'] / 2**20:.1f} MiB after {warmup} warm-up, "
          f"{ours['after'] / 2**20:.1f} MiB at the end ({grown / 2**20:+.1f} MiB); "
          f"stdlib json alone {base_grown / 2**20:+.1f} MiB")
    # Interpreters that each kept their module state (32 KiB of key cache
    # alone) or a decoded document would stand far above this.
    assert grown < base_grown + (16 << 20), (ours, base)


def test_interpreters_created_used_destroyed():
    _interpreter_cycles(SMALL_CORPUS[:2], count=6, warmup=2)


@pytest.mark.soak
def test_two_hundred_interpreters_rss_flat():
    _interpreter_cycles(CORPUS, count=200, warmup=20)


# ------------------------------------------- interpreters and threads at once

WORKER_CODE = r"""
import json, time
import vornide
SORTED = vornide.OPT_SORT_KEYS | vornide.OPT_INDENT_2
docs = []
for path in PATHS:
    with open(path, "rb") as f:
        raw = f.read()
    value = json.loads(raw)
    docs.append((raw, value, vornide.dumps(value), vornide.dumps(value, option=SORTED)))
calls = 0
deadline = time.monotonic() + SECONDS
while time.monotonic() < deadline:
    for raw, expected, expected_text, sorted_text in docs:
        value = vornide.loads(raw)
        assert value == expected
        assert vornide.dumps(value) == expected_text
        assert vornide.dumps(value, option=SORTED) == sorted_text
        calls += 3
results.put(calls)
"""


def _thread_worker(docs, seconds, counts, errors):
    try:
        calls = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for raw, expected, expected_text, sorted_text in docs:
                value = vornide.loads(raw)
                assert value == expected
                assert vornide.dumps(value) == expected_text
                assert vornide.dumps(value, option=vornide.OPT_SORT_KEYS | vornide.OPT_INDENT_2) \
                    == sorted_text
                calls += 3
        counts.append(calls)
    except BaseException as exc:  # noqa: BLE001 - reported by the test
        errors.append(exc)


def _interp_worker(interp, code, errors):
    try:
        interp.exec(code)
    except BaseException as exc:  # noqa: BLE001
        errors.append(exc)


def _run_concurrently(seconds: float, n_interps: int = 3, n_threads: int = 8):
    paths = SMALL_CORPUS
    docs = []
    for p in paths:
        raw = p.read_bytes()
        value = json.loads(raw)
        docs.append((raw, value, vornide.dumps(value),
                     vornide.dumps(value, option=vornide.OPT_SORT_KEYS | vornide.OPT_INDENT_2)))
    results = interpreters.create_queue()
    interps = [interpreters.create() for _ in range(n_interps)]
    code = WORKER_CODE
    errors: list[BaseException] = []
    counts: list[int] = []
    try:
        for interp in interps:
            interp.prepare_main(PATHS=tuple(str(p) for p in paths), SECONDS=seconds, results=results)
        workers = [threading.Thread(target=_interp_worker, args=(i, code, errors)) for i in interps]
        workers += [threading.Thread(target=_thread_worker, args=(docs, seconds, counts, errors))
                    for _ in range(n_threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        interp_calls = [results.get(timeout=10) for _ in range(n_interps - len(
            [e for e in errors if isinstance(e, interpreters.ExecutionFailed)]))]
    finally:
        for interp in interps:
            interp.close()
    assert not errors, errors
    assert len(counts) == n_threads and all(c > 0 for c in counts)
    assert len(interp_calls) == n_interps and all(c > 0 for c in interp_calls)
    print(f"\n{n_interps} interpreters and {n_threads} threads for {seconds:.0f} s: "
          f"{sum(interp_calls)} calls in the interpreters, {sum(counts)} in the threads, "
          "every result checked")


def test_interpreters_and_threads_at_once():
    _run_concurrently(STRESS_SECONDS)


@pytest.mark.soak
def test_interpreters_and_threads_for_a_minute():
    _run_concurrently(max(STRESS_SECONDS, 60.0), n_interps=4)
