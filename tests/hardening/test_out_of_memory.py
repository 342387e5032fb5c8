"""Running out of memory ends in MemoryError (or the call's own result or
error), never in a crash, a wrong result, another exception or a leak.

Each case runs oom_worker.py in a child process, so that a crash fails the
case instead of the test run.
"""

import subprocess
import sys
from pathlib import Path

import pytest

WORKER = Path(__file__).with_name("oom_worker.py")

SCENARIOS = subprocess.run(
    [sys.executable, str(WORKER), "list"], capture_output=True, text=True, check=True
).stdout.split()

# Faults this suite found and that are not fixed yet: a failed allocation
# while taking a str's UTF-8 form is reported as a lone surrogate
# (TypeError from dumps, JSONDecodeError from loads) instead of passing the
# MemoryError through.
KNOWN_FAULTS = {
    "dumps-fresh-non-ascii": "MemoryError in PyUnicode_AsUTF8AndSize becomes the surrogate TypeError",
    "loads-fresh-non-ascii-str": "MemoryError in PyUnicode_AsUTF8AndSize becomes the surrogate JSONDecodeError",
}


def run_worker(*args, timeout=600):
    return subprocess.run(
        [sys.executable, str(WORKER), *args], capture_output=True, text=True, timeout=timeout
    )


@pytest.mark.parametrize(
    "scenario",
    [pytest.param(s, marks=pytest.mark.xfail(reason=KNOWN_FAULTS[s], strict=True)) if s in KNOWN_FAULTS else s
     for s in SCENARIOS],
)
def test_every_allocation_failure(scenario):
    done = run_worker("inject", scenario)
    assert done.returncode == 0, done.stdout + done.stderr


BIG_CALLS = subprocess.run(
    [sys.executable, str(WORKER), "list-big"], capture_output=True, text=True, check=True
).stdout.split()
KNOWN_BIG_FAULTS = {"loads-str": KNOWN_FAULTS["loads-fresh-non-ascii-str"]}


@pytest.mark.slow
@pytest.mark.parametrize(
    "call",
    [pytest.param(c, marks=pytest.mark.xfail(reason=KNOWN_BIG_FAULTS[c], strict=True)) if c in KNOWN_BIG_FAULTS else c
     for c in BIG_CALLS],
)
def test_stepped_address_space_limit(call):
    done = run_worker("rlimit", "24", call, timeout=1200)
    assert done.returncode == 0, done.stdout + done.stderr
