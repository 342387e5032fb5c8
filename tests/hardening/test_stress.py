"""Sub-interpreter and thread stress.

* 200 interpreters, each with its own GIL, created, used (loads and dumps of
  corpus documents, every result checked against the standard library inside
  the interpreter) and destroyed one after another; resident memory must stay
  flat after the first 20.
* A few interpreters and 8 threads of the main interpreter encoding and
  decoding at once for STRESS_SECONDS (env VORNIDE_STRESS_SECONDS, default
  10; make stress runs it for a minute), every result checked.

These run in a child process so that the RSS figures are this workload's own.
"""

import os
import subprocess
import sys
import textwrap

import pytest

STRESS_SECONDS = float(os.environ.get("VORNIDE_STRESS_SECONDS", "10"))

COMMON = r'''
import json, os, sys
from pathlib import Path
ROOT = Path(sys.argv[1])
SEEDS = sorted((ROOT / "tests" / "fuzz" / "corpus" / "json").glob("bench-*.json"))
DOCS = tuple([p.read_bytes() for p in SEEDS] + [(ROOT / "bench" / "data" / "twitter.json").read_bytes()])

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
'''

# Runs inside each interpreter: a complete round trip of every document,
# checked against the standard library. Returns the number of checks.
WORK = r'''
def work(docs, rounds):
    import json
    import vornide
    checks = 0
    for _ in range(rounds):
        for raw in docs:
            value = vornide.loads(raw)
            assert value == json.loads(raw)
            out = vornide.dumps(value, option=vornide.OPT_SORT_KEYS)
            assert json.loads(out) == value
            assert vornide.loads(out) == value
            try:
                vornide.loads(raw[:-1] + b",")
            except vornide.JSONDecodeError:
                pass
            else:
                raise AssertionError("truncated document accepted")
            checks += 1
    return checks
'''

INTERPRETERS = COMMON + r'''
from concurrent import interpreters
count = int(sys.argv[2])
code = "import json, vornide\n" + WORK + "\nassert work(DOCS, 1) > 0\n"
readings = {}
for i in range(count):
    interp = interpreters.create()   # own GIL
    interp.prepare_main(DOCS=DOCS)
    interp.exec(code)
    interp.close()
    if i + 1 in (20, count // 2, count):
        readings[i + 1] = rss_mb()
print(json.dumps(readings))
'''.replace("WORK", repr(WORK))

CONCURRENT = COMMON + WORK + r'''
import threading, time
from concurrent import interpreters
seconds = float(sys.argv[2])
n_interps = int(sys.argv[3])
n_threads = int(sys.argv[4])
deadline = time.monotonic() + seconds
errors, counts = [], []
lock = threading.Lock()

def in_interpreter():
    interp = interpreters.create()
    try:
        interp.prepare_main(DOCS=DOCS, DEADLINE_LEFT=deadline - time.monotonic())
        interp.exec(WORK_SRC + "\nimport time\nend = time.monotonic() + DEADLINE_LEFT\nn = 0\n"
                    "while time.monotonic() < end:\n    n += work(DOCS, 1)\n"
                    "assert n > 0\n")
        with lock:
            counts.append(("interp", 1))
    except BaseException as exc:
        with lock:
            errors.append(repr(exc))
    finally:
        interp.close()

def in_thread():
    n = 0
    try:
        while time.monotonic() < deadline:
            n += work(DOCS, 1)
        with lock:
            counts.append(("thread", n))
    except BaseException as exc:
        with lock:
            errors.append(repr(exc))

WORK_SRC = WORK_TEXT
threads = [threading.Thread(target=in_interpreter) for _ in range(n_interps)]
threads += [threading.Thread(target=in_thread) for _ in range(n_threads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"errors": errors, "counts": counts}))
'''.replace("WORK_TEXT", repr(WORK))


def run(code, *args, timeout):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), root, *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    import json

    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.slow
def test_200_interpreters_leave_rss_flat():
    readings = run(INTERPRETERS, 200, timeout=1800)
    print("RSS (MiB) after N interpreters:", readings)
    after_warmup, end = readings["20"], readings["200"]
    # A leak of one module state with its key cache (32 KiB) per interpreter
    # would add about 6 MiB over the 180 interpreters after warm-up.
    assert end - after_warmup < 4.0, readings


def test_interpreters_and_threads_at_once():
    result = run(CONCURRENT, STRESS_SECONDS, 3, 8, timeout=STRESS_SECONDS * 10 + 300)
    print("checked round trips:", result["counts"])
    assert result["errors"] == []
    assert sorted(k for k, _ in result["counts"]) == ["interp"] * 3 + ["thread"] * 8
    assert all(n > 0 for _, n in result["counts"])
