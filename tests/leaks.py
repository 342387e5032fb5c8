"""Leak measurement that sees the extension's own memory.

tracemalloc sees only Python's allocators; the extension also allocates with
std::malloc and operator new. Two counts together cover both:

- sys.getallocatedblocks(): every live block of Python's object allocator, so
  every leaked object or reference that keeps one alive (on a release build,
  where sys.gettotalrefcount does not exist);
- the C heap in use, from glibc's mallinfo2 (exact, in bytes), or else the
  resident set size: std::malloc, operator new, and Python's allocations above
  512 bytes.

A function is run until its caches and free lists are warm, then many more
times; a leak of even one small allocation per call then stands far above the
noise of a few allocations that caches make now and then.
"""

from __future__ import annotations

import ctypes
import gc
import os
import sys


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")
    ]


def _find_mallinfo2():
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return None
    fn.argtypes = []
    fn.restype = _MallInfo2
    return fn


_mallinfo2 = _find_mallinfo2()


def heap_bytes() -> int:
    """Bytes of C heap in use (chunks handed out, mapped ones included), or
    the resident set size where glibc's mallinfo2 is not available."""
    if _mallinfo2 is not None:
        info = _mallinfo2()
        return info.uordblks + info.hblkhd
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def growth(fn, rounds: int, warmup: int) -> tuple[int, int]:
    """(allocated blocks, heap bytes) gained over `rounds` calls of fn after
    `warmup` calls."""
    for _ in range(warmup):
        fn()
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), heap_bytes()
    for _ in range(rounds):
        fn()
    gc.collect()
    return sys.getallocatedblocks() - blocks, heap_bytes() - heap


def assert_no_leak(fn, rounds: int = 2000, warmup: int = 200) -> None:
    """Fails if fn leaves behind a block of Python memory in one call of four,
    or, on average, 16 bytes of C heap per call (the smallest heap chunk is 32)."""
    blocks, heap = growth(fn, rounds, warmup)
    heap_limit = rounds * 16 if _mallinfo2 is not None else rounds * 256
    assert blocks < rounds // 4 and heap < heap_limit, (
        f"{rounds} calls left {blocks} allocated blocks and {heap} bytes of heap behind"
    )
