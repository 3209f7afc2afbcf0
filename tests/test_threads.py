"""Threads sharing classes, dicts, instances, declarations and functions.

On a free-threaded interpreter with the GIL off the threads really run at once; with a GIL
they interleave at the switch interval, made as short as it goes.  Every case starts its
threads together and checks that each thread got what a one-thread run gives, or, where
the threads change what the others use, one of the values a serial order of the same
steps could give.  A thread that sees a crash-free but torn or stale state fails the case.
"""

import contextlib
import io
import sys
import sysconfig
import threading

import pytest
from conftest import run_python

from tessaril.fields.bases import Field, MultiField, ProxyField
from tessaril.model_decorator import dumps, model, model_fields, raw

pytestmark = pytest.mark.threads

THREADS = 8
FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()


def in_threads(work, n=THREADS):
    """Runs work(index) in n threads started together; returns their results in order."""
    barrier = threading.Barrier(n)
    results, errors = [None] * n, []

    def run(i):
        try:
            barrier.wait()
            results[i] = work(i)
        except BaseException as exc:  # reported by the caller
            errors.append((i, exc))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    if errors:
        raise errors[0][1]
    return results


def pair(value):
    return ("C", value), value


def located(data, value):
    if not isinstance(value, list):
        data["lat"], data["lon"] = value
        value = list(value)
    return tuple(value)


def flag(text):
    return text in ("y", "yes", "1", True)


def Order():
    @model
    class Order:
        id = Field(int)
        customer = Field(str)
        amount = Field(float)
        paid = Field(flag)
        tags = Field(factory=list)
        note = Field(str, optional=True)
        region = Field(str, default="eu")

    return Order


def record(i):
    r = {"id": str(i), "customer": "c%d" % (i % 7), "amount": "%d.25" % i, "paid": "yes" if i % 2 else "no"}
    if i % 3:
        r["note"] = i
    return r


def test_decorating_in_threads_gives_working_classes():
    shared = type("Shared", (), {"a": Field(int), "b": Field(str, default="x"), "p": ProxyField(pair)})

    def work(i):
        seen = []
        for k in range(40):
            own = model(type("Own%d" % i, (), {"n": Field(int), "m": MultiField(("lat", "lon"), located)}))
            mine = own({"n": str(k), "lat": i, "lon": k})
            cls = model(shared)
            it = cls({"a": str(k), "p": k})
            seen.append((raw(mine), mine.m, sorted(model_fields(own)), raw(it), it.p, it.b))
        return seen

    expected = [work(i) for i in range(THREADS)]
    assert in_threads(work) == expected


def test_constructing_from_private_dicts():
    M = Order()

    def work(i):
        return [dumps(M(record(k), region="r%d" % i)) for k in range(300)]

    expected = [work(i) for i in range(THREADS)]
    assert in_threads(work) == expected


def test_constructing_from_one_shared_dict():
    # Every cast gives back a value it maps to itself, so each construction
    # leaves the shared dict as the first one did.
    M = Order()
    shared = record(5)
    serial = raw(M(dict(shared)))

    def work(i):
        made = [M(shared) for _ in range(200)]
        return all(raw(m) is shared for m in made), [(m.id, m.amount, m.paid, m.region) for m in made[-3:]]

    results = in_threads(work)
    assert shared == serial
    assert results == [(True, [(5, 5.25, True, "eu")] * 3)] * THREADS


def test_one_instance_read_and_assigned_by_many_threads():
    M = Order()
    x = M(record(1))
    assigned = {str(v) for v in range(1000)}
    legal_ids = {int(v) for v in assigned} | {1}

    def work(i):
        bad = []
        for k in range(2000):
            if i % 2:
                x.id = str((i * 2000 + k) % 1000)
                x.customer = "w%d" % i
            else:
                if x.id not in legal_ids:
                    bad.append(x.id)
                if not x.customer.startswith(("w", "c")):
                    bad.append(x.customer)
        return bad

    assert in_threads(work) == [[]] * THREADS
    assert x.id in legal_ids and isinstance(raw(x)["id"], int)


def test_storage_replaced_while_other_threads_read():
    # Each assignment of the slot frees the dict it replaces: a reader that
    # held it without a reference would read freed memory.
    M = Order()
    x = M(record(2))

    def work(i):
        bad = 0
        for k in range(20000):
            if i == 0:
                object.__setattr__(
                    x, "_data", {"id": k, "customer": "s", "amount": 1.0, "paid": True, "tags": [], "region": "eu"}
                )
            else:
                value = x.id
                bad += not isinstance(value, int)
                x.customer = "t%d" % i
        return bad

    assert in_threads(work) == [0] * THREADS
    assert isinstance(x.id, int)


def test_comparing_in_threads():
    M = Order()
    a, b, c = M(record(3)), M(record(3)), M(record(4))
    with contextlib.redirect_stdout(io.StringIO()):
        expected = (a == b, a == c, a == record(3), a == record(4))

        def work(i):
            return [(a == b, a == c, a == record(3), a == record(4)) for _ in range(50)]

        results = in_threads(work)
    assert expected == (True, False, True, False)
    assert results == [[expected] * 50] * THREADS


def test_declaration_cast_replaced_while_constructing():
    # A compound field's cast is read from its declaration at each construction.
    def first(value):
        return ("first", value), value

    def second(value):
        return ("second", value), value

    decl = ProxyField(first)
    M = model(type("Swap", (), {"p": decl, "n": Field(int)}))

    def work(i):
        seen = set()
        for k in range(2000):
            if i == 0:
                decl.cast = second if k % 2 else first
            else:
                seen.add(M({"p": k, "n": "1"}).p[0])
        return seen

    results = in_threads(work)
    assert all(seen <= {"first", "second"} for seen in results)


def shown_in_message(function):
    try:
        function()
    except TypeError as exc:
        return str(exc).split("(", 1)[0]
    return "no error"


# A name attribute, and uses of the function that read it while another thread replaces
# it with names made afresh (so each replaced name is freed at once).
NAME_USES = [
    ("__name__", shown_in_message),
    ("__name__", lambda function: function.__name__),
    ("__qualname__", lambda function: function.__reduce__()),
    ("__qualname__", lambda function: repr(function).split()[1]),
]


@pytest.mark.parametrize("attribute, shown", NAME_USES)
def test_function_names_replaced_while_used(attribute, shown):
    M = Order()
    init = vars(M)["__init__"]
    original = getattr(init, attribute)
    rounds = 20000

    def work(i):
        if i == 0:
            for k in range(rounds):
                setattr(init, attribute, "name_" + str(k))
            return []
        names = [shown(init) for _ in range(rounds)]
        return [name for name in names if name != original and not name.startswith("name_")]

    assert in_threads(work, 4) == [[]] * 4


def test_storage_shadowed_and_unshadowed_while_others_read():
    """The writer shadows `_data` on a subclass and takes the shadow away again, reading
    the field itself after each change; other threads read the field meanwhile (and
    fill the accessor's slot cache).  The writer must always see its own last change."""
    M = model(type("M", (), {"x": Field(int)}))

    class Sub(M):
        __slots__ = ()

    s = Sub({"x": "1"})
    shadow = property(lambda self: {"x": 2})

    def work(i):
        if i:
            seen = set()
            while not done:
                seen.add(s.x)
            return seen - {1, 2}
        wrong = []
        for _ in range(20000):
            Sub._data = shadow
            if s.x != 2:
                wrong.append("slot read through the shadow")
            del Sub._data
            if s.x != 1:
                wrong.append("shadow read after it was taken away")
        done.append(True)
        return wrong

    done = []
    assert in_threads(work) == [[]] + [set()] * (THREADS - 1)


@pytest.mark.parametrize("where", ["data", "metadata"])
def test_dicts_resized_by_their_owner_while_others_construct(where):
    """One thread keeps growing and shrinking a dict it made; the others read it
    (as the caller's dict, or as a declaration's metadata) while it moves."""
    names = ["f%d" % i for i in range(12)]
    if where == "data":
        M = model(type("M", (), {n: Field(optional=True) for n in names}))
        shared = {}
        target = shared
    else:
        decl = Field(default=1)
        M = model(type("M", (), {"x": decl}))
        shared = None
        target = decl.metadata
    stop = threading.Event()

    def work(i):
        if i == 0:
            try:
                for _ in range(300):
                    for k in range(40):
                        target["k%d" % k if where == "metadata" else names[k % 12]] = k
                    if where == "metadata":
                        for k in range(40):
                            del target["k%d" % k]
                    else:
                        target.clear()
            finally:
                stop.set()
            return "owner"
        bad = []
        while not stop.is_set():
            if where == "data":
                try:
                    stored = raw(M(shared))
                except ValueError as exc:  # a key check that saw the dict in between
                    stored = str(exc)
                if not isinstance(stored, (dict, str)):
                    bad.append(stored)
            else:
                stored = raw(M())
                if stored != {"x": 1}:
                    bad.append(stored)
        return bad

    results = in_threads(work, 4)
    assert results[0] == "owner" and results[1:] == [[]] * 3


@pytest.mark.child
@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="not a free-threaded build")
def test_importing_keeps_the_gil_off():
    # In a fresh interpreter with no PYTHON_GIL override: a module that does
    # not declare it runs without the GIL turns the GIL back on, with a
    # RuntimeWarning (an error here).
    code = "import sys, tessaril, tessaril.fields._bases, tessaril.model_decorator; print(sys._is_gil_enabled())"
    proc = run_python(["-W", "error", "-c", code], unset=("PYTHON_GIL",), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"
