"""A large JSON Lines file of ISO 3166-2 subdivisions loaded into models on a
Dask cluster of worker processes.

The file is generated from the subdivision table (the iso-codes package's, else
the sample in examples/data), repeated until it holds --records lines, each copy
with its own serial number.  The same pipeline then runs in this process and
with ``dask.bag`` on a ``dask.distributed.LocalCluster`` of 1, 2 and 4 worker
processes: read the lines, parse them, build a model from each (the class
itself is mapped, and crosses to the workers by reference, as pickle finds
it), keep the provinces and states, and serialise what is kept with
``dumps``.  Every distributed result must equal the one-process result, line
for line; the records per second of each run are printed side by side.

    pip install ".[dask]"
    python examples/distributed_load.py                     # 1 000 000 records, 1, 2 and 4 workers
    python examples/distributed_load.py --records 50000 --workers 1,2 --no-progress
"""

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from tessaril import Field, Model, dumps, model

INSTALLED = Path("/usr/share/iso-codes/json/iso_3166-2.json")
SAMPLE = Path(__file__).resolve().parent / "data" / "iso_3166-2.json"


def country_of(code):
    """The country part of a subdivision code: "AD-02" -> "AD"."""
    return code.split("-", 1)[0].strip()


@model
class Subdivision(Model):
    """One subdivision, as a line of the generated file carries it."""

    code = Field(cast=str.strip)
    name = Field(cast=str.strip)
    type = Field(cast=str.strip)
    parent = Field(cast=country_of, optional=True)
    serial = Field(cast=int)  # the copy of the table the line belongs to


KEPT = frozenset({"Province", "State"})


def kept(subdivision):
    return subdivision.type in KEPT


def table(path=None):
    source = Path(path) if path else (INSTALLED if INSTALLED.exists() else SAMPLE)
    with open(source, encoding="utf-8") as f:
        return json.load(f)["3166-2"], source


def generate(path, records, rows):
    """Writes `records` lines to `path`: the rows over and over, numbered by copy."""
    with open(path, "w", encoding="utf-8") as out:
        for i in range(records):
            row = dict(rows[i % len(rows)])
            row["serial"] = str(i // len(rows))
            out.write(json.dumps(row))
            out.write("\n")


def load_here(path, out):
    """The pipeline in this process: lines -> dicts -> models -> kept -> JSON lines in `out`."""
    with open(path, encoding="utf-8") as f, open(out, "w", encoding="utf-8") as o:
        for s in map(Subdivision, map(json.loads, f)):
            if kept(s):
                o.write(dumps(s))
                o.write("\n")


def pipeline(path, blocksize):
    """The same pipeline as a bag, one partition per `blocksize` bytes of the file."""
    import dask.bag as db

    return db.read_text(str(path), blocksize=blocksize).map(json.loads).map(Subdivision).filter(kept).map(dumps)


def cluster(workers):
    from dask.distributed import Client, LocalCluster

    c = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(c)
    client.wait_for_workers(workers)
    # What every task needs, imported before the clock starts, as it is here.
    client.run(__import__, __name__)
    return c, client


def load_on_cluster(path, workers, blocksize, outdir, progress=True):
    """The pipeline on a LocalCluster of `workers` processes, written to part
    files in `outdir`; returns the seconds it took."""
    from dask.distributed import progress as show_progress

    c, client = cluster(workers)
    try:
        started = time.perf_counter()
        futures = client.compute(
            pipeline(path, blocksize).to_textfiles(str(Path(outdir) / "part-*.jsonl"), compute=False)
        )
        if progress:
            show_progress(futures)
            print()
        client.gather(futures)
        return time.perf_counter() - started
    finally:
        client.close()
        c.close()


def read_parts(outdir):
    """The lines of the part files, in partition order."""
    parts = sorted(Path(outdir).glob("part-*.jsonl"), key=lambda p: int(p.stem.split("-")[1]))
    return [line for p in parts for line in p.read_bytes().splitlines()]


def models_from_workers(path, workers=2):
    """The models themselves, built on the workers and sent back."""
    c, client = cluster(workers)
    try:
        import dask.bag as db

        return client.compute(db.read_text(str(path)).map(json.loads).map(Subdivision)).result()
    finally:
        client.close()
        c.close()


def auto_blocksize(path, workers):
    """Enough partitions for every worker to have several."""
    return max(1 << 20, os.path.getsize(path) // (4 * workers) + 1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=1000000, help="lines in the generated file")
    parser.add_argument("--workers", default="1,2,4", help="worker counts to run, comma-separated")
    parser.add_argument(
        "--blocksize",
        help="bytes of the file per partition (default: four partitions per worker of the largest cluster)",
    )
    parser.add_argument("--data", help="an iso_3166-2.json to generate from")
    parser.add_argument("--no-progress", action="store_true", help="no progress display")
    args = parser.parse_args(argv)
    rows, source = table(args.data)
    counts = [int(n) for n in args.workers.split(",") if n]
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "subdivisions.jsonl"
        started = time.perf_counter()
        generate(path, args.records, rows)
        print(
            "generated %d records from %s (%d rows) in %.1fs: %.1f MB"
            % (args.records, source, len(rows), time.perf_counter() - started, os.path.getsize(path) / 1e6)
        )

        expected_path = Path(tmp) / "kept.jsonl"
        started = time.perf_counter()
        load_here(path, expected_path)
        here = time.perf_counter() - started
        expected = expected_path.read_bytes().splitlines()
        kept_lines = len(expected)
        print("one process: %d of %d records kept" % (kept_lines, args.records))
        rates = [("one process", here)]
        for workers in counts:
            outdir = Path(tmp) / ("out-%d" % workers)
            blocksize = args.blocksize or auto_blocksize(path, max(counts))
            seconds = load_on_cluster(path, workers, blocksize, outdir, not args.no_progress)
            if read_parts(outdir) != expected:
                print("%d workers: the result differs from the one-process load" % workers)
                return 1
            rates.append(("%d worker%s" % (workers, "" if workers == 1 else "s"), seconds))

    print("\n%-12s %10s %14s" % ("run", "seconds", "records/s"))
    for label, seconds in rates:
        print("%-12s %10.2f %14.0f" % (label, seconds, args.records / seconds))
    print("every distributed result equals the one-process result (%d lines)" % kept_lines)
    return 0


if __name__ == "__main__":
    # Run as a script, this file is __main__, a module the workers cannot
    # import; the run goes through the module under its own name, so that
    # the models pickle as distributed_load.Subdivision.
    import distributed_load

    sys.exit(distributed_load.main())
