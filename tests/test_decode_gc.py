"""loads and the cyclic garbage collector.

The builder pauses the collector while it creates containers; these tests
check that the pause never leaks out and that the objects are still counted,
so a result that survives is collected as often as before.
"""

import gc

import pytest

import vornide

DOCS = [
    b'[1,2,3]',
    b'{"a":[{"b":[]},{"c":{}}]}',
    b'[' + b','.join(b'[1.5,{"k":[2]}]' for _ in range(5000)) + b']',
    b'"scalar"',
]


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("doc", DOCS)
def test_loads_leaves_the_collector_as_it_found_it(enabled, doc):
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert vornide.loads(doc) is not None
        assert gc.isenabled() is enabled
        with pytest.raises(vornide.JSONDecodeError):
            vornide.loads(doc + b"]")
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_surviving_results_are_still_collected():
    runs = []

    def on_gc(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    doc = b"[" + b",".join(b"[1,[2]]" for _ in range(20000)) + b"]"
    gc.collect()
    gc.callbacks.append(on_gc)
    try:
        kept = [vornide.loads(doc) for _ in range(5)]
        # The next container allocation finds the young generation over its
        # threshold, exactly as if the collector had never been paused.
        [[] for _ in range(10)]
    finally:
        gc.callbacks.remove(on_gc)
    assert len(kept) == 5
    assert runs, "no collection after building 200,000 surviving containers"
