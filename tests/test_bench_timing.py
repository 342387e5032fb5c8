"""The benchmark's measurement process treats every library alike."""

import gc
import itertools
import sys
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import timing  # noqa: E402

# The module counts collections for its own process; not for the test run's.
gc.callbacks.remove(timing._count_collection)


def test_fresh_copies_are_built_round_robin(monkeypatch):
    # Each "copy" is the number of copies built before it: the copies of all
    # fresh forms must interleave, so that no form gets only the oldest ones.
    built = itertools.count()
    monkeypatch.setattr(timing, "json", SimpleNamespace(loads=lambda text: next(built)))
    a = SimpleNamespace(variant="fresh", calls=3)
    repeated = SimpleNamespace(variant="repeated", calls=5)
    b = SimpleNamespace(variant="fresh", calls=2)
    copies = timing._fresh_copies([a, repeated, b], {"str": "[]"})
    assert copies == {id(a): [0, 2, 4], id(b): [1, 3]}
