"""examples/distributed_load.py at small size: models built on Dask worker processes."""

import json
import re
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.child  # the Dask workers are processes

pytest.importorskip("dask.bag")
pytest.importorskip("dask.distributed")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SAMPLE = EXAMPLES / "data" / "iso_3166-2.json"
# Workers are spawned with this process's path and import the models by name.
sys.path.insert(0, str(EXAMPLES))
import distributed_load  # noqa: E402

from tessaril import raw  # noqa: E402

SMALL = ["--records", "3000", "--blocksize", "32768", "--no-progress", "--data", str(SAMPLE)]


def test_loads_on_one_and_two_workers_equal_the_one_process_load(capsys):
    assert distributed_load.main(SMALL + ["--workers", "1,2"]) == 0
    out = capsys.readouterr().out
    assert "every distributed result equals the one-process result" in out
    for label in ("one process", "1 worker", "2 workers"):
        assert re.search(r"^%s +[0-9.]+ +[0-9]+$" % label, out, re.M), out


def test_a_distributed_result_out_of_order_is_reported(monkeypatch, capsys):
    read_parts = distributed_load.read_parts
    monkeypatch.setattr(distributed_load, "read_parts", lambda outdir: read_parts(outdir)[::-1])
    assert distributed_load.main(SMALL + ["--workers", "1"]) == 1
    assert "the result differs from the one-process load" in capsys.readouterr().out


def test_models_built_on_workers_come_back_exact(tmp_path):
    rows, _ = distributed_load.table(SAMPLE)
    path = tmp_path / "subdivisions.jsonl"
    distributed_load.generate(path, 2 * len(rows), rows)
    models = distributed_load.models_from_workers(path, workers=2)
    with open(str(path), encoding="utf-8") as f:
        here = [distributed_load.Subdivision(json.loads(line)) for line in f]
    assert [type(m) for m in models] == [distributed_load.Subdivision] * len(here)
    assert [raw(m) for m in models] == [raw(m) for m in here]
    assert models[-1].serial == 1  # cast on the worker: "1" -> 1
