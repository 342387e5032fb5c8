"""The benchmark runs end to end (one small document, one round) and writes its JSON.

No timing is asserted: this only proves the harness works, so `make bench`
does not fail after a long build.
"""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

RUN = Path(__file__).resolve().parent.parent / "bench" / "run.py"


@pytest.mark.slow
@pytest.mark.skipif(importlib.util.find_spec("vornide") is None, reason="vornide is not built")
def test_bench_smoke_writes_results(tmp_path):
    done = subprocess.run(
        [sys.executable, str(RUN), "--smoke", "--subinterpreters", "--out", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    written = list(tmp_path.glob("bench-smoke-*.json"))
    assert len(written) == 1, done.stdout
    assert f"results: {written[0]}" in done.stdout
    results = json.loads(written[0].read_text())
    assert results["libraries"]["vornide"]["error"] is None
    measured = {(m["doc"], m["op"]) for m in results["measurements"] if "rows" in m}
    assert measured == {("github_events", op) for op in ("loads", "dumps", "dumps_indent", "dumps_sorted")}
    assert {m["op"] for m in results["subinterpreters"]} == {"loads", "dumps"}
    for measurement in results["measurements"]:
        rows = {row["key"]: row for row in measurement["rows"]}
        assert rows["json-str"]["status"] == "ok"  # the standard library is always there
        assert rows["json-str"]["check"] == "ok"
