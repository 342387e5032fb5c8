"""Sub-interpreter mode: the same documents through InterpreterPoolExecutor.

Each worker of the pool is an interpreter with its own GIL, so two workers
can run on two cores at once. An extension module that was not built for
that refuses to import there; the import error is the result we report.

The functions `probe` and `run_batch` run inside the workers: the pool pickles
them by module and name, which is why they live in this importable module (run.py
puts bench/ on PYTHONPATH, which sub-interpreters inherit) and why they
touch only the standard library and libs.
"""

from __future__ import annotations

import os
import time
from itertools import repeat

import libs

_inputs: dict[str, dict] = {}  # per interpreter: document path -> inputs


def probe(module: str) -> str | None:
    """Runs in a worker: None if `module` imports there, else the reason."""
    return libs.import_module(module)[1]


BASELINE_KEY = "baseline"
BASELINE_LABEL = "pure-Python CPU loop [the machine's own ceiling]"


def _cpu_unit(_: object) -> int:
    """The baseline's unit of work: interpreter-bound, small objects only.

    It touches no shared memory and no extension module, so its 2-worker
    speed-up is what this machine gives two interpreters at that moment: about
    2x on a quiet machine, less when other processes take the cores.
    """
    total = 0
    for i in range(2000):
        total = (total + i * i) & 0xFFFFFF
    return total


def run_batch(path: str, op: str, key: str, calls: int) -> float:
    """Runs in a worker: `calls` calls of one form, returns seconds taken."""
    if key == BASELINE_KEY:
        t0 = time.perf_counter()
        for _ in repeat(None, calls):
            _cpu_unit(None)
        return time.perf_counter() - t0
    inputs = _inputs.get(path)
    if inputs is None:
        with open(path, "rb") as f:
            inputs = _inputs[path] = libs.inputs_for(f.read())
    form = next(f for f in libs.OPERATIONS[op] if f.key == key)
    fn, status, detail = libs.bind(form)
    if fn is None:
        raise RuntimeError(f"{status}: {detail}")
    arg = inputs[form.arg]
    t0 = time.perf_counter()
    for _ in repeat(None, calls):
        fn(arg)
    return time.perf_counter() - t0


def measure(task: dict) -> dict:
    """Runs in the measurement process: 1-worker and 2-worker pools, interleaved."""
    result = {"doc": task["doc"], "op": task["op"], "loadavg": os.getloadavg(), "vornide_build": libs.build_stamp()}
    try:
        from concurrent.futures import InterpreterPoolExecutor
    except ImportError as exc:
        result["skipped"] = libs.describe(exc)
        return result
    path, op = task["path"], task["op"]
    forms = [f for f in libs.OPERATIONS[op] if f.role == "library"]
    pools = {1: InterpreterPoolExecutor(1), 2: InterpreterPoolExecutor(2)}
    rows, alive = [], []
    try:
        # Measured in the same rounds as the libraries, so that a disturbed
        # run shows here as a low baseline rather than as a low library.
        baseline = {"key": BASELINE_KEY, "library": "python", "label": BASELINE_LABEL, "status": "ok"}
        per_call = min(_batch(pools[n], n, path, op, BASELINE_KEY, 50)[0] / 50 for n in (1, 2, 2))
        baseline.update(calls=max(1, round(task["batch_s"] / per_call)), samples={1: [], 2: []})
        rows.append(baseline)
        alive.append(baseline)
        for form in forms:
            row = {"key": form.key, "library": form.library, "label": form.label}
            rows.append(row)
            if form.make is None:
                row.update(status="n/a", detail=form.note)
                continue
            error = pools[1].submit(probe, form.module).result()
            if error is not None:
                row.update(status="not importable in a sub-interpreter", detail=error)
                continue
            try:  # warm every worker of both pools (imports, first document load)
                per_call = min(_batch(pools[n], n, path, op, form.key, 1)[0] for n in (1, 2, 2))
            except Exception as exc:
                row.update(status="error", detail=libs.describe(exc))
                continue
            row.update(status="ok", calls=max(1, round(task["batch_s"] / per_call)), samples={1: [], 2: []})
            alive.append(row)
        for _ in range(task["rounds"]):
            for row in alive:
                for workers in (1, 2):
                    row["samples"][workers].append(_batch(pools[workers], workers, path, op, row["key"], row["calls"]))
    finally:
        for pool in pools.values():
            pool.shutdown()
    for row in alive:
        for workers in (1, 2):
            samples = row["samples"].pop(workers)
            # documents per second: median over rounds of calls made / wall time
            rates = sorted(workers * row["calls"] / wall for wall, _ in samples)
            faults = sorted(f / (workers * row["calls"]) for _, f in samples)
            row[f"docs_per_s_{workers}"] = rates[len(rates) // 2]
            row[f"faults_per_call_{workers}"] = faults[len(faults) // 2]
        del row["samples"]
        row["speedup_2"] = row["docs_per_s_2"] / row["docs_per_s_1"]
    result.update(rounds=task["rounds"], rows=rows)
    return result


def _batch(pool, workers: int, path: str, op: str, key: str, calls: int) -> tuple[float, float]:
    """One batch on every worker at once: (wall seconds, minor faults)."""
    from timing import minor_faults

    f0 = minor_faults()
    t0 = time.perf_counter()
    futures = [pool.submit(run_batch, path, op, key, calls) for _ in range(workers)]
    for future in futures:
        future.result()
    wall = time.perf_counter() - t0
    return wall, minor_faults() - f0
