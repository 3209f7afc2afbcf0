"""A/B comparison of two builds of the extension on the same workloads.

    python -m benchmarks.ab --a OLD/src --b NEW/src [--rounds 8] [--workloads 1,2,11a]
                            [--python PY] [--cpu N]

Each round runs the benchmark suite once for tessaril alone with each build on
PYTHONPATH, A then B then B then A (so that neither always goes first), and keeps
every workload's median.  The report gives, per workload, the median over the
rounds for A and for B and the ratio B/A with the range of the per-round ratios:
on a shared machine single runs move 15-30%, alternating runs move together.
Both sides run the same benchmark code (this checkout's), so only the extension
differs.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DEFAULT_WORKLOADS = "1,2,3,4,5,6,7,11a,11b,12a,12b,12c,12d,12e"


def run_once(python, src, workloads, cpu, repeat):
    """One suite run with `src` first on the path: {workload number: median ns}."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "result.json")
        command = [
            python,
            "-m",
            "benchmarks",
            "--only",
            "tessaril",
            "--no-floors",
            "--workloads",
            workloads,
            "--repeat",
            str(repeat),
            "--json",
            out,
        ]
        if cpu is not None:
            command += ["--cpu", str(cpu)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(src), ROOT]))
        subprocess.run(command, cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
        with open(out) as stream:
            data = json.load(stream)
    medians = {}
    for workload in data["workloads"]:
        for row in workload["rows"]:
            if row["name"] == "tessaril" and row.get("status") == "ok" and "result" in row:
                medians[workload["number"]] = (workload["short"], row["result"]["median_ns"])
    return medians


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m benchmarks.ab", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--a", required=True, help="the baseline's src folder (holding tessaril/)")
    parser.add_argument("--b", required=True, help="the candidate's src folder")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5, help="samples per row in each run")
    parser.add_argument("--workloads", default=DEFAULT_WORKLOADS)
    parser.add_argument("--cpu", type=int, default=None, help="pin each run to this CPU")
    args = parser.parse_args(argv)

    runs = {"a": [], "b": []}
    for round_ in range(args.rounds):
        order = ("a", "b") if round_ % 2 == 0 else ("b", "a")
        for side in order:
            runs[side].append(run_once(args.python, getattr(args, side), args.workloads, args.cpu, args.repeat))
        print("round %d/%d done" % (round_ + 1, args.rounds), file=sys.stderr)

    print("A: %s\nB: %s\n%s, %d alternating rounds\n" % (args.a, args.b, args.python, args.rounds))
    print("%-6s %-34s %10s %10s %7s  %s" % ("", "workload", "A ns", "B ns", "B/A", "per-round B/A range"))
    for number in runs["a"][0]:
        if not all(number in run for run in runs["a"] + runs["b"]):
            continue
        short = runs["a"][0][number][0]
        a = [run[number][1] for run in runs["a"]]
        b = [run[number][1] for run in runs["b"]]
        ratios = [y / x for x, y in zip(a, b)]
        print(
            "%-6s %-34s %10.1f %10.1f %7.3f  %.3f-%.3f"
            % (
                "(%s)" % number,
                short[:34],
                statistics.median(a),
                statistics.median(b),
                statistics.median(b) / statistics.median(a),
                min(ratios),
                max(ratios),
            )
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
