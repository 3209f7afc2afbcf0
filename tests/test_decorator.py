"""The ``model`` decorator: entry forms, classification, multi-field components, optional casts."""

import datetime
import gc
import re
import weakref

import pytest
from conftest import IMPLEMENTATIONS, Boom, bare, classes_are_freed, keep
from conftest import same_pair as pair

import tessaril.model_decorator as md
from tessaril.fields.bases import Field, MultiField, ProxyField

MODULE_NAME = "tessaril.model_decorator"
OPTIONAL_CAST_QUALNAME = "model.<locals>.make_optional_cast.<locals>._cast"


@pytest.fixture
def namespace():
    """The module object; every rebinding made in it is undone afterwards."""
    ns = vars(md)
    saved = dict(ns)
    yield md
    ns.clear()
    ns.update(saved)


@pytest.fixture
def registries(namespace):
    """Fresh, empty registries for the duration of a test."""
    namespace._fields = weakref.WeakKeyDictionary()
    namespace._flat_fields = weakref.WeakKeyDictionary()
    return namespace._fields, namespace._flat_fields


def assert_untouched(registries):
    assert len(registries[0]) == 0 and len(registries[1]) == 0


def multi(*components, **metadata):
    return MultiField(list(components), proxy=keep, **metadata)


class Recorder:
    """A cast that records its inputs and returns a fixed result, or the input."""

    def __init__(self, result=None, use_input=True):
        self.calls = []
        self.result = result
        self.use_input = use_input

    def __call__(self, value):
        self.calls.append(value)
        return value if self.use_input else self.result


class Traced:
    """Mixin for declarations: records the attribute reads and writes made once armed,
    and raises Boom on the one named in ``fail``."""

    def arm(self, fail=None):
        object.__setattr__(self, "_trace", [])
        object.__setattr__(self, "_fail", fail)
        return self

    def _note(self, op, name):
        state = object.__getattribute__(self, "__dict__")
        if not name.startswith("_") and "_trace" in state:
            state["_trace"].append((op, name))
            if state["_fail"] == (op, name):
                raise Boom(op + " " + name)

    def __getattribute__(self, name):
        Traced._note(self, "get", name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        Traced._note(self, "set", name)
        object.__setattr__(self, name, value)


class TracedField(Traced, Field):
    pass


class TracedProxy(Traced, ProxyField):
    pass


class TracedMulti(Traced, MultiField):
    pass


def holder(namespace, name="Holder"):
    """An object whose ``__dict__`` attribute is ``namespace``."""
    return type(name, (), {"__dict__": namespace, "__name__": name})()


# --- entry forms --------------------------------------------------------------------------


def test_direct_decoration():
    x = Field()

    @md.model
    class Point:
        pass

    Plain = md.model(type("Plain", (), {"x": x}))
    assert Point.__name__ == "Point" and Point.__qualname__ == "model.<locals>.ModelClass"
    assert md.model_fields(Point) == {}
    assert md.model_fields(Plain) == {"x": x}
    assert x.metadata_defaults == {}
    other = Field()
    md.model(type("Other", (), {"x": other}))
    assert other.metadata_defaults == {}
    assert other.metadata_defaults is not x.metadata_defaults  # a new dict for every call


@pytest.mark.parametrize(
    "call",
    [
        lambda C: md.model(C, b=1, a=2),
        lambda C: md.model(cls=C, b=1, a=2),
        lambda C: md.model(b=1, a=2)(C),
        lambda C: md.model(None, b=1, a=2)(C),
        lambda C: md.model(cls=None, b=1, a=2)(C),
    ],
    ids=["positional", "cls-keyword", "capture", "none-positional", "none-keyword"],
)
def test_metadata_reaches_every_declaration(call):
    x, p, m = Field(), ProxyField(pair), multi("m_a")
    M = call(type("C", (), {"x": x, "p": p, "m": m}))
    assert md.model_fields(M) == {"x": x, "p": p, "m": m}
    assert list(x.metadata_defaults.items()) == [("b", 1), ("a", 2)]
    assert x.metadata_defaults is p.metadata_defaults is m.metadata_defaults


@pytest.mark.parametrize(
    "make",
    [lambda: md.model(), lambda: md.model(None), lambda: md.model(cls=None), lambda: md.model(flag=1)],
    ids=["no-argument", "none", "cls-none", "metadata"],
)
def test_capture_function(make):
    capture = make()
    assert type(capture) is type(md.model)
    assert capture.__name__ == "capture"
    assert capture.__qualname__ == "model.<locals>.capture"
    assert capture.__module__ == MODULE_NAME
    assert capture.__doc__ is None
    assert re.fullmatch(r"<function model\.<locals>\.capture at 0x[0-9a-fA-F]+>", repr(capture))
    assert make() is not capture


def test_argument_less_capture_decorates_like_model():
    x, y = Field(), Field(cast=int)
    C = type("C", (), {"x": x, "y": y, "limit": 3})
    direct = md.model(C)
    deferred = md.model()(C)
    assert deferred is not direct
    assert deferred.__name__ == direct.__name__ == "C"
    assert md.model_fields(deferred) == md.model_fields(direct) == {"x": x, "y": y}
    assert md.model_fields_flat(deferred) == md.model_fields_flat(direct)
    assert deferred.limit == direct.limit == 3
    assert x.metadata_defaults == {}


def test_capture_reads_model_at_call_time(namespace):
    capture = md.model(None, b=1, a=2)
    calls = []

    def fake_model(*args, **kwargs):
        calls.append((args, kwargs))
        return "made"

    namespace.model = fake_model
    C = type("C", (), {})
    assert capture(C) == "made"
    assert calls == [((C,), {"b": 1, "a": 2})]
    assert list(calls[0][1]) == ["b", "a"]


def test_one_capture_gives_independent_models():
    capture = md.model(tag="t")
    dx, dy = Field(), Field()
    A = capture(type("A", (), {"x": dx}))
    B = capture(type("B", (), {"x": dy}))
    assert A is not B
    assert dx.metadata_defaults == dy.metadata_defaults == {"tag": "t"}
    assert dx.metadata_defaults is not dy.metadata_defaults
    assert md.model_fields(A) == {"x": dx} and md.model_fields(B) == {"x": dy}
    assert type(A.__dict__["x"]) is not type(B.__dict__["x"])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "capture() takes exactly one argument (0 given)"),
        ((int, str), {}, "capture() takes exactly one argument (2 given)"),
        ((), {"cls": int}, "capture() takes no keyword arguments"),
        ((int,), {"x": 1}, "capture() takes no keyword arguments"),
    ],
)
def test_capture_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        md.model(a=1)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((int, str), {}, "model() takes at most 1 positional argument (2 given)"),
        ((int, str, None), {"a": 1}, "model() takes at most 1 positional argument (3 given)"),
        ((int,), {"cls": int}, "model() got multiple values for keyword argument 'cls'"),
        ((None,), {"cls": None}, "model() got multiple values for keyword argument 'cls'"),
    ],
)
def test_model_argument_errors(registries, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        md.model(*args, **kwargs)
    assert str(info.value) == message
    assert_untouched(registries)


def test_model_refuses_non_string_keyword():
    with pytest.raises(TypeError):
        md.model(**{1: 2})


# --- classification -------------------------------------------------------------------------


class CallableThing:
    def __call__(self):
        return "called"


def test_classification_into_tables():
    class Base:
        z = Field()
        inherited_value = 1

        def inherited_method(self):
            return 1

    class Shape(Base):
        """Shape doc."""

        x = Field(cast=int)
        p = ProxyField(pair, fields={"a": Field(), "b": Field()})
        m = MultiField(("m_lo", "m_hi"), proxy=keep)
        y = Field()
        limit = 10
        _hidden = "h"
        __secret = "s"
        handler = lambda self: "handled"  # noqa: E731
        runner = CallableThing()
        __special__ = "skipped"

        @property
        def area(self):
            return 4

        def method(self):
            return "method"

        @classmethod
        def build(cls):
            return cls

        @staticmethod
        def helper():
            return "helped"

        class Inner:
            pass

        def __repr__(self):
            return "shape"

    decls = [Shape.__dict__[name] for name in ("x", "p", "m", "y")]
    x, p, m, y = decls
    M = md.model(Shape)

    fields = md.model_fields(M)
    assert list(fields) == ["x", "p", "m", "y"]
    assert all(a is b for a, b in zip(fields.values(), decls))
    flat = md.model_fields_flat(M)
    assert list(flat) == ["x", "p_a", "p_b", "y"]
    assert all(a is b for a, b in zip(flat.values(), [x, p.fields["a"], p.fields["b"], y]))

    ns = M.__dict__
    fx, fy = type(ns["x"]), type(ns["y"])
    assert fx.__name__ == fy.__name__ == "FieldProperty"
    assert fx.__qualname__ == "model.<locals>.field_property.<locals>.FieldProperty"
    assert fx is not fy
    assert type(ns["p"]).__qualname__ == "model.<locals>.CompoundProperty"
    assert ns["p"].name == "p" and ns["p"].field is p
    assert type(ns["m"]).__qualname__ == "model.<locals>.MultiValueProperty"
    assert ns["m"].name == "m" and ns["m"].field is m.cast

    carried = [
        "limit",
        "_hidden",
        "_Shape__secret",
        "handler",
        "runner",
        "area",
        "method",
        "build",
        "helper",
        "Inner",
        "__repr__",
    ]
    for name in carried:
        assert ns[name] is Shape.__dict__[name], name
    for name in [
        "m_lo",
        "m_hi",
        "p_a",
        "p_b",
        "__special__",
        "__dict__",
        "__weakref__",
        "z",
        "inherited_value",
        "inherited_method",
    ]:
        assert name not in ns, name
    assert M.__module__ == MODULE_NAME
    assert "z" not in fields and "z" not in flat
    assert not hasattr(M, "inherited_method")
    assert repr(bare(M, {}, {})) == "shape"


RECOGNISED = [
    (lambda self: 1, "lambda"),
    (len, "builtin"),
    (type("Nested", (), {}), "class"),
    (CallableThing(), "callable-instance"),
    (classmethod(lambda cls: 1), "classmethod"),
    (staticmethod(lambda: 1), "staticmethod"),
    (property(lambda self: 1), "property"),
]
PLAIN_VALUES = [(1, "int"), ("text", "str"), (None, "None"), (object(), "object"), ([1], "list")]


# Methods and properties are kept whatever their name (a dunder name shows it);
# a plain value is kept only under a name that neither starts nor ends with "__"
# (each name form once, each kind of value under one dunder form).
@pytest.mark.parametrize(
    "name, value, kept",
    [pytest.param("__entry__", value, True, id="%s-dunder" % label) for value, label in RECOGNISED]
    + [
        pytest.param(name, 1, name == "entry", id="int-%s" % name)
        for name in ["entry", "__entry__", "__entry", "entry__"]
    ]
    + [pytest.param("__entry__", value, False, id="%s-dunder" % label) for value, label in PLAIN_VALUES[1:]],
)
def test_dunder_names_skip_only_plain_values(name, value, kept):
    M = md.model(type("C", (), {name: value}))
    if kept:
        assert M.__dict__[name] is value
    else:
        assert name not in M.__dict__


def test_declaration_receives_name_and_metadata():
    sub = Field()
    x, p, m = Field(), ProxyField(pair, fields={"s": sub}), multi("c")
    M = md.model(type("C", (), {"x": x, "p": p, "m": m}), k=1)
    assert (x.name, p.name, m.name) == ("x", "p", "m")
    assert x.metadata_defaults == {"k": 1}
    assert x.metadata_defaults is p.metadata_defaults is m.metadata_defaults
    # Sub-fields are not in the class body and are left alone.
    assert sub.name is None and sub.metadata_defaults == {}
    assert md.model_fields(M) == {"x": x, "p": p, "m": m}


def test_declaration_shared_by_two_models_keeps_later_decoration():
    shared = Field()
    A = md.model(type("A", (), {"first": shared}), a=1)
    B = md.model(type("B", (), {"second": shared}), b=2)
    assert shared.name == "second"
    assert shared.metadata_defaults == {"b": 2}
    assert md.model_fields(A) == {"first": shared}
    assert md.model_fields(B) == {"second": shared}


@pytest.mark.parametrize(
    "make, optional, expected",
    [
        (
            lambda: TracedField(),
            False,
            [
                ("get", "cast"),
                ("set", "name"),
                ("set", "metadata_defaults"),
                ("get", "metadata"),
                ("get", "cast"),
                ("get", "metadata"),
                ("get", "metadata_defaults"),
            ],
        ),
        (
            lambda: TracedField(optional=True),
            True,
            [
                ("get", "cast"),
                ("set", "name"),
                ("set", "metadata_defaults"),
                ("get", "metadata"),
                ("get", "cast"),
                ("set", "cast"),
                ("get", "cast"),
                ("get", "metadata"),
                ("get", "metadata"),
            ],
        ),
        (
            lambda: TracedProxy(pair, fields={"a": Field()}),
            False,
            [
                ("get", "cast"),
                ("set", "name"),
                ("set", "metadata_defaults"),
                ("get", "metadata"),
                ("get", "flat_fields"),
                ("get", "fields"),
            ],
        ),
        (
            lambda: TracedProxy(pair, optional=True),
            True,
            [
                ("get", "cast"),
                ("set", "name"),
                ("set", "metadata_defaults"),
                ("get", "metadata"),
                ("get", "cast"),
                ("set", "cast"),
                ("get", "flat_fields"),
                ("get", "fields"),
            ],
        ),
        (
            lambda: TracedMulti(["c1", "c2"], keep),
            False,
            [
                ("get", "cast"),
                ("set", "name"),
                ("set", "metadata_defaults"),
                ("get", "metadata"),
                ("get", "components"),
                ("get", "proxy"),
                ("get", "cast"),
            ],
        ),
    ],
    ids=["basic", "optional-basic", "proxy", "optional-proxy", "multi"],
)
def test_order_of_operations_on_declaration(make, optional, expected):
    decl = make().arm()
    md.model(type("C", (), {"f": decl}))
    assert decl._trace == expected
    assert (decl.cast.__qualname__ == OPTIONAL_CAST_QUALNAME) is optional


def test_metadata_defaults_set_before_metadata_is_read():
    seen = []

    class Watching(Field):
        @property
        def metadata(self):
            seen.append((self.name, self.metadata_defaults))
            return {}

        @metadata.setter
        def metadata(self, value):
            pass

    decl = Watching()
    md.model(type("C", (), {"w": decl}), k=1)
    assert seen[0] == ("w", {"k": 1})


def test_metadata_get_is_called_with_optional_and_false():
    calls = []

    class Meta(dict):
        def get(self, *args):
            calls.append(args)
            return dict.get(self, *args)

    decl = Field()
    decl.metadata = Meta(optional=True)
    md.model(type("C", (), {"x": decl}))
    assert calls == [("optional", False)]
    assert decl.cast.__qualname__ == OPTIONAL_CAST_QUALNAME


def test_flat_fields_called_with_prefix_keyword():
    calls = []
    sub = Field()

    class Prefixed(ProxyField):
        def flat_fields(self, *args, **kwargs):
            calls.append((args, kwargs))
            return {"one": sub}

    M = md.model(type("C", (), {"p": Prefixed(pair)}))
    assert calls == [((), {"prefix": "p"})]
    assert md.model_fields_flat(M) == {"one": sub}


def test_flat_fields_result_read_through_items():
    sub_a, sub_b = Field(), Field()
    calls = []

    class Listing:
        def items(self, *args):
            calls.append(args)
            return iter([("b_sub", sub_b), ("a_sub", sub_a)])

    class Listed(ProxyField):
        def flat_fields(self, prefix):
            return Listing()

    M = md.model(type("C", (), {"p": Listed(pair)}))
    assert calls == [()]
    assert list(md.model_fields_flat(M).items()) == [("b_sub", sub_b), ("a_sub", sub_a)]


def test_sub_field_replaces_earlier_flat_entry_in_place():
    basic, other, sub = Field(), Field(), Field()
    p = ProxyField(pair, fields={"a": sub})
    M = md.model(type("C", (), {"p_a": basic, "q": other, "p": p}))
    flat = md.model_fields_flat(M)
    assert list(flat) == ["p_a", "q"]
    assert flat["p_a"] is sub and flat["q"] is other
    assert md.model_fields(M) == {"p_a": basic, "q": other, "p": p}
    assert type(M.__dict__["p_a"]).__name__ == "FieldProperty"


def test_namespace_is_read_through_dict_items():
    x, y = Field(), Field()
    calls = []

    class Namespace:
        def items(self, *args):
            calls.append(args)
            return [("y", y), ("limit", 5), ("x", x)]

    M = md.model(holder(Namespace(), "Loose"))
    assert calls == [()]
    assert M.__name__ == "Loose"
    assert list(md.model_fields(M)) == ["y", "x"]
    assert M.limit == 5


# --- fixed and propagated errors of classification -------------------------------------------


def test_namespace_none(registries):
    with pytest.raises(AttributeError) as info:
        md.model(holder(None))
    assert str(info.value) == "'NoneType' object has no attribute 'items'"
    assert_untouched(registries)


@pytest.mark.parametrize(
    "result, error, message",
    [
        (None, AttributeError, "'NoneType' object has no attribute 'items'"),
        ([("p_a", 1)], AttributeError, "'list' object has no attribute 'items'"),
    ],
)
def test_flat_fields_result_without_items(registries, result, error, message):
    class Odd(ProxyField):
        def flat_fields(self, prefix):
            return result

    with pytest.raises(error) as info:
        md.model(type("C", (), {"p": Odd(pair)}))
    assert str(info.value) == message
    assert_untouched(registries)


class NoIter:
    """Refuses iteration through its own __iter__, whose TypeError stays as it is."""

    __iter__ = None


def failing_iterator():
    yield "a"
    raise Boom("drawn")


def host_unpacking_error(make):
    """The error `a, b = item` raises on this interpreter."""
    try:
        a, b = make()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("unpacked")


# Each makes a fresh item: iterators are used up by the first unpacking.
NOT_PAIRS = {
    "tuple-three": lambda: ("a", 1, 2),
    "tuple-one": lambda: ("a",),
    "tuple-empty": lambda: (),
    "list-three": lambda: ["a", 1, 2],
    "list-one": lambda: ["a"],
    "dict-three": lambda: {"a": 1, "b": 2, "c": 3},
    "dict-one": lambda: {"a": 1},
    "iterator-three": lambda: iter(["a", 1, 2]),
    "iterator-one": lambda: iter(["a"]),
    "str-three": lambda: "abc",
    "int": lambda: 5,
    "none": lambda: None,
    "dotted-type-name": lambda: datetime.date(2000, 1, 1),
    "own-iter-refuses": lambda: NoIter(),
    "iteration-fails": failing_iterator,
}


@pytest.mark.parametrize("make", NOT_PAIRS.values(), ids=list(NOT_PAIRS))
@pytest.mark.parametrize("where", ["namespace", "flat_fields"])
def test_items_that_do_not_unpack_into_pairs(registries, where, make):
    class Items:
        def items(self):
            return [make()]

    class Odd(ProxyField):
        def flat_fields(self, prefix):
            return Items()

    target = holder(Items()) if where == "namespace" else type("C", (), {"p": Odd(pair)})
    with pytest.raises(Exception) as info:
        md.model(target)
    assert (type(info.value), str(info.value)) == host_unpacking_error(make)
    assert_untouched(registries)


class Intruder(Field):
    """Adds an entry to the class being decorated when the decorator touches ``hook``."""

    def aim(self, target, hook):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_hook", hook)

    def _intrude(self, name):
        state = object.__getattribute__(self, "__dict__")
        if state.get("_target") is not None and name == state["_hook"]:
            target, state["_target"] = state["_target"], None
            setattr(target, "late_entry", 1)

    def __getattribute__(self, name):
        Intruder._intrude(self, name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        Intruder._intrude(self, name)
        object.__setattr__(self, name, value)


@pytest.mark.parametrize("hook", ["cast", "name", "metadata_defaults", "metadata"])
def test_namespace_growing_during_classification(registries, hook):
    decl = Intruder()
    C = type("C", (), {"x": decl, "y": Field()})
    decl.aim(C, hook)
    with pytest.raises(RuntimeError) as info:
        md.model(C)
    assert str(info.value) == "dictionary changed size during iteration"
    assert C.late_entry == 1
    assert_untouched(registries)


def failing_metadata_get():
    class Meta(dict):
        def get(self, *args):
            raise Boom("get")

    decl = Field()
    decl.metadata = Meta()
    return {"x": decl}


def failing_truth():
    class Truthless:
        def __bool__(self):
            raise Boom("bool")

    return {"x": Field(optional=Truthless())}


def failing_flat_fields_call():
    class P(ProxyField):
        def flat_fields(self, prefix):
            raise Boom("flat_fields")

    return {"p": P(pair)}


def failing_flat_items():
    class Items:
        def items(self):
            raise Boom("items")

    class P(ProxyField):
        def flat_fields(self, prefix):
            return Items()

    return {"p": P(pair)}


def failing_components_call():
    class M(MultiField):
        def components(self):
            raise Boom("components")

    return {"m": M([], keep)}


def failing_components_iteration():
    def generate():
        yield "a"
        raise Boom("iteration")

    class M(MultiField):
        def components(self):
            return generate()

    return {"m": M([], keep)}


def failing_isinstance():
    class Sneaky:
        @property
        def __class__(self):
            raise Boom("__class__")

    return {"sneaky": Sneaky()}


def failing_namespace_items():
    class Namespace:
        def items(self):
            raise Boom("items")

    return holder(Namespace())


@pytest.mark.parametrize(
    "build",
    [
        lambda: {"x": TracedField().arm(("get", "cast"))},
        lambda: {"x": TracedField().arm(("set", "name"))},
        lambda: {"x": TracedField().arm(("set", "metadata_defaults"))},
        lambda: {"x": TracedField().arm(("get", "metadata"))},
        lambda: {"x": TracedField(optional=True).arm(("set", "cast"))},
        lambda: {"p": TracedProxy(pair).arm(("get", "flat_fields"))},
        lambda: {"m": TracedMulti(["c"], keep).arm(("get", "components"))},
        lambda: {"m": TracedMulti(["c"], keep).arm(("get", "proxy"))},
        failing_metadata_get,
        failing_truth,
        failing_flat_fields_call,
        failing_flat_items,
        failing_components_call,
        failing_components_iteration,
        failing_isinstance,
        failing_namespace_items,
    ],
    ids=[
        "cast-read",
        "name-write",
        "metadata_defaults-write",
        "metadata-read",
        "cast-write",
        "flat_fields-read",
        "components-read",
        "proxy-read",
        "metadata-get",
        "optional-truth",
        "flat_fields-call",
        "flat_fields-items",
        "components-call",
        "components-iteration",
        "isinstance",
        "namespace-items",
    ],
)
def test_declaration_errors_propagate(registries, build):
    built = build()
    target = type("C", (), built) if isinstance(built, dict) else built
    with pytest.raises(Boom):
        md.model(target)
    assert_untouched(registries)


def test_failed_decoration_keeps_declaration_changes(registries):
    x = Field(cast=int, optional=True)
    m = TracedMulti(["c"], keep).arm(("get", "proxy"))
    with pytest.raises(Boom):
        md.model(type("C", (), {"x": x, "m": m}), k=1)
    assert x.name == "x" and m.name == "m"
    assert x.metadata_defaults == {"k": 1}
    assert x.cast.__qualname__ == OPTIONAL_CAST_QUALNAME
    assert_untouched(registries)


# --- reserved names ------------------------------------------------------------------------


@pytest.mark.parametrize("reserved", ["_data", "_compounds"])
@pytest.mark.parametrize(
    "value",
    [1, lambda self: 1, property(lambda self: 1), Field(), ProxyField(pair), multi("c")],
    ids=["value", "method", "property", "field", "proxy", "multi"],
)
def test_reserved_names_rejected(registries, reserved, value):
    with pytest.raises(ValueError) as info:
        md.model(type("Store", (), {"x": Field(), reserved: value}))
    assert str(info.value) == "Error creating model Store uses reserved name " + reserved
    assert_untouched(registries)


class FailingFlat(ProxyField):
    def flat_fields(self, prefix):
        raise Boom(prefix)


class ItemList:
    def __init__(self, *items):
        self._items = items

    def items(self):
        return list(self._items)


def collision(key, field):
    return "Error creating model C collision on key {} with field {}".format(key, field)


def reserved_error(name):
    return "Error creating model C uses reserved name " + name


# A reserved name is refused only once the class body has been read without error.
RESERVED_ORDER = {
    "later-flat-fields-fails": (lambda: {"_data": 1, "p": FailingFlat(pair)}, Boom, "p"),
    "reserved-entry-flat-fields-fails": (lambda: {"_compounds": FailingFlat(pair)}, Boom, "_compounds"),
    "later-item-does-not-unpack": (
        lambda: holder(ItemList(("_data", 1), ("x",)), name="C"),
        ValueError,
        "not enough values to unpack (expected 2, got 1)",
    ),
    "collision-on-a-later-entry": (
        lambda: {"_data": 1, "x": Field(), "m": multi("x")},
        ValueError,
        collision("x", "m"),
    ),
    "collision-on-the-reserved-entry": (
        lambda: {"_compounds": Field(), "m": multi("_compounds")},
        ValueError,
        collision("_compounds", "m"),
    ),
    "reserved-multi-field-collides": (lambda: {"c": 1, "_data": multi("c")}, ValueError, collision("c", "_data")),
    "two-reserved": (lambda: {"_compounds": 1, "x": Field(), "_data": 2}, ValueError, reserved_error("_compounds")),
    "two-reserved-other-order": (lambda: {"_data": Field(), "_compounds": 1}, ValueError, reserved_error("_data")),
    "reserved-alone": (lambda: {"x": Field(), "_data": 1}, ValueError, reserved_error("_data")),
}


@pytest.fixture(params=["native", "pure"])
def engine(request, monkeypatch):
    """The native module or its pure-Python rendering, with fresh, empty registries."""
    module = IMPLEMENTATIONS[request.param]
    for name in ("_fields", "_flat_fields"):
        monkeypatch.setattr(module, name, weakref.WeakKeyDictionary())
    return module


@pytest.mark.parametrize("build, error, message", RESERVED_ORDER.values(), ids=list(RESERVED_ORDER))
def test_reserved_name_refused_after_the_other_errors(engine, build, error, message):
    built = build()
    target = type("C", (), built) if isinstance(built, dict) else built
    with pytest.raises(error) as info:
        engine.model(target)
    assert str(info.value) == message
    assert_untouched((engine._fields, engine._flat_fields))


def test_reserved_entries_are_classified_as_any_other(registries):
    data = Field(cast=int, optional=True)
    compounds = TracedProxy(pair).arm()
    with pytest.raises(ValueError, match="uses reserved name _data"):
        md.model(type("C", (), {"_data": data, "_compounds": compounds}), k=1)
    assert data.name == "_data" and data.metadata_defaults == {"k": 1}
    assert data.cast.__qualname__ == OPTIONAL_CAST_QUALNAME
    assert ("get", "flat_fields") in compounds._trace
    assert_untouched(registries)


def test_refused_decoration_keeps_nothing_alive(registries):
    cls = type("C", (), {"x": Field(), "_data": Field(), "p": ProxyField(pair), "m": multi("c")})
    alive = weakref.ref(cls)
    with pytest.raises(ValueError, match="uses reserved name _data"):
        md.model(cls)
    del cls
    gc.collect()
    if classes_are_freed():
        assert alive() is None


def test_reserved_names_on_a_base_are_not_entries():
    Base = type("Base", (), {"_data": 1, "_compounds": 2})
    x = Field()
    M = md.model(type("C", (Base,), {"x": x}))
    assert md.model_fields(M) == {"x": x}
    assert type(M.__dict__["_data"]).__name__ == "member_descriptor"


# --- multi-field components ------------------------------------------------------------------


class FormattedKey(str):
    def __format__(self, format_spec):
        return "<" + str.__str__(self) + ":" + format_spec + ">"


class LikeX:
    """Hashes and compares equal to "x"."""

    def __hash__(self):
        return hash("x")

    def __eq__(self, other):
        return other == "x"

    def __str__(self):
        return "like-x"


class OddTuple(tuple):
    def __iter__(self):
        return iter(["x"])


class Returning(MultiField):
    """A multi-field whose ``components`` returns a fixed object."""

    def __init__(self, result, **metadata):
        super().__init__((), keep, **metadata)
        self.result = result

    def components(self):
        return self.result


@pytest.mark.parametrize(
    "build, key, field",
    [
        (lambda: {"x": Field(), "m": multi("x")}, "x", "m"),
        (lambda: {"m": multi("x"), "x": Field()}, "x", "m"),
        (lambda: {"p": ProxyField(pair), "m": multi("p")}, "p", "m"),
        (lambda: {"area": property(lambda s: 1), "m": multi("area")}, "area", "m"),
        (lambda: {"m": multi("area"), "area": property(lambda s: 1)}, "area", "m"),
        (lambda: {"method": lambda s: 1, "m": multi("method")}, "method", "m"),
        (lambda: {"build": classmethod(lambda c: 1), "m": multi("build")}, "build", "m"),
        (lambda: {"__init__": lambda s: None, "m": multi("__init__")}, "__init__", "m"),
        (lambda: {"limit": 3, "m": multi("limit")}, "limit", "m"),
        (lambda: {"_hidden": 3, "m": multi("_hidden")}, "_hidden", "m"),
        (lambda: {"m1": multi("a"), "m2": multi("a")}, "a", "m2"),
        (lambda: {"m": multi("a", "b", "a")}, "a", "m"),
        (lambda: {"m1": multi("a"), "m2": multi("m1")}, "m1", "m2"),
        (lambda: {"m1": multi("m2"), "m2": multi("c"), "m3": multi("m2")}, "m2", "m3"),
        (lambda: {"x": Field(), "m": multi("a", FormattedKey("x"))}, "<x:>", "m"),
        (lambda: {"x": Field(), "m": multi(LikeX())}, "like-x", "m"),
        (lambda: {"x": Field(), "m": Returning(["a", "x"])}, "x", "m"),
        (lambda: {"x": Field(), "m": Returning(k for k in ["a", "x"])}, "x", "m"),
        (lambda: {"x": Field(), "m": Returning(OddTuple(["fine"]))}, "x", "m"),
    ],
    ids=[
        "basic",
        "basic-after",
        "proxy",
        "property",
        "property-after",
        "method",
        "classmethod",
        "special-method",
        "static-value",
        "private-value",
        "shared-component",
        "repeated-component",
        "earlier-multi",
        "multi-after-its-use",
        "formatted-str",
        "formatted-object",
        "list",
        "generator",
        "tuple-subclass",
    ],
)
def test_component_collision(registries, build, key, field):
    with pytest.raises(ValueError) as info:
        md.model(type("Clash", (), build()))
    assert str(info.value) == "Error creating model Clash collision on key %s with field %s" % (key, field)
    assert_untouched(registries)


def test_collision_message_formats_class_name():
    with pytest.raises(ValueError) as info:
        md.model(type("Meta\u00e9", (), {"x": Field(), "m": multi("x")}))
    assert str(info.value) == "Error creating model Meta\u00e9 collision on key x with field m"


@pytest.mark.parametrize(
    "build",
    [
        lambda: {"m": multi("m")},
        lambda: {"m1": multi("m2"), "m2": multi("b")},
        lambda: {"p": ProxyField(pair, fields={"a": Field()}), "m": multi("p_a")},
        lambda: {"m": multi("__doc__", "__module__", "trail__", "__lead")},
        lambda: {"m": multi("z", "inherited")},
        lambda: {"m": multi()},
    ],
    ids=["own-name", "later-multi", "proxy-sub-field", "skipped-names", "inherited-names", "no-components"],
)
def test_components_accepted(build):
    Base = type("Base", (), {"z": Field(), "inherited": lambda self: 1})
    ns = dict(build(), __lead=1, trail__=2)
    M = md.model(type("Fine", (Base,), ns))
    for name, decl in ns.items():
        if isinstance(decl, MultiField):
            assert type(M.__dict__[name]).__qualname__ == "model.<locals>.MultiValueProperty"
            assert md.model_fields(M)[name] is decl
    for component in ("a", "b", "p_a"):
        assert component not in M.__dict__


def host_error(action):
    """The text of the TypeError `action` raises on this interpreter (3.14 names the
    use: "cannot use 'list' as a set element (unhashable type: 'list')")."""
    try:
        action()
    except TypeError as e:
        return str(e)
    raise AssertionError("no TypeError")


@pytest.mark.parametrize(
    "result, message",
    [
        (5, "'int' object is not iterable"),
        # A list fails the membership test; a set passes it (as the equal frozenset)
        # and fails when it is added.
        ([["a"]], host_error(lambda: ["a"] in set())),
        ([{"a"}], host_error(lambda: set().add({"a"}))),
    ],
    ids=["not-iterable", "list", "set"],
)
def test_component_type_errors(registries, result, message):
    with pytest.raises(TypeError) as info:
        md.model(type("C", (), {"m": Returning(result)}))
    assert str(info.value) == message
    assert_untouched(registries)


def test_components_called_once_without_arguments():
    calls = []
    drawn = []

    def generate():
        for key in ("a", "b"):
            drawn.append(key)
            yield key

    class Once(MultiField):
        def components(self, *args, **kwargs):
            calls.append((args, kwargs))
            return generate()

    M = md.model(type("C", (), {"m": Once((), keep)}))
    assert calls == [((), {})]
    assert drawn == ["a", "b"]
    assert type(M.__dict__["m"]).__qualname__ == "model.<locals>.MultiValueProperty"


@pytest.mark.parametrize(
    "components",
    [lambda: ["lo", "hi"], lambda: (k for k in ["lo", "hi"]), lambda: ("lo", "hi")],
    ids=["list", "generator", "tuple"],
)
def test_components_become_accepted_data_keys(components):
    received = []

    def proxy(data, value):
        received.append(value)
        return "compound"

    m = Returning(components())
    m.proxy = proxy
    M = md.model(type("C", (), {"m": m}))
    inst = M({"hi": 2, "lo": 1})
    assert received == [[1, 2]]
    assert inst._compounds == {"m": "compound"}
    M({"m": 5})  # the multi-field's own name is an accepted key as well
    assert received == [[1, 2], 5]
    with pytest.raises(ValueError, match=r"^Unexpected key provided: \{'m_lo'\}$"):
        M({"lo": 1, "hi": 2, "m_lo": 0})


def test_accepted_data_keys_without_multi_fields():
    p = ProxyField(pair, fields={"a": Field()})
    M = md.model(type("C", (), {"x": Field(), "p": p, "limit": 1}))
    inst = M({"x": 1, "p": 2})
    assert md.raw(inst) == {"x": 1, "p": 2}
    for extra in ("p_a", "limit"):
        with pytest.raises(ValueError, match=r"^Unexpected key provided: \{'%s'\}$" % extra):
            M({"x": 1, "p": 2, extra: 0})


def test_proxy_is_read_at_decoration():
    first, later = [], []
    m = MultiField(["lo"], proxy=lambda data, value: first.append(value) or "first")
    M = md.model(type("C", (), {"m": m}))
    m.proxy = lambda data, value: later.append(value) or "later"
    inst = bare(M, {}, {})
    inst.m = 5
    assert first == [5] and later == []
    assert inst._compounds == {"m": "first"}


# --- optional cast -------------------------------------------------------------------------


def test_optional_cast_function():
    inner = Recorder()
    decl = Field(cast=inner, optional=True)
    md.model(type("C", (), {"x": decl}))
    wrapper = decl.cast
    assert wrapper is not inner
    assert type(wrapper) is type(md.model)
    assert wrapper.__name__ == "_cast"
    assert wrapper.__qualname__ == OPTIONAL_CAST_QUALNAME
    assert wrapper.__module__ == MODULE_NAME
    assert wrapper.__doc__ is None
    assert re.fullmatch(r"<function %s at 0x[0-9a-fA-F]+>" % re.escape(OPTIONAL_CAST_QUALNAME), repr(wrapper))


def test_optional_cast_lets_none_through():
    inner = Recorder()
    decl = Field(cast=inner, optional=True)
    md.model(type("C", (), {"x": decl}))
    assert decl.cast(None) is None
    assert inner.calls == []
    for value in (0, False, "", [], "text"):
        assert decl.cast(value) is value
    assert inner.calls == [0, False, "", [], "text"]


@pytest.mark.parametrize("result", [None, ("a", "b"), object()], ids=["none", "tuple", "object"])
def test_optional_cast_returns_inner_result(result):
    inner = Recorder(result, use_input=False)
    decl = Field(cast=inner, optional=True)
    md.model(type("C", (), {"x": decl}))
    assert decl.cast(1) is result
    assert inner.calls == [1]


def test_optional_cast_errors():
    def failing(value):
        raise Boom(value)

    decl, loose = Field(cast=failing, optional=True), Field(optional=True)
    loose.cast = 5
    md.model(type("C", (), {"x": decl, "y": loose}))
    with pytest.raises(Boom):
        decl.cast(1)
    assert loose.cast(None) is None
    with pytest.raises(TypeError, match="'int' object is not callable"):
        loose.cast(1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "_cast() takes exactly one argument (0 given)"),
        ((1, 2), {}, "_cast() takes exactly one argument (2 given)"),
        ((), {"value": 1}, "_cast() takes no keyword arguments"),
    ],
)
def test_optional_cast_argument_errors(args, kwargs, message):
    decl = Field(optional=True)
    md.model(type("C", (), {"x": decl}))
    with pytest.raises(TypeError) as info:
        decl.cast(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "metadata, wrapped",
    [
        ({"optional": True}, True),
        ({"optional": 1}, True),
        ({"optional": "yes"}, True),
        ({"optional": False}, False),
        ({"optional": 0}, False),
        ({"optional": ""}, False),
        ({"optional": None}, False),
        ({}, False),
    ],
    ids=["true", "one", "text", "false", "zero", "empty", "none", "absent"],
)
def test_only_own_true_optional_wraps(metadata, wrapped):
    inner = Recorder()
    decls = [
        Field(cast=inner, **metadata),
        ProxyField(inner, **metadata),
        MultiField(["c"], keep, cast=inner, **metadata),
    ]
    md.model(type("C", (), dict(zip(["x", "p", "m"], decls))))
    for decl in decls:
        assert (decl.cast is not inner) is wrapped
        if wrapped:
            assert decl.cast.__qualname__ == OPTIONAL_CAST_QUALNAME


def test_model_level_optional_wraps_nothing():
    inner = Recorder()
    x = Field(cast=inner)
    M = md.model(type("C", (), {"x": x}), optional=True)
    assert x.cast is inner
    assert x["optional"] is True
    inst = bare(M, {}, {})
    assert inst.x is None  # reads as optional
    inst.x = None
    assert inner.calls == [None]


def test_each_optional_field_gets_own_wrapper():
    a, b = Field(cast=int, optional=True), Field(cast=int, optional=True)
    md.model(type("C", (), {"a": a, "b": b}))
    assert a.cast is not b.cast
    assert a.cast("4") == b.cast("4") == 4


def test_declaration_decorated_twice_is_wrapped_twice():
    inner = Recorder(result="cast", use_input=False)
    decl = Field(cast=inner, optional=True)
    A = md.model(type("A", (), {"x": decl}))
    first = decl.cast
    B = md.model(type("B", (), {"x": decl}))
    second = decl.cast
    assert second is not first
    assert second.__qualname__ == OPTIONAL_CAST_QUALNAME
    assert second(None) is None and inner.calls == []
    assert second(7) == "cast"
    assert inner.calls == [7]
    a, b = bare(A, {}, {}), bare(B, {}, {})
    a.x, b.x = None, 8
    assert md.raw(a) == {"x": None} and md.raw(b) == {"x": "cast"}
    assert inner.calls == [7, 8]


def test_optional_cast_used_by_accessors():
    inner = Recorder(result=("compound", "stored"), use_input=False)
    proxies = []
    x = Field(cast=inner, optional=True)
    p = ProxyField(inner, optional=True)
    m = MultiField(["lo"], proxy=lambda data, value: proxies.append(value) or "multi", cast=inner, optional=True)
    M = md.model(type("C", (), {"x": x, "p": p, "m": m}))
    assert M.__dict__["m"].field is m.cast
    inst = bare(M, {}, {})
    inst.x = None
    inst.m = None
    with pytest.raises(TypeError):
        inst.p = None
    assert inner.calls == [] and proxies == [None]
    assert inst._data == {"x": None} and inst._compounds == {"m": "multi"}
    inst.p = 1
    assert inst._compounds["p"] == "compound" and inst._data["p"] == "stored"
    assert inner.calls == [1]


def test_casts_table_holds_cast_found_at_decoration():
    original = Recorder(result=("c", "s"), use_input=False)
    replacement = Recorder(result=("r", "r"), use_input=False)
    p = ProxyField(original)
    m = MultiField(["lo"], keep, cast=original)
    M = md.model(type("C", (), {"p": p, "m": m}))
    p.cast = m.cast = replacement
    inst = bare(M, {}, {})
    inst.p = 1
    inst.m = 2
    assert replacement.calls == [] and original.calls == [1, 2]
    assert inst._compounds == {"p": "c", "m": ("c", "s")}


class Shifting(ProxyField):
    """Its ``cast`` attribute gives a different callable on each of its first reads."""

    def __init__(self, queue, **metadata):
        object.__setattr__(self, "_queue", list(queue))
        super().__init__(pair, **metadata)

    @property
    def cast(self):
        return self._queue.pop(0) if self._queue else self._stored

    @cast.setter
    def cast(self, value):
        self._stored = value


@pytest.mark.parametrize("optional, used", [(False, 0), (True, 1)])
def test_optional_wrapper_wraps_second_cast_read(optional, used):
    casts = [Recorder(result=("one", 1), use_input=False), Recorder(result=("two", 2), use_input=False)]
    decl = Shifting(casts, optional=optional)
    M = md.model(type("C", (), {"p": decl}))
    inst = bare(M, {}, {})
    inst.p = "v"
    assert casts[used].calls == ["v"] and casts[1 - used].calls == []
    if optional:
        inst2 = bare(M, {}, {})
        with pytest.raises(TypeError):
            inst2.p = None
        assert casts[1].calls == ["v"]
