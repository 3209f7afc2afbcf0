"""What the test modules share: the two implementations of the engine, the helpers
several modules use, and the one child-interpreter runner (``run_python``, which every test
that starts an interpreter uses, with ``run_child`` and ``expect_child`` over it).

The engine exists twice: the native module ``tessaril.model_decorator`` and its
plain-Python rendering ``reference.purepython``, written from the same design.  The
``impl`` fixture is the engine under test, as a value: one of those two modules, each
test that asks for it (or for a fixture that does) running once per implementation (ids
``native`` and ``pure``) and calling ``impl.model``, ``impl.raw`` and so on; models
a module's tests share come from small fixtures over ``impl`` (``env`` in
test_accessors.py, ``build`` in test_construction.py, ``Point`` and ``Empty`` in
test_equality.py).  A module whose every test must run on both says so with
``pytestmark = pytest.mark.usefixtures("impl")``.  A test of what only the native
module has (its messages, its function objects) is marked ``native_only``: it is not
collected for the pure-Python rendering.

The markers are registered in pyproject.toml (strict), and the check scripts select
by them.  The leak hunt (tests/leakhunt.py, loaded with ``-p leakhunt``) runs over this same suite.
"""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

from reference import purepython
from tessaril import model_decorator as native

IMPLEMENTATIONS = {"native": native, "pure": purepython}

# 3.14 evaluates a class body's annotations on demand (its __annotate__) and keeps the
# dict, evaluated or assigned to __annotations__, under a key of its own.
ANNOTATIONS_DEFERRED = sys.version_info >= (3, 14)
ANNOTATIONS_KEY = "__annotations_cache__" if ANNOTATIONS_DEFERRED else "__annotations__"


@pytest.fixture(params=sorted(IMPLEMENTATIONS))
def impl(request):
    """The engine under test: the native module or the pure-Python rendering."""
    return IMPLEMENTATIONS[request.param]


def pytest_collection_modifyitems(config, items):
    # A native_only test is not collected for the pure-Python rendering at all.
    kept, dropped = [], []
    for item in items:
        spec = getattr(item, "callspec", None)
        pure = spec is not None and spec.params.get("impl") == "pure"
        (dropped if pure and item.get_closest_marker("native_only") else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


# --- helpers --------------------------------------------------------------------------


class Boom(Exception):
    """An error of application code (a cast, a factory, a proxy)."""


UNSET = object()


def bare(cls, data=UNSET, compounds=UNSET):
    """An instance of a model class made without its constructor, with the storage
    slots given set by hand (a slot not given stays empty)."""
    inst = cls.__new__(cls)
    if data is not UNSET:
        inst._data = data
    if compounds is not UNSET:
        inst._compounds = compounds
    return inst


def same_pair(value):
    """A compound cast whose compound and stored values are the input."""
    return value, value


def marked_pair(value):
    """A compound cast whose two values show which is which."""
    return ("C", value), ("S", value)


def keep(data, value):
    """A multi-field proxy that writes nothing and keeps the value."""
    return value


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child_env(env=None, unset=()):
    """The environment of a child interpreter: this one's, less the names in `unset`,
    with `env` added, and a PYTHONPATH of absolute paths: this process's own entries
    made absolute (the inner loop's relative PYTHONPATH=src included) and the project's
    root (for ``reference``), so that a child started in any folder imports the same
    package and rendering as the tests."""
    result = {k: v for k, v in os.environ.items() if k not in unset}
    entries = [os.path.abspath(e) for e in result.get("PYTHONPATH", "").split(os.pathsep) if e]
    if ROOT not in entries:
        entries.append(ROOT)
    result["PYTHONPATH"] = os.pathsep.join(entries)
    result.update(env or {})
    return result


def run_python(args, cwd=None, timeout=600, stack_kib=None, env=None, unset=(), encoding=None):
    """The one way the tests start a child interpreter: this interpreter run with
    `args` in folder `cwd` (default: this process's), in `child_env(env, unset)`, with a
    main-thread stack of `stack_kib` KiB when given; returns the finished process, its
    output as text (in `encoding`, default the locale's).  A child that outlives
    `timeout` seconds raises subprocess.TimeoutExpired."""

    def limit_stack():
        import resource

        resource.setrlimit(resource.RLIMIT_STACK, (stack_kib << 10, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return subprocess.run(
        [sys.executable] + [str(arg) for arg in args],
        cwd=None if cwd is None else str(cwd),
        env=child_env(env, unset),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        encoding=encoding,
        timeout=timeout,
        preexec_fn=limit_stack if stack_kib else None,
    )


def run_child(code, timeout=120, stack_kib=None, cwd=None):
    """Runs `code` (dedented) in a fresh interpreter (see run_python); returns
    (exit status, stdout, stderr)."""
    proc = run_python(["-c", textwrap.dedent(code)], cwd=cwd, timeout=timeout, stack_kib=stack_kib)
    return proc.returncode, proc.stdout, proc.stderr


def expect_child(code, stdout, stack_kib=None):
    """Runs `code` in a child interpreter, which must exit cleanly printing `stdout`
    (compared word by word)."""
    rc, out, err = run_child(code, stack_kib=stack_kib)
    assert rc == 0, "child died (status %d):\n%s" % (rc, err[-3000:])
    assert out.split() == stdout.split(), err[-3000:]


def clear_type_cache():
    """Empties the interpreter's type cache; 3.14 deprecates sys._clear_type_cache
    (a warning each call, which a count of references would see) for
    sys._clear_internal_caches, which clears it too."""
    if sys.version_info >= (3, 14):
        sys._clear_internal_caches()
    else:
        sys._clear_type_cache()


def classes_are_freed():
    """Whether a class nothing refers to is freed: free-threaded 3.13 keeps
    every class made once a second thread has run, and the counts of a loop
    that makes classes then grow whatever the extension does."""
    probe = weakref.ref(type("Probe", (), {}))
    gc.collect()
    return probe() is None
