"""A quick run of the benchmark suite: it must run, check what it times and write its JSON."""

import json
import os
import platform
import subprocess

import pytest
from conftest import child_env, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 60
# Airports in the smoke runs' table: enough for every row to be checked record by record.
AIRPORT_SAMPLE = "200"
# The rows that every implementation runs, each one checked field by field before it is timed.
EVERY_PEER_ROWS = ("order_kwargs", "airports", "airports_read", "airports_json", "airports_json_own")


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    pytest.importorskip("tessaril.fields.bases")
    if not os.path.isdir(os.path.join(ROOT, "benchmarks")):
        pytest.skip("no benchmarks/ beside tests/")
    path = str(tmp_path_factory.mktemp("bench") / "quick.json")
    command = ["-m", "benchmarks", "--quick", "--only", "tessaril,purepython,slots", "--json", path]
    command += ["--airport-sample", AIRPORT_SAMPLE]
    try:
        proc = run_python(command, cwd=ROOT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.skip("the quick benchmark run takes more than %d s here" % TIMEOUT)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    with open(path, encoding="utf-8") as stream:
        data = json.load(stream)
    return proc.stdout, data


def _extension_importable():
    try:
        import tessaril.model_decorator as module

        return hasattr(module, "model")
    except ImportError:
        return False


@pytest.mark.child
def test_header_names_the_interpreter_and_what_was_requested(quick_run):
    stdout, data = quick_run
    header = data["header"]
    assert header["python"]["version"] == platform.python_version()
    assert header["mode"] == "quick"
    assert header["requested"] == ["tessaril", "purepython", "slots"]
    assert "purepython" in header["implementations"]
    assert platform.python_version() in stdout
    assert "goals (tessaril)" in stdout


@pytest.mark.child
def test_every_workload_has_a_timed_purepython_row_and_its_floors(quick_run):
    _, data = quick_run
    keys = [w["key"] for w in data["workloads"]]
    expected = [
        "build_dict_int",
        "build_dict_str",
        "build_kwargs",
        "defaults",
        "compound",
        "read",
        "assign",
        "decorate",
        "memory",
        "order_dict",
        "order_dict_gc",
        "order_memory",
        "order_json",
        "order_kwargs",
        "rule_given",
        "rule_default",
        "rule_factory",
        "rule_optional",
        "rule_custom",
    ]
    assert keys[: len(expected)] == expected
    for workload in data["workloads"]:
        assert workload["casts"], workload["key"]  # every workload says whether the casts run
        rows = {row["name"]: row for row in workload["rows"]}
        assert set(rows) >= {"tessaril", "purepython"}, workload["key"]
        pure = rows["purepython"]
        assert pure["status"] == "ok", (workload["key"], pure.get("reason"))
        floors = [row for row in workload["rows"] if row["kind"] == "floor"]
        assert floors and all(row["status"] == "ok" for row in floors), workload["key"]
        for row in [pure] + floors:
            if workload["unit"] == "B":
                assert row["bytes"] > 0
            else:
                result = row["result"]
                assert 0 < result["min_ns"] <= result["median_ns"] <= result["max_ns"]
                assert len(result["samples_ns"]) == data["header"]["settings"]["repeat"]
        if workload["unit"] != "B":
            assert pure["speedup_vs_pure"] == pytest.approx(1.0)


@pytest.mark.child
def test_the_extension_rows_are_timed_or_reported_absent(quick_run):
    _, data = quick_run
    importable = _extension_importable()
    for workload in data["workloads"]:
        row = next(r for r in workload["rows"] if r["name"] == "tessaril")
        if importable:
            # An "error" status means the object the extension built read back wrong values.
            assert row["status"] == "ok", (workload["key"], row.get("reason"))
        else:
            assert row["status"] == "absent" and row["reason"], workload["key"]
    if not importable:
        assert "tessaril" in data["header"]["absent"]


@pytest.mark.child
def test_goals_carry_a_verdict(quick_run):
    _, data = quick_run
    verdicts = {goal["goal"]: goal["verdict"] for goal in data["goals"]}
    assert any("(1) build from dict >= 2.5x" in goal for goal in verdicts)
    assert set(verdicts.values()) <= {"PASS", "MISS", "n/a", "info"}
    peer_goals = [goal for goal in verdicts if "than dataclasses" in goal or "than attrs" in goal]
    assert peer_goals and all(verdicts[goal] == "n/a" for goal in peer_goals)
    if _extension_importable():
        assert verdicts["(1) build from dict >= 2.5x faster than pure-Python (casts skipped)"] in ("PASS", "MISS")
        assert verdicts["(2) cost beyond casts that run <= 15 ns per field"] in ("PASS", "MISS")
        assert verdicts["(12) absent optional <= 30 ns per field beyond a given value"] in ("PASS", "MISS")
        # The default's row needs its floor, the stores into an empty dict, measured.
        label = "(12) default <= 30 ns per field beyond a given value and its store into an empty dict"
        assert verdicts[label] in ("PASS", "MISS")


@pytest.mark.child
def test_the_scaling_row_compares_threads_with_a_slots_class(quick_run):
    stdout, data = quick_run
    entry = data["scaling"]
    assert 1 <= entry["threads"] <= 4
    rows = {row["name"]: row for row in entry["rows"]}
    assert set(rows) == {"tessaril", "slots"}
    for name, row in rows.items():
        if name == "tessaril" and not _extension_importable():
            assert row["status"] == "absent"
            continue
        assert row["status"] == "ok", row.get("reason")
        sc = row["scaling"]
        assert sc["one_thread_per_s"] > 0 and sc["threads_per_s"] > 0
        assert sc["factor"] == pytest.approx(sc["threads_per_s"] / sc["one_thread_per_s"])
    assert "(13)" in stdout
    goal = [g for g in data["goals"] if g["goal"].startswith("(13)")]
    assert len(goal) == 1 and goal[0]["verdict"] in ("PASS", "MISS", "info")


def _airportsdata_importable():
    try:
        import airportsdata  # noqa: F401

        return True
    except ImportError:
        return False


@pytest.fixture(scope="module")
def every_peer_run(tmp_path_factory):
    """The rows that every peer runs, with every implementation that imports."""
    pytest.importorskip("tessaril.fields.bases")
    path = str(tmp_path_factory.mktemp("bench") / "peers.json")
    command = ["-m", "benchmarks", "--quick", "--workloads", "11k,14", "--airport-sample", AIRPORT_SAMPLE]
    try:
        proc = run_python(command + ["--json", path], cwd=ROOT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.skip("the quick run of the rows of every peer takes more than %d s here" % TIMEOUT)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    with open(path, encoding="utf-8") as stream:
        return json.load(stream)


@pytest.mark.child
@pytest.mark.parametrize("key", EVERY_PEER_ROWS)
def test_every_implementation_that_imports_builds_the_rows_values(every_peer_run, key):
    data = every_peer_run
    header = data["header"]
    workload = next((w for w in data["workloads"] if w["key"] == key), None)
    if key.startswith("airports") and not _airportsdata_importable():
        assert workload is None and header["airports"]["error"]
        return
    assert workload is not None, key
    if _airportsdata_importable():
        assert header["airports"]["records"] == int(AIRPORT_SAMPLE)
    rows = {row["name"]: row for row in workload["rows"]}
    for name in header["implementations"]:
        # "error" is the status of a row whose objects read back wrong values.
        assert rows[name]["status"] == "ok", (key, name, rows[name].get("reason"))
        assert rows[name]["result"]["median_ns"] > 0
    for name in header["absent"]:
        assert rows[name]["status"] == "absent" and rows[name]["reason"], (key, name)
    floors = [row for row in workload["rows"] if row["kind"] == "floor"]
    assert floors and all(row["status"] == "ok" for row in floors), key


@pytest.mark.child
def test_a_missing_airportsdata_leaves_the_table_out(tmp_path):
    pytest.importorskip("tessaril.fields.bases")
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "airportsdata.py").write_text("raise ImportError('no airportsdata here')\n")
    path = str(tmp_path / "absent.json")
    env = {"PYTHONPATH": os.pathsep.join([str(shadow), child_env()["PYTHONPATH"]])}
    command = ["-m", "benchmarks", "--quick", "--only", "tessaril", "--workloads", "11k,14", "--json", path]
    proc = run_python(command, cwd=ROOT, timeout=TIMEOUT, env=env)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    with open(path, encoding="utf-8") as stream:
        data = json.load(stream)
    assert "no airportsdata here" in data["header"]["airports"]["error"]
    assert [w["key"] for w in data["workloads"]] == ["order_kwargs"]
    assert "airportsdata: not available" in proc.stdout


def test_the_comparison_of_two_trees_reads_each_side_and_divides_the_right_way(tmp_path):
    from benchmarks import compare

    def write(folder, ours, peer):
        folder.mkdir()
        rows = [{"name": "tessaril", "ir_per_op": ours}, {"name": "msgspec", "ir_per_op": peer}]
        data = {"workloads": [{"number": "11a", "title": "a record", "rows": rows}]}
        # The rule rows: a default beyond a given value and its store (the floor net of
        # its loop), an absent optional beyond a given value, per field of ten.
        for number, rule_rows in {
            "12a": {"tessaril": 100.0},
            "12b": {"tessaril": 600.0, "floor:insert10": 450.0, "floor:empty_loop": 50.0},
            "12d": {"tessaril": 90.0},
        }.items():
            rule = [{"name": name, "ir_per_op": value} for name, value in rule_rows.items()]
            data["workloads"].append({"number": number, "title": "rule", "rows": rule})
        (folder / "instructions-3.13.0.json").write_text(json.dumps(data))

    write(tmp_path / "before", 100.0, 99.0)
    write(tmp_path / "now", 90.0, 99.0)
    before, titles = compare.load(str(tmp_path / "before"))
    now, _ = compare.load(str(tmp_path / "now"))
    assert "| 11a a record | 100 → 90 (-10.0%) |" in compare.change_table(before, now, titles)
    ratios = compare.ratio_table(now)
    assert "| (11a) msgspec.convert Ir / ours, realistic record | 1.100 |" in ratios
    assert "a default beyond a given value and its store | +10 |" in ratios
    assert "an absent optional beyond a given value | -1 |" in ratios
