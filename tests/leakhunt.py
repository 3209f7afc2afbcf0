"""The leak hunt: every test of the ordinary suite run again and again in one process,
as CPython's own ``regrtest -R`` does, failing the tests after whose runs the
interpreter's reference total or its count of allocated memory blocks keeps growing.

    PYTHONPATH=tests python3.11-dbg -m pytest -p leakhunt --leak-hunt 3:3 -m "not child" tests

Each selected test runs whole (its fixtures made and torn down each time) WARMUP times,
so that caches fill and interned names appear, then COUNTED times with a collection
before each count, then once more as the run that is reported.  It leaks when every
counted run left more references (sys.gettotalrefcount, debug interpreters only) or more
allocated memory blocks behind than the run before: one stray reference per call shows
as a steady +1.  What lived before the test is set aside first (gc.freeze), so that the
collections scan only what the test made.  A test that asks for a temporary folder
runs once, unhunted: pytest keeps a record of each folder it hands out.  A pytest
plugin (``-p leakhunt``, this folder on the path); off unless --leak-hunt is given.
"""

import gc
import linecache
import re
import sys
import typing

import pytest

# (test id, what grew, the deltas of the counted runs)
_found = []

# The hunt's own bookkeeping must not count: deltas are kept as pooled ints in
# lists made in advance (as regrtest does), the pool filled in advance too, so
# recording one allocates nothing.
_pool = {value: value for value in range(-5000, 50000)}


def pytest_addoption(parser):
    parser.addoption(
        "--leak-hunt",
        default=None,
        metavar="WARMUP:COUNTED",
        help="run each test WARMUP then COUNTED times and fail the ones whose "
        "reference total or allocated blocks grow on every counted run",
    )


def _pooled(value):
    return _pool.setdefault(value, value)


def _clear_caches():
    """The interpreter's caches that fill slowly as new classes and texts come, cleared
    before every count (as regrtest's own cleanup does): their growth is no leak.  3.14
    deprecates sys._clear_type_cache, whose warning would be counted, for
    sys._clear_internal_caches."""
    if sys.version_info >= (3, 14):
        sys._clear_internal_caches()
    else:
        sys._clear_type_cache()
    re.purge()
    linecache.clearcache()
    for cleanup in getattr(typing, "_cleanups", ()):
        cleanup()


def _counts():
    _clear_caches()
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return refs, sys.getallocatedblocks()


def _registries():
    from reference import purepython
    from tessaril import model_decorator

    return [
        getattr(module, name, None) for module in (model_decorator, purepython) for name in ("_fields", "_flat_fields")
    ]


def _registered():
    return {id(cls) for registry in _registries() if registry is not None for cls in list(registry.keys())}


def _release_models(before):
    """Empties the tables of the model classes a run registered.  The registries hold
    a class weakly and its tables strongly, by design: a class whose tables lead back
    to it (a cast that closes over the class, an exception kept with its traceback)
    lives on through them, which is that design's cost, not a leak of the run."""
    for registry in _registries():
        if registry is None:
            continue
        for cls, table in list(registry.items()):
            if id(cls) not in before and isinstance(table, dict):
                table.clear()


def leaks(deltas):
    """Steady growth: every counted run left something more behind."""
    return bool(deltas) and all(delta >= 1 for delta in deltas)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    setting = item.config.getoption("--leak-hunt")
    # pytest records every temporary folder it hands out, for the whole session.
    if not setting or {"tmp_path", "tmpdir"} & set(getattr(item, "fixturenames", ())):
        return None
    from _pytest.runner import runtestprotocol

    warmup, counted = (int(part) for part in setting.split(":"))

    def run():
        # The item's own fixtures are torn down after each run; its module's and
        # session's stay (the item's parent is the next node that needs them).
        registered = _registered()
        runtestprotocol(item, nextitem=item.parent, log=False)
        _release_models(registered)
        # pytest keeps each run's captured output with the item.
        item._report_sections = []

    gc.collect()
    gc.freeze()
    for _ in range(warmup):
        run()
    refs, blocks = [0] * counted, [0] * counted
    before = _counts()
    for i in range(counted):
        run()
        after = _counts()
        refs[i] = _pooled(after[0] - before[0])
        blocks[i] = _pooled(after[1] - before[1])
        before = after
    gc.unfreeze()
    item.leak_found = None
    for what, deltas in (("references", refs), ("memory blocks", blocks)):
        if (hasattr(sys, "gettotalrefcount") or what == "memory blocks") and leaks(deltas):
            _found.append((item.nodeid, what, deltas))
            item.leak_found = "leaks %s: %s over %d runs" % (what, deltas, counted)
            break
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    runtestprotocol(item, nextitem=nextitem, log=True)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    # The reported run of a test found leaking fails with what grew.
    message = getattr(pyfuncitem, "leak_found", None)
    if not message:
        return None
    pyfuncitem.obj(**{name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames})
    pytest.fail(message, pytrace=False)


def pytest_terminal_summary(terminalreporter, config):
    if not config.getoption("--leak-hunt"):
        return
    write = terminalreporter.write_line
    write("leak hunt (%s): %d test(s) leak" % (config.getoption("--leak-hunt"), len(_found)))
    for nodeid, what, deltas in _found:
        write("  LEAK %s: %s %s" % (nodeid, what, deltas))
