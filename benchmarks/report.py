"""The printed tables, the goals, the JSON file and the optional chart."""

import json
import os
import sys

from . import timing

PURE = "purepython"
LIBRARY = "tessaril"
SAME_CAST_PEERS = ("slots", "dataclasses", "dataclasses-slots", "attrs")
TYPE_PEERS = ("pydantic", "msgspec")

_SCALE = {"ns": 1.0, "us": 1e3, "B": 1.0}
DISTURBED = timing.QUIET


def _median(row):
    if row is None or row.get("status") != "ok":
        return None
    if "bytes" in row:
        return row["bytes"]
    result = row.get("result")
    return None if result is None else result["median_ns"]


class Report:
    def __init__(self, header, stream=None):
        self.stream = stream or sys.stdout
        self.data = {"header": header, "workloads": [], "goals": []}
        self.disturbed = []

    def say(self, text=""):
        self.stream.write(text + "\n")
        self.stream.flush()

    def print_header(self):
        h = self.data["header"]
        m = h["machine"]
        self.say("tessaril benchmarks (%s run, %s)" % (h["mode"], h["started"]))
        self.say(
            "python   %s %s [%s]"
            % (h["python"]["implementation"], h["python"]["full"].replace("\n", " "), h["python"]["executable"])
        )
        affinity = m.get("affinity")
        self.say(
            "machine  %s, %s, %s CPUs%s"
            % (
                m["processor"],
                m["platform"],
                m["cpu_count"],
                ", pinned to %s" % affinity if affinity and len(affinity) == 1 else "",
            )
        )
        if h.get("tree"):
            self.say("tree     %s" % h["tree"])
        s = h["settings"]
        self.say(
            "method   %d samples of ~%g ms after warm-up and calibration; median, interquartile range and "
            "whole range relative to the median; gc disabled while timing; memory by tracemalloc over "
            "%d instances" % (s["repeat"], s["target_ms"], s["memory_instances"])
        )
        for name, info in h["implementations"].items():
            self.say("  %-12s %-32s %s" % (name, info["version"], info["description"]))
        for name, reason in h["absent"].items():
            self.say("  %-12s ABSENT: %s" % (name, reason))
        iso = h["iso_codes"]
        if "error" in iso:
            self.say("iso-codes: not available (%s): workload 10 skipped" % iso["error"])
        else:
            self.say(
                "iso-codes: %s (%d languages, %d subdivisions)" % (iso["dir"], iso["languages"], iso["subdivisions"])
            )
        airports = h.get("airports")
        if airports is not None:
            if "error" in airports:
                self.say("airportsdata: not available (%s): workload 14 skipped" % airports["error"])
            else:
                sample = ", " + airports["sample"] if "sample" in airports else ""
                self.say("airportsdata: %s (%d airports%s)" % (airports["version"], airports["records"], sample))
        self.say(
            "columns: pure/this = how many times faster than the pure-Python rendering; "
            "this/floor = multiple of the first floor row"
        )

    def add_workload(self, workload, rows):
        pure = _median(next((r for r in rows if r["name"] == PURE), None))
        floor_row = next((r for r in rows if r["kind"] == "floor" and r["status"] == "ok"), None)
        floor = _median(floor_row)
        memory = workload.unit == "B"
        for row in rows:
            value = _median(row)
            if value is None:
                continue
            if memory:
                row["vs_pure_bytes"] = None if pure is None else value - pure
            else:
                row["speedup_vs_pure"] = None if pure is None or not value else pure / value
                row["ratio_to_floor"] = None if floor is None or not floor else value / floor
        entry = {
            "key": workload.key,
            "number": workload.number,
            "title": workload.title,
            "short": workload.short,
            "unit": workload.unit,
            "per": workload.per,
            "records": workload.fixed,
            "casts": workload.casts,
            "gc": workload.gc,
            "primary_floor": floor_row["name"] if floor_row else None,
            "rows": rows,
        }
        self.data["workloads"].append(entry)
        self._print_workload(entry)

    def _print_workload(self, entry):
        unit = entry["unit"]
        scale = _SCALE[unit]
        memory = unit == "B"
        per = "bytes per %s" % entry["per"] if memory else "%s per %s" % (unit, entry["per"])
        self.say()
        self.say("(%s) %s  [%s]" % (entry["number"], entry["title"], per))
        if entry.get("casts"):
            self.say("    %s" % entry["casts"])
        if memory:
            self.say("  %-44s %10s %12s  %s" % ("", "bytes", "this - pure", "note"))
        else:
            self.say(
                "  %-44s %10s %6s %6s %10s %10s  %s" % ("", "median", "iqr", "range", "pure/this", "this/floor", "note")
            )
        floors_started = False
        for row in entry["rows"]:
            if row["kind"] == "floor" and not floors_started:
                floors_started = True
                self.say("  -- floors")
            label = row.get("label") or row["name"]
            if row["status"] != "ok":
                status = row["status"].upper() if row["status"] != "n/a" else "n/a"
                self.say("  %-44s %s: %s" % (label, status, row.get("reason", "")))
                continue
            note = row.get("note", "")
            if memory:
                diff = row.get("vs_pure_bytes")
                self.say(
                    "  %-44s %10.1f %12s  %s" % (label, row["bytes"], "" if diff is None else "%+.1f" % diff, note)
                )
                continue
            result = row["result"]
            speed = row.get("speedup_vs_pure")
            ratio = row.get("ratio_to_floor")
            if entry["records"]:
                table_ms = result["median_ns"] * entry["records"] / 1e6
                note = ("%.2f ms/table" % table_ms) + ("; " + note if note else "")
            share = result.get("cpu_share_min")
            if share is not None and share < DISTURBED:
                self.disturbed.append("(%s) %s" % (entry["number"], label))
                note = ("[disturbed: a sample got %.0f%% of the CPU] " % (100 * share)) + note
            self.say(
                "  %-44s %10.2f %5.1f%% %5.1f%% %10s %10s  %s"
                % (
                    label,
                    result["median_ns"] / scale,
                    100 * result["spread"],
                    100 * result["range"],
                    "" if speed is None else "%.2fx" % speed,
                    "" if ratio is None else "%.2fx" % ratio,
                    note,
                )
            )

    def add_scaling(self, threads, rows):
        """(13): records per second with one thread and with `threads`."""
        entry = {
            "number": "13",
            "title": "the realistic record of (11a) built in %d "
            "threads at once, each from dicts it parsed itself" % threads,
            "short": "threads",
            "unit": "records/s",
            "per": "record",
            "records": None,
            "casts": "casts run",
            "threads": threads,
            "rows": rows,
        }
        # Kept beside the workloads: its rows are rates, not timed samples.
        self.data["scaling"] = entry
        self.say()
        self.say("(13) %s" % entry["title"])
        gil = any(row.get("scaling", {}).get("gil") for row in rows)
        self.say("    %s" % ("the GIL is on: the threads take turns" if gil else "the GIL is off"))
        self.say("  %-44s %14s %14s %8s  %s" % ("", "1 thread /s", "%d threads /s" % threads, "scaling", "note"))
        for row in rows:
            if row["status"] != "ok":
                self.say("  %-44s %s: %s" % (row["name"], row["status"].upper(), row.get("reason", "")))
                continue
            sc = row["scaling"]
            self.say(
                "  %-44s %14.0f %14.0f %7.2fx  %s"
                % (row["name"], sc["one_thread_per_s"], sc["threads_per_s"], sc["factor"], row.get("note", ""))
            )

    def finish(self, elapsed):
        self.data["header"]["elapsed_s"] = round(elapsed.total_seconds(), 1)
        self.data["goals"] = goals(self.data)
        self.say()
        self.say("goals (tessaril)")
        for goal in self.data["goals"]:
            self.say("  %-5s %-62s %s" % (goal["verdict"], goal["goal"], goal["detail"]))
        if self.disturbed:
            self.say()
            self.say(
                "warning: %d row(s) had a sample in which this process got less than %d%% of the CPU "
                "(another process ran on its core); rerun on a quiet machine: %s"
                % (len(self.disturbed), 100 * DISTURBED, ", ".join(self.disturbed))
            )
        self.data["header"]["disturbed_rows"] = self.disturbed
        self.say()
        self.say("elapsed %.1f s" % elapsed.total_seconds())

    def write_json(self, path):
        directory = os.path.dirname(os.path.abspath(path))
        os.makedirs(directory, exist_ok=True)
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(self.data, stream, indent=1, sort_keys=False)
            stream.write("\n")


def _find(data, key):
    return next((w for w in data["workloads"] if w["key"] == key), None)


def _value(data, key, name):
    workload = _find(data, key)
    if workload is None:
        return None
    return _median(next((r for r in workload["rows"] if r["name"] == name), None))


def _status(data, key, name):
    workload = _find(data, key)
    if workload is None:
        return "not run"
    row = next((r for r in workload["rows"] if r["name"] == name), None)
    if row is None:
        return "not run"
    return row["status"] + (" (%s)" % row["reason"] if row.get("reason") else "")


def _relative(lib, other):
    if other >= lib:
        return "%.2fx faster" % (other / lib)
    return "%.2fx slower" % (lib / other)


def goals(data):
    """Each goal as {goal, verdict: PASS/MISS/n/a, value, target, detail}."""
    out = []

    def add(goal, ok, value, target, detail):
        verdict = "n/a" if ok is None else ("PASS" if ok else "MISS")
        out.append({"goal": goal, "verdict": verdict, "value": value, "target": target, "detail": detail})

    def speedup_goal(key, label, target):
        lib, pure = _value(data, key, LIBRARY), _value(data, key, PURE)
        if lib is None or pure is None:
            missing = LIBRARY if lib is None else PURE
            add(label, None, None, target, "%s: %s" % (missing, _status(data, key, missing)))
            return
        speed = pure / lib
        add(label, speed >= target, speed, target, "%.2fx (%.1f vs %.1f ns)" % (speed, lib, pure))

    def faster_goal(key, label, peer):
        lib, other = _value(data, key, LIBRARY), _value(data, key, peer)
        if lib is None or other is None:
            missing = LIBRARY if lib is None else peer
            add(label, None, None, None, "%s: %s" % (missing, _status(data, key, missing)))
            return
        add(label, lib < other, other / lib, 1.0, "%s (%.1f vs %.1f ns)" % (_relative(lib, other), lib, other))

    # Workload 1 hands every cast a value of its own type, which the extension does not call:
    # its rows compare construction, not casts.
    speedup_goal("build_dict_int", "(1) build from dict >= 2.5x faster than pure-Python (casts skipped)", 2.5)
    for peer in ("dataclasses", "attrs", "pydantic"):
        faster_goal("build_dict_int", "(1) build from dict faster than %s (casts skipped)" % peer, peer)
    lib = _value(data, "build_dict_int", LIBRARY)
    if lib is not None:
        out.append(
            {
                "goal": "(1) info: whole construction per field, casts skipped",
                "verdict": "info",
                "value": lib / 10.0,
                "target": None,
                "detail": "%.1f ns/field" % (lib / 10.0),
            }
        )
    speedup_goal("build_dict_str", "(2) numeric strings >= 1.5x faster than pure-Python", 1.5)
    lib = _value(data, "build_dict_str", LIBRARY)
    floor = _value(data, "build_dict_str", "casts_str")
    label = "(2) cost beyond casts that run <= 15 ns per field"
    if lib is None or floor is None:
        add(label, None, None, 15, "needs the tessaril row and the cast floor")
    else:
        per_field = (lib - floor) / 10.0
        add(
            label,
            per_field <= 15,
            per_field,
            15,
            "%.1f ns/field ((%.1f - %.1f) / 10)%s"
            % (
                per_field,
                lib,
                floor,
                "; below the floor: int() of text is computed by the functions int() itself calls, "
                "without the call through the type that map() makes"
                if per_field < 0
                else "",
            ),
        )

    speedup_goal("read", "(6) read >= 3x faster than pure-Python", 3.0)
    lib, getset = _value(data, "read", LIBRARY), _value(data, "read", "getset")
    if lib is None or getset is None:
        add("(6) read <= 1.4x the C getset floor", None, None, 1.4, "needs the tessaril row and the getset floor")
    else:
        add(
            "(6) read <= 1.4x the C getset floor",
            lib / getset <= 1.4,
            lib / getset,
            1.4,
            "%.2fx (%.2f vs %.2f ns)" % (lib / getset, lib, getset),
        )
    speedup_goal("assign", "(7) assign >= 2x faster than pure-Python", 2.0)
    lib, dc = _value(data, "decorate", LIBRARY), _value(data, "decorate", "dataclasses")
    if lib is None or dc is None:
        missing = LIBRARY if lib is None else "dataclasses"
        add(
            "(8) decorate >= 5x faster than dataclasses.dataclass",
            None,
            None,
            5.0,
            "%s: %s" % (missing, _status(data, "decorate", missing)),
        )
    else:
        add(
            "(8) decorate >= 5x faster than dataclasses.dataclass",
            dc / lib >= 5.0,
            dc / lib,
            5.0,
            "%.2fx (%.1f vs %.1f us)" % (dc / lib, lib / 1e3, dc / 1e3),
        )

    def table_total(name):
        total = 0.0
        for key in ("iso_languages", "iso_subdivisions"):
            workload = _find(data, key)
            value = _value(data, key, name)
            if workload is None or value is None:
                return None
            total += value * workload["records"]
        return total

    lib, pure = table_total(LIBRARY), table_total(PURE)
    if _find(data, "iso_languages") is None or _find(data, "iso_subdivisions") is None:
        reason = data["header"]["iso_codes"].get("error")
        add(
            "(10) iso-codes tables >= 2x faster than pure-Python",
            None,
            None,
            2.0,
            "iso-codes data not available: %s" % reason if reason else "not run",
        )
    elif lib is None or pure is None:
        add(
            "(10) iso-codes tables >= 2x faster than pure-Python",
            None,
            None,
            2.0,
            "needs the tessaril and purepython rows",
        )
    else:
        add(
            "(10) iso-codes tables >= 2x faster than pure-Python",
            pure / lib >= 2.0,
            pure / lib,
            2.0,
            "%.2fx (%.2f vs %.2f ms for both tables)" % (pure / lib, lib / 1e6, pure / 1e6),
        )
    for peer in SAME_CAST_PEERS:
        other = table_total(peer)
        label = "(10) iso-codes tables faster than %s (same casts)" % peer
        if lib is None or other is None:
            missing = LIBRARY if lib is None else peer
            add(label, None, None, 1.0, "%s: %s" % (missing, _status(data, "iso_languages", missing)))
        else:
            add(
                label,
                lib < other,
                other / lib,
                1.0,
                "%s (%.2f vs %.2f ms)" % (_relative(lib, other), lib / 1e6, other / 1e6),
            )
    for peer in TYPE_PEERS:
        other = table_total(peer)
        label = "(10) info: vs %s (coerces by type, not the same casts)" % peer
        if lib is not None and other is not None:
            detail = "%s (%.2f vs %.2f ms)" % (_relative(lib, other), lib / 1e6, other / 1e6)
        elif lib is not None:
            detail = "%s: %s" % (peer, _status(data, "iso_languages", peer))
        else:
            continue
        out.append(
            {
                "goal": label,
                "verdict": "info",
                "value": None if other is None else other / lib,
                "target": None,
                "detail": detail,
            }
        )

    lib, pure = _value(data, "memory", LIBRARY), _value(data, "memory", PURE)
    empty = _value(data, "memory", "empty_dict")
    label = "(9) bytes <= pure-Python + the compound dict"
    if lib is None or pure is None or empty is None:
        add(label, None, None, None, "needs the tessaril and purepython rows and the empty-dict floor")
    else:
        add(label, lib <= pure + empty, lib, pure + empty, "%.1f B vs %.1f + %.1f B" % (lib, pure, empty))
    # (11) the realistic record
    dc_peer = "dataclasses-slots" if _value(data, "order_dict", "dataclasses-slots") is not None else "dataclasses"
    lib, dc = _value(data, "order_dict", LIBRARY), _value(data, "order_dict", dc_peer)
    label = "(11a) realistic record >= 1.5x faster than %s (same casts)" % dc_peer
    if lib is None or dc is None:
        missing = LIBRARY if lib is None else dc_peer
        add(label, None, None, 1.5, "%s: %s" % (missing, _status(data, "order_dict", missing)))
    else:
        add(label, dc / lib >= 1.5, dc / lib, 1.5, "%.2fx (%.1f vs %.1f ns)" % (dc / lib, lib, dc))
    for key in ("order_dict", "order_json"):
        lib, ms = _value(data, key, LIBRARY), _value(data, key, "msgspec")
        label = "(%s) realistic record at least as fast as msgspec.convert(strict=False)" % (
            "11a" if key == "order_dict" else "11b"
        )
        if lib is None or ms is None:
            missing = LIBRARY if lib is None else "msgspec"
            add(label, None, None, 1.0, "%s: %s" % (missing, _status(data, key, missing)))
        else:
            add(label, lib <= ms, ms / lib, 1.0, "%s (%.1f vs %.1f ns)" % (_relative(lib, ms), lib, ms))
    for peer in ("slots", "dataclasses", "attrs", "pydantic"):
        lib, other = _value(data, "order_dict", LIBRARY), _value(data, "order_dict", peer)
        if lib is not None and other is not None:
            out.append(
                {
                    "goal": "(11a) info: vs %s" % peer,
                    "verdict": "info",
                    "value": other / lib,
                    "target": None,
                    "detail": "%s (%.1f vs %.1f ns)" % (_relative(lib, other), lib, other),
                }
            )

    # (13) construction scales across threads as a __slots__ class does
    entry = data.get("scaling")
    if entry is not None:
        rows = {row["name"]: row.get("scaling") for row in entry["rows"]}
        lib, slots = rows.get(LIBRARY), rows.get("slots")
        label = "(13) %d-thread scaling >= 0.8x that of a __slots__ class" % entry["threads"]
        if lib is None or slots is None:
            add(label, None, None, 0.8, "needs the tessaril and slots rows of (13)")
        else:
            ratio = lib["factor"] / slots["factor"]
            detail = "%.2fx (%.2fx vs %.2fx)" % (ratio, lib["factor"], slots["factor"])
            if lib["gil"]:
                out.append(
                    {
                        "goal": label,
                        "verdict": "info",
                        "value": ratio,
                        "target": 0.8,
                        "detail": detail + "; the GIL is on",
                    }
                )
            else:
                add(label, ratio >= 0.8, ratio, 0.8, detail)

    # (12) what each fallback rule costs beyond a given value, per field
    given = _value(data, "rule_given", LIBRARY)
    for key, rule, floor_key in (
        ("rule_default", "default", "insert10"),
        ("rule_factory", "factory", "factory10"),
        ("rule_optional", "absent optional", None),
    ):
        value = _value(data, key, LIBRARY)
        floor = _value(data, key, floor_key) if floor_key else 0.0
        # A default is stored into the empty dict, a given value replaces one.
        label = "(12) %s <= 30 ns per field beyond a given value%s" % (
            rule,
            {"factory10": " and the factory's own call", "insert10": " and its store into an empty dict"}.get(
                floor_key, ""
            ),
        )
        if given is None or value is None or floor is None:
            add(
                label,
                None,
                None,
                30,
                "needs the tessaril rows of 12a and %s%s" % (key, " and its floor" if floor_key else ""),
            )
            continue
        per_field = (value - given - floor) / 10.0
        add(
            label,
            per_field <= 30,
            per_field,
            30,
            "%.1f ns/field ((%.1f - %.1f%s) / 10)" % (per_field, value, given, " - %.1f" % floor if floor_key else ""),
        )
    custom, custom_floor = _value(data, "rule_custom", LIBRARY), _value(data, "rule_custom", "custom10")
    if given is not None and custom is not None and custom_floor is not None:
        per_field = (custom - given - custom_floor) / 10.0
        out.append(
            {
                "goal": "(12) info: a custom cast beyond its own call, per field",
                "verdict": "info",
                "value": per_field,
                "target": None,
                "detail": "%.1f ns/field ((%.1f - %.1f - %.1f) / 10)" % (per_field, custom, given, custom_floor),
            }
        )
    return out


CHART_PEERS = ("dataclasses", "attrs", "pydantic", "msgspec")


def chart_ratios(data, peers=CHART_PEERS):
    """[(workload label, {peer: peer's median / tessaril's median})] of the timed workloads
    of one result file, rows where tessaril or the peer did not run left out; both medians
    come from the same run, so each ratio compares the same work on one machine."""
    out = []
    for workload in data["workloads"]:
        if workload["unit"] == "B":
            continue
        lib = _median(next((r for r in workload["rows"] if r["name"] == LIBRARY), None))
        if not lib:
            continue
        ratios = {}
        for peer in peers:
            other = _median(next((r for r in workload["rows"] if r["name"] == peer), None))
            if other:
                ratios[peer] = other / lib
        if ratios:
            skipped = " \u2020" if "skipped" in (workload.get("casts") or "") else ""
            out.append(("(%s) %s%s" % (workload["number"], workload["short"], skipped), ratios))
    return out


def chart(data, path, peers=CHART_PEERS):
    """Write a PNG of each peer's time per operation divided by tessaril's, per timed
    workload, each bar drawn from 1: right of it the peer takes longer, left of it
    tessaril does."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as error:
        return "chart skipped: matplotlib not importable (%s)" % error
    rows = chart_ratios(data, peers)
    if not rows:
        return "chart skipped: no workload with tessaril and a peer"
    fig, ax = plt.subplots(figsize=(9, 1.6 + 0.42 * len(rows)))
    height = 0.8 / len(peers)
    for pi, peer in enumerate(peers):
        ys = [ri + pi * height for ri, (_, ratios) in enumerate(rows) if peer in ratios]
        xs = [ratios[peer] for _, ratios in rows if peer in ratios]
        if xs:
            ax.barh(ys, [x - 1.0 for x in xs], height, left=1.0, color="C%d" % pi, label=peer)
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xscale("log")
    ax.set_yticks([ri + 0.4 - height / 2 for ri in range(len(rows))])
    ax.set_yticklabels([label for label, _ in rows], fontsize=8)
    ax.invert_yaxis()
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: "%gx" % x))
    ax.set_xlabel("peer's median time / tessaril's (log scale): right of 1, tessaril is faster")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.06 - 0.5 / len(rows)), ncol=len(peers), fontsize=8)
    header = data["header"]
    ax.set_title(
        "Time against tessaril's, CPython %s (tree %s); \u2020 tessaril skips casts of values "
        "already cast" % (header["python"]["version"], header.get("tree", "?")),
        fontsize=9,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return "chart written to %s" % path
