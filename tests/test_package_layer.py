"""tessaril.model on the classes users write around it: subclasses at any depth, checked
state, quiet equality, errors that name their field, warnings for declarations that do
nothing, dumps with options.  The engine's own decorator keeps none of these."""

import collections
import copy
import datetime
import json
import pickle
import random
import sys
import typing
import warnings

import package_models as pm
import pytest
from conftest import expect_child

import tessaril
from tessaril import Field, MultiField, ProxyField, model, raw
from tessaril import model_decorator as engine

RECORD = {"place": "Quay", "when": "2026-12", "lat": 1.5, "lon": 2.5}


def notes_of(error):
    return getattr(error, "__notes__", [])


@pytest.fixture(autouse=True)
def calls_forgotten():
    yield
    pm.CALLS.clear()


@pytest.fixture(params=[0, 1, 2], ids=["model", "subclass", "subsubclass"])
def depth(request):
    return request.param


def instance_at(depth, storage=dict):
    """A Visit, a SubVisit with an attribute of its own, or a TaggedVisit with its two
    slots set and one attribute."""
    cls = (pm.Visit, pm.SubVisit, pm.TaggedVisit)[depth]
    obj = cls(storage(RECORD))
    if depth >= 1:
        obj.extra = ["own"]
    if depth == 2:
        obj.tag = "t"
        obj._TaggedVisit__private = "p"
    return obj


def own_state(obj):
    """What the instance holds beyond its fields."""
    return (getattr(obj, "__dict__", None), getattr(obj, "tag", None), getattr(obj, "_TaggedVisit__private", None))


def fields_of(obj):
    return (obj.place, obj.count, obj.note, obj.when, obj.where)


# --- copies, pickling, replace, repr on subclasses -----------------------------------

COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle0": lambda o: pickle.loads(pickle.dumps(o, 0)),
    "pickle2": lambda o: pickle.loads(pickle.dumps(o, 2)),
    "pickle-highest": lambda o: pickle.loads(pickle.dumps(o, pickle.HIGHEST_PROTOCOL)),
}


@pytest.mark.parametrize("storage", [dict, pm.Storage, collections.OrderedDict], ids=lambda t: t.__name__)
@pytest.mark.parametrize("how", sorted(COPIERS))
def test_copies_keep_the_class_its_own_state_and_the_storage_type(depth, how, storage):
    obj = instance_at(depth, storage)
    pm.CALLS.clear()
    other = COPIERS[how](obj)
    assert pm.CALLS == [], "no cast or proxy runs again"
    assert type(other) is type(obj) and type(raw(other)) is storage
    assert raw(other) == raw(obj) and raw(other) is not raw(obj) and other._compounds is not obj._compounds
    assert fields_of(other) == fields_of(obj)
    assert own_state(other) == own_state(obj)
    other.count = "5"
    assert obj.count == 1 and other.count == 5
    if depth:
        shared = other.extra is obj.extra
        assert shared == (how == "copy"), "a shallow copy shares the attribute values, the others do not"


@pytest.mark.parametrize("how", sorted(COPIERS))
def test_an_unset_slot_stays_unset(how):
    other = COPIERS[how](pm.TaggedVisit(dict(RECORD)))
    assert not hasattr(other, "tag") and other.__dict__ == {} and other.place == "Quay"


REPLACERS = {"tessaril": tessaril.replace}
if sys.version_info >= (3, 13):
    REPLACERS["copy"] = copy.replace


@pytest.mark.parametrize("how", sorted(REPLACERS))
@pytest.mark.parametrize(
    "name, given, read, stored",
    [
        ("place", 7, "7", {"place": "7"}),  # basic
        ("note", 3, "3", {"note": "3"}),  # optional
        ("when", "2027-01", (2027, 1), {"when": "2027-01"}),  # compound
        ("where", (3.0, 4.0), (3.0, 4.0), {"lat": 3.0, "lon": 4.0}),  # multi
    ],
    ids=["basic", "optional", "compound", "multi"],
)
def test_replace_on_subclasses_casts_each_kind_and_keeps_the_rest(depth, how, name, given, read, stored):
    obj = instance_at(depth)
    before = fields_of(obj)
    new = REPLACERS[how](obj, **{name: given})
    assert type(new) is type(obj) and getattr(new, name) == read
    assert {k: raw(new)[k] for k in stored} == stored
    assert fields_of(obj) == before and own_state(new) == own_state(obj)
    with pytest.raises(TypeError, match="unexpected field names: 'extra'"):
        REPLACERS[how](obj, extra=1)


def test_repr_of_subclasses_names_the_subclass_and_every_field(depth):
    obj = instance_at(depth)
    name = type(obj).__qualname__
    assert repr(obj) == name + "(place='Quay', count=1, when=(2026, 12), where=(1.5, 2.5))"


def test_subclass_of_a_class_defining_its_own_repr_keeps_it():
    M = model(type("Own", (), {"x": Field(int), "__repr__": lambda self: "mine"}))
    Sub = type("Sub", (M,), {})
    assert repr(Sub(x=1)) == "mine"


@model
class OwnReduce:
    x = Field(int)

    def __reduce__(self):
        return OwnReduce, ({"x": 99},)


class SubReduce(pm.Visit):
    def __reduce__(self):
        return SubReduce, (dict(RECORD, place="reduced"),)


class SubState(pm.Visit):
    def __getstate__(self):
        return {"place": self.place}

    def __setstate__(self, state):
        pm.Visit.__setstate__(self, (dict(RECORD, place=state["place"] + "!"), {}))


@pytest.mark.parametrize("how", sorted(COPIERS))
@pytest.mark.parametrize(
    "obj, read, expected",
    [
        (lambda: OwnReduce(x=1), lambda o: o.x, 99),
        (lambda: SubReduce(dict(RECORD)), lambda o: o.place, "reduced"),
        (lambda: SubState(dict(RECORD)), lambda o: o.place, "Quay!"),
    ],
    ids=["body __reduce__", "subclass __reduce__", "subclass __getstate__"],
)
def test_a_class_that_pickles_its_own_way_is_copied_and_pickled_that_way(how, obj, read, expected):
    assert read(COPIERS[how](obj())) == expected


class Built(pm.Visit):
    def __init__(self, place, count):
        super().__init__(dict(RECORD, place=place), count=count)


def test_a_subclass_with_its_own_constructor_keeps_its_signature_and_compares_with_dicts():
    import inspect

    assert str(inspect.signature(Built)) == "(place, count)"
    assert str(inspect.signature(pm.SubVisit)) == str(inspect.signature(pm.Visit))
    b = Built("Pier", 3)
    assert b == dict(RECORD, place="Pier", count=3) and b != dict(RECORD)
    assert tessaril.traced_eq(b, dict(RECORD, place="Pier", count=3)) is True


def test_replace_says_what_a_component_is():
    with pytest.raises(TypeError, match=r"'lat' \(a component of 'where': replace where instead\)"):
        tessaril.replace(pm.visit(), lat=5.0)


# --- checked state ---------------------------------------------------------------------

BAD_STATES = [
    (None, "not NoneType"),
    ({}, "not dict"),
    ((), "not tuple of length 0"),
    (({},), "not tuple of length 1"),
    (({}, {}, None), "not tuple of length 3"),
    ([{}, {}], "not list"),
    ((1, {}), "data to be a dict, not int"),
    (({}, [1]), "compounds to be a dict, not list"),
    (({}, {}, [], None), "attributes to be None or a dict of str keys, not list"),
    (({}, {}, {1: 2}, None), "attributes to be None or a dict of str keys, not a key of type int"),
    (({}, {}, None, ["tag"]), "slots to be None or a dict, not list"),
    (({}, {}, None, {"nope": 1}), "unknown slot 'nope'"),
    (({}, {}, None, {"_data": 1}), "unknown slot '_data'"),
]


@pytest.mark.parametrize("state, expected", BAD_STATES)
def test_wrong_states_are_refused_at_once_and_nothing_is_restored(depth, state, expected):
    obj = instance_at(depth)
    before = (raw(obj), obj._compounds, own_state(obj))
    with pytest.raises(TypeError) as info:
        obj.__setstate__(state)
    message = str(info.value)
    assert message.startswith(type(obj).__qualname__ + ".__setstate__() ") and expected in message
    assert (raw(obj), obj._compounds, own_state(obj)) == before and raw(obj) is before[0]


def test_states_a_class_cannot_hold_are_refused():
    obj = pm.Visit(dict(RECORD))
    with pytest.raises(
        TypeError, match=r"^Visit.__setstate__\(\) got attributes, but Visit instances have no __dict__"
    ):
        obj.__setstate__(({}, {}, {"a": 1}, None))
    with pytest.raises(TypeError, match="unknown slot 'tag'"):
        obj.__setstate__(({}, {}, None, {"tag": 1}))


class Crafted:
    """Pickles as a model instance with any state whatever."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        import copyreg

        return copyreg._reconstructor, (self.cls, object, None), self.state


class HostileDict(dict):
    def __getitem__(self, key):
        raise KeyError(key)

    def get(self, key, default=None):
        raise RuntimeError("get")


def random_value(rng, depth=0):
    choices = [
        None,
        0,
        "s",
        b"b",
        1.5,
        [],
        (),
        {},
        {"place": 1},
        HostileDict(place="x"),
        pm.Storage(RECORD),
        {"when": object()},
        dict(RECORD),
        {1: 2},
        {"tag": 1},
        frozenset(),
    ]
    if depth < 2:
        choices.append(tuple(random_value(rng, depth + 1) for _ in range(rng.randrange(6))))
    return rng.choice(choices)


@pytest.mark.parametrize("seed", range(6))
def test_crafted_pickles_fail_cleanly_or_give_a_usable_instance(seed):
    rng = random.Random(seed)
    for _ in range(150):
        cls = rng.choice([pm.Visit, pm.SubVisit, pm.TaggedVisit])
        state = random_value(rng)
        data = pickle.dumps(Crafted(cls, state), rng.choice([0, 2, pickle.HIGHEST_PROTOCOL]))
        try:
            obj = pickle.loads(data)
        except TypeError as error:
            assert cls.__qualname__ in str(error)
            continue
        except pickle.UnpicklingError:
            continue  # a state the pickle machinery itself refuses
        assert isinstance(obj, cls)
        for use in (
            repr,
            raw,
            tessaril.dumps,
            copy.copy,
            copy.deepcopy,
            lambda o: o == o,
            lambda o: fields_of(o),
            lambda o: pickle.loads(pickle.dumps(o)),
        ):
            try:
                use(obj)
            except Exception:
                pass  # ordinary errors of a state that holds odd values; never a crash


# --- equality --------------------------------------------------------------------------

OTHERS = {
    "None": (None, False),
    "int": (1, False),
    "str": ("Quay", False),
    "object": (object(), False),
    "equal dict": (dict(RECORD), True),
    "other dict": (dict(RECORD, place="Pier"), False),
    "equal instance": (pm.Visit(dict(RECORD)), True),
    "other instance": (pm.Visit(dict(RECORD, place="Pier")), False),
    "equal subclass instance": (pm.TaggedVisit(dict(RECORD)), True),
}


@pytest.mark.parametrize("other", sorted(OTHERS))
def test_equality_is_quiet_and_follows_python_conventions(depth, other, capsys):
    obj = instance_at(depth)
    value, equal = OTHERS[other]
    assert (obj == value) is equal and (obj != value) is (not equal)
    assert (value == obj) is equal
    if other in ("None", "int", "str", "object"):
        assert obj.__eq__(value) is NotImplemented
        assert obj in [value, obj] and [value, obj].index(obj) == 1
    assert capsys.readouterr().out == ""


def test_a_dict_the_constructor_refuses_makes_the_comparison_raise():
    with pytest.raises(ValueError):
        pm.visit() == {"bogus": 1}
    with pytest.raises(TypeError, match="keywords must be strings"):
        pm.visit() == {1: 2}


def test_unhashable_unless_the_body_says_otherwise_and_the_body_eq_wins():
    with pytest.raises(TypeError):
        hash(pm.visit())
    M = model(type("Own", (), {"x": Field(int), "__eq__": lambda self, other: "mine", "__hash__": lambda self: 1}))
    assert (M(x=1) == None) == "mine" and hash(M(x=1)) == 1  # noqa: E711
    assert (type("Sub", (M,), {})(x=1) == 2) == "mine"


def test_the_engine_decorator_still_traces(capsys):
    M = engine.model(type("T", (), {"x": Field(int)}))
    assert M(x=1) == M(x=1)
    assert capsys.readouterr().out == "x 1 1\ntrue\n"
    with pytest.raises(AttributeError):
        M(x=1) == None  # noqa: E711


def test_traced_eq_prints_the_engine_trace_into_dicts_and_nested_models(capsys):
    Inner = model(type("Inner", (), {"a": Field(int)}))
    Outer = model(type("Outer", (), {"name": Field(str), "inner": Field(Inner)}))
    left = Outer(name="n", inner={"a": 1})
    assert tessaril.traced_eq(left, {"name": "n", "inner": {"a": 1}}) is True
    assert capsys.readouterr().out.splitlines() == [
        "name n n",
        "true",
        "inner Inner(a=1) Inner(a=1)",
        "a 1 1",
        "true",
        "true",
    ]
    assert tessaril.traced_eq(left, Outer(name="m", inner={"a": 2})) is False
    assert capsys.readouterr().out.splitlines() == ["name n m", "false"]
    with pytest.raises(AttributeError):
        tessaril.traced_eq(left, None)
    with pytest.raises(TypeError, match="must be a model instance, not int"):
        tessaril.traced_eq(1, left)


RECURSION = """
import contextlib, io
from tessaril import Field, model, traced_eq
@model
class P:
    x = Field()
p = P(x=None)
{setup}
try:
    with contextlib.redirect_stdout(io.StringIO()):
        {call}
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.child
@pytest.mark.parametrize(
    "setup, call",
    [
        ("p.x = p", "traced_eq(p, p)"),
        ("for _ in range(3000): p = P(x=p)", "repr(p)"),
        ("for _ in range(3000): p = P(x=p)", "p == P(x=p.x)"),
    ],
    ids=["traced_eq of itself", "repr of a deep chain", "== of a deep chain"],
)
def test_recursion_raises_recursion_error_and_nothing_else(setup, call):
    # In a child: where it went wrong, 3.7 aborted the whole process.
    expect_child(RECURSION.format(setup=setup, call=call), "RecursionError")


# --- errors name their field -----------------------------------------------------------


def bad_float(value):
    return float(value)


def failing_factory():
    raise LookupError("no default")


def bad_pair(value):
    return (value,)  # one item where a pair is due


def refusing_proxy(data, value):
    raise ArithmeticError("proxy refused")


@model
class Priced:
    price = Field(bad_float)
    cents = Field(int, optional=True)
    label = ProxyField(bad_pair, optional=True)
    spot = MultiField(("x", "y"), refusing_proxy, optional=True)


@pytest.fixture(params=[0, 1, 2], ids=["model", "subclass", "subsubclass"])
def priced(request):
    cls = Priced
    for level in range(request.param):
        cls = type("Priced" + "Sub" * (level + 1), (cls,), {})
    return cls


@pytest.mark.parametrize(
    "given, note",
    [
        ({"price": "12,50"}, "while casting field 'price' of {}"),
        ({"price": 1, "cents": "x"}, "while casting field 'cents' of {}"),
        ({"price": 1, "label": "a"}, "while casting field 'label' of {}"),
        ({"price": 1, "x": 1, "y": 2}, "while calling the proxy of field 'spot' of {}"),
        ({"price": 1, "spot": (1, 2)}, "while calling the proxy of field 'spot' of {}"),
    ],
    ids=["basic", "optional", "compound-result", "multi-components", "multi-value"],
)
@pytest.mark.parametrize("way", ["keywords", "dict", "dict-subclass"])
def test_construction_errors_keep_type_and_message_and_name_the_field(priced, given, note, way):
    if way == "keywords":
        build = lambda: priced(**given)  # noqa: E731
    else:
        build = lambda: priced((dict if way == "dict" else pm.Storage)(given))  # noqa: E731
    with pytest.raises(Exception) as info:
        build()
    assert notes_of(info.value) == [note.format(priced.__qualname__)]


@model
class Flat:
    """Basic fields only: construction from an exact dict takes its own walk."""

    price = Field(bad_float)
    cents = Field(int, optional=True)


@pytest.mark.parametrize(
    "given, note",
    [
        ({"price": "12,50"}, "while casting field 'price' of Flat"),
        ({"price": 1, "cents": "x"}, "while casting field 'cents' of Flat"),
    ],
    ids=["basic", "optional"],
)
@pytest.mark.parametrize("way", ["keywords", "dict", "dict-twice"])
def test_construction_errors_of_basic_only_models_name_the_field(given, note, way):
    for _ in range(2 if way == "dict-twice" else 1):
        with pytest.raises(ValueError) as info:
            Flat(**given) if way == "keywords" else Flat(dict(given))
        assert notes_of(info.value) == [note]


@model
class Located:
    name = Field(str)
    spot = MultiField(("lat", "lon"), lambda data, values: tuple(values))


class Components(dict):
    """A dict subclass: finding out which keys it lacks would run its own code."""


@pytest.mark.parametrize(
    "args, kwargs, note",
    [
        (({"name": "a", "lat": 1},), {}, "multi-field 'spot' of Located lacks its component key 'lon'"),
        (({"name": "a"},), {"lon": 2}, "multi-field 'spot' of Located lacks its component key 'lat'"),
        ((), {"name": "a", "lat": 1}, "multi-field 'spot' of Located lacks its component key 'lon'"),
        (({"name": "a"},), {}, None),
        ((Components(name="a", lat=1),), {}, None),
        (([("name", "a")],), {}, "Located takes a dict as its positional argument, not list"),
        (("text",), {}, "Located takes a dict as its positional argument, not str"),
    ],
    ids=["dict-lacks-one", "keyword-gives-one", "keywords-only", "all-missing", "dict-subclass", "list", "str"],
)
def test_construction_errors_of_the_input_say_what_it_lacks(args, kwargs, note):
    # The engine's message stays; the note adds what the input lacked or was.  Where
    # all components are missing the message already says it, and a dict subclass is
    # not asked more than the engine asks it.
    with pytest.raises(ValueError) as info:
        Located(*args, **kwargs)
    assert str(info.value).startswith(("Missing key [spot]", "Unexpected parameter type"))
    assert notes_of(info.value) == ([note] if note else [])


def test_engine_classes_get_no_construction_notes():
    plain = engine.model(type("Plain", (), {"spot": MultiField(("lat", "lon"), lambda d, v: v)}))
    for args in [({"lat": 1},), ([1],)]:
        with pytest.raises(ValueError) as info:
            plain(*args)
        assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("metadata", ["str keys", "other keys"])
def test_factory_errors_name_the_field(metadata):
    # A factory runs where neither the keywords nor the dict hold the field; metadata of
    # str keys only and metadata with other keys are read differently.
    decl = Field(int, factory=failing_factory)
    if metadata == "other keys":
        decl.metadata = {1: "one", "factory": failing_factory}
    M = model(type("Stamped", (), {"stamp": decl}))
    for _ in range(2):  # the second construction reuses what the first noted
        with pytest.raises(LookupError, match="no default") as info:
            M()
        assert notes_of(info.value) == ["while calling the factory of field 'stamp' of Stamped"]


def refusing_factory():
    raise ValueError("no position")


@pytest.mark.parametrize("kind", ["compound", "multi"])
def test_a_factory_raising_value_error_is_not_a_missing_key(kind):
    # A missing key of a multi-field is a ValueError that gets the note on the keys the
    # input lacks; a ValueError from the field's own factory gets the factory's note only.
    if kind == "multi":  # one component given: a missing key would be noted
        decl, data = (
            MultiField(("lat", "lon"), lambda data, values: tuple(values), factory=refusing_factory),
            {"lat": 1},
        )
    else:
        decl, data = ProxyField(lambda text: (text, text), factory=refusing_factory), {}
    M = model(type("Placed", (), {"spot": decl, "name": Field(str)}))
    for _ in range(2):  # the second construction reuses what the first noted
        with pytest.raises(ValueError, match="no position") as info:
            M(dict(data, name="a"))
        assert notes_of(info.value) == ["while calling the factory of field 'spot' of Placed"]


@pytest.mark.parametrize(
    "name, value, error, note",
    [
        ("price", "12,50", ValueError, "while casting field 'price' of {}, on assignment"),
        ("cents", "x", ValueError, "while casting field 'cents' of {}, on assignment"),
        ("label", "a", ValueError, "while casting field 'label' of {}, on assignment"),
        ("spot", (1, 2), ArithmeticError, "while calling the proxy of field 'spot' of {}, on assignment"),
    ],
    ids=["basic", "optional", "compound", "multi"],
)
def test_assignment_errors_name_the_field(priced, name, value, error, note):
    obj = priced(price=1)
    with pytest.raises(error) as info:
        setattr(obj, name, value)
    assert notes_of(info.value) == [note.format(priced.__qualname__)]


def test_nested_models_note_each_level():
    Inner = model(type("Inner", (), {"a": Field(int)}))
    Outer = model(type("Outer", (), {"inner": Field(Inner)}))
    with pytest.raises(ValueError) as info:
        Outer(inner={"a": "x"})
    assert notes_of(info.value) == ["while casting field 'a' of Inner", "while casting field 'inner' of Outer"]


def test_only_the_programs_errors_get_notes_and_the_engine_adds_none():
    def interrupt(value):
        raise KeyboardInterrupt

    M = model(type("Stopped", (), {"x": Field(interrupt)}))
    with pytest.raises(KeyboardInterrupt) as info:
        M(x=1)
    assert notes_of(info.value) == []
    E = engine.model(type("Plain", (), {"x": Field(bad_float), "y": Field(int, factory=failing_factory)}))
    for build in (lambda: E(x="a"), lambda: E(x=1), lambda: setattr(E(x=1, y=1), "x", "a")):
        with pytest.raises(Exception) as info:
            build()
        assert notes_of(info.value) == [] and not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("marker, noted", [(True, True), (1, False), ("yes", False)])
def test_an_engine_class_asks_for_notes_with_the_marker_itself(marker, noted):
    E = engine.model(type("Plain", (), {"x": Field(bad_float)}))
    E.__tessaril_notes__ = marker
    with pytest.raises(ValueError) as info:
        E(x="a")
    assert notes_of(info.value) == (["while casting field 'x' of model.<locals>.ModelClass"] if noted else [])


class InterruptedNote(ValueError):
    def add_note(self, note):
        raise KeyboardInterrupt


class ExitingNotes(ValueError):
    armed = True  # once only: a report of the error reads __notes__ too

    def __getattribute__(self, name):
        if name in ("add_note", "__notes__") and ExitingNotes.armed:
            ExitingNotes.armed = False
            raise SystemExit("bye")
        return super().__getattribute__(name)


class RefusingNotes(ValueError):
    def __getattribute__(self, name):
        if name in ("add_note", "__notes__"):
            raise LookupError("no notes here")
        return super().__getattribute__(name)


def raising(error_type):
    def cast(value):
        raise error_type("original")

    return cast


@pytest.mark.parametrize(
    "error_type, raised",
    [
        (ExitingNotes, SystemExit),
        (RefusingNotes, RefusingNotes),
        (InterruptedNote, KeyboardInterrupt if sys.version_info >= (3, 11) else InterruptedNote),
    ],
)
def test_what_goes_wrong_while_noting(error_type, raised):
    # An Exception while noting is dropped for the field's error; an interrupt or an exit
    # goes on, with the field's error as its context.
    ExitingNotes.armed = True
    M = model(type("M", (), {"x": Field(raising(error_type))}))
    with pytest.raises(raised) as info:
        M(x=1)
    if raised is not error_type:
        assert type(info.value.__context__) is error_type and info.value.__context__.args == ("original",)
    else:
        assert info.value.args == ("original",)


def test_one_exception_raised_again_gets_its_note_once():
    cached = ValueError("cached")

    def cast(value):
        raise cached

    M = model(type("M", (), {"x": Field(cast)}))
    for _ in range(3):
        with pytest.raises(ValueError):
            M(x=1)
    assert cached.__notes__ == ["while casting field 'x' of M"]


@pytest.mark.skipif(sys.version_info < (3, 11), reason="notes are shown from 3.11")
def test_the_note_is_shown_under_the_message():
    import traceback

    try:
        Priced(price="12,50")
    except ValueError as error:
        text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert text.endswith(
        "ValueError: could not convert string to float: '12,50'\nwhile casting field 'price' of Priced\n"
    )


# --- declaration warnings --------------------------------------------------------------

WARNED = [
    ("annotation only", {"__annotations__": {"a": int}, "b": Field(int)}, ["X.a is annotated but not declared"]),
    (
        "annotated value",
        {"__annotations__": {"note": str}, "note": "x"},
        ["X.note = 'x' is annotated but not declared"],
    ),
    ("uncalled class", {"a": Field}, ["X.a is the declaration class Field itself"]),
    (
        "uncalled subclass",
        {"a": ProxyField, "b": MultiField},
        ["X.a is the declaration class ProxyField itself", "X.b is the declaration class MultiField itself"],
    ),
    ("transposed default", {"a": Field(int, defualt=0)}, ["the metadata key 'defualt' looks like 'default'"]),
    ("missing letter", {"a": Field(int, optinal=True)}, ["the metadata key 'optinal' looks like 'optional'"]),
    ("two letters", {"a": Field(int, factry_=list)}, ["the metadata key 'factry_' looks like 'factory'"]),
    ("capital", {"a": Field(int, Default=0)}, ["the metadata key 'Default' looks like 'default'"]),
    ("on a compound", {"a": ProxyField(bad_pair, optonal=True)}, ["'optonal' looks like 'optional'"]),
]


@pytest.mark.parametrize("body, expected", [case[1:] for case in WARNED], ids=[case[0] for case in WARNED])
def test_declarations_that_do_nothing_warn_at_decoration(body, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model(type("X", (), dict(body)))
    got = [str(w.message) for w in caught]
    assert all(w.category is tessaril.DeclarationWarning for w in caught)
    assert len(got) == len(expected) and all(e in g for e, g in zip(expected, got))
    assert all(w.filename == __file__ for w in caught), "the warning points at the decoration"


# The same mistakes written as class statements: from 3.14 a body keeps its annotations
# behind __annotate__ (evaluated when read, a forward reference failing then), not in
# its namespace.
FORWARD_REFERENCES = pytest.mark.skipif(
    sys.version_info < (3, 14), reason="a forward reference fails the class statement"
)


def annotation_only():
    class X:
        a: int
        b = Field(int)

    return X


def annotated_value():
    class X:
        note: str = "x"
        b = Field(int)

    return X


def forward_references():
    class X:
        a: Undefined  # noqa: F821
        b: Undefined = Field()  # noqa: F821
        c: typing.ClassVar[Undefined] = 1  # noqa: F821
        d: Undefined = 2  # noqa: F821

    return X


def future_style():
    class X:
        __annotations__ = {"a": "int", "k": "ClassVar[int]"}
        k = 1
        b = Field(int)

    return X


@pytest.mark.parametrize(
    "make, expected",
    [
        (annotation_only, ["X.a is annotated but not declared"]),
        (annotated_value, ["X.note = 'x' is annotated but not declared"]),
        pytest.param(
            forward_references,
            ["X.a is annotated but not declared", "X.d = 2 is annotated but not declared"],
            marks=FORWARD_REFERENCES,
        ),
        (future_style, ["X.a is annotated but not declared"]),
    ],
    ids=["annotation-only", "annotated-value", "forward-references", "future-style"],
)
def test_class_statements_warn_of_annotations_without_declarations(make, expected):
    cls = make()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model(cls)
    got = [str(w.message) for w in caught]
    assert all(w.category is tessaril.DeclarationWarning for w in caught)
    assert len(got) == len(expected) and all(e in g for e, g in zip(expected, got)), got
    assert all(w.filename == __file__ for w in caught), "the warning points at the decoration"


def test_ordinary_class_statements_do_not_warn():
    def make():
        class Clean:
            a: int = Field(int, default=0)
            k: typing.ClassVar[int] = 3
            s: "ClassVar[str]" = "x"  # noqa: F821 (a forward reference, read by its text)
            m: typing.Callable = staticmethod(len)
            if sys.version_info >= (3, 14):
                f: typing.ClassVar[Undefined] = 1  # noqa: F821
                g: Undefined = Field()  # noqa: F821

            def helper(self):
                return 1

        return Clean

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        M = model(make())
    assert list(tessaril.model_fields(M)) == (["a", "g"] if sys.version_info >= (3, 14) else ["a"])


def test_ordinary_bodies_do_not_warn():
    class Prop:
        def __get__(self, obj, owner):
            return 1

    body = {
        "__annotations__": {"a": int, "k": typing.ClassVar[int], "s": "ClassVar[str]", "m": typing.Callable, "d": int},
        "a": Field(int, default=0, factory=list, optional=True, description="kept", defaults_doc="x"),
        "k": 3,
        "s": "x",
        "m": staticmethod(len),
        "d": Prop(),
        "helper": lambda self: 1,
    }
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model(type("Clean", (), body))
        model(source="iso")(type("Clean2", (), {"a": Field(int)}))
        engine.model(type("Engine", (), {"__annotations__": {"a": int}, "b": Field}))


def test_a_warning_through_the_capture_form_points_at_the_decoration():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model(source="x")(type("X", (), {"a": Field}))
    assert [w.filename for w in caught] == [__file__]


class BadRepr:
    def __repr__(self):
        raise RuntimeError("repr")


class MetaGetattr(type):
    def __getattr__(cls, name):
        raise RuntimeError("meta " + name)


class NoGet(metaclass=MetaGetattr):
    pass


class HostileAnnotation:
    def __getattr__(self, name):
        raise RuntimeError("annotation " + name)


class StrSub(str):
    def lower(self):
        raise RuntimeError("lower")

    def replace(self, *args):
        raise RuntimeError("replace")


class KeyField(Field):
    """Metadata the engine reads (get, `in`) but whose keys are hostile strs."""

    metadata = property(lambda self: {StrSub("defualt"): 1}, lambda self, value: None)


@pytest.mark.parametrize(
    "body",
    [
        {"__annotations__": {"v": int}, "v": BadRepr(), "f": Field(int), "g": Field},
        {"__annotations__": {"v": int}, "v": NoGet(), "f": Field(int), "g": Field},
        {"__annotations__": {"v": HostileAnnotation()}, "f": Field(int)},
        {"__annotations__": {"v": StrSub("int")}, "f": Field(int)},
        {"f": KeyField(int)},
        {"__annotations__": {"v": "Final[int]", "w": "typing.Final"}, "v": 1, "w": 2, "f": Field(int)},
        {"f": Field(int, options=1, optimal=2, factor=3, defaults=4, fault=5, actor=6, national=7)},
    ],
    ids=[
        "value repr",
        "metaclass getattr",
        "annotation getattr",
        "str subclass annotation",
        "str subclass key",
        "Final",
        "words near the rule keys",
    ],
)
def test_declaration_checks_never_fail_a_decoration_the_engine_accepts(body):
    engine.model(type("C", (), dict(body)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert model(type("C", (), dict(body))).__name__ == "C"
    assert all(w.category is tessaril.DeclarationWarning for w in caught)
    texts = [str(w.message) for w in caught]
    if "g" in body:
        assert texts == ["C.g is the declaration class Field itself, not a declaration: call it (g = Field(...))"]
    words = ["options", "optimal", "factor", "defaults", "fault", "actor", "national"]
    assert not any("C.v = " in t or "C.w = " in t or any("key %r" % w in t for w in words) for t in texts), texts


# --- dumps -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"indent": 2},
        {"sort_keys": True, "separators": (",", ":")},
        {"ensure_ascii": False},
        {"default": str},
    ],
)
def test_dumps_passes_json_options(options):
    v = pm.Visit(dict(RECORD, place="Quäy"))
    raw(v)["seen"] = datetime.date(2026, 12, 19)
    if "default" not in options:
        del raw(v)["seen"]
    assert tessaril.dumps(v, **options) == json.dumps(raw(v), **options)
    if not options:
        assert tessaril.dumps(v) == engine.dumps(v)


def test_dumps_without_options_is_the_engines_own():
    v = pm.visit()
    raw(v)["bad"] = object()
    with pytest.raises(TypeError):
        tessaril.dumps(v)
    assert json.loads(tessaril.dumps(v, default=lambda o: "?"))["bad"] == "?"
