"""The benchmark chart's ratios: each peer's median over tessaril's, from one result file."""

import importlib.util
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from benchmarks import report  # noqa: E402


def row(name, median=None, status="ok", unit="ns"):
    if status != "ok":
        return {"name": name, "kind": "impl", "status": status}
    if unit == "B":
        return {"name": name, "kind": "impl", "status": "ok", "bytes": median}
    return {"name": name, "kind": "impl", "status": "ok", "result": {"median_ns": median}}


def workload(number, rows, unit="ns", casts="casts run"):
    return {"number": number, "short": "w" + number, "unit": unit, "casts": casts, "rows": rows}


@pytest.mark.parametrize(
    "workloads, expected",
    [
        # peer / tessaril: above 1 when the peer takes longer
        (
            [workload("1", [row("tessaril", 100), row("attrs", 400), row("msgspec", 50)])],
            [("(1) w1", {"attrs": 4.0, "msgspec": 0.5})],
        ),
        # a peer that failed or did not run is left out; so is a workload without tessaril
        (
            [
                workload("2", [row("tessaril", 10), row("pydantic", status="error"), row("dataclasses", 30)]),
                workload("3", [row("attrs", 10)]),
            ],
            [("(2) w2", {"dataclasses": 3.0})],
        ),
        # memory rows are not times; skipped casts are marked
        (
            [
                workload("9", [row("tessaril", 100, unit="B"), row("attrs", 50, unit="B")], unit="B"),
                workload("4", [row("tessaril", 20), row("attrs", 10)], casts="casts skipped"),
            ],
            [("(4) w4 \u2020", {"attrs": 0.5})],
        ),
        # the pure-Python rendering is no peer
        ([workload("5", [row("tessaril", 20), row("purepython", 60)])], []),
    ],
)
def test_chart_ratios(workloads, expected):
    assert report.chart_ratios({"workloads": workloads}) == expected


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib is not installed (bench extra)")
def test_chart_writes_a_png(tmp_path):
    data = {
        "header": {"python": {"version": "3.x"}, "tree": "t"},
        "workloads": [workload("1", [row("tessaril", 100), row("attrs", 400), row("msgspec", 50)])],
    }
    path = tmp_path / "chart.png"
    assert report.chart(data, str(path)) == "chart written to %s" % path
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
