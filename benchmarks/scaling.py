"""(13) Construction across threads: records per second with one thread and with N.

The realistic record of (11a) is built from fresh dicts by the extension and by the
hand-written ``__slots__`` class doing the same casts.  Each thread gets its own batch of
copies, made before the clock starts; the threads are released together and the time runs
until the last one finishes.  What matters is each implementation's scaling, N-thread
throughput over one-thread throughput, measured in the same run: shared objects whose
reference counts every construction touches (the class, its functions, the casts) make
threads wait for each other on a free-threaded interpreter.  With a GIL the threads take
turns and nothing scales; the row is then information only.
"""
import gc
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


def throughput(run, make, threads, per_thread, rounds):
    """The best records per second over `rounds` rounds of `threads` threads at once."""
    best = 0.0
    for _ in range(rounds):
        batches = [make(per_thread) for _ in range(threads)]
        ready = threading.Barrier(threads + 1)
        ends = [0] * threads

        def work(i):
            ready.wait()
            run(batches[i])
            ends[i] = time.perf_counter_ns()

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for worker in workers:
            worker.start()
        gc.collect()
        gc.disable()
        try:
            ready.wait()
            started = time.perf_counter_ns()
            for worker in workers:
                worker.join()
        finally:
            gc.enable()
        best = max(best, threads * per_thread * 1e9 / (max(ends) - started))
    return best


def run_row(name, case, threads, settings):
    """The row of one implementation: records/s with 1 and `threads` threads, and the scaling."""
    row = {"name": name, "kind": "impl", "status": "ok", "note": case.note, "casts": True, "stmt": case.stmt}
    per_thread = 2000 if settings.quick else PER_THREAD
    rounds = 3 if settings.quick else max(5, settings.repeat)
    try:
        make = _orders()
        for order in records.ORDERS[:50]:
            records.check_order(timing.evaluate(case.stmt, case.names)(dict(order)), order)
        run = timing.loop(case.stmt, case.names)
        one = throughput(run, make, 1, per_thread, rounds)
        many = throughput(run, make, threads, per_thread, rounds)
        row["scaling"] = {"threads": threads, "one_thread_per_s": one, "threads_per_s": many,
                          "factor": many / one, "gil": gil_enabled()}
    except Exception as error:  # reported in the row, as the other workloads do
        row.update(status="error", reason="%s: %s" % (type(error).__name__, error))
    return row


def _orders():
    count = len(records.ORDERS)
    state = {"next": 0}

    def make(n):
        start = state["next"]
        state["next"] = (start + n) % count
        return [dict(records.ORDERS[(start + i) % count]) for i in range(n)]
    return make
