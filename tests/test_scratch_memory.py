"""Per-thread scratch memory is bounded after each call.

The decoder and the encoder keep working memory per thread from call to
call. One huge document must not pin memory of its size for the rest of the
thread's life: a pool of long-lived worker threads that each once saw a large
request would otherwise hold that much per worker.

The measurement runs in a fresh interpreter, so that nothing else in the test
session shares its heap, and reads VmRSS from /proc/self/status.
"""

import json
import os
import sys

import pytest

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="reads VmRSS from /proc/self/status"
)

MIB = 1 << 20



def probe_env():
    """The environment for a probe child.

    Under AddressSanitizer (make sanitize preloads it) every freed block is
    held in a quarantine of up to 256 MB before its memory can be reused, so
    the resident size would count memory that was freed long ago. The probes
    measure what stays allocated, so the child runs without the quarantine;
    the sanitizer's other checks stay on.
    """
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [options, "quarantine_size_mb=0", "thread_local_quarantine_size_kb=0"])
        )
    return env


# Both probes run in a fresh interpreter and read their own resident size.
RSS_PRELUDE = r"""
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")
"""

# Runs one large call on a worker thread that stays alive while it measures,
# and prints the resident sizes before the call and after every result of it
# is freed.
PROBE = RSS_PRELUDE + r"""
import gc
import json
import sys
import threading

import vornide

MIB = 1 << 20
DIRECTION, SIZE = sys.argv[1], int(sys.argv[2]) * MIB



def big_document():
    # Strings of 1 MiB that each hold an escape, so the parser writes its
    # string area as well as its copy of the input, then 8 MB of small
    # integers for the index and the tape. Few Python objects: what stays
    # resident afterwards is the decoder's own memory, not the heap's.
    text = b'"' + b"a" * (MIB - 8) + b'\\n"'
    strings = b",".join([text] * (SIZE // len(text)))
    return b"[" + strings + b"," + b",".join([b"7"] * (4 * MIB)) + b"]"


def big_object():
    return ["a" * (MIB - 8) + "\n"] * (SIZE // MIB)


def work(out):
    small = b'{"a":[1,2.5,"x\\n"]}'
    if DIRECTION == "loads":
        payload = big_document()
        vornide.loads(small)
    else:
        payload = big_object()
        vornide.dumps(vornide.loads(small))
    gc.collect()
    before = rss()
    if DIRECTION == "loads":
        result = vornide.loads(payload)
        size_ok = len(result) == SIZE // MIB + 4 * MIB
    else:
        result = vornide.dumps(payload)
        count = SIZE // MIB  # each item written as '"' + text + '\\n"' and a comma
        size_ok = len(result) == count * (MIB - 4) + count + 1
    del result
    gc.collect()
    after = rss()
    # The thread's memory is still usable afterwards.
    if DIRECTION == "loads":
        ok = vornide.loads(small) == json.loads(small)
    else:
        ok = vornide.dumps([1, "x"]) == b'[1,"x"]'
    out.update(before=before, after=after, ok=ok and size_ok)


out = {}
t = threading.Thread(target=work, args=(out,))
t.start()
t.join()
print(json.dumps(out))
"""


def run_probe(direction: str, size_mib: int) -> dict:
    import subprocess

    done = subprocess.run(
        [sys.executable, "-c", PROBE, direction, str(size_mib)],
        capture_output=True,
        text=True,
        timeout=600,
        env=probe_env(),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.soak
@pytest.mark.parametrize("direction", ["loads", "dumps"])
def test_large_call_leaves_bounded_memory_on_a_live_thread(direction):
    figures = run_probe(direction, 300)
    assert figures["ok"]
    kept = figures["after"] - figures["before"]
    assert kept <= 64 * MIB, f"{kept / MIB:.0f} MiB still resident after a 300 MB {direction}"


# Threads that call loads and dumps once and exit: each thread's scratch must
# be freed when the thread ends. A missing thread-exit hook made every such
# thread leave about 2 MB behind (hundreds of MB for a pool that recycles its
# workers).
THREADS_PROBE = RSS_PRELUDE + r"""
import sys
import threading
from pathlib import Path

import vornide

doc = Path(sys.argv[1]).read_bytes()



def work():
    vornide.dumps(vornide.loads(doc))


def idle():
    pass


def run_threads(n, target):
    for _ in range(n):
        t = threading.Thread(target=target)
        t.start()
        t.join()


# Threads that do nothing first: natively they leave nothing behind, but an
# emulator (qemu-user) keeps some state of its own for every guest thread it
# has seen. Only what the working threads add on top of that is vornide's.
run_threads(10, work)
start = rss()
run_threads(200, idle)
idle_growth = rss() - start
before = rss()
run_threads(200, work)
print(idle_growth, before, rss())
"""


def test_exited_threads_leave_no_scratch_behind():
    import subprocess
    from pathlib import Path

    doc = Path(__file__).resolve().parent.parent / "bench" / "data" / "twitter.json"
    done = subprocess.run(
        [sys.executable, "-c", THREADS_PROBE, str(doc)],
        capture_output=True,
        text=True,
        timeout=300,
        env=probe_env(),
    )
    assert done.returncode == 0, done.stderr
    idle_growth, before, after = map(int, done.stdout.split())
    # 200 threads that each kept their scratch would hold ~400 MB.
    assert after - before - max(idle_growth, 0) < 32 * MIB, (idle_growth / MIB, before / MIB, after / MIB)
