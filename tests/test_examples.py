"""Smoke test of examples/iso_codes.py on the sample it ships."""

import json
import re
import shutil
import types
from pathlib import Path

import pytest
from conftest import run_python

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SAMPLE = EXAMPLES / "data"
TABLES = [  # model name, title, file, key
    ("Country", "countries", "iso_3166-1.json", "3166-1"),
    ("Subdivision", "subdivisions", "iso_3166-2.json", "3166-2"),
    ("Language", "languages", "iso_639-3.json", "639-3"),
    ("Currency", "currencies", "iso_4217.json", "4217"),
]


def run_example(*args):
    return run_python(
        [EXAMPLES / "iso_codes.py"] + list(args), env={"PYTHONIOENCODING": "utf-8"}, encoding="utf-8", timeout=300
    )


@pytest.fixture(scope="module")
def output():
    result = run_example("--data", str(SAMPLE))
    assert result.returncode == 0, result.stderr
    return result.stdout


def sample_records(file, key):
    with open(str(SAMPLE / file), encoding="utf-8") as f:
        return json.load(f)[key]


@pytest.mark.child
def test_reports_the_directory_it_reads(output):
    assert output.splitlines()[0] == "Reading ISO code tables from %s (given with --data)" % SAMPLE


@pytest.mark.child
@pytest.mark.parametrize("model, title, file, key", TABLES)
def test_every_record_loads_and_round_trips(output, model, title, file, key):
    count = len(sample_records(file, key))
    assert "%s: %d %s loaded from %s" % (model, count, title, file) in output
    section = output.split("%s: %d %s" % (model, count, title), 1)[1].split("\n\n", 1)[0]
    assert "round trip through dumps and json.loads: %d of %d equal" % (count, count) in section
    assert re.search(r"^  %s +%d +[0-9.]+ +[0-9.]+$" % (title, count), output, re.M)


@pytest.mark.child
def test_instances_show_cast_and_compound_values(output):
    first_country = sample_records("iso_3166-1.json", "3166-1")[0]
    first_subdivision = sample_records("iso_3166-2.json", "3166-2")[0]
    country, _, subdivision = first_subdivision["code"].partition("-")
    # a numeric code is read and stored as an integer
    assert "numeric=%d" % int(first_country["numeric"]) in output
    assert '"numeric": %d' % int(first_country["numeric"]) in output
    # a subdivision code reads as a pair and is stored as text
    assert "code=(%r, %r)" % (country, subdivision) in output
    assert '"code": "%s"' % first_subdivision["code"] in output
    assert "flattened fields: code_country, code_subdivision, name, type, parent" in output


@pytest.mark.child
def test_one_comparison_trace_is_shown(output):
    currency = sample_records("iso_4217.json", "4217")[0]
    code = "CurrencyCode(alpha_3=%r, numeric=%d)" % (currency["alpha_3"], int(currency["numeric"]))
    trace = [
        "code %s %s" % (code, code),
        "true",
        "name %s %s" % (currency["name"], currency["name"]),
        "true",
        "  -> True",
    ]
    lines = output.splitlines()
    start = lines.index(trace[0])
    assert lines[start : start + len(trace)] == trace


@pytest.mark.child
def test_bad_records_get_the_library_messages(output):
    assert "Country(record without 'name') -> ValueError: Missing key [name] to construct Country" in output
    assert "Country(record with 'capital') -> ValueError: Unexpected key provided: {'capital'}" in output


@pytest.mark.child
def test_a_directory_without_the_tables_is_refused(tmp_path):
    result = run_example("--data", str(tmp_path))
    assert result.returncode != 0
    assert "cannot read iso_3166-1.json in %s" % tmp_path in result.stderr


def test_reads_the_installed_tables_or_else_the_sample(tmp_path, monkeypatch):
    path = EXAMPLES / "iso_codes.py"
    example = types.ModuleType("iso_codes_example")
    example.__file__ = str(path)
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), example.__dict__)
    monkeypatch.setattr(example, "INSTALLED", tmp_path)
    assert example.choose_directory(None)[0] == SAMPLE
    for _, _, file, _ in TABLES[:-1]:
        shutil.copy(str(SAMPLE / file), str(tmp_path / file))
    assert example.choose_directory(None)[0] == SAMPLE  # one table is still missing
    shutil.copy(str(SAMPLE / TABLES[-1][2]), str(tmp_path / TABLES[-1][2]))
    assert example.choose_directory(None)[0] == tmp_path
    assert example.choose_directory(str(SAMPLE))[0] == SAMPLE
