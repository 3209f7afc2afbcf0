"""Instruction counts per operation, under valgrind: the benchmark rows in a unit that
does not move with the machine's load.

    python -m benchmarks.instructions [--only tessaril,msgspec] [--workloads 11a,6]
                                      [--n 2000] [--gc] [--jobs 8] [--json out.json]

Every row (an implementation on a workload, or a floor) runs in four child processes
under ``valgrind --tool=cachegrind --cache-sim=no``: the workload's inputs made for n
and for 2n operations, alone ("setup") and followed by the statement run over them
("work").  The figure is

    ((Ir(work, 2n) - Ir(setup, 2n)) - (Ir(work, n) - Ir(setup, n))) / n

instructions per operation: start-up, imports and the checks cancel out, and so does
making the inputs.  Each row's statement is checked for the workload's values first,
exactly as the timed rows are (runner.prepare_case).  The loop that runs the statement
is part of every row alike; the "empty loop" floor is its cost, for figures net of it.
The collector is disabled while the statement runs, as in the timed rows, unless --gc
is given or the workload runs with it on (11c, 14a, 14c, 14d).  The airport rows (14)
are counted on a fixed sample of 2000 of the table's records, spread evenly over it.
Counts are repeatable for one binary and environment; they are not time, and rows of
different interpreters are not comparable.
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys

from . import records, runner, timing

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def skipped(workload):
    """Rows whose unit is not an operation's instructions."""
    return workload.unit == "B"


EMPTY_LOOP = "empty_loop"

# The airport rows (14) are counted on this many records spread evenly over the table, so
# that the four valgrind runs of a row stay short; with the default --n the smaller run
# builds each of them once and the larger one twice.
AIRPORT_SAMPLE = 2000


def _floor_maker(floor):
    return floor.make


def child(args):
    """Runs one measurement inside valgrind: builds the row, then its inputs, then (for
    "work") the statement over them."""
    import gc

    try:
        iso = records.load_iso()
    except (OSError, ValueError, KeyError):
        iso = None
    workloads, floors = runner.build_workloads(iso, runner.load_airports(AIRPORT_SAMPLE)[0])
    workload = next(w for w in workloads if w.key == args.workload)
    if args.impl.startswith("floor:"):
        key = args.impl[len("floor:") :]
        if key == EMPTY_LOOP:
            stmt, names, make, unroll = "pass", {}, runner.same(None), workload.unroll
        else:
            floor = floors[key]
            stmt, names, make, unroll = floor.stmt, floor.names, floor.make, floor.unroll
    else:
        impl = runner._load(args.impl)
        row = runner._row(impl.name)
        prepared = runner.prepare_case(workload, impl, row)
        if prepared is None:
            print("n/a:", row.get("reason", ""))
            return 3
        stmt, names, make, unroll = prepared.stmt, prepared.names, prepared.make, prepared.unroll
    run = timing.loop(stmt, names, unroll)
    run(make(2))  # every code path warmed (and specialised) alike in all four runs
    gc.collect()
    if not args.gc:
        gc.disable()
    batch = make(args.n)
    if args.phase == "work":
        run(batch)
    return 0


def _valgrind_ir(command, env):
    proc = subprocess.run(
        ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"] + command,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    if proc.returncode == 3:
        return None, proc.stdout.strip()
    match = re.search(r"I\s+refs:\s+([\d,]+)", proc.stderr)
    if proc.returncode != 0 or not match:
        raise RuntimeError("child failed (%d): %s" % (proc.returncode, (proc.stdout + proc.stderr)[-2000:]))
    return int(match.group(1).replace(",", "")), None


def counted(command, n):
    """The four counts of a child run by `command(phase, size)` (setup and work, for n
    and 2n operations) and the instructions per operation they give,
    ((work 2n - setup 2n) - (work n - setup n)) / n; None and a reason for the first
    when a child says the row does not apply."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [ROOT, env.get("PYTHONPATH", "")] if p)
    env["PYTHONHASHSEED"] = "0"
    counts = {}
    for phase in ("setup", "work"):
        for size in (n, 2 * n):
            ir, reason = _valgrind_ir(command(phase, size), env)
            if ir is None:
                return None, reason
            counts[phase, size] = ir
    return ((counts["work", 2 * n] - counts["setup", 2 * n]) - (counts["work", n] - counts["setup", n])) / n, counts


def measure(impl, workload, n, unroll, gc_on):
    """Instructions per operation of one row (None and a reason when not applicable);
    each of the n items runs the statement `unroll` times."""

    def command(phase, size):
        line = [sys.executable, "-m", "benchmarks.instructions", "--child", impl, workload, str(size), phase]
        return line + ["--gc"] if gc_on else line

    per_item, counts = counted(command, n)
    return (None, counts) if per_item is None else (per_item / unroll, counts)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        parser = argparse.ArgumentParser()
        parser.add_argument("--child", dest="impl")
        parser.add_argument("workload")
        parser.add_argument("n", type=int)
        parser.add_argument("phase", choices=["setup", "work"])
        parser.add_argument("--gc", action="store_true")
        return child(parser.parse_args(argv))

    parser = argparse.ArgumentParser(
        prog="python -m benchmarks.instructions",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--only", default="", help="implementations (default: all that import)")
    parser.add_argument("--workloads", default="", help="workload numbers or keys (default: all but memory)")
    parser.add_argument("--n", type=int, default=2000, help="operations in the smaller run")
    parser.add_argument("--gc", action="store_true", help="leave the garbage collector on")
    parser.add_argument("--no-floors", action="store_true")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--json", default=None, help="where to write the results")
    args = parser.parse_args(argv)
    if not shutil.which("valgrind"):
        print("valgrind is not installed (Debian: apt-get install valgrind)", file=sys.stderr)
        return 2

    try:
        iso = records.load_iso()
    except (OSError, ValueError, KeyError):
        iso = None
    airports, airports_info = runner.load_airports(AIRPORT_SAMPLE)
    workloads, floors = runner.build_workloads(iso, airports)
    wanted = [w.strip() for w in args.workloads.split(",") if w.strip()]
    workloads = [
        w
        for w in workloads
        if not skipped(w)
        and (not wanted or w.number in wanted or w.key in wanted or re.match(r"\d+", w.number).group() in wanted)
    ]
    only = [name.strip() for name in args.only.split(",") if name.strip()]
    implementations, absent = runner.load_implementations(only)

    tasks = []
    for workload in workloads:
        for impl in implementations:
            tasks.append((workload, impl.name))
        if not args.no_floors:
            for key in list(workload.floors) + [EMPTY_LOOP]:
                if key == EMPTY_LOOP or not floors[key].memory:
                    tasks.append((workload, "floor:" + key))
    started = datetime.datetime.now()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:

        def unroll(workload, name):
            key = name[len("floor:") :] if name.startswith("floor:") else None
            return workload.unroll if key is None or key == EMPTY_LOOP else floors[key].unroll

        futures = {
            pool.submit(measure, name, workload.key, args.n, unroll(workload, name), args.gc or workload.gc): (
                workload,
                name,
            )
            for workload, name in tasks
        }
        results = {}
        for future in concurrent.futures.as_completed(futures):
            workload, name = futures[future]
            try:
                results[workload.key, name] = future.result()
            except Exception as error:  # reported in its row
                results[workload.key, name] = (None, "error: %s" % error)

    out = {
        "header": {
            "python": platform.python_version(),
            "executable": sys.executable,
            "tree": runner.tree_revision(),
            "started": started.isoformat(timespec="seconds"),
            "n": args.n,
            "gc": "on" if args.gc else "disabled while the statement runs",
            "absent": absent,
            "airports": airports_info,
        },
        "workloads": [],
    }
    print(
        "instructions per operation, CPython %s, n=%d, collector %s (tree %s)"
        % (platform.python_version(), args.n, "on" if args.gc else "off", out["header"]["tree"])
    )
    for workload in workloads:
        print("\n(%s) %s" % (workload.number, workload.title))
        rows = []
        for key, name in [(w.key, n) for w, n in tasks if w is workload]:
            per_op, detail = results[key, name]
            label = (
                name
                if not name.startswith("floor:")
                else ("floor: empty loop" if name.endswith(EMPTY_LOOP) else "floor: " + floors[name[6:]].label)
            )
            rows.append(
                {
                    "name": name,
                    "label": label,
                    "ir_per_op": per_op,
                    "counts": {"%s %d" % k: v for k, v in detail.items()} if per_op is not None else None,
                    "reason": detail if per_op is None else None,
                }
            )
            print("  %-58s %s" % (label[:58], "%10.0f" % per_op if per_op is not None else "n/a: %s" % detail))
        out["workloads"].append(
            {
                "key": workload.key,
                "number": workload.number,
                "title": workload.title,
                "unroll": workload.unroll,
                "gc": args.gc or workload.gc,
                "rows": rows,
            }
        )
    if args.json:
        with open(args.json, "w") as stream:
            json.dump(out, stream, indent=1)
        print("\nresults written to %s" % args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
