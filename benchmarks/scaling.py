"""(13) Construction across threads: records per second with one thread and with N.

The realistic record of (11a) is built from fresh dicts by the extension and by the
hand-written ``__slots__`` class doing the same casts.  Each thread parses its own batch of
JSON lines into dicts before the clock starts; the threads are released together and the time runs
until the last one finishes.  What matters is each implementation's scaling, N-thread
throughput over one-thread throughput, measured in the same run: shared objects whose
reference counts every construction touches (the class, its functions, the casts) make
threads wait for each other on a free-threaded interpreter.  With a GIL the threads take
turns and nothing scales; the row is then information only.
"""

import gc
import json
import os
import sys
import threading
import time

from . import records, timing

IMPLEMENTATIONS = ("tessaril", "slots")
PER_THREAD = 20000


def threads_available():
    """How many threads the row uses: 4, or the CPUs this process may run on, if fewer."""
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(1, min(4, cpus))


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


def throughput(run, make, threads, per_thread):
    """Records per second of `threads` threads at once, each building its own batch."""
    ready = threading.Barrier(threads + 1)
    starts, ends = [0] * threads, [0] * threads

    def work(i):
        # Made in the thread that uses them: dicts freed by another thread
        # than the one that allocated them go through the allocator's
        # cross-thread path, which would be measured instead.
        batch = make(i * per_thread, per_thread)
        ready.wait()
        # Each thread reads the clock itself: the main thread may be
        # scheduled late after the barrier, even after a worker has ended.
        starts[i] = time.perf_counter_ns()
        run(batch)
        ends[i] = time.perf_counter_ns()

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    gc.collect()
    gc.disable()
    try:
        ready.wait()
        for worker in workers:
            worker.join()
    finally:
        gc.enable()
    return threads * per_thread * 1e9 / (max(ends) - min(starts))


def run_rows(cases, threads, settings):
    """The rows of (13), one per (name, case): records/s with 1 and `threads` threads.

    The rounds alternate between the implementations and between one thread and many,
    and each figure is the best of its rounds, so that a slow spell of the machine does
    not fall on one side only.
    """
    per_thread = 2000 if settings.quick else PER_THREAD
    rounds = 3 if settings.quick else max(5, settings.repeat)
    rows, runs = [], []
    for name, case in cases:
        row = {"name": name, "kind": "impl", "status": "ok", "note": case.note, "casts": True, "stmt": case.stmt}
        try:
            for order in records.ORDERS[:50]:
                records.check_order(timing.evaluate(case.stmt, case.names)(dict(order)), order)
            runs.append((row, timing.loop(case.stmt, case.names)))
        except Exception as error:  # reported in the row, as the other workloads do
            row.update(status="error", reason="%s: %s" % (type(error).__name__, error))
        rows.append(row)
    best = {}
    for _ in range(rounds):
        for row, run in runs:
            for n in (1, threads):
                key = (row["name"], n)
                best[key] = max(best.get(key, 0.0), throughput(run, _orders, n, per_thread))
    for row, _ in runs:
        one, many = best[(row["name"], 1)], best[(row["name"], threads)]
        row["scaling"] = {
            "threads": threads,
            "one_thread_per_s": one,
            "threads_per_s": many,
            "factor": many / one,
            "gil": gil_enabled(),
        }
    return rows


def _orders(start, n):
    # Parsed in the thread, as a loader would: keys and values are the
    # thread's own objects, so what the threads share is what the
    # implementation shares.
    lines = records.ORDER_LINES
    count = len(lines)
    return [json.loads(lines[(start + i) % count]) for i in range(n)]
