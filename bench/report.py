"""Turns measurement results into the printed tables, the JSON file and the chart."""

from __future__ import annotations

import json
import math
import os
import platform
import sys
from typing import Any

import libs

MISSING = "—"


def environment() -> dict[str, Any]:
    """What a reader needs to judge the numbers: interpreter, CPU, allocator."""
    allocator = {k: v for k, v in os.environ.items() if k.startswith("MALLOC_") or k.startswith("GLIBC_TUNABLES")}
    for name in ("PYTHONMALLOC", "LD_PRELOAD", "PYTHONHASHSEED", "PYTHONPATH"):
        allocator[name] = os.environ.get(name)
    cpu = None
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), None)
    except OSError:
        pass
    return {
        "python": sys.version,
        "executable": sys.executable,
        "gil_enabled": getattr(sys, "_is_gil_enabled", lambda: True)(),
        "platform": platform.platform(),
        "cpu": cpu,
        "cpus": os.cpu_count(),
        "cpus_usable": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "allocator_env": allocator,
    }


def write_json(path: str, payload: dict) -> None:
    with open(path, "w") as f:
        json.dump(payload, f, indent=1)
        f.write("\n")


# ---------------------------------------------------------------- tables


def fmt_time(ns: float | None) -> str:
    if ns is None:
        return MISSING
    if ns < 1e6:
        return f"{ns / 1e3:.1f} µs"
    if ns < 1e9:
        return f"{ns / 1e6:.3f} ms"
    return f"{ns / 1e9:.3f} s"


def fmt_ratio(value: float | None) -> str:
    return MISSING if value is None else f"{value:.2f}"


def _ratio(row: dict, variant: str, vornide: dict | None) -> float | None:
    base = (vornide or {}).get(variant)
    own = row.get(variant)
    if not base or not own:
        return None
    return own["median_ns"] / base["median_ns"]


def _cells(row: dict, variant: str, vornide: dict | None) -> list[str]:
    stats = row.get(variant)
    if not stats:
        return [MISSING] * 5
    gc_runs = stats.get("collections_per_call")
    return [
        fmt_time(stats["median_ns"]),
        f"±{stats['spread'] * 50:.0f}%",
        f"{stats['faults_per_call']:.1f}",
        MISSING if gc_runs is None else f"{gc_runs:.2f}",
        fmt_ratio(_ratio(row, variant, vornide)),
    ]


def _print_grid(header: list[str], lines: list) -> None:
    """Prints aligned columns.

    A line is a list of cells, a tuple (first cell, second cell, free text)
    whose text runs on past the columns, or a plain string printed as is.
    """
    grid = [header] + [line for line in lines if isinstance(line, list)]
    widths = [max(len(r[i]) for r in grid if i < len(r)) for i in range(len(header))]
    for line in lines:
        if isinstance(line, tuple):
            widths[1] = max(widths[1], len(line[1]))

    def render(cells: list[str]) -> str:
        return "  ".join(
            c.ljust(w) if i < 2 or header[i] == "check" else c.rjust(w)
            for i, (c, w) in enumerate(zip(cells, widths))
        ).rstrip()

    print(render(header))
    print("-" * len(render(header)))
    for line in lines:
        if isinstance(line, tuple):
            print(f"{line[0]:{widths[0]}}  {line[1]:{widths[1]}}  {line[2]}")
        else:
            print(line if isinstance(line, str) else render(line))


def _status_text(row: dict) -> str:
    detail = f": {row['detail']}" if row.get("detail") else ""
    return {"n/a": "n/a", "missing": "not installed/importable", "unsupported": "not supported yet"}.get(
        row["status"], row["status"]
    ) + detail


def print_measurements(measurements: list[dict], op: str, title: str) -> None:
    chosen = [m for m in measurements if m["op"] == op]
    if not chosen:
        return
    fresh = any("fresh" in row for m in chosen for row in m.get("rows", []))
    rounds = max((m.get("rounds", 0) for m in chosen), default=0)
    print(f"\n=== {title} ===")
    print(
        f"per call; median of {rounds} interleaved round(s) in a fresh process per document; "
        "± = half the (max-min) range over rounds as % of the median; pf = minor page faults per call; "
        "gc = cyclic-collector runs per call inside the timed loop; "
        "×v = time / vornide's time (above 1: slower than vornide)"
    )
    header = ["document", "call form", "median", "±", "pf", "gc", "×v"]
    if fresh:
        header[2:7] = ["repeated obj", "±", "pf", "gc", "×v", "fresh obj/call", "±", "pf", "gc", "×v"]
    rate = op in ("loads", "parse")  # input bytes per second
    header += ["GB/s", "check"] if rate else ["out bytes", "check"]
    lines: list = []
    for m in chosen:
        if "skipped" in m:
            lines.append(f"{m['doc']}: not measured ({m['skipped']})")
            continue
        vornide = next((r for r in m["rows"] if r["key"] == "vornide"), None)
        size = f", {m['bytes']:,} B" if "bytes" in m else ""
        share = f", CPU share {m['cpu_share']:.0%}" if m.get("cpu_share") else ""
        lines.append(f"{m['doc']}{size}{share}, load average {m['loadavg'][0]:.2f}")
        for row in m["rows"]:
            cells = ["", row["label"]]
            if row["status"] != "ok":
                lines.append((*cells, _status_text(row)))
                continue
            cells += _cells(row, "repeated", vornide)
            if fresh:
                cells += _cells(row, "fresh", vornide)
            if rate:
                stats = row.get("repeated")
                cells.append(f"{m['bytes'] / stats['median_ns']:.2f}" if stats and m.get("bytes") else MISSING)
            else:
                size_out = row.get("out_bytes")
                cells.append(f"{size_out:,}" if size_out else MISSING)
            cells.append(row.get("check", MISSING))
            lines.append(cells)
    _print_grid(header, lines)
    _print_geomeans(chosen, fresh)


def _print_geomeans(chosen: list[dict], fresh: bool) -> None:
    """Geometric mean of time / vornide's time per call form, over documents."""
    ratios: dict[str, list[float]] = {}
    failed: dict[str, int] = {}
    for m in chosen:
        vornide = next((r for r in m.get("rows", []) if r["key"] == "vornide"), None)
        if vornide is not None and vornide.get("check", "ok") != "ok":
            continue  # no trustworthy base on this document
        for row in m.get("rows", []):
            for variant in ("repeated", "fresh") if fresh else ("repeated",):
                label = f"{row['label']} [{variant}]" if fresh else row["label"]
                value = _ratio(row, variant, vornide)
                if value and row.get("check", "ok") != "ok":
                    failed[label] = failed.get(label, 0) + 1
                elif value:
                    ratios.setdefault(label, []).append(value)
    if ratios:
        print("geometric mean of time / vornide's time over the documents above (results that failed the check left out):")
        for label, values in ratios.items():
            mean = math.exp(sum(map(math.log, values)) / len(values))
            left_out = f", {failed[label]} left out" if label in failed else ""
            print(f"  {mean:7.2f}  {label}  ({len(values)} documents{left_out})")


def print_workloads(measurements: list[dict]) -> None:
    if not measurements:
        return
    print("\n=== extra workloads (encode only) ===")
    print("per call, median over rounds; ×v = time / vornide's time; MB/s = output bytes per second")
    lines: list = []
    for m in measurements:
        if "skipped" in m:
            lines.append(f"{m['doc']}: skipped ({m['skipped']})")
            continue
        vornide = next((r for r in m["rows"] if r["key"] == "vornide"), None)
        lines.append(f"{m['doc']}, load average {m['loadavg'][0]:.2f}")
        for row in m["rows"]:
            if row["status"] != "ok":
                lines.append(("", row["label"], _status_text(row)))
                continue
            stats, size = row["repeated"], row.get("out_bytes") or 0
            rate = size / (stats["median_ns"] / 1e9) / 1e6 if stats["median_ns"] else 0
            lines.append(["", row["label"], *_cells(row, "repeated", vornide), f"{rate:.0f}", row.get("check", "")])
    _print_grid(["document", "call form", "median", "±", "pf", "gc", "×v", "MB/s", "check"], lines)


def print_subinterpreters(measurements: list[dict]) -> None:
    if not measurements:
        return
    print("\n=== sub-interpreters: two workers (own GIL each), each alone and both at once ===")
    print(
        "docs/s = documents processed per second (median over rounds): with 1 worker, each of the two "
        "workers alone in turn; with 2, both at once, each busy until the same deadline. "
        "pf = minor page faults per call, whole process; "
        "speed-up = 2-worker / 1-worker docs/s. Above 2x is an allocator effect, not scaling. "
        "The pure-Python row runs in the same rounds "
        "(its docs/s are loop units/s): its speed-up is the ceiling the machine gave at that moment, and "
        "÷ baseline = a library's speed-up over it (1.00: as good as the machine allows)."
    )
    lines: list = []
    refused: dict[str, str] = {}
    for m in measurements:
        if "skipped" in m:
            lines.append(f"{m['doc']} {m['op']}: not measured ({m['skipped']})")
            continue
        lines.append(f"{m['doc']} {m['op']}, load average {m['loadavg'][0]:.2f}")
        cannot = [row for row in m["rows"] if row["status"].startswith("not importable")]
        base = next((r for r in m["rows"] if r["key"] == "baseline" and r["status"] == "ok"), None)
        for row in m["rows"]:
            if row["status"] != "ok":
                if row in cannot:
                    refused[row["library"]] = row["detail"]
                else:
                    lines.append(("", row["label"], _status_text(row)))
                continue
            lines.append([
                "", row["label"],
                f"{row['docs_per_s_1']:,.0f}", f"{row['faults_per_call_1']:.1f}",
                f"{row['docs_per_s_2']:,.0f}", f"{row['faults_per_call_2']:.1f}",
                f"{row['speedup_2']:.2f}x",
                f"{row['speedup_2'] / base['speedup_2']:.2f}" if base and row is not base else "",
            ])
        if cannot:
            lines.append(("", "(not importable in a sub-interpreter)", ", ".join(r["library"] for r in cannot)))
    _print_grid(
        ["document", "call form", "1 worker docs/s", "pf", "2 workers docs/s", "pf", "speed-up", "÷ baseline"], lines
    )
    if refused:
        print("libraries that cannot be imported in an isolated interpreter:")
        for library, detail in refused.items():
            print(f"  {library}: {detail}")


def print_header(payload: dict) -> None:
    env = payload["environment"]
    print(f"vornide benchmark ({payload['mode']} mode) — Python {env['python'].split()[0]}, {env['cpu']}, "
          f"{env['cpus_usable']} usable CPUs, load average at start {payload['loadavg_start'][0]:.2f}")
    allocator = ", ".join(f"{k}={v}" for k, v in env["allocator_env"].items() if v and k != "PYTHONPATH")
    print(f"allocator environment: {allocator or 'defaults (pymalloc over glibc malloc, no MALLOC_* set)'}")
    for name, info in payload["libraries"].items():
        state = info["version"] or "imported" if not info["error"] else "missing: " + info["error"]
        build = f" (extension {info['build']})" if info.get("build") else ""
        print(f"  {name:10} {state}{build}")


def _warn_rebuilds(payload: dict) -> None:
    results = payload["measurements"] + payload.get("workloads", []) + payload.get("subinterpreters", [])
    builds = {m.get("vornide_build") for m in results} | {payload["libraries"]["vornide"].get("build")}
    builds.discard(None)
    if len(builds) > 1:
        print(f"WARNING: vornide's extension changed during the run ({len(builds)} different builds were "
              "measured; see vornide_build per measurement in the JSON). Compare within a document only.")


def print_report(payload: dict) -> None:
    print_header(payload)
    _warn_rebuilds(payload)
    for op, title in libs.OPERATION_TITLES.items():
        print_measurements(payload["measurements"], op, title)
    print_workloads(payload.get("workloads", []))
    print_subinterpreters(payload.get("subinterpreters", []))
    share = payload.get("cpu_share")
    share_text = f"; CPU share of the measurement processes {share:.0%}" if share else ""
    print(f"\nload average at end {payload['loadavg_end'][0]:.2f}{share_text}")


# ---------------------------------------------------------------- chart

COLOR_ORDER = ["vornide", "json-str", "json-bytes", "msgspec", "ujson", "rapidjson", "yyjson", "simdjson"]


def write_chart(path: str, payload: dict) -> str | None:
    """Writes the PNG; returns None, or why no chart was written."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as exc:
        return "matplotlib: " + libs.describe(exc)
    panels = [op for op in ("loads", "dumps", "parse") if any(m["op"] == op and "rows" in m for m in payload["measurements"])]
    if not panels:
        return "nothing to draw"
    docs = sorted({m["doc"] for m in payload["measurements"] if "rows" in m})
    fig, axes = plt.subplots(len(panels), 1, figsize=(max(9, 1.3 * len(docs) + 6), 5.2 * len(panels)), squeeze=False)
    palette = plt.get_cmap("tab10").colors
    colors = {key: palette[i] for i, key in enumerate(COLOR_ORDER)}  # one color per library in every panel
    for ax, op in zip(axes[:, 0], panels):
        _draw_panel(ax, op, docs, payload, colors)
    rounds = max(m.get("rounds", 0) for m in payload["measurements"])
    fig.suptitle(
        f"vornide and peers, Python {payload['environment']['python'].split()[0]}: time per call relative to the "
        f"fastest library on each document\n(median of {rounds} interleaved round(s), lower is better)"
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return None


def _draw_panel(ax, op: str, docs: list[str], payload: dict, colors) -> None:
    by_doc = {m["doc"]: m for m in payload["measurements"] if m["op"] == op and "rows" in m}
    forms = [f for f in libs.OPERATIONS[op] if f.role in ("library", "proxy")]
    drawn, absent = [], {}
    values: dict[str, list[float | None]] = {f.key: [] for f in forms}
    for doc in docs:
        rows = {r["key"]: r for r in by_doc.get(doc, {"rows": []})["rows"]}
        fastest = min(
            (r["repeated"]["median_ns"] for r in rows.values() if r.get("repeated") and r["role"] == "library"),
            default=None,
        )
        for form in forms:
            row = rows.get(form.key)
            if row and row.get("repeated") and fastest:
                values[form.key].append(row["repeated"]["median_ns"] / fastest)
            else:
                values[form.key].append(None)
                if row and row["status"] != "ok":
                    absent[form.label] = _status_text(row)
    failed = {r["key"] for m in by_doc.values() for r in m["rows"] if r.get("check", "ok") != "ok"}
    shown = [f for f in forms if any(v is not None for v in values[f.key])]
    width = 0.84 / max(1, len(shown))
    for i, form in enumerate(shown):
        xs = [d + (i - (len(shown) - 1) / 2) * width for d in range(len(docs))]
        heights = [v if v is not None else 0 for v in values[form.key]]
        proxy = form.role == "proxy"
        ax.bar(
            xs, heights, width,
            label=form.label + (" (not a JSON library)" if proxy else "")
            + (" (FAILED the output check somewhere)" if form.key in failed else ""),
            color="0.75" if proxy else colors.get(form.key, "0.5"),
            hatch="//" if proxy else None, edgecolor="0.3" if proxy else None, linewidth=0.4,
        )
        drawn += [v for v in values[form.key] if v]
    if drawn and max(drawn) / min(drawn) > 10:  # the ratios span a decade or more
        from matplotlib.ticker import FormatStrFormatter, LogLocator

        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(FormatStrFormatter("%g"))
        ax.yaxis.set_minor_locator(LogLocator(subs=(2.0, 5.0)))  # label 0.2, 0.5, 2, 5, 20, ...
        ax.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
    ax.axhline(1.0, color="0.2", linewidth=0.8)
    ax.set_xticks(range(len(docs)), docs, rotation=25, ha="right")
    ax.set_ylabel("time / fastest library's time (×)")
    title = {"loads": "loads: decode the document's bytes", "dumps": "dumps: encode json.loads(document), same object each call",
             "parse": "parse only: the parser alone, no Python values"}
    ax.set_title(title[op])
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    if absent:
        note = "no bar: " + "; ".join(f"{label} ({why[:70]})" for label, why in absent.items())
        ax.text(0, -0.32, note, transform=ax.transAxes, fontsize=7, va="top", wrap=True)
