"""Hostile use of the native module: application code that re-enters it or
rewrites its globals and accessors in the middle of a call, classes that
vanish while instances live, odd input, very large and very deep models, and
several threads at once.  Each case checks that the call either completes
with the same result as a plain run or fails with a clean Python exception."""

import collections
import contextlib
import gc
import io
import sys
import threading
import types
import weakref

import pytest
from conftest import Boom
from conftest import marked_pair as pair

from tessaril import model_decorator as md
from tessaril.fields.bases import Field, MultiField, ProxyField
from tessaril.model_decorator import dumps, model, model_fields, raw

PARAMETER_TYPE = "Unexpected parameter type for model construction"


def build(name="Thing", **attrs):
    return model(type(name, (), attrs))


@contextlib.contextmanager
def saved_globals(*names):
    """Restores the module's globals named, present or not, afterwards."""
    missing = object()
    saved = {name: md.__dict__.get(name, missing) for name in names}
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                md.__dict__.pop(name, None)
            else:
                setattr(md, name, value)


# --- the decoration's own tables, reached through the garbage collector -----------


def component_tables():
    """The dicts of multi-field components of every live model's tables: the collector
    lists the tables and what they hold."""
    tables = [o for o in gc.get_objects() if type(o).__name__ == "tables"]
    return [
        d
        for t in tables
        for d in gc.get_referents(t)
        if isinstance(d, dict)
        and "m1" in d
        and set(d) <= {"m1", "m2"}
        and all(isinstance(v, tuple) for v in d.values())
    ]


def test_components_table_tampered_during_decoration():
    # The second multi-field's components() replaces the first one's component tuple
    # by a list, in the tables the decoration is filling.
    def tamper():
        for table in component_tables():
            table["m1"] = ["x"]
        return ("y",)

    class Late(MultiField):
        def components(self):
            return tamper() if self.name == "m2" else MultiField.components(self)

    with pytest.raises(TypeError, match="multi-field components must be a tuple"):
        build(m1=MultiField(["x"], lambda d, v: v), m2=Late(["y"], lambda d, v: v))


class Name(str):
    """A field name of a str subclass: construction then looks its tables up as
    `multi_field_components[name]`, as the Python rendering does."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_components_table_tampered_after_decoration():
    M = model(
        type("M", (), {Name("m1"): MultiField(["x"], lambda d, v: v), Name("m2"): MultiField(["y"], lambda d, v: v)})
    )
    for table in component_tables():
        table[Name("m1")] = ["x"]
    with pytest.raises(TypeError, match="multi-field components must be a tuple"):
        M({"x": 1, "y": 2})


# --- re-entrancy: casts, factories and proxies that use the module -----------------


def test_cast_that_decorates_and_constructs_mid_construction():
    made = []

    def cast(value):
        Inner = build("Inner", a=Field(int), p=ProxyField(pair))
        inner = Inner({"a": value}, p=value)
        made.append(inner)
        return inner

    Outer = build("Outer", first=Field(cast), second=Field(int))
    outer = Outer({"first": "3"}, second="4")
    assert raw(outer) == {"first": made[0], "second": 4}
    assert outer.first.a == 3 and outer.first.p == ("C", "3")
    assert raw(made[0]) == {"a": 3, "p": ("S", "3")}


def test_factory_and_proxy_that_construct_the_same_model():
    calls = []

    def factory():
        calls.append("factory")
        return Node(tag="inner", parts="x", child=None)

    def proxy(data, value):
        calls.append(("proxy", value))
        if value == ["outer-a", "outer-b"]:
            Node(tag="again", parts="y")
        return tuple(value)

    Node = build(
        "Node",
        tag=Field(str),
        child=Field(optional=True, factory=factory),
        parts=MultiField(("pa", "pb"), proxy, cast=list),
    )
    node = Node(tag="outer", pa="outer-a", pb="outer-b")
    assert node.tag == "outer" and node.parts == ("outer-a", "outer-b")
    assert node.child.tag == "inner" and node.child.child is None
    # Each nested construction has its own working dictionaries.
    assert set(raw(node)) == {"tag", "child"}
    assert node.child.parts == ("x",)
    # multi-field pass before basic pass, in the outer and in each nested call
    assert calls == [
        ("proxy", ["outer-a", "outer-b"]),
        ("proxy", ["y"]),
        "factory",
        ("proxy", ["x"]),
        "factory",
        ("proxy", ["x"]),
    ]


def test_cast_that_reruns_init_on_the_instance_being_built():
    def endless(value):
        instance.__init__({"y": 1}, x=value)
        return value

    Model = build("Model", x=Field(endless), y=Field())
    instance = Model.__new__(Model)
    with pytest.raises(RecursionError):
        instance.__init__(x=1)

    done = []
    inner_data = {"x": "inner", "y": "inner"}

    def once(value):
        if not done:
            done.append(True)
            instance.__init__(inner_data, x="inner-x")
        return value

    Model = build("Model", x=Field(once), y=Field())
    instance = Model.__new__(Model)
    outer_data = {"y": "outer-y"}
    instance.__init__(outer_data, x="outer-x")
    # The outer call went on filling its own dict; the slots hold the inner call's.
    assert outer_data == {"x": "outer-x", "y": "outer-y"}
    assert raw(instance) is inner_data and inner_data == {"x": "inner-x", "y": "inner"}


# --- module globals rebound or deleted in the middle of a call ------------------------


class Special(Field):
    pass


def rebinding_proxy_field(action):
    class Hook(ProxyField):
        def flat_fields(self, prefix):
            action()
            return {}

    return Hook(pair)


def test_field_deleted_during_classification():
    with saved_globals("Field"):
        hook = rebinding_proxy_field(lambda: delattr(md, "Field"))
        with pytest.raises(NameError, match="name 'Field' is not defined"):
            build("Late", p=hook, x=Field())
    assert md.Field is Field


def test_field_rebound_during_classification():
    with saved_globals("Field"):
        hook = rebinding_proxy_field(lambda: setattr(md, "Field", Special))
        plain = Field()
        Model = build("Late", p=hook, x=plain, other=Special())
        # Entries after the hook are judged by the class bound at that moment.
        assert list(model_fields(Model)) == ["p", "other"]
        assert Model.__dict__["x"] is plain
    assert md.Field is Field


def test_registry_deleted_or_rebound_during_classification():
    with saved_globals("_fields"):
        with pytest.raises(NameError, match="name '_fields' is not defined"):
            build("Late", p=rebinding_proxy_field(lambda: delattr(md, "_fields")))
    with saved_globals("_fields"):
        replacement = {}
        Model = build("Late", p=rebinding_proxy_field(lambda: setattr(md, "_fields", replacement)))
        assert replacement[Model] is model_fields(Model)
    assert Model not in md._fields


def test_cast_that_rebinds_globals_during_construction():
    def cast(value):
        del md.Field
        md.raw = lambda obj: {"rebound": True}
        md._fields = {}
        return value

    with saved_globals("Field", "raw", "_fields"):
        Model = build("Model", x=Field(cast), y=Field(int))
        instance = Model(x=1, y="2")
        assert instance.x == 1 and instance.y == 2
        assert dumps(instance) == '{"rebound": true}'
        assert raw(instance) == {"x": 1, "y": 2}
    assert dumps(instance) == '{"x": 1, "y": 2}'


def test_raw_replacement_that_deletes_json_mid_dumps():
    def replacement(obj):
        del md.json
        return {"ok": 1}

    with saved_globals("raw", "json"):
        md.raw = replacement
        assert dumps(object()) == '{"ok": 1}'  # json.dumps was fetched before raw ran
        with pytest.raises(NameError, match="name 'json' is not defined"):
            dumps(object())


# --- accessors renamed or removed while they run ------------------------------------


def test_proxy_that_renames_its_accessor():
    armed = []

    def proxy(data, value):
        if armed:
            Model.__dict__["m"].name = "renamed"
        return ("P", value)

    Model = build("Model", m=MultiField(("a",), proxy, cast=str))
    instance = Model(a=1)
    descriptor = Model.__dict__["m"]
    armed.append(True)
    instance.m = 5
    # The compound is stored under the name read after the proxy ran.
    assert instance._compounds == {"m": ("P", [1]), "renamed": ("P", "5")}
    descriptor.name = "m"
    assert instance.m == ("P", [1])


def test_cast_that_renames_a_compound_accessor():
    armed = []

    def cast(value):
        if armed:
            Model.__dict__["p"].name = "q"
        return ("C", value), ("S", value)

    Model = build("Model", p=ProxyField(cast), q=Field())
    instance = Model(p=0, q=0)
    armed.append(True)
    instance.p = 1
    assert instance._compounds == {"p": ("C", 0), "q": ("C", 1)}
    assert raw(instance) == {"p": ("S", 0), "q": ("S", 1)}


@pytest.mark.parametrize("kind", ["basic", "compound", "multi"])
def test_accessor_removed_from_its_class_while_assigning(kind):
    def cast(value):
        del Model.f
        gc.collect()
        return pair(value) if kind == "compound" else value

    declarations = {
        "basic": lambda: Field(cast),
        "compound": lambda: ProxyField(cast),
        "multi": lambda: MultiField(("a",), lambda data, value: ("P", value), cast=cast),
    }
    Model = build("Model", f=declarations[kind]())
    instance = Model.__new__(Model)
    instance._data, instance._compounds = {}, {}
    descriptor = weakref.ref(Model.__dict__["f"])
    instance.f = 7
    gc.collect()
    assert descriptor() is None
    expected = {
        "basic": ({"f": 7}, {}),
        "compound": ({"f": ("S", 7)}, {"f": ("C", 7)}),
        "multi": ({}, {"f": ("P", 7)}),
    }[kind]
    assert (instance._data, instance._compounds) == expected


# --- the class goes away while instances live ---------------------------------------


def test_instance_outlives_every_other_reference_to_its_class(capsys):
    Model = build("Gone", x=Field(int), p=ProxyField(pair), m=MultiField(("a",), lambda d, v: v))
    instance = Model({"a": 1}, x="1", p=2)
    class_ref = weakref.ref(Model)
    del Model
    gc.collect()
    assert class_ref() is not None
    assert (instance.x, instance.p, instance.m) == (1, ("C", 2), [1])
    instance.x = "5"
    instance.p = 3
    # The dict path calls the class, reached through the instance alone.
    assert instance == {"x": 5, "p": 3, "a": 1}
    assert instance != {"x": 6, "p": 3, "a": 1}
    assert capsys.readouterr().out == ("x 5 5\ntrue\np ('C', 3) ('C', 3)\ntrue\nm [1] [1]\ntrue\nx 5 6\nfalse\n")
    assert dumps(instance) == '{"a": 1, "p": ["S", 3], "x": 5}'
    assert type(instance).__name__ == "Gone"
    del instance
    gc.collect()
    if not _classes_are_collected():
        # Free-threaded 3.13 makes every class immortal once a second thread has run.
        pytest.skip("the interpreter did not collect even a plain class")
    assert class_ref() is None
    assert all(cls.__name__ != "Gone" for cls in list(md._fields.keys()))


def _classes_are_collected():
    class Plain:
        pass

    ref = weakref.ref(Plain)
    del Plain
    gc.collect()
    return ref() is None


def test_descriptor_kept_alone_after_its_class_is_gone():
    Model = build("Gone", x=Field(int), p=ProxyField(pair))
    instance = Model(x=1, p=1)
    basic, compound = Model.__dict__["x"], Model.__dict__["p"]
    del Model
    basic.__set__(instance, "2")
    compound.__set__(instance, 4)
    del instance
    gc.collect()
    other = build("Other", x=Field(int), p=ProxyField(pair))(x=0, p=0)
    assert basic.__get__(other, None) == 0
    basic.__set__(other, "9")
    compound.__set__(other, 5)
    assert raw(other) == {"x": 9, "p": ("S", 5)}


# --- odd input -------------------------------------------------------------------------


class NotADict:
    def keys(self):
        return ["x"]

    def __getitem__(self, key):
        return 1


@pytest.mark.parametrize(
    "argument",
    [
        None,
        0,
        1.5,
        "x=1",
        b"x",
        bytearray(b"x"),
        [("x", 1)],
        (("x", 1),),
        {"x"},
        frozenset(["x"]),
        range(3),
        iter([("x", 1)]),
        NotADict(),
        type,
        object(),
        Field(),
        dict,
        types.MappingProxyType({"x": 1}),
        collections.UserDict({"x": 1}),
        collections.ChainMap({"x": 1}),
        dict.fromkeys(["x"]).keys(),
    ],
    ids=lambda a: type(a).__name__,
)
def test_positional_argument_that_is_not_a_dict(argument):
    Model = build("Model", x=Field(optional=True))
    instance = Model(x=1)
    with pytest.raises(ValueError) as excinfo:
        instance.__init__(argument)
    assert str(excinfo.value) == PARAMETER_TYPE
    assert raw(instance) is argument and instance._compounds == {}
    with pytest.raises(ValueError, match=PARAMETER_TYPE):
        Model(argument, x=1)


class KeyWithHash:
    """Hashes like "x" so that a set lookup compares it with the field name;
    ``arm`` makes that comparison raise once the dict has been built."""

    def __init__(self, eq=None, text="key"):
        self.eq, self.text, self.armed = None, text, eq

    def arm(self):
        self.eq = self.armed

    def __hash__(self):
        return hash("x")

    def __eq__(self, other):
        if self.eq is not None:
            raise self.eq
        return False

    def __repr__(self):
        return self.text


class BadRepr:
    def __repr__(self):
        raise Boom("repr")


class HashOnce:
    """Hashable when it enters the dict, unhashable afterwards."""

    def __init__(self):
        self.hashed = False

    def __hash__(self):
        if self.hashed:
            raise TypeError("unhashable now")
        self.hashed = True
        return 1


def spent_key_message():
    """What this interpreter says when a HashOnce that was hashed already goes into a
    set (3.14 names the use: "cannot use '...' as a set element (unhashable now)")."""
    key = HashOnce()
    hash(key)
    try:
        set([key])
    except TypeError as e:
        return str(e)
    raise AssertionError("hashed twice")


# Keys with a state of their own are made afresh for each run (a factory).
@pytest.mark.parametrize(
    "key, exc, message",
    [
        (1, ValueError, "Unexpected key provided: {1}"),
        (None, ValueError, "Unexpected key provided: {None}"),
        ((1, "x"), ValueError, "Unexpected key provided: {(1, 'x')}"),
        (b"x", ValueError, "Unexpected key provided: {b'x'}"),
        (frozenset(["x"]), ValueError, "Unexpected key provided: {frozenset({'x'})}"),
        (KeyWithHash, ValueError, "Unexpected key provided: {key}"),
        (lambda: KeyWithHash(eq=Boom("eq")), Boom, "eq"),
        (BadRepr(), Boom, "repr"),
        (HashOnce, TypeError, spent_key_message()),
    ],
    ids=["int", "None", "tuple", "bytes", "frozenset", "own-hash", "eq-raises", "repr-raises", "hash-once"],
)
def test_positional_keys_that_are_not_field_names(key, exc, message):
    if callable(key):
        key = key()
    calls = []
    Model = build("Model", x=Field(lambda v: calls.append(v) or v))
    data = {key: 1, "x": 1}
    if isinstance(key, KeyWithHash):
        key.arm()
    with pytest.raises(exc) as excinfo:
        Model(data)
    assert str(excinfo.value) == message
    assert calls == []


def test_unhashable_values_and_odd_keyword_names():
    Model = build("Model", x=Field(optional=True), m=Field(optional=True))
    instance = Model({"x": [1], "m": {}}, **{"x": {"a": []}})
    assert instance.x == {"a": []} and instance.m == {}
    with pytest.raises(ValueError, match=r"^Unexpected key provided: dict_keys\(\['1', 'é'\]\)$"):
        Model(**{"1": 1, "é": 2})


# --- size and depth ------------------------------------------------------------------


def test_model_with_ten_thousand_fields():
    count = 10000
    body = {"f%d" % i: Field(int, default=i) if i % 2 else Field(int) for i in range(count)}
    Model = model(type("Wide", (), body))
    assert len(model_fields(Model)) == count
    given = {"f%d" % i: str(i * 3) for i in range(0, count, 2)}
    instance = Model(dict(given))
    assert [getattr(instance, "f%d" % i) for i in (0, 1, 2, 9998, 9999)] == [0, 1, 6, 29994, 9999]
    assert len(raw(instance)) == count
    with pytest.raises(ValueError, match=r"^Missing key \[f0\] to construct Wide$"):
        Model()
    with quiet() as out:
        assert instance == Model(dict(given))
    assert out.getvalue().count("\n") == 2 * count
    assert dumps(instance).startswith('{"f0": 0, "f2": 6,')


def quiet():
    """Collects standard output (the comparison trace) in memory."""
    return contextlib.redirect_stdout(io.StringIO())


Link = build("Link", value=Field(), next=Field(optional=True))


def chain(depth, last):
    node = Link(value=last, next=None)
    for _ in range(depth):
        node = Link(value=0, next=node)
    return node


def test_deeply_nested_comparison_raises_recursion_error():
    left, right = chain(20000, 1), chain(20000, 2)
    with quiet(), pytest.raises(RecursionError):
        left == right
    with quiet(), pytest.raises(RecursionError):
        left != right
    # The interpreter is still usable afterwards.
    with quiet() as out:
        assert chain(10, 1) == chain(10, 1)
        assert chain(10, 1) != chain(10, 2)
    # two lines of "true" per node of the equal chains, one per outer node of the others
    assert out.getvalue().count("true\n") == 2 * 11 + 10
    assert out.getvalue().endswith("value 1 2\n" + "false\n" * 11)


def test_self_referencing_instances_raise_recursion_error():
    a, b = Link(value=1), Link(value=1)
    a.next, b.next = a, b
    with quiet(), pytest.raises(RecursionError):
        a == b


class RaisesInEq:
    """``!=`` goes through the inherited inequality, which calls ``__eq__``."""

    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = None


class RaisesInNe:
    def __ne__(self, other):
        raise Boom("ne")


class Falsy:
    def __bool__(self):
        raise Boom("bool")


class GivesFalsy:
    def __ne__(self, other):
        return Falsy()


class RaisesInStr:
    def __ne__(self, other):
        return False

    def __str__(self):
        raise Boom("str")


@pytest.mark.parametrize(
    "value, message",
    [
        (RaisesInEq(), "eq"),
        (RaisesInNe(), "ne"),
        (GivesFalsy(), "bool"),
        (RaisesInStr(), "str"),
    ],
)
@pytest.mark.parametrize("side", ["left", "right"])
def test_values_that_raise_while_compared(value, message, side):
    Model = build("Model", a=Field(), b=Field(), c=Field())
    good, bad = Model(a=1, b=2, c=3), Model(a=1, b=value, c=3)
    left, right = (bad, good) if side == "left" else (good, bad)
    with quiet() as out, pytest.raises(Boom) as excinfo:
        left == right
    assert str(excinfo.value) == message
    assert out.getvalue().startswith("a 1 1\ntrue\n")
    assert "c 3" not in out.getvalue()
    with quiet():
        assert good == Model(a=1, b=2, c=3)


# --- threads -------------------------------------------------------------------------


def workload(seed):
    """Decorate, construct, read, assign, dump and compare; returns what it saw."""

    def proxy(data, value):
        data["ma"] = value[0] if isinstance(value, list) else value
        return ("P", seed, value)

    Model = build(
        "T%d" % seed,
        x=Field(int),
        y=Field(str, optional=True),
        d=Field(int, default=seed),
        p=ProxyField(pair, optional=True),
        m=MultiField(("ma", "mb"), proxy, cast=str),
    )
    seen = []
    for i in range(60):
        given = {"p": i} if i % 3 else {}
        instance = Model({"x": str(i), "ma": i, "mb": seed}, **given)
        instance.y = i * seed
        instance.x = instance.x + seed
        if i % 2:
            instance.m = i
            instance.p = seed
            given = {"p": seed}
        other = Model({k: v for k, v in raw(instance).items() if k != "p"}, **given)
        seen.append(
            (
                instance.x,
                instance.y,
                instance.d,
                instance.p,
                instance.m,
                dumps(instance),
                instance == other,
                sorted(model_fields(Model)),
            )
        )
    return seen


def test_threads_give_the_single_threaded_results():
    seeds = range(8)
    with contextlib.redirect_stdout(io.StringIO()):
        expected = {seed: workload(seed) for seed in seeds}
    results, errors = {}, []
    barrier = threading.Barrier(len(seeds))

    def run(seed):
        try:
            barrier.wait()
            for _ in range(3):
                got = workload(seed)
                if results.setdefault(seed, got) != got:
                    errors.append((seed, "runs differ"))
        except BaseException as exc:  # reported below
            errors.append((seed, repr(exc)))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    sink = io.StringIO()
    try:
        with contextlib.redirect_stdout(sink):
            threads = [threading.Thread(target=run, args=(seed,)) for seed in seeds]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert results == expected
