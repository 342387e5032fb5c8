"""vornide's benchmark against the standard library and the peer JSON libraries.

    python bench/run.py                      quick: a few rounds, every document
    python bench/run.py --thorough           more rounds, longer batches
    python bench/run.py --docs twitter,canada --ops loads,dumps
    python bench/run.py --subinterpreters    add the sub-interpreter mode (two workers, own GIL each)
    python bench/run.py --docs none --workload datetimes --workload numpy   (extras only)
    python bench/run.py --smoke              one small document, one round (for the tests)
    python bench/run.py --docs gen-matrix,gen-texts --ops parse,loads

Documents: the corpus in bench/data and the generated ones (gen-*, written
by generate.py into bench/results/generated/ when first needed).

Each (document, operation) is measured in its own process (see timing.py);
this process only plans, collects and reports. Results go to bench/results/
(or --out) as JSON and a PNG chart.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import generate  # noqa: E402
import libs  # noqa: E402
import report  # noqa: E402
import workloads  # noqa: E402

DATA = BENCH / "data"
SMOKE_DOCUMENT = "github_events"

# Rounds per measurement, target seconds of calls per form per round, and the
# memory the fresh-object copies of one round may take.
MODES = {
    "quick": dict(rounds=7, target_s=0.015, fresh_target_s=0.005, warmup_rounds=2, copy_budget=256 << 20,
                  sub_rounds=3, batch_s=0.08, workload_rounds=3, timeout=300),
    "thorough": dict(rounds=25, target_s=0.03, fresh_target_s=0.015, warmup_rounds=3, copy_budget=512 << 20,
                     sub_rounds=9, batch_s=0.25, workload_rounds=9, timeout=1800),
    "smoke": dict(rounds=1, target_s=0.001, fresh_target_s=0.001, warmup_rounds=1, copy_budget=32 << 20,
                  sub_rounds=1, batch_s=0.005, workload_rounds=1, timeout=60),
}


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    speed = parser.add_mutually_exclusive_group()
    speed.add_argument("--thorough", action="store_true", help="more rounds (takes several times longer)")
    speed.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCUMENT} only, one round")
    parser.add_argument("--docs", help="comma-separated document names (default: all in bench/data and the generated "
                        "gen-* ones; corpus: bench/data only; none: no documents)")
    parser.add_argument("--ops", help=f"comma-separated subset of {','.join(libs.OPERATIONS)} (default: all)")
    parser.add_argument("--subinterpreters", action="store_true", help="add the sub-interpreter mode")
    parser.add_argument("--workload", action="append", choices=sorted(workloads.WORKLOADS), default=[],
                        help="add an extra workload (repeatable)")
    parser.add_argument("--out", type=Path, default=BENCH / "results", help="directory for the JSON and the chart")
    args = parser.parse_args(argv)
    args.mode = "thorough" if args.thorough else "smoke" if args.smoke else "quick"
    corpus = sorted(p.stem for p in DATA.glob("*.json"))
    available = corpus + list(generate.GENERATORS)
    if args.docs == "corpus":
        args.docs = ",".join(corpus)
    args.docs = [SMOKE_DOCUMENT] if args.smoke and not args.docs else _pick(args.docs, available, "document", parser)
    args.paths = {doc: DATA / f"{doc}.json" for doc in corpus}
    args.ops = _pick(args.ops, list(libs.OPERATIONS), "operation", parser)
    return args


def _pick(text: str | None, available: list[str], what: str, parser) -> list[str]:
    if not text:
        return available
    if text == "none":  # e.g. --docs none --workload numpy: the extra workloads only
        return []
    chosen = [name.strip().removesuffix(".json") for name in text.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in available]
    if unknown:
        parser.error(f"unknown {what}(s) {', '.join(unknown)}; choose from {', '.join(available)}")
    return chosen


def run_process(task: dict, timeout: float) -> dict:
    """Runs one measurement in a fresh interpreter; failures become results."""
    env = dict(os.environ)
    # Sub-interpreters import bench modules by name, through PYTHONPATH.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BENCH), env.get("PYTHONPATH")]))
    command = [sys.executable, str(BENCH / "timing.py"), json.dumps(task)]
    base = {"doc": task["doc"], "op": task["op"], "loadavg": os.getloadavg()}
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {**base, "skipped": f"timed out after {timeout:.0f} s"}
    if done.returncode != 0 or not done.stdout.strip():
        tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
        return {**base, "skipped": f"measurement process failed (exit {done.returncode}): {tail}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def document_paths(args: argparse.Namespace) -> None:
    """Writes the generated documents the run needs (once per generator version)."""
    if any(doc in generate.GENERATORS for doc in args.docs):
        print("generating documents ...", end="", file=sys.stderr, flush=True)
        started = time.perf_counter()
        args.paths.update(generate.ensure(BENCH / "results" / "generated"))
        print(f" {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)


def plan(args: argparse.Namespace) -> list[tuple[str, dict]]:
    """(section, task) for every measurement process, in run order."""
    mode = MODES[args.mode]
    timing = {k: mode[k] for k in ("rounds", "target_s", "fresh_target_s", "warmup_rounds", "copy_budget")}
    tasks = []
    for doc in args.docs:
        path = str(args.paths[doc])
        for op in args.ops:
            # Fresh copies matter for the plain encoder comparison; the option
            # runs use the repeated object only, to keep the quick mode quick.
            tasks.append(("measurements", {"doc": doc, "path": path, "op": op, "fresh": op == "dumps", **timing}))
    for name in args.workload:
        for doc in workloads.WORKLOADS[name]:
            tasks.append(("workloads", {"doc": doc, "op": "workload", **timing, "rounds": mode["workload_rounds"],
                                        "warmup_rounds": min(1, mode["warmup_rounds"])}))
    if args.subinterpreters:
        for doc in args.docs:
            for op in [op for op in ("loads", "dumps") if op in args.ops]:
                tasks.append(("subinterpreters", {"mode": "subinterpreters", "doc": doc, "path": str(args.paths[doc]),
                                                  "op": op, "rounds": mode["sub_rounds"], "batch_s": mode["batch_s"]}))
    return tasks


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    document_paths(args)
    mode = MODES[args.mode]
    payload = {
        "created": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        "mode": args.mode,
        "argv": sys.argv[1:] if argv is None else argv,
        "settings": mode,
        "environment": report.environment(),
        "libraries": libs.library_versions(),
        "loadavg_start": os.getloadavg(),
        "measurements": [],
        "workloads": [],
        "subinterpreters": [],
    }
    tasks = plan(args)
    children0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall0 = time.perf_counter()
    for number, (section, task) in enumerate(tasks, 1):
        started = time.perf_counter()
        label = f"{task['doc']} {task['op']}" + (" (sub-interpreters)" if section == "subinterpreters" else "")
        print(f"[{number}/{len(tasks)}] {label} ...", end="", file=sys.stderr, flush=True)
        payload[section].append(run_process(task, mode["timeout"]))
        print(f" {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)
    wall = time.perf_counter() - wall0
    children1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (children1.ru_utime + children1.ru_stime) - (children0.ru_utime + children0.ru_stime)
    # The measurement processes run one at a time, so their CPU time over the
    # wall time is the share of one core they got (sub-interpreter runs use two).
    payload.update(loadavg_end=os.getloadavg(), wall_s=wall, cpu_share=cpu / wall if wall else None)

    report.print_report(payload)
    args.out.mkdir(parents=True, exist_ok=True)
    stem = args.out / f"bench-{args.mode}-{datetime.now().strftime('%Y%m%d-%H%M%S')}"
    json_path, chart_path = stem.with_suffix(".json"), stem.with_suffix(".png")
    why_no_chart = report.write_chart(str(chart_path), payload)
    payload["chart"] = None if why_no_chart else str(chart_path)
    report.write_json(str(json_path), payload)
    print(f"\nresults: {json_path}")
    print(f"chart:   {chart_path}" if not why_no_chart else f"chart:   not written ({why_no_chart})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
