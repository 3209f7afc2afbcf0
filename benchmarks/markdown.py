"""Markdown tables from result files, for the docs.

    python -m benchmarks.markdown [--chart PNG] RESULTS.json ... [INSTRUCTIONS.json ...]

Prints, per timed result file, the median of every implementation per workload,
with the instruction counts of `python -m benchmarks.instructions --json` for the
same interpreter (if given) in a row under each timed one; then one table of goal
verdicts with a column per interpreter; --chart draws the last file's comparison.
"""

import json
import sys

ORDER = ["tessaril", "purepython", "slots", "dataclasses", "dataclasses-slots", "attrs", "pydantic", "msgspec"]


SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6}


def _cell(row, unit):
    if row is None:
        return "–"
    if row.get("status") != "ok":
        return row.get("status", "?")
    if "bytes" in row:
        value = row["bytes"]
    elif row.get("result") and "median_ns" in row["result"]:
        value = row["result"]["median_ns"] / SCALE.get(unit, 1.0)
    else:
        return "?"
    return "%.3g" % value if value < 100 else "{:,.0f}".format(value)


def is_instructions(data):
    return isinstance(data["header"]["python"], str)


def _ir_cell(row):
    if row is None:
        return "–"
    if row.get("ir_per_op") is None:
        return "n/a"
    return "{:,.0f}".format(row["ir_per_op"])


def workload_table(data, counts=None):
    """The timed table of one result file; `counts` (an instructions file of the same
    interpreter) adds a row of instructions per operation under each workload."""
    ir_workloads = {w["key"]: w for w in counts["workloads"]} if counts else {}
    lines = []
    header = data["header"]
    names = [n for n in ORDER if n in header["implementations"] or n in header.get("absent", {})]
    lines.append(
        "CPython %s, %s, %s, run %s (tree %s)"
        % (
            header["python"]["version"],
            header["machine"]["processor"] or header["machine"]["machine"],
            header["mode"],
            header["started"],
            header["tree"],
        )
    )
    lines.append("")
    lines.append("| workload (unit) | " + " | ".join(names) + " |")
    lines.append("|---|" + "---:|" * len(names))
    for workload in data["workloads"]:
        rows = {row["name"]: row for row in workload["rows"] if row.get("kind") == "impl"}
        unit = workload["unit"] + (" per " + workload["per"] if workload.get("per") else "")
        cells = [
            _cell(rows.get(name), workload["unit"]) if name not in header.get("absent", {}) else "absent"
            for name in names
        ]
        skipped = " †" if "skipped" in (workload.get("casts") or "") else ""
        lines.append(
            "| %s %s%s (%s) | %s |" % (workload["number"], workload["short"], skipped, unit, " | ".join(cells))
        )
        counted = ir_workloads.get(workload["key"])
        if counted is not None:
            ir_rows = {row["name"]: row for row in counted["rows"]}
            lines.append(
                "| %s instructions (Ir per %s) | %s |"
                % (
                    workload["number"],
                    workload.get("per") or "operation",
                    " | ".join(_ir_cell(ir_rows.get(name)) for name in names),
                )
            )
    lines.append("")
    lines.append("† casts skipped on the extension's side: the values already have their cast's type.")
    # Files written before the rows said whether the collector ran knew one such row, 11c.
    on = [w["number"] for w in data["workloads"] if w.get("gc") or w["key"] == "order_dict_gc"]
    collector = "The collector is off while a row is timed or counted"
    lines.append(collector + (", except in %s, where it runs." % ", ".join(on) if on else "."))
    return "\n".join(lines)


def goals_table(datasets):
    versions = [d["header"]["python"]["version"] for d in datasets]
    goals = []
    for d in datasets:
        for g in d["goals"]:
            if g["goal"] not in goals and g["verdict"] in ("PASS", "MISS"):
                goals.append(g["goal"])
    lines = ["| goal | " + " | ".join(versions) + " |", "|---|" + "---|" * len(versions)]
    for goal in goals:
        cells = []
        for d in datasets:
            found = [g for g in d["goals"] if g["goal"] == goal]
            if not found or found[0]["verdict"] not in ("PASS", "MISS"):
                cells.append("–")
                continue
            g = found[0]
            cells.append("%s %s" % (g["verdict"], g["detail"].split(" (")[0]))
        lines.append("| %s | %s |" % (goal, " | ".join(cells)))
    return "\n".join(lines)


def main(args):
    chart_path = None
    if args[:1] == ["--chart"]:
        chart_path, args = args[1], args[2:]
    paths = args
    loaded = []
    for path in paths:
        with open(path) as handle:
            loaded.append(json.load(handle))
    datasets = [d for d in loaded if not is_instructions(d)]
    counts = {d["header"]["python"]: d for d in loaded if is_instructions(d)}
    for data in datasets:
        print(workload_table(data, counts.get(data["header"]["python"]["version"])))
        print()
    print(goals_table(datasets))
    if chart_path:
        from . import report

        print(report.chart(datasets[-1], chart_path))


if __name__ == "__main__":
    main(sys.argv[1:])
