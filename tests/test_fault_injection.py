"""Fault injection: every call the native module makes back into application
code is made to fail, one at a time.

A realistic model is built from declaration subclasses, a metaclass and dict
subclasses whose every hook (casts, factories, proxies, ``components``,
``flat_fields``, attribute reads and writes on declarations, ``metadata``
lookups, item access, the class namespace, the registries, the positional
dict's own methods, the standard output that the comparison trace goes to,
``json.dumps``) reports to one counter.  Each scenario runs once to learn the
number N of hook calls it makes; then, for every k in 1..N, it runs again
with the k-th call raising a fresh exception.  Each run must let exactly that
exception out (the one read the module is documented to swallow must not),
leave the tables of the models built earlier as they were, and be followed by
a normal run with the normal result.  On a debug interpreter the total
reference count must not keep growing over repeated injection loops.
"""

import contextlib
import gc
import json
import sys
import types
import weakref

import pytest
from conftest import ANNOTATIONS_KEY, classes_are_freed, clear_type_cache
from conftest import marked_pair as pair

from tessaril import model_decorator as md
from tessaril.fields.bases import Field, MultiField, ProxyField
from tessaril.model_decorator import dumps, model, model_fields, model_fields_flat, raw

pytestmark = pytest.mark.fault_injection

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


class Injected(Exception):
    """The failure of one hook call; each injection raises a new instance."""


class Injector:
    """Counts hook calls while armed and fails the one numbered ``fail_at``."""

    def __init__(self):
        self.armed = False
        self.fail_at = 0
        self.calls = 0
        self.recording = None
        self.raised = None

    def start(self, fail_at=0, recording=None):
        self.calls = 0
        self.fail_at = fail_at
        self.recording = recording
        self.raised = None
        self.armed = True

    def stop(self):
        """Disarms; returns the exception raised by this run, if any."""
        self.armed = False
        self.recording = None
        raised, self.raised = self.raised, None
        return raised

    def hit(self, site):
        if not self.armed:
            return
        self.calls += 1
        if self.recording is not None:
            self.recording.append(site)
        if self.calls == self.fail_at:
            self.raised = Injected(site, self.calls)
            raise self.raised


INJ = Injector()
hit = INJ.hit


def hooked(site, fn):
    def call(*args):
        hit(site)
        return fn(*args)

    call.__qualname__ = call.__name__ = site
    return call


def hooked_iter(site, items):
    for item in items:
        hit(site)
        yield item


# --- declarations, namespace, dicts and streams whose every hook can fail -----------


class Metadata(dict):
    def get(self, key, default=None):
        hit("metadata.get")
        return dict.get(self, key, default)

    def __contains__(self, key):
        hit("metadata.in")
        return dict.__contains__(self, key)


class Hooks:
    """The attributes the module reads and writes on a declaration."""

    @property
    def cast(self):
        hit("decl.cast")
        return self.__dict__["_cast"]

    @cast.setter
    def cast(self, value):
        hit("decl.cast=")
        self.__dict__["_cast"] = value

    @property
    def metadata(self):
        hit("decl.metadata")
        return self.__dict__["_metadata"]

    @metadata.setter
    def metadata(self, value):
        self.__dict__["_metadata"] = Metadata(value)

    @property
    def name(self):
        hit("decl.name")
        return self.__dict__["_name"]

    @name.setter
    def name(self, value):
        hit("decl.name=")
        self.__dict__["_name"] = value

    @property
    def metadata_defaults(self):
        return self.__dict__["_defaults"]

    @metadata_defaults.setter
    def metadata_defaults(self, value):
        hit("decl.metadata_defaults=")
        self.__dict__["_defaults"] = value

    def __getitem__(self, key):
        hit("decl[%s]" % key)
        return super().__getitem__(key)


class HField(Hooks, Field):
    pass


class FlatTable:
    def __init__(self, table):
        self.table = table

    def items(self):
        hit("flat.items")
        return hooked_iter("flat.item", self.table.items())


class HProxy(Hooks, ProxyField):
    def flat_fields(self, prefix):
        hit("flat_fields")
        return FlatTable(super().flat_fields(prefix))


class HMulti(Hooks, MultiField):
    def components(self):
        hit("components")
        return hooked_iter("components.item", super().components())

    @property
    def proxy(self):
        hit("decl.proxy")
        return self.__dict__["_proxy"]

    @proxy.setter
    def proxy(self, value):
        self.__dict__["_proxy"] = value


class Namespace:
    def __init__(self, mapping):
        self.mapping = mapping

    def items(self):
        hit("ns.items")
        return hooked_iter("ns.item", self.mapping.items())


ANNOTATIONS = {"a": int, "b": str}
TYPE_DICT = type.__dict__["__dict__"]


class HookedClass(type):
    """A metaclass whose classes hook the reads of ``__dict__`` and ``__annotations__``."""

    @property
    def __dict__(cls):
        hit("cls.__dict__")
        return Namespace(TYPE_DICT.__get__(cls, type(cls)))

    @property
    def __annotations__(cls):
        hit("cls.__annotations__")
        return ANNOTATIONS


class Data(dict):
    """A positional dict whose own methods are hooks."""

    def keys(self):
        hit("data.keys")
        return dict.keys(self)

    def get(self, key, default=None):
        hit("data.get")
        return dict.get(self, key, default)

    def __contains__(self, key):
        hit("data.in")
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        hit("data[]")
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        hit("data[]=")
        dict.__setitem__(self, key, value)


class Registry(weakref.WeakKeyDictionary):
    def __init__(self, site):
        super().__init__()
        self.site = site

    def __setitem__(self, key, value):
        hit(self.site)
        super().__setitem__(key, value)


class Stdout:
    def __init__(self):
        self.parts = []

    def write(self, text):
        hit("stdout.write")
        self.parts.append(text)
        return len(text)

    def flush(self):
        pass


class Probe:
    """A field value whose comparison and text are hooks."""

    def __init__(self, value):
        self.value = value

    def __ne__(self, other):
        hit("value.!=")
        return self.value != getattr(other, "value", other)

    def __str__(self):
        hit("value.str")
        return "Probe(%s)" % self.value


def join(data, value):
    """Proxy of ``m``: writes the components when given the whole value."""
    if not isinstance(value, list):
        data["m1"], data["m2"] = value
    return tuple(value)


def body():
    """A fresh class body: every declaration is a new object."""

    def method(self):
        return self.a

    return {
        "a": HField(hooked("cast.a", int)),
        "b": HField(hooked("cast.b", str), default=7),
        "c": HField(hooked("cast.c", list), factory=hooked("factory.c", tuple)),
        "o": HField(hooked("cast.o", int), optional=True),
        "p": HProxy(hooked("cast.p", pair), fields={"x": Field(), "y": Field()}),
        "q": HProxy(hooked("cast.q", pair), default="qd"),
        "m": HMulti(("m1", "m2"), hooked("proxy.m", join), cast=hooked("cast.m", tuple)),
        "n": HMulti(("n1",), hooked("proxy.n", lambda data, value: value), optional=True),
        "area": property(lambda self: self.a),
        "method": method,
        "limit": 3,
    }


FIELDS = ["a", "b", "c", "o", "p", "q", "m", "n"]
FLAT = ["a", "b", "c", "o", "p_x", "p_y"]


def shape_class():
    return HookedClass("Shape", (), body())


SHAPE = model(shape_class())
PLAIN = model(type("Plain", (), {"x": Field(int), "y": Field(str, optional=True)}))
TAGGED = model(tag=1)(type("Tagged", (), {"p": ProxyField(pair), "m": MultiField(("u",), join)}))


def snapshot():
    """What the models built at import show of their tables, by identity."""
    shot = []
    for cls in (SHAPE, PLAIN, TAGGED):
        fields, flat = model_fields(cls), model_fields_flat(cls)
        shot.append(
            (
                cls,
                fields,
                flat,
                list(fields.items()),
                list(flat.items()),
                [decl.cast for decl in fields.values()],
                dict(cls.__dict__),
            )
        )
    return shot


def same_snapshot(before, after):
    for old, new in zip(before, after):
        cls = old[0]
        if old[0] is not new[0] or old[1] is not new[1] or old[2] is not new[2]:
            return "%s: registry entries replaced" % cls.__name__
        for label, a, b in (("fields", old[3], new[3]), ("flat fields", old[4], new[4])):
            if [k for k, _ in a] != [k for k, _ in b] or any(x is not y for (_, x), (_, y) in zip(a, b)):
                return "%s: %s table changed" % (cls.__name__, label)
        if any(x is not y for x, y in zip(old[5], new[5])) or len(old[5]) != len(new[5]):
            return "%s: declaration casts changed" % cls.__name__
        if old[6].keys() != new[6].keys() or any(old[6][k] is not new[6][k] for k in old[6]):
            return "%s: class attributes changed" % cls.__name__
    return None


SNAPSHOT = snapshot()


# --- scenarios ------------------------------------------------------------------------


@contextlib.contextmanager
def module_globals(**values):
    saved = {name: getattr(md, name) for name in values}
    for name, value in values.items():
        setattr(md, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(md, name, value)


@contextlib.contextmanager
def stdout_to(stream):
    saved = sys.stdout
    sys.stdout = stream
    try:
        yield
    finally:
        sys.stdout = saved


class Scenario:
    """setup() -> state, unhooked; act(state) runs armed under patches(state);
    check(state, result, **flags) is the expected outcome of a complete run;
    sites are the hooks the plain run must reach; a failure of the first call
    of a hook named in swallowed is one the module discards."""

    def __init__(self, name, setup, act, check, sites, patches=None, swallowed=()):
        self.name = name
        self.setup = setup
        self.act = act
        self.check = check
        self.sites = frozenset(sites)
        self.patches = patches or (lambda state: contextlib.nullcontext())
        self.swallowed_sites = swallowed

    def __repr__(self):
        return self.name


# Decoration


def decoration_state():
    return types.SimpleNamespace(
        cls=shape_class(), fields=Registry("registry._fields"), flat=Registry("registry._flat_fields")
    )


def decoration_patches(state):
    return module_globals(_fields=state.fields, _flat_fields=state.flat)


def check_decoration(state, M, annotations=True, defaults=None):
    assert M.__name__ == "Shape" and M.__bases__ == (object,)
    assert list(model_fields(M)) == FIELDS and list(model_fields_flat(M)) == FLAT
    assert state.fields[M] is model_fields(M) and state.flat[M] is model_fields_flat(M)
    assert list(state.fields) == [M] and list(state.flat) == [M]
    if annotations:
        assert TYPE_DICT.__get__(M)[ANNOTATIONS_KEY] is ANNOTATIONS
    else:
        assert ANNOTATIONS_KEY not in TYPE_DICT.__get__(M)
    decls = model_fields(M)
    assert all(decl.metadata_defaults == (defaults or {}) for decl in decls.values())
    assert decls["o"].cast(None) is None and decls["o"].cast("4") == 4
    assert M.limit == 3 and M.__dict__["area"].fget is TYPE_DICT.__get__(state.cls)["area"].fget
    instance = M(Data(a="1", p=5, m1=1, m2=2))
    assert (instance.a, instance.b, instance.c, instance.o, instance.p, instance.m) == (
        1,
        "7",
        [],
        None,
        ("C", 5),
        (1, 2),
    )


DECORATION_SITES = {
    "cls.__dict__",
    "ns.items",
    "ns.item",
    "decl.cast",
    "decl.cast=",
    "decl.name=",
    "decl.metadata_defaults=",
    "decl.metadata",
    "metadata.get",
    "flat_fields",
    "flat.items",
    "flat.item",
    "components",
    "components.item",
    "decl.proxy",
    "decl[optional]",
    "cls.__annotations__",
    "registry._fields",
    "registry._flat_fields",
}

# Construction

KEYWORDS = dict(a="2", b=3, o="4", p=6, m=(7, 8), n="nv")


def construct_dict(state):
    return SHAPE(state)


def check_construct_dict(data, instance):
    assert raw(instance) is data
    assert dict(data) == {"a": 1, "b": "7", "c": [], "p": ("S", 5), "q": ("S", "qd"), "m1": 1, "m2": 2}
    assert instance._compounds == {"p": ("C", 5), "q": ("C", "qd"), "m": (1, 2), "n": None}
    assert instance.o is None


def check_construct_keywords(state, instance):
    assert raw(instance) == {"a": 2, "b": "3", "c": [], "o": 4, "p": ("S", 6), "q": ("S", "qd"), "m1": 7, "m2": 8}
    assert instance._compounds == {"p": ("C", 6), "q": ("C", "qd"), "m": (7, 8), "n": "nv"}


def mixed_state():
    return Data({"a": "1", "m": (3, 4), "o": None, "n1": 5})


def construct_mixed(data):
    return SHAPE(data, p=1, b=2, c="ab", q="qq")


def check_construct_mixed(data, instance):
    assert raw(instance) is data
    assert dict(data) == {
        "a": 1,
        "m": (3, 4),
        "o": None,
        "n1": 5,
        "p": ("S", 1),
        "q": ("S", "qq"),
        "m1": 3,
        "m2": 4,
        "b": "2",
        "c": ["a", "b"],
    }
    assert instance._compounds == {"p": ("C", 1), "q": ("C", "qq"), "m": (3, 4), "n": [5]}


CONSTRUCTION_SITES = {
    "decl.cast",
    "decl.metadata",
    "metadata.in",
    "metadata.get",
    "decl[default]",
    "decl[factory]",
    "factory.c",
    "cast.a",
    "cast.b",
    "cast.c",
    "cast.p",
    "cast.q",
    "proxy.m",
}
DATA_SITES = {"data.keys", "data.get", "data.in", "data[]", "data[]="}

# Accessors


def instance_state():
    return SHAPE(Data(a="1", p=5, m1=1, m2=2, o="3"))


def read_all(i):
    return (i.a, i.b, i.c, i.o, i.p, i.q, i.m, i.n)


def write_a(i):
    i.a = "5"


def write_o(i):
    i.o = None
    i.o = "6"


def write_p(i):
    i.p = 9


def write_m(i):
    i.m = (5, 6)


def write_n(i):
    i.n = None


def check_read(i, result):
    assert result == (1, "7", [], 3, ("C", 5), ("C", "qd"), (1, 2), None)


def check_written(expected_data, expected_compounds):
    def check(i, result):
        assert result is None
        assert dict(raw(i)) == expected_data and i._compounds == expected_compounds

    return check


BASE_DATA = {"a": 1, "b": "7", "c": [], "o": 3, "p": ("S", 5), "q": ("S", "qd"), "m1": 1, "m2": 2}
BASE_COMPOUNDS = {"p": ("C", 5), "q": ("C", "qd"), "m": (1, 2), "n": None}

# Equality


def equality_state(differ=False):
    a = instance_state()
    b = instance_state()
    raw(a)["b"] = Probe(1)
    dict.__setitem__(raw(b), "b", Probe(2 if differ else 1))
    return types.SimpleNamespace(a=a, b=b, out=Stdout())


def equality_patches(state):
    return stdout_to(state.out)


def check_equal(state, result):
    assert result is True
    text = "".join(state.out.parts).splitlines()
    assert len(text) == 2 * len(FIELDS) and text[0] == "a 1 1" and text[2] == "b Probe(1) Probe(1)"
    assert text[1::2] == ["true"] * len(FIELDS)


def check_differ(state, result):
    assert result is False
    assert "".join(state.out.parts) == "a 1 1\ntrue\nb Probe(1) Probe(2)\nfalse\n"


def check_equal_dict(state, result):
    assert result is True
    text = "".join(state.out.parts).splitlines()
    assert len(text) == 2 * len(FIELDS) and text[1::2] == ["true"] * len(FIELDS)


def dict_state():
    state = equality_state()
    raw(state.a)["b"] = "7"
    return state


EQUALITY_SITES = {"stdout.write", "data[]", "data.get"}

# Serialisation


def dumps_state():
    return types.SimpleNamespace(
        instance=instance_state(),
        json=types.SimpleNamespace(dumps=hooked("json.dumps", json.dumps)),
        raw=hooked("raw", raw),
    )


def dumps_patches(state):
    return module_globals(json=state.json, raw=state.raw)


def check_dumps(state, text):
    assert text == ('{"a": 1, "p": ["S", 5], "m1": 1, "m2": 2, "o": 3, "q": ["S", "qd"], "b": "7", "c": []}')


# Runs that end in the module's own error: an injected failure before that
# point must come out instead of it.


def expect_error(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type as exc:
        return "%s: %s" % (exc_type.__name__, exc)
    raise AssertionError("%r did not raise %s" % (fn, exc_type.__name__))


def check_error(message):
    def check(state, result, **flags):
        assert result == message, result

    return check


def colliding_state():
    state = decoration_state()
    state.cls = HookedClass("Shape", (), dict(body(), m2=HField()))
    return state


def partial_other_state():
    state = equality_state()
    state.b = types.SimpleNamespace(a=1, b=Probe(1))
    return state


SCENARIOS = [
    Scenario(
        "decorate",
        decoration_state,
        lambda s: model(s.cls),
        check_decoration,
        DECORATION_SITES,
        decoration_patches,
        swallowed=("cls.__annotations__",),
    ),
    Scenario(
        "decorate-capture",
        decoration_state,
        lambda s: model(tag=1)(s.cls),
        lambda s, r, **kw: check_decoration(s, r, defaults={"tag": 1}, **kw),
        DECORATION_SITES,
        decoration_patches,
        swallowed=("cls.__annotations__",),
    ),
    Scenario(
        "construct-dict",
        lambda: Data(a="1", p=5, m1=1, m2=2),
        construct_dict,
        check_construct_dict,
        CONSTRUCTION_SITES | DATA_SITES,
    ),
    Scenario(
        "construct-keywords",
        lambda: None,
        lambda s: SHAPE(**KEYWORDS),
        check_construct_keywords,
        CONSTRUCTION_SITES - {"metadata.get"} | {"cast.o", "cast.m", "decl.proxy"},
    ),
    Scenario(
        "construct-mixed",
        mixed_state,
        construct_mixed,
        check_construct_mixed,
        DATA_SITES
        | {"decl.cast", "decl.proxy", "cast.a", "cast.b", "cast.c", "cast.p", "cast.q", "cast.m", "proxy.m", "proxy.n"},
    ),
    Scenario("read", instance_state, read_all, check_read, {"data[]", "data.get"}),
    Scenario(
        "write-basic",
        instance_state,
        write_a,
        check_written(dict(BASE_DATA, a=5), BASE_COMPOUNDS),
        {"cast.a", "data[]="},
    ),
    Scenario(
        "write-optional",
        instance_state,
        write_o,
        check_written(dict(BASE_DATA, o=6), BASE_COMPOUNDS),
        {"cast.o", "data[]="},
    ),
    Scenario(
        "write-compound",
        instance_state,
        write_p,
        check_written(dict(BASE_DATA, p=("S", 9)), dict(BASE_COMPOUNDS, p=("C", 9))),
        {"cast.p", "data[]="},
    ),
    Scenario(
        "write-multi",
        instance_state,
        write_m,
        check_written(dict(BASE_DATA, m1=5, m2=6), dict(BASE_COMPOUNDS, m=(5, 6))),
        {"cast.m", "proxy.m", "data[]="},
    ),
    Scenario("write-optional-multi", instance_state, write_n, check_written(BASE_DATA, BASE_COMPOUNDS), {"proxy.n"}),
    Scenario(
        "equal",
        equality_state,
        lambda s: s.a == s.b,
        check_equal,
        EQUALITY_SITES | {"value.!=", "value.str"},
        equality_patches,
    ),
    Scenario(
        "not-equal",
        lambda: equality_state(differ=True),
        lambda s: s.a != s.b,
        lambda s, r: check_differ(s, not r),
        {"stdout.write", "data[]", "value.!=", "value.str"},
        equality_patches,
    ),
    Scenario(
        "equal-dict",
        dict_state,
        lambda s: s.a == {"a": "1", "p": 5, "m1": 1, "m2": 2, "o": "3"},
        check_equal_dict,
        EQUALITY_SITES | CONSTRUCTION_SITES,
        equality_patches,
    ),
    Scenario(
        "decorate-collision",
        colliding_state,
        lambda s: expect_error(ValueError, model, s.cls),
        check_error("ValueError: Error creating model Shape collision on key m2 with field m"),
        DECORATION_SITES
        - {"cls.__annotations__", "registry._fields", "registry._flat_fields", "decl[optional]", "decl.proxy"},
        decoration_patches,
    ),
    Scenario(
        "construct-missing",
        lambda: Data(p=5, m1=1, m2=2),
        lambda d: expect_error(ValueError, SHAPE, d),
        check_error("ValueError: Missing key [a] to construct Shape"),
        DATA_SITES | {"cast.p", "cast.q", "proxy.m", "metadata.get"},
    ),
    Scenario(
        "construct-unexpected-key",
        lambda: Data(a=1, zz=2),
        lambda d: expect_error(ValueError, SHAPE, d),
        check_error("ValueError: Unexpected key provided: {'zz'}"),
        {"data.keys"},
    ),
    Scenario(
        "construct-leftover",
        lambda: None,
        lambda s: expect_error(ValueError, SHAPE, a=1, zz=2, m1=1, m2=2, p=1),
        check_error("ValueError: Unexpected key provided: dict_keys(['zz'])"),
        CONSTRUCTION_SITES,
    ),
    Scenario(
        "equal-partial",
        partial_other_state,
        lambda s: expect_error(AttributeError, lambda: s.a == s.b),
        check_error("AttributeError: 'types.SimpleNamespace' object has no attribute 'c'"),
        {"stdout.write", "data[]", "value.!=", "value.str"},
        equality_patches,
    ),
    Scenario("dumps", dumps_state, lambda s: dumps(s.instance), check_dumps, {"json.dumps", "raw"}, dumps_patches),
]


# --- the injection loop ---------------------------------------------------------------


def run(scenario, fail_at=0, recording=None):
    """One run; returns (state, result, error, injected exception, wrong result)."""
    state = scenario.setup()
    result = error = wrong = None
    with scenario.patches(state):
        INJ.start(fail_at, recording)
        try:
            result = scenario.act(state)
        except BaseException as exc:  # noqa: B902 - whatever came out is judged by the caller
            error = exc
        finally:
            injected = INJ.stop()
        if error is None:
            try:
                if injected is None:
                    scenario.check(state, result)
                else:
                    # Only a discarded failure may end well; the run must still be complete.
                    scenario.check(state, result, annotations=False)
            except AssertionError as exc:
                wrong = str(exc) or repr(exc)
    return state, result, error, injected, wrong


def injection_loop(scenario, sites, problems):
    for k in range(1, len(sites) + 1):
        site = sites[k - 1]
        swallowed = site in scenario.swallowed_sites and sites[:k].count(site) == 1
        _, _, error, injected, wrong = run(scenario, k)
        if injected is None:
            problems.append("k=%d (%s): the hook was not called on this run" % (k, site))
        elif swallowed:
            if error is not None:
                problems.append("k=%d (%s): expected the failure to be discarded, got %r" % (k, site, error))
            elif wrong:
                problems.append("k=%d (%s): the discarded failure left a wrong result: %s" % (k, site, wrong))
        elif error is not injected:
            problems.append("k=%d (%s): expected the injected exception, got %r" % (k, site, error))
        del error, injected
        changed = same_snapshot(SNAPSHOT, snapshot())
        if changed:
            problems.append("k=%d (%s): %s" % (k, site, changed))
        _, _, error, _, wrong = run(scenario)
        if error is not None:
            problems.append("k=%d (%s): the next normal run raised %r" % (k, site, error))
        elif wrong:
            problems.append("k=%d (%s): the next normal run gave a wrong result: %s" % (k, site, wrong))
        del error


def measure():
    clear_type_cache()
    gc.collect()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


TOTALS = {}
REPEATS = 3


class Summary:
    def pytest_terminal_summary(self, terminalreporter):
        if not TOTALS:
            return
        points = sum(n for n, _ in TOTALS.values())
        failures = sum(f for _, f in TOTALS.values())
        terminalreporter.write_sep("-", "fault injection")
        terminalreporter.write_line(
            "%d injection points exercised over %d scenarios, %d failure(s)%s"
            % (points, len(TOTALS), failures, "" if DEBUG_BUILD else " (no refcount check: not a debug interpreter)")
        )
        for name, (n, f) in TOTALS.items():
            terminalreporter.write_line("  %-26s %4d points  %d failure(s)" % (name, n, f))


@pytest.fixture(scope="module", autouse=True)
def injection_summary(pytestconfig):
    plugin = Summary()
    pytestconfig.pluginmanager.register(plugin, "tessaril-fault-injection-summary")
    # Left registered: the summary is written at the end of the session.
    yield


@pytest.mark.parametrize("scenario", SCENARIOS, ids=repr)
def test_every_hook_failure_propagates(scenario):
    sites = []
    _, _, error, _, wrong = run(scenario, recording=sites)
    assert error is None, "the plain run failed: %r" % (error,)
    assert wrong is None, "the plain run gave a wrong result: %s" % wrong
    missing = scenario.sites - set(sites)
    assert not missing, "hooks never called: %s" % sorted(missing)

    problems = []
    injection_loop(scenario, sites, problems)
    drift = None
    if DEBUG_BUILD and not problems and classes_are_freed():
        # The loop above warmed the caches.  Every local exists before the
        # first measurement, so that binding it does not count as growth.
        refs, blocks = [0] * REPEATS, [0] * REPEATS
        i = 0
        after = before = measure()
        after = before = measure()
        while i < REPEATS:
            injection_loop(scenario, sites, problems)
            after = measure()
            refs[i], blocks[i] = after[0] - before[0], after[1] - before[1]
            before = after
            i += 1
        drift = refs, blocks
        print("%s: %d points, refcount deltas %s, block deltas %s" % (scenario.name, len(sites), refs, blocks))
    TOTALS[scenario.name] = (len(sites), len(problems))
    assert not problems, "%d of %d injections went wrong:\n%s" % (len(problems), len(sites), "\n".join(problems[:15]))
    if drift is not None:
        refs, blocks = drift
        assert not all(d > 0 for d in refs), "refcount grows over the injection loop: %s" % refs
        assert not all(d > 0 for d in blocks), "allocated blocks grow over the loop: %s" % blocks
