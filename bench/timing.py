"""One measurement process: one (document, operation), every library interleaved.

Why a fresh process each time: what ran earlier in a process changes what the
next call pays. glibc raises its mmap threshold only after a large block is
freed, so a library timed after another one may reuse warm heap while the
same library timed alone maps (and page-faults) fresh memory on every call.
Each process therefore warms up all call forms, then runs rounds of all of
them (A B C, then B A C, ...: shuffled anew each round, seeded) so drift and
the heap a predecessor leaves hit them alike, and counts minor page faults
next to each time,
and the cyclic collector's runs: a library whose calls schedule a collection
pays for it inside the timed loop (CPython runs it right after a C call
returns), one that avoids scheduling it does not; the column shows which.
Results are checked for correctness only after timing, because a checking
pass would itself change the heap the timed calls see.

run.py starts `python bench/timing.py '<task as JSON>'`; the result is one
JSON object on stdout.
"""

from __future__ import annotations

import gc
import json
import math
import os
import random
import resource
import statistics
import sys
import time
from dataclasses import dataclass, field
from itertools import repeat
from typing import Any, Callable

import libs


@dataclass
class Entry:
    form: libs.Form
    variant: str  # "repeated": the same input every call; "fresh": a new copy each call
    fn: Callable[[Any], Any]
    arg: Any  # the input of every call; for "fresh", only of warm-up and check
    calls: int = 1  # calls per round
    samples: list[float] = field(default_factory=list)  # ns per call, one per round
    faults: list[float] = field(default_factory=list)  # minor faults per call, one per round
    collections: int = 0  # cyclic-collector runs during the timed rounds
    timed_calls: int = 0


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


_collections = [0]


def _count_collection(phase: str, info: dict) -> None:
    if phase == "start":
        _collections[0] += 1


gc.callbacks.append(_count_collection)


class Meter:
    """Times a batch of calls; also sums the CPU share the batches got."""

    def __init__(self) -> None:
        self.wall_ns = 0
        self.cpu_ns = 0

    def run(self, fn: Callable[[Any], Any], args) -> tuple[int, int]:
        f0 = minor_faults()
        c0 = time.process_time_ns()
        t0 = time.perf_counter_ns()
        for arg in args:
            fn(arg)
        t1 = time.perf_counter_ns()
        c1 = time.process_time_ns()
        f1 = minor_faults()
        self.wall_ns += t1 - t0
        self.cpu_ns += c1 - c0
        return t1 - t0, f1 - f0

    @property
    def cpu_share(self) -> float | None:
        return self.cpu_ns / self.wall_ns if self.wall_ns else None


def deep_size(obj: Any) -> int:
    """Approximate bytes held by a json-made object (keys counted per dict)."""
    total, stack = 0, [obj]
    while stack:
        item = stack.pop()
        total += sys.getsizeof(item)
        if isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return total


def _load(task: dict) -> tuple[dict, list[libs.Form], Callable, Callable]:
    """Inputs, call forms, error classifier and result checker for a task."""
    op, doc = task["op"], task["doc"]
    if op == "workload":
        import workloads

        inputs = workloads.inputs_for(doc)  # may raise libs.Unavailable
        return (
            inputs,
            workloads.forms(doc),
            workloads.classify_error,
            lambda form, out: workloads.check(doc, out, inputs["obj"]),
        )
    with open(task["path"], "rb") as f:
        inputs = libs.inputs_for(f.read())
    return inputs, libs.OPERATIONS[op], lambda form, exc: "error", lambda form, out: libs.check(op, form, out, inputs)


def measure(task: dict) -> dict:
    result = {"doc": task["doc"], "op": task["op"], "loadavg": os.getloadavg(), "vornide_build": libs.build_stamp()}
    try:
        inputs, forms, classify, check = _load(task)
    except libs.Unavailable as exc:
        result["skipped"] = str(exc)
        return result
    except Exception as exc:  # a document that does not load
        result["skipped"] = libs.describe(exc)
        return result
    if "bytes" in inputs:
        result["bytes"] = len(inputs["bytes"])

    rows: dict[str, dict] = {}  # one per form, in table order; its variants are filled in below
    entries: list[Entry] = []
    for form in forms:
        fn, status, detail = libs.bind(form)
        rows[form.key] = {"key": form.key, "library": form.library, "label": form.label,
                          "role": form.role, "status": status, "detail": detail}
        if fn is not None:
            entries.append(Entry(form, "repeated", fn, inputs[form.arg]))
    if task.get("fresh"):
        entries += [Entry(e.form, "fresh", e.fn, e.arg) for e in entries if e.form.arg == "obj" and e.form.role == "library"]

    gc.collect()
    gc.freeze()  # keep the inputs out of the collections the timed calls trigger
    meter = Meter()
    entries = _warm_up(entries, task, rows, classify, meter)
    copy_bytes = _calibrate(entries, task, inputs)
    order_rng = random.Random(task["doc"] + task["op"])
    for _ in range(task["rounds"]):
        copies = _fresh_copies(entries, inputs)
        gc.freeze()
        # A form's first call in a round inherits the heap its predecessor
        # left: after a form that maps and unmaps large blocks, or after the
        # fresh copies were built, the allocator often has to take fresh pages
        # for the next large block (a page fault per 4 KiB). In a fixed order
        # the same form always sits in that seat, and the median cannot hide
        # it; a new order per round (seeded, so runs are repeatable) spreads
        # it over all forms, and the median leaves it out for all alike.
        for entry in order_rng.sample(entries, len(entries)):
            args = copies[id(entry)] if entry.variant == "fresh" else repeat(entry.arg, entry.calls)
            c0 = _collections[0]
            wall, faults = meter.run(entry.fn, args)
            entry.collections += _collections[0] - c0
            entry.timed_calls += entry.calls
            entry.samples.append(wall / entry.calls)
            entry.faults.append(faults / entry.calls)
        del copies

    # Correctness, only now that timing is over.
    for key, row in rows.items():
        entry = next((e for e in entries if e.form.key == key), None)
        if entry is not None:
            try:
                out = entry.fn(entry.arg)
                row["check"] = check(entry.form, out)
                row["out_bytes"] = libs.output_size(out) if task["op"] != "loads" else None
            except Exception as exc:
                row["check"] = "raised " + libs.describe(exc)
    for entry in entries:
        rows[entry.form.key][entry.variant] = _summary(entry)

    result.update(
        rounds=task["rounds"],
        cpu_share=meter.cpu_share,
        fresh_copy_bytes=copy_bytes,
        rows=list(rows.values()),
    )
    return result


def _warm_up(entries, task, rows, classify, meter) -> list[Entry]:
    """Calls every form, interleaved; drops (and records) forms that raise."""
    alive = []
    for entry in entries:
        try:
            entry.samples.append(meter.run(entry.fn, [entry.arg])[0])
            alive.append(entry)
        except Exception as exc:
            row = rows[entry.form.key]
            if row["status"] == "ok":
                row["status"], row["detail"] = classify(entry.form, exc), libs.describe(exc)
    alive = [e for e in alive if rows[e.form.key]["status"] == "ok"]
    for _ in range(task["warmup_rounds"]):
        for entry in alive:
            calls = max(1, math.ceil(task["target_s"] * 1e9 / 2 / min(entry.samples)))
            wall, _ = meter.run(entry.fn, repeat(entry.arg, calls))
            entry.samples.append(wall / calls)
    return alive


def _calibrate(entries: list[Entry], task: dict, inputs: dict) -> int | None:
    """Sets calls per round: enough to fill the round's target time per form.

    Fresh forms get a smaller target and a memory cap, since each of their
    calls needs its own copy of the object, built before the round. Returns
    the estimated size of one copy.
    """
    fresh = [e for e in entries if e.variant == "fresh"]
    copy_bytes = deep_size(inputs["obj"]) if fresh else None
    cap = max(1, task["copy_budget"] // (len(fresh) * copy_bytes)) if fresh else 1
    for entry in entries:
        per_call = min(entry.samples)
        if entry.variant == "fresh":
            entry.calls = min(cap, max(1, math.ceil(task["fresh_target_s"] * 1e9 / per_call)))
        else:
            entry.calls = min(100_000, max(1, math.ceil(task["target_s"] * 1e9 / per_call)))
        entry.samples.clear()
    return copy_bytes


def _fresh_copies(entries: list[Entry], inputs: dict) -> dict[int, list]:
    """The inputs of every fresh form for one round, built round-robin.

    The copies built first are the coldest in the caches when timing starts.
    Building all of one form's copies before the next form's therefore
    favoured the forms built last: with the same two encoders on the same
    document, the one whose copies came first measured 0.90x the other or
    1.46x, by build order alone. Taking one copy per form in turn gives every
    form copies of the same ages.
    """
    text = inputs.get("str")
    fresh = [e for e in entries if e.variant == "fresh"]
    copies: dict[int, list] = {id(e): [] for e in fresh}
    for i in range(max((e.calls for e in fresh), default=0)):
        for e in fresh:
            if i < e.calls:
                copies[id(e)].append(json.loads(text))
    return copies


def _summary(entry: Entry) -> dict:
    samples = entry.samples
    median = statistics.median(samples)
    return {
        "median_ns": median,
        "min_ns": min(samples),
        "max_ns": max(samples),
        "spread": (max(samples) - min(samples)) / median if median else 0.0,
        "faults_per_call": statistics.median(entry.faults),
        "collections_per_call": entry.collections / entry.timed_calls if entry.timed_calls else None,
        "calls_per_round": entry.calls,
        "samples_ns": samples,
    }


def main() -> None:
    task = json.loads(sys.argv[1])
    if task.get("mode") == "subinterpreters":
        import subinterp

        result = subinterp.measure(task)
    else:
        result = measure(task)
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
