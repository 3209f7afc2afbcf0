"""Allocation-failure sweep of tessaril's native module.

Run under an interpreter that has ``_testcapi.set_nomemory`` (the debug build the
hardening scripts use):

    PYTHONPATH=DIR python3.11-dbg scripts/allocsweep.py [--limit N] [--settle S] [scenario ...]

For every scenario (decorate, construct, access, compare, dumps) and every allocation
index k from 0 on, a forked child makes the scenario's objects, makes allocation number
k of the operation fail (``_testcapi.set_nomemory(k, k + 1)``), runs the operation, lifts
the failure and runs the operation again normally.  A run passes when the operation either
succeeded or raised MemoryError, and the normal run afterwards succeeded with the right
result; anything else (SystemError, another exception, a crash, an abort of the debug
interpreter) fails the sweep.  A scenario's sweep ends after S consecutive indexes whose
operation succeeded (the operation makes fewer allocations than that) or at N.
"""

import _testcapi
import argparse
import io
import os
import sys

from tessaril import model_decorator as md
from tessaril.fields.bases import Field, MultiField, ProxyField


def pair(value):
    return ("C", value), ("S", value)


def body():
    return {
        "__doc__": "A model.",
        "x": Field(int),
        "y": Field(str, optional=True),
        "z": Field(int, default="4"),
        "w": Field(list, factory=list),
        "p": ProxyField(pair),
        "q": ProxyField(pair, optional=True),
        "m": MultiField(("lat", "lon"), lambda data, value: tuple(value), list),
        "prop": property(lambda self: 1),
        "method": lambda self: 2,
        "static": 3,
    }


def prepare_decorate():
    cls = type("Thing", (), body())
    keep = md.model(type("Warm", (), body()))  # the interpreter's lazily made objects exist
    return lambda: md.model(cls), lambda result: result.__name__ == "Thing" and keep


def prepare_construct():
    M = md.model(type("Thing", (), body()))
    M({"x": "1", "p": 2, "lat": 1, "lon": 2}, y="s")

    def op():
        return M({"x": "1", "p": 2, "lat": 1, "lon": 2}, y="s")

    return op, lambda m: md.raw(m)["x"] == 1 and m.p == ("C", 2) and m.m == (1, 2)


def prepare_access():
    M = md.model(type("Thing", (), body()))
    m = M({"x": "1", "p": 2, "lat": 1, "lon": 2})

    def op():
        m.x = "5"
        m.p = 6
        m.m = [7, 8]
        return (m.x, m.y, m.z, m.p, m.q, m.m)

    return op, lambda r: r == (5, None, 4, ("C", 6), None, (7, 8))


def prepare_compare():
    M = md.model(type("Thing", (), body()))
    a = M({"x": "1", "p": 2, "lat": 1, "lon": 2})
    b = M({"x": "1", "p": 2, "lat": 1, "lon": 2})
    sink = io.StringIO()

    def op():
        saved, sys.stdout = sys.stdout, sink
        try:
            return (a == b, a == {"x": "1", "p": 2, "lat": 1, "lon": 2})
        finally:
            sys.stdout = saved

    op()
    return op, lambda r: r == (True, True)


def prepare_dumps():
    M = md.model(type("Thing", (), body()))
    m = M({"x": "1", "p": 2, "lat": 1, "lon": 2})
    md.dumps(m)
    return lambda: md.dumps(m), lambda text: text.startswith('{"x": 1')


SCENARIOS = {
    "decorate": prepare_decorate,
    "construct": prepare_construct,
    "access": prepare_access,
    "compare": prepare_compare,
    "dumps": prepare_dumps,
}

# Child exit statuses.
SUCCEEDED, MEMORY_ERROR, WRONG = 0, 3, 4


def child(prepare, k):
    op, good = prepare()
    outcome = SUCCEEDED
    _testcapi.set_nomemory(k, k + 1)
    try:
        op()
    except MemoryError:
        outcome = MEMORY_ERROR
    except BaseException as exc:  # noqa: B902 - every other outcome is a finding
        _testcapi.remove_mem_hooks()
        os.write(2, ("allocation %d: %s: %s\n" % (k, type(exc).__name__, exc)).encode())
        os._exit(WRONG)
    _testcapi.remove_mem_hooks()
    try:
        result = op()
        ok = good(result)
    except BaseException as exc:  # noqa: B902
        os.write(2, ("allocation %d: the normal run after it raised %s: %s\n" % (k, type(exc).__name__, exc)).encode())
        os._exit(WRONG)
    if not ok:
        os.write(2, ("allocation %d: the normal run after it gave %r\n" % (k, result)).encode())
        os._exit(WRONG)
    os._exit(outcome)


def sweep(name, prepare, limit, settle):
    counts = {"succeeded": 0, "MemoryError": 0}
    survived = []  # indexes whose failed allocation did not stop the operation
    failures = []
    quiet = 0
    k = 0
    while k < limit and quiet < settle:
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            try:
                child(prepare, k)
            finally:
                os._exit(WRONG)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            failures.append("allocation %d: killed by signal %d" % (k, os.WTERMSIG(status)))
            quiet = 0
        else:
            code = os.WEXITSTATUS(status)
            if code == SUCCEEDED:
                counts["succeeded"] += 1
                survived.append(k)
                quiet += 1
            elif code == MEMORY_ERROR:
                counts["MemoryError"] += 1
                quiet = 0
            else:
                failures.append("allocation %d: exit status %d" % (k, code))
                quiet = 0
        k += 1
    finished = quiet >= settle
    survived = survived[: len(survived) - quiet]
    print(
        "%-10s %5d runs: %4d MemoryError, %4d succeeded, %d failed%s"
        % (
            name,
            k,
            counts["MemoryError"],
            counts["succeeded"],
            len(failures),
            "" if finished else " (stopped at --limit before the operation ran out of allocations)",
        )
    )
    if survived:
        print("    succeeded although allocation %s failed (a retry or a cache)" % ", ".join(map(str, survived)))
    for line in failures[:20]:
        print("    " + line)
    return failures, finished, counts["MemoryError"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=5000, help="highest allocation index tried")
    parser.add_argument("--settle", type=int, default=40, help="consecutive successes that end a scenario's sweep")
    parser.add_argument("scenarios", nargs="*", help="only these scenarios")
    args = parser.parse_args(argv)
    names = args.scenarios or list(SCENARIOS)
    unknown = set(names) - set(SCENARIOS)
    if unknown:
        parser.error("unknown scenarios: %s" % ", ".join(sorted(unknown)))
    print("allocsweep: %s, module %s" % (sys.version.split()[0], md.__file__))
    failed = 0
    for name in names:
        failures, finished, memory_errors = sweep(name, SCENARIOS[name], args.limit, args.settle)
        if failures or not finished:
            failed += 1
        elif memory_errors == 0:
            print("    no allocation failure reached the operation: the sweep proves nothing")
            failed += 1
    if failed:
        print("allocsweep: %d scenario(s) failed" % failed)
        return 1
    print("allocsweep: every allocation failure ended in MemoryError or success, and the next call worked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
