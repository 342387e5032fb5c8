"""Sub-interpreter mode: the same documents in two interpreters that each own their GIL.

Each worker is what an InterpreterPoolExecutor worker is: an interpreter
with its own GIL, driven by one thread for its whole life (vornide keeps its
scratch memory per thread, as a long-running pool lets it). Both workers are
timed alone, one after the other, and then together; the speed-up is their
throughput together over their throughput alone.

Why the same two interpreters, and not a 1-worker pool beside a 2-worker
pool: an interpreter's object allocator either keeps its arenas between calls
or returns them to the system and maps fresh ones on the next call, depending
on where earlier objects happen to lie. On the float/int matrix that made one
interpreter's `loads` a quarter slower than another's with the same code, so
a comparison of two different pools measured which pool was lucky (from 1.55x
to 2.5x in runs of the same build), not how two interpreters run side by side.

Why every batch runs to a deadline rather than for a number of calls: the
two interpreters' heaps need not be in the same state either, and one can
be a fifth slower than the other (on the deep-and-wide document one mapped
about 80 fresh pages per call, the other about 250). With the same number of
calls for both, the faster one sat idle while the slower finished, and the
pair measured 1.7x on a machine that gave the baseline 1.96x. A pool under
load keeps both workers busy; so does a deadline, and the pair's rate is the
sum of the two workers' rates.

An extension module that was not built for isolated interpreters refuses to
import there; the import error is the result we report.

The functions `probe` and `run_batch` run inside the workers, which take them
by module and name: that is why they live in this importable module (run.py
puts bench/ on PYTHONPATH, which sub-interpreters inherit) and why they
touch only the standard library and libs.
"""

from __future__ import annotations

import os
import queue
import threading
import time
from concurrent.futures import Future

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


def run_batch(path: str, op: str, key: str, until: float) -> tuple[int, float]:
    """Runs in a worker: calls of one form until the clock reaches `until`
    (at least one), returns (calls made, seconds taken)."""
    if key == BASELINE_KEY:
        return _calls_until(_cpu_unit, None, until)
    inputs = _inputs.get(path)
    if inputs is None:
        with open(path, "rb") as f:
            inputs = _inputs[path] = libs.inputs_for(f.read())
    form = next(f for f in libs.OPERATIONS[op] if f.key == key)
    fn, status, detail = libs.bind(form)
    if fn is None:
        raise RuntimeError(f"{status}: {detail}")
    return _calls_until(fn, inputs[form.arg], until)


def _calls_until(fn, arg, until: float) -> tuple[int, float]:
    # perf_counter is one clock for the whole process, so a deadline set by
    # the measuring thread means the same moment in every interpreter.
    clock = time.perf_counter
    t0 = clock()
    calls = 0
    while True:
        fn(arg)
        calls += 1
        if clock() >= until:
            return calls, clock() - t0


class _Worker:
    """One isolated interpreter and the one thread that runs everything in it."""

    def __init__(self, interpreters) -> None:
        self._tasks: queue.SimpleQueue = queue.SimpleQueue()
        self._ready: Future = Future()
        self._thread = threading.Thread(target=self._serve, args=(interpreters,), daemon=True)
        self._thread.start()
        self._ready.result()  # re-raises a failure to create the interpreter

    def _serve(self, interpreters) -> None:
        try:
            interp = interpreters.create()  # isolated, own GIL
        except BaseException as exc:
            self._ready.set_exception(exc)
            return
        self._ready.set_result(None)
        try:
            while (item := self._tasks.get()) is not None:
                fn, args, future = item
                try:
                    future.set_result(interp.call(fn, *args))
                except BaseException as exc:
                    future.set_exception(exc)
        finally:
            interp.close()

    def submit(self, fn, *args) -> Future:
        future: Future = Future()
        self._tasks.put((fn, args, future))
        return future

    def close(self) -> None:
        self._tasks.put(None)
        self._thread.join()


def measure(task: dict) -> dict:
    """Runs in the measurement process: each worker alone, then both at once, in interleaved rounds."""
    result = {"doc": task["doc"], "op": task["op"], "loadavg": os.getloadavg(), "vornide_build": libs.build_stamp()}
    try:
        from concurrent import interpreters
    except ImportError as exc:
        result["skipped"] = libs.describe(exc)
        return result
    path, op = task["path"], task["op"]
    forms = [f for f in libs.OPERATIONS[op] if f.role == "library"]
    workers: list[_Worker] = []
    rows, alive = [], []
    try:
        workers += [_Worker(interpreters) for _ in range(2)]
        pair, alone = workers, [[w] for w in workers]
        # Measured in the same rounds as the libraries, so that a disturbed
        # run shows here as a low baseline rather than as a low library.
        baseline = {"key": BASELINE_KEY, "library": "python", "label": BASELINE_LABEL, "status": "ok"}
        for group in (*alone, pair):
            _batch(group, path, op, BASELINE_KEY, 0.0)
        baseline.update(samples={1: [], 2: []})
        rows.append(baseline)
        alive.append(baseline)
        for form in forms:
            row = {"key": form.key, "library": form.library, "label": form.label}
            rows.append(row)
            if form.make is None:
                row.update(status="n/a", detail=form.note)
                continue
            errors = [w.submit(probe, form.module).result() for w in workers]
            error = next((e for e in errors if e is not None), None)
            if error is not None:
                row.update(status="not importable in a sub-interpreter", detail=error)
                continue
            try:  # warm both workers (imports, first document load)
                for group in (*alone, pair):
                    _batch(group, path, op, form.key, 0.0)
            except Exception as exc:
                row.update(status="error", detail=libs.describe(exc))
                continue
            row.update(status="ok", samples={1: [], 2: []})
            alive.append(row)
        for r in range(task["rounds"]):
            for row in alive:
                # Alternate the order, so that neither form always runs on
                # the heap the other one left.
                for n in (1, 2) if r % 2 == 0 else (2, 1):
                    if n == 1:
                        runs = [_batch(group, path, op, row["key"], task["batch_s"]) for group in alone]
                        sample = (sum(rate for rate, _ in runs) / 2, sum(f for _, f in runs) / 2)
                    else:
                        sample = _batch(pair, path, op, row["key"], task["batch_s"])
                    row["samples"][n].append(sample)
    finally:
        for w in workers:
            w.close()
    for row in alive:
        for n in (1, 2):
            samples = row["samples"].pop(n)
            # documents per second, median over rounds (for one worker, the
            # mean of the two workers' rates alone)
            rates = sorted(rate for rate, _ in samples)
            faults = sorted(f for _, f in samples)
            row[f"docs_per_s_{n}"] = rates[len(rates) // 2]
            row[f"faults_per_call_{n}"] = faults[len(faults) // 2]
        del row["samples"]
        row["speedup_2"] = row["docs_per_s_2"] / row["docs_per_s_1"]
    result.update(rounds=task["rounds"], rows=rows)
    return result


def _batch(group: list[_Worker], path: str, op: str, key: str, seconds: float) -> tuple[float, float]:
    """One batch on every worker of `group` at once, all of them busy until
    the same deadline: (documents per second of the group, minor faults per
    call)."""
    from timing import minor_faults

    f0 = minor_faults()
    until = time.perf_counter() + seconds
    futures = [w.submit(run_batch, path, op, key, until) for w in group]
    done = [future.result() for future in futures]
    calls = sum(n for n, _ in done)
    return sum(n / elapsed for n, elapsed in done), (minor_faults() - f0) / calls
