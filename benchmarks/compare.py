"""Instruction counts of two trees side by side, per interpreter, for the docs.

    python -m benchmarks.compare BEFORE_DIR NOW_DIR

Each folder holds result files of `python -m benchmarks.instructions --json`, one
per interpreter (instructions-X.Y.Z.json).  Prints a table of tessaril's count of
every workload, before and now, per interpreter, and a table of the ratios the
goals name, from the "now" files.
"""

import glob
import json
import os
import re
import sys

LIBRARY = "tessaril"


def load(folder):
    """{version: {(workload number, implementation): Ir per operation}} and the titles."""
    counts, titles = {}, {}
    for path in glob.glob(os.path.join(folder, "instructions-*.json")):
        version = re.search(r"instructions-(\d+\.\d+)", os.path.basename(path)).group(1)
        with open(path, encoding="utf-8") as stream:
            data = json.load(stream)
        table = counts.setdefault(version, {})
        for workload in data["workloads"]:
            titles[workload["number"]] = workload["title"]
            for row in workload["rows"]:
                if row.get("ir_per_op") is not None:
                    table[workload["number"], row["name"]] = row["ir_per_op"]
    return counts, titles


def _order(number):
    match = re.match(r"(\d+)(\w*)", number)
    return int(match.group(1)), match.group(2)


def _version_key(version):
    return tuple(int(part) for part in version.split("."))


def change_table(before, now, titles):
    versions = sorted(set(before) & set(now), key=_version_key)
    lines = [
        "| workload | " + " | ".join("%s before → now" % v for v in versions) + " |",
        "|---|" + "---:|" * len(versions),
    ]
    numbers = {n for v in versions for (n, name) in now[v] if name == LIBRARY}
    for number in sorted(numbers, key=_order):
        cells = []
        for v in versions:
            a, b = before[v].get((number, LIBRARY)), now[v].get((number, LIBRARY))
            if a is None and b is None:
                cells.append("–")
            elif a is None or b is None:
                cells.append(
                    "%s → %s" % ("–" if a is None else "{:,.0f}".format(a), "–" if b is None else "{:,.0f}".format(b))
                )
            else:
                cells.append("{:,.0f} → {:,.0f} ({:+.1f}%)".format(a, b, 100 * (b / a - 1)))
        lines.append("| %s %s | %s |" % (number, titles.get(number, "")[:50], " | ".join(cells)))
    return "\n".join(lines)


def ratio_table(now):
    versions = sorted(now, key=_version_key)

    def ratio(v, number, peer):
        ours, theirs = now[v].get((number, LIBRARY)), now[v].get((number, peer))
        return "–" if ours is None or theirs is None else "%.3f" % (theirs / ours)

    def read(v):
        ours, getset, loop = (now[v].get(("6", n)) for n in (LIBRARY, "floor:getset", "floor:empty_loop"))
        if None in (ours, getset, loop):
            return "–"
        return "%.3fx" % ((ours - loop) / (getset - loop))  # each row is per read, its loop's share included

    def per_field(v, number, floor=None):
        ours, given = now[v].get((number, LIBRARY)), now[v].get(("12a", LIBRARY))
        extra = 0.0
        if floor:
            store, loop = now[v].get((number, floor)), now[v].get((number, "floor:empty_loop"))
            extra = None if store is None or loop is None else store - loop
        if ours is None or given is None or extra is None:
            return "–"
        return "%+.0f" % ((ours - given - extra) / 10)

    def kwargs_ratio(v):
        by_dict, by_kwargs = now[v].get(("11a", LIBRARY)), now[v].get(("11k", LIBRARY))
        return "–" if by_dict is None or by_kwargs is None else "%.2fx" % (by_kwargs / by_dict)

    rows = [
        ("(11a) msgspec.convert Ir / ours, realistic record", lambda v: ratio(v, "11a", "msgspec")),
        ("(11a) dataclasses(slots) Ir / ours", lambda v: ratio(v, "11a", "dataclasses-slots")),
        ("(11k) `M(**d)` against `M(d)` (11a)", kwargs_ratio),
        ("(6) a read against a C getset, net of the loop", read),
        ("(12d - 12a) / 10, an absent optional beyond a given value", lambda v: per_field(v, "12d")),
        (
            "(12b - 12a - ten stores into an empty dict) / 10, a default beyond a given value and its store",
            lambda v: per_field(v, "12b", "floor:insert10"),
        ),
    ]
    lines = ["| ratio | " + " | ".join(versions) + " |", "|---|" + "---:|" * len(versions)]
    for label, cell in rows:
        lines.append("| %s | %s |" % (label, " | ".join(cell(v) for v in versions)))
    return "\n".join(lines)


def main(args):
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    (before, titles_before), (now, titles) = load(args[0]), load(args[1])
    print(change_table(before, now, dict(titles_before, **titles)))
    print()
    print(ratio_table(now))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
