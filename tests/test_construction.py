"""Building model instances: the three passes over the fields, precedence of
the input sources, the errors the constructor raises, what it does to the
caller's dict, and the order in which it reads declarations and input."""

import ast
import collections
import collections.abc
import sys
import sysconfig
import types

import pytest
from conftest import Boom

from tessaril.fields.bases import Field, MultiField, ProxyField

# Each test runs once per implementation of the engine (conftest's `impl`); those that
# decorate a model do it with `impl.model`, most through `build`.
pytestmark = [pytest.mark.behaviour, pytest.mark.usefixtures("impl")]

UNEXPECTED = "Unexpected key provided: "


@pytest.fixture
def build(impl):
    def build(name="Thing", **attrs):
        """Decorate a fresh class whose body holds ``attrs`` in keyword order."""
        return impl.model(type(name, (), attrs))

    return build


def tag(value):
    """A cast whose result shows that it ran and on what."""
    return ("c", value)


def pair(value):
    """A compound cast: compound value and stored value, both marked."""
    return ("C", value), ("S", value)


def made():
    return "made"


class Calls(list):
    """Records calls of the casts, factories and proxies made from it."""

    def cast(self, label, result=None):
        def cast(value):
            self.append((label, value))
            return value if result is None else result(value)

        return cast

    def factory(self, label, value="made"):
        def factory():
            self.append((label,))
            return value

        return factory

    def proxy(self, label):
        def proxy(data, value):
            self.append((label, data, value))
            return ("P", value)

        return proxy


def fresh(args):
    """Copies of a case's positional dicts: construction rewrites the dict it is given,
    and a case runs once per implementation."""
    return [dict(arg) if isinstance(arg, dict) else arg for arg in args]


def unexpected_keys(message):
    assert message.startswith(UNEXPECTED), message
    return ast.literal_eval(message[len(UNEXPECTED) :])


# --- the three passes, rule by rule -------------------------------------------

BASIC_RULES = [
    # id, own metadata, positional args, keyword args, _data afterwards
    ("keyword", {}, (), {"x": 1}, {"x": ("c", 1)}),
    ("keyword-over-positional", {}, ({"x": 1},), {"x": 2}, {"x": ("c", 2)}),
    ("keyword-over-default", {"default": 5}, (), {"x": 2}, {"x": ("c", 2)}),
    ("keyword-none-is-cast", {}, (), {"x": None}, {"x": ("c", None)}),
    ("positional", {}, ({"x": 1},), {}, {"x": ("c", 1)}),
    ("positional-over-default", {"default": 5}, ({"x": 1},), {}, {"x": ("c", 1)}),
    ("positional-none-is-cast", {"default": 5}, ({"x": None},), {}, {"x": ("c", None)}),
    ("default", {"default": 5}, (), {}, {"x": ("c", 5)}),
    ("default-none-is-cast", {"default": None}, (), {}, {"x": ("c", None)}),
    ("default-over-factory", {"default": 5, "factory": made}, (), {}, {"x": ("c", 5)}),
    ("factory", {"factory": made}, (), {}, {"x": ("c", "made")}),
    ("factory-over-optional", {"factory": made, "optional": True}, (), {}, {"x": ("c", "made")}),
    ("optional-absent", {"optional": True}, (), {}, {}),
    ("optional-positional-none", {"optional": True}, ({"x": None},), {}, {"x": None}),
    ("optional-keyword-none", {"optional": True}, (), {"x": None}, {"x": None}),
    ("optional-value-is-cast", {"optional": True}, (), {"x": 3}, {"x": ("c", 3)}),
]


@pytest.mark.parametrize(
    "meta, args, kwargs, data", [case[1:] for case in BASIC_RULES], ids=[case[0] for case in BASIC_RULES]
)
def test_basic_pass_rules(impl, build, meta, args, kwargs, data):
    Thing = build(x=Field(cast=tag, **meta))
    inst = Thing(*fresh(args), **kwargs)
    assert impl.raw(inst) == data
    assert inst._compounds == {}
    assert inst.x == data.get("x")


COMPOUND_RULES = [
    # id, own metadata, positional args, keyword args, _compounds, _data afterwards
    ("keyword", {}, (), {"p": 1}, {"p": ("C", 1)}, {"p": ("S", 1)}),
    ("keyword-over-positional", {}, ({"p": 2},), {"p": 1}, {"p": ("C", 1)}, {"p": ("S", 1)}),
    ("keyword-none-is-cast", {"default": 5}, (), {"p": None}, {"p": ("C", None)}, {"p": ("S", None)}),
    ("positional", {}, ({"p": 2},), {}, {"p": ("C", 2)}, {"p": ("S", 2)}),
    ("positional-over-default", {"default": 5}, ({"p": 2},), {}, {"p": ("C", 2)}, {"p": ("S", 2)}),
    ("positional-falsy-is-present", {"default": 5}, ({"p": 0},), {}, {"p": ("C", 0)}, {"p": ("S", 0)}),
    ("positional-none-falls-to-default", {"default": 5}, ({"p": None},), {}, {"p": ("C", 5)}, {"p": ("S", 5)}),
    ("positional-none-falls-to-optional", {"optional": True}, ({"p": None},), {}, {"p": None}, {"p": None}),
    ("default", {"default": 5}, (), {}, {"p": ("C", 5)}, {"p": ("S", 5)}),
    ("default-over-factory", {"default": 5, "factory": made}, (), {}, {"p": ("C", 5)}, {"p": ("S", 5)}),
    ("factory", {"factory": made}, (), {}, {"p": ("C", "made")}, {"p": ("S", "made")}),
    ("factory-over-optional", {"factory": made, "optional": True}, (), {}, {"p": ("C", "made")}, {"p": ("S", "made")}),
    ("optional-absent", {"optional": True}, (), {}, {"p": None}, {}),
]


@pytest.mark.parametrize(
    "meta, args, kwargs, compounds, data",
    [case[1:] for case in COMPOUND_RULES],
    ids=[case[0] for case in COMPOUND_RULES],
)
def test_compound_pass_rules(impl, build, meta, args, kwargs, compounds, data):
    Thing = build(p=ProxyField(cast=pair, **meta))
    inst = Thing(*fresh(args), **kwargs)
    assert inst._compounds == compounds
    assert impl.raw(inst) == data
    assert inst.p == compounds["p"]


MULTI_RULES = [
    # id, own metadata, positional args, keyword args, value given to proxy (None: not called), _data
    ("components-keyword", {}, (), {"lo": 1, "hi": 2}, [1, 2], {}),
    ("components-keyword-in-component-order", {}, (), {"hi": 2, "lo": 1}, [1, 2], {}),
    ("components-keyword-over-positional", {}, ({"lo": 8, "hi": 9},), {"lo": 1, "hi": 2}, [1, 2], {"lo": 8, "hi": 9}),
    ("components-keyword-over-name-positional", {}, ({"m": 7},), {"lo": 1, "hi": 2}, [1, 2], {"m": 7}),
    ("name-keyword", {}, (), {"m": 5}, ("c", 5), {}),
    ("name-keyword-over-components-positional", {}, ({"lo": 1, "hi": 2},), {"m": 5}, ("c", 5), {"lo": 1, "hi": 2}),
    ("name-keyword-none-is-cast", {"default": 3}, (), {"m": None}, ("c", None), {}),
    ("components-positional", {}, ({"lo": 1, "hi": 2},), {}, [1, 2], {"lo": 1, "hi": 2}),
    ("components-positional-none-values", {}, ({"lo": None, "hi": None},), {}, [None, None], {"lo": None, "hi": None}),
    (
        "components-positional-over-name-positional",
        {},
        ({"lo": 1, "hi": 2, "m": 7},),
        {},
        [1, 2],
        {"lo": 1, "hi": 2, "m": 7},
    ),
    ("name-positional", {}, ({"m": 7},), {}, ("c", 7), {"m": 7}),
    ("name-positional-partial-components", {}, ({"lo": 1, "m": 7},), {}, ("c", 7), {"lo": 1, "m": 7}),
    ("name-positional-over-default", {"default": 3}, ({"m": 7},), {}, ("c", 7), {"m": 7}),
    ("name-positional-none-falls-to-default", {"default": 3}, ({"m": None},), {}, ("c", 3), {"m": None}),
    ("default", {"default": 3}, (), {}, ("c", 3), {}),
    ("default-over-factory", {"default": 3, "factory": made}, (), {}, ("c", 3), {}),
    ("factory", {"factory": made}, (), {}, ("c", "made"), {}),
    ("factory-over-optional", {"factory": made, "optional": True}, (), {}, ("c", "made"), {}),
    ("optional-absent", {"optional": True}, (), {}, None, {}),
    ("optional-name-positional-none", {"optional": True}, ({"m": None},), {}, None, {"m": None}),
]


@pytest.mark.parametrize(
    "meta, args, kwargs, value, data", [case[1:] for case in MULTI_RULES], ids=[case[0] for case in MULTI_RULES]
)
def test_multi_field_pass_rules(impl, build, meta, args, kwargs, value, data):
    calls = Calls()
    Thing = build(m=MultiField(("lo", "hi"), proxy=calls.proxy("proxy"), cast=tag, **meta))
    inst = Thing(*fresh(args), **kwargs)
    assert impl.raw(inst) == data
    if value is None:
        assert calls == []
        assert inst._compounds == {"m": None}
    else:
        assert calls == [("proxy", data, value)]
        assert calls[0][1] is impl.raw(inst)
        assert inst._compounds == {"m": ("P", value)}
    assert inst.m == inst._compounds["m"]


MISSING = [
    # id, class attributes, positional args, keyword args, missing name
    ("basic", {"x": Field()}, (), {}, "x"),
    ("basic-optional-false", {"x": Field(optional=False)}, (), {}, "x"),
    ("basic-optional-falsy", {"x": Field(optional="")}, (), {}, "x"),
    ("compound", {"p": ProxyField(pair)}, (), {}, "p"),
    ("compound-positional-none", {"p": ProxyField(pair)}, ({"p": None},), {}, "p"),
    ("multi", {"m": MultiField(("lo", "hi"), proxy=lambda d, v: v)}, (), {}, "m"),
    ("multi-partial-components", {"m": MultiField(("lo", "hi"), proxy=lambda d, v: v)}, ({"lo": 1},), {"hi": 2}, "m"),
    ("multi-name-positional-none", {"m": MultiField(("lo", "hi"), proxy=lambda d, v: v)}, ({"m": None},), {}, "m"),
    ("first-of-two-basic", {"a": Field(), "b": Field()}, (), {}, "a"),
    ("second-of-two-basic", {"a": Field(), "b": Field()}, (), {"a": 1}, "b"),
]


@pytest.mark.parametrize("attrs, args, kwargs, name", [case[1:] for case in MISSING], ids=[case[0] for case in MISSING])
def test_missing_key_names_field_and_decorated_class(build, attrs, args, kwargs, name):
    Thing = build("Widget", **attrs)
    with pytest.raises(ValueError) as excinfo:
        Thing(*args, **kwargs)
    assert str(excinfo.value) == "Missing key [%s] to construct Widget" % name


def test_missing_key_reads_name_of_decorated_class_when_raised(impl):
    class Original:
        x = Field()

    Made = impl.model(Original)
    Made.__name__ = "Renamed"
    with pytest.raises(ValueError, match=r"^Missing key \[x\] to construct Original$"):
        Made()
    Original.__name__ = "Later"
    with pytest.raises(ValueError, match=r"^Missing key \[x\] to construct Later$"):
        Made()


def test_subclass_of_model_inherits_constructor_and_names_decorated_class(impl):
    @impl.model
    class Point:
        x = Field(cast=int)

    class Sub(Point):
        pass

    inst = Sub({"x": "4"})
    assert inst.x == 4 and impl.raw(inst) == {"x": 4}
    with pytest.raises(ValueError) as excinfo:
        Sub()
    assert str(excinfo.value) == "Missing key [x] to construct Point"


def test_model_level_metadata_does_not_supply_default_factory_or_optional(impl):
    # Construction looks only at the declaration's own metadata for these keys.
    for metadata in ({"default": 1}, {"factory": made}, {"optional": True}):
        Thing = impl.model(**metadata)(type("Thing", (), {"x": Field(), "p": ProxyField(pair)}))
        with pytest.raises(ValueError, match=r"^Missing key \[p\] to construct Thing$"):
            Thing()
        with pytest.raises(ValueError, match=r"^Missing key \[x\] to construct Thing$"):
            Thing(p=1)


@pytest.mark.parametrize("kind", ["basic", "compound", "multi"])
def test_default_comes_from_item_access_on_declaration(impl, build, kind):
    base = {"basic": Field, "compound": ProxyField, "multi": MultiField}[kind]

    class Odd(base):
        def __getitem__(self, key):
            if key == "default":
                return "from-item"
            return super().__getitem__(key)

    if kind == "basic":
        Thing = build(f=Odd(cast=tag, default="from-metadata"))
        assert impl.raw(Thing()) == {"f": ("c", "from-item")}
    elif kind == "compound":
        Thing = build(f=Odd(pair, default="from-metadata"))
        assert Thing()._compounds == {"f": ("C", "from-item")}
    else:
        Thing = build(f=Odd(("lo",), proxy=lambda d, v: v, cast=tag, default="from-metadata"))
        assert Thing()._compounds == {"f": ("c", "from-item")}


def test_pass_order_is_compound_multi_basic_whatever_the_body_order(impl):
    calls = Calls()

    @impl.model
    class Mixed:
        x = Field(cast=calls.cast("x"))
        m = MultiField(("lo",), proxy=lambda d, v: v, cast=calls.cast("m"))
        p = ProxyField(cast=calls.cast("p", pair))

    Mixed(x=1, m=2, p=3)
    assert calls == [("p", 3), ("m", 2), ("x", 1)]

    for given, missing in [({}, "p"), ({"p": 3}, "m"), ({"p": 3, "m": 2}, "x")]:
        with pytest.raises(ValueError) as excinfo:
            Mixed(**given)
        assert str(excinfo.value) == "Missing key [%s] to construct Mixed" % missing


def test_proxy_writes_are_seen_by_the_basic_pass(impl):
    def proxy(data, value):
        data["x"] = value
        return "joined"

    @impl.model
    class Thing:
        x = Field(cast=int)
        m = MultiField(("lo",), proxy=proxy)

    d = {}
    inst = Thing(d, m="7")
    assert d == {"x": 7}
    assert inst.x == 7 and inst.m == "joined"


def test_components_need_not_be_strings(build):
    calls = Calls()
    Thing = build(m=MultiField((1, ("t", 2)), proxy=calls.proxy("proxy"), cast=tag))
    d = {1: "a", ("t", 2): "b"}
    inst = Thing(d)
    assert calls == [("proxy", d, ["a", "b"])]
    assert inst.m == ("P", ["a", "b"])
    with pytest.raises(ValueError) as excinfo:
        Thing({1: "a", 3: "c"})
    assert str(excinfo.value) == UNEXPECTED + "{3}"


# --- unexpected and leftover keys ---------------------------------------------


def everything_defaulted(build, calls):
    """A model whose construction from nothing calls every kind of factory."""
    return build(
        "Full",
        x=Field(cast=calls.cast("x"), factory=calls.factory("fx")),
        p=ProxyField(cast=calls.cast("p", pair), factory=calls.factory("fp"), fields={"sub": Field()}),
        m=MultiField(("lo", "hi"), proxy=calls.proxy("proxy"), cast=calls.cast("m"), factory=calls.factory("fm")),
    )


@pytest.mark.parametrize(
    "data, keys",
    [
        ({"zz": 1}, {"zz"}),
        ({"x": 1, "zz": 1, "yy": 2}, {"zz", "yy"}),
        ({"p_sub": 1}, {"p_sub"}),
        ({1: 2}, {1}),
        ({("t", 1): 2, "x": 3}, {("t", 1)}),
    ],
    ids=["one", "several", "proxy-sub-field-name", "int-key", "tuple-key"],
)
def test_unexpected_positional_keys_rejected_before_any_call(build, data, keys):
    calls = Calls()
    Full = everything_defaulted(build, calls)
    with pytest.raises(ValueError) as excinfo:
        Full(data, yy=1, x=2)
    message = str(excinfo.value)
    assert unexpected_keys(message) == keys
    if len(keys) == 1:
        assert message == UNEXPECTED + "{%r}" % (next(iter(keys)),)
    assert calls == []


def test_every_field_name_and_component_is_an_accepted_positional_key(build):
    calls = Calls()
    Full = everything_defaulted(build, calls)
    d = {"x": 1, "p": 2, "m": 3, "lo": 4, "hi": 5}
    Full(d)
    assert d["lo"] == 4 and d["hi"] == 5 and d["m"] == 3


def test_keys_method_of_dict_subclass_decides_the_check(impl, build):
    class Hiding(dict):
        def keys(self):
            return [key for key in dict.keys(self) if key != "zz"]

    Thing = build(x=Field(cast=int))
    d = Hiding(x="1", zz="kept")
    inst = Thing(d)
    assert impl.raw(inst) is d
    assert dict(d) == {"x": 1, "zz": "kept"}


@pytest.mark.parametrize(
    "kwargs, leftover",
    [
        ({"x": 1, "zz": 2, "yy": 3}, ["zz", "yy"]),
        ({"yy": 3, "x": 1, "zz": 2}, ["yy", "zz"]),
        ({"x": 1, "p_sub": 1}, ["p_sub"]),
        ({"x": 1, "lo": 1, "hi": 2, "m": 3}, ["m"]),
    ],
    ids=["in-given-order", "order-kept", "proxy-sub-field-name", "multi-name-after-components"],
)
def test_leftover_keywords_rejected_after_all_passes(build, kwargs, leftover):
    calls = Calls()
    Full = everything_defaulted(build, calls)
    with pytest.raises(ValueError) as excinfo:
        Full(**kwargs)
    assert str(excinfo.value) == UNEXPECTED + "dict_keys(%r)" % (leftover,)
    # all three passes ran before the leftovers were looked at
    assert ("fp",) in calls and ("x", 1) in calls
    assert [call[0] for call in calls].count("proxy") == 1


def test_missing_key_wins_over_leftover_keywords(build):
    Thing = build(a=Field(default=1), b=Field())
    with pytest.raises(ValueError, match=r"^Missing key \[b\] to construct Thing$"):
        Thing(zz=1)


def test_unexpected_positional_key_wins_over_missing_and_leftover(build):
    Thing = build(a=Field())
    with pytest.raises(ValueError) as excinfo:
        Thing({"zz": 1}, yy=2)
    assert str(excinfo.value) == UNEXPECTED + "{'zz'}"


def test_partial_component_keywords_with_positional_components_are_left_over(build):
    calls = Calls()
    Thing = build(m=MultiField(("lo", "hi"), proxy=calls.proxy("proxy"), cast=tag))
    d = {"lo": 1, "hi": 2}
    with pytest.raises(ValueError) as excinfo:
        Thing(d, lo=10)
    assert str(excinfo.value) == UNEXPECTED + "dict_keys(['lo'])"
    assert calls == [("proxy", d, [1, 2])]


def test_multi_field_without_components_always_gets_empty_list(build):
    calls = Calls()
    Thing = build(m=MultiField((), proxy=calls.proxy("proxy"), cast=tag, default=1))
    inst = Thing()
    assert calls == [("proxy", {}, [])]
    assert inst.m == ("P", [])

    d = {"m": 5}
    assert Thing(d).m == ("P", [])
    assert d == {"m": 5}

    with pytest.raises(ValueError) as excinfo:
        Thing(m=5)
    assert str(excinfo.value) == UNEXPECTED + "dict_keys(['m'])"


# --- the positional argument ----------------------------------------------------


class NotADict(collections.abc.Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "arg",
    [
        [1, 2],
        None,
        (),
        "x",
        0,
        types.MappingProxyType({}),
        collections.UserDict(),
        NotADict(),
    ],
    ids=["list", "None", "tuple", "str", "int", "mappingproxy", "UserDict", "Mapping"],
)
def test_positional_argument_must_be_a_dict(build, arg):
    Thing = build(x=Field(default=1))
    with pytest.raises(ValueError) as excinfo:
        Thing(arg)
    assert str(excinfo.value) == "Unexpected parameter type for model construction"

    inst = Thing.__new__(Thing)
    with pytest.raises(ValueError, match="^Unexpected parameter type for model construction$"):
        Thing.__init__(inst, arg)
    assert inst._data is arg
    assert inst._compounds == {}


@pytest.mark.parametrize(
    "factory",
    [
        collections.OrderedDict,
        lambda **kw: collections.defaultdict(list, **kw),
        lambda **kw: type("Sub", (dict,), {})(**kw),
    ],
    ids=["OrderedDict", "defaultdict", "subclass"],
)
def test_dict_subclasses_are_accepted_and_kept(impl, build, factory):
    Thing = build(x=Field(cast=int), y=Field(default=2))
    d = factory(x="1")
    inst = Thing(d)
    assert impl.raw(inst) is d
    assert type(impl.raw(inst)) is type(d)
    assert dict(d) == {"x": 1, "y": 2}


def test_without_positional_argument_data_is_a_new_dict(impl, build):
    Thing = build(x=Field(default=1))
    a, b = Thing(), Thing()
    assert type(impl.raw(a)) is dict
    assert impl.raw(a) == {"x": 1}
    assert impl.raw(a) is not impl.raw(b)
    assert a._compounds is not b._compounds


def test_further_positional_arguments_are_ignored(impl, build):
    Thing = build(x=Field(cast=int))
    d = {"x": "1"}
    inst = Thing(d, {"zz": 1}, None, [1])
    assert impl.raw(inst) is d and d == {"x": 1}


def test_positional_dict_rewritten_in_place_and_shared_afterwards(impl):
    @impl.model
    class Thing:
        x = Field(cast=int)
        y = Field(cast=int, default="5")
        p = ProxyField(pair)
        m = MultiField(("lo", "hi"), proxy=lambda d, v: sum(v))

    d = {"x": "1", "p": 2, "lo": 3, "hi": 4}
    inst = Thing(d, y="6")
    assert impl.raw(inst) is d
    assert d == {"x": 1, "p": ("S", 2), "lo": 3, "hi": 4, "y": 6}
    assert inst.m == 7 and inst.p == ("C", 2)

    inst.x = "9"
    assert d["x"] == 9


def test_constructing_twice_from_one_dict_casts_again(build):
    Thing = build(x=Field(cast=lambda v: v + "!"), p=ProxyField(pair))
    d = {"x": "a", "p": 1}
    Thing(d)
    second = Thing(d)
    assert d == {"x": "a!!", "p": ("S", ("S", 1))}
    assert second.p == ("C", ("S", 1))


def test_writes_before_a_failure_stay_in_the_dict(impl):
    @impl.model
    class Thing:
        p = ProxyField(pair)
        a = Field(cast=int)
        b = Field(cast=int, default="2")
        c = Field(cast=int, factory=lambda: "3")
        z = Field()

    d = {"p": 1, "a": "1"}
    inst = Thing.__new__(Thing)
    with pytest.raises(ValueError, match=r"^Missing key \[z\] to construct Thing$"):
        Thing.__init__(inst, d, b="7")
    assert d == {"p": ("S", 1), "a": 1, "b": 7, "c": 3}
    assert inst._data is d
    assert inst._compounds == {"p": ("C", 1)}


def test_callers_keyword_mapping_is_not_consumed(impl, build):
    Thing = build(x=Field(), m=MultiField(("lo", "hi"), proxy=lambda d, v: v))
    kwargs = {"x": 1, "lo": 2, "hi": 3}
    Thing(**kwargs)
    inst = Thing.__new__(Thing)
    Thing.__init__(inst, **kwargs)
    assert kwargs == {"x": 1, "lo": 2, "hi": 3}
    assert impl.raw(inst) == {"x": 1}


# --- defaults and factories ------------------------------------------------------


@pytest.mark.parametrize("kind", ["basic", "compound", "multi"])
def test_default_object_passed_to_cast_every_time_without_copy(build, kind):
    default = ["shared"]
    seen = []

    def cast(value):
        seen.append(value)
        return value

    if kind == "basic":
        Thing = build(f=Field(cast=cast, default=default))
    elif kind == "compound":
        Thing = build(f=ProxyField(lambda v: (cast(v), v), default=default))
    else:
        Thing = build(f=MultiField(("lo",), proxy=lambda d, v: v, cast=cast, default=default))
    a, b = Thing(), Thing()
    assert len(seen) == 2
    assert seen[0] is default and seen[1] is default
    assert a.f is default and b.f is default


@pytest.mark.parametrize("kind", ["basic", "compound", "multi"])
def test_factory_called_once_per_construction_that_needs_it(build, kind):
    calls = Calls()
    factory = calls.factory("factory")
    if kind == "basic":
        Thing = build(f=Field(factory=factory))
    elif kind == "compound":
        Thing = build(f=ProxyField(pair, factory=factory))
    else:
        Thing = build(f=MultiField(("lo",), proxy=lambda d, v: v, factory=factory))
    Thing()
    Thing()
    assert calls == [("factory",), ("factory",)]
    Thing(f=1)
    assert len(calls) == 2


def test_compound_and_multi_use_declaration_at_construction_basic_uses_cast_table(impl, build):
    calls = Calls()
    x = Field(cast=calls.cast("x-old"))
    p = ProxyField(cast=calls.cast("p-old", pair))
    m = MultiField(("lo",), proxy=calls.proxy("m-proxy-old"), cast=calls.cast("m-old"))
    Thing = build(x=x, p=p, m=m)

    x.cast = calls.cast("x-new")
    p.cast = calls.cast("p-new", pair)
    m.cast = calls.cast("m-new")
    m.proxy = calls.proxy("m-proxy-new")
    inst = Thing(x=1, p=2, m=3)
    assert calls == [("p-new", 2), ("m-new", 3), ("m-proxy-new", impl.raw(inst), 3), ("x-old", 1)]


# --- compound cast results ---------------------------------------------------------


def counted(items, drawn):
    for item in items:
        drawn.append(item)
        yield item


@pytest.mark.parametrize(
    "result, compound, stored",
    [
        ((1, 2), 1, 2),
        ([1, 2], 1, 2),
        ("ab", "a", "b"),
        ({"k": 1, "l": 2}, "k", "l"),
        (lambda: iter([1, 2]), 1, 2),
    ],
    ids=["tuple", "list", "str", "dict", "iterator"],
)
def test_compound_cast_result_unpacks_into_two(impl, build, result, compound, stored):
    Thing = build(p=ProxyField(lambda v: result() if callable(result) else result))
    inst = Thing(p=0)
    assert inst.p == compound and impl.raw(inst) == {"p": stored}


@pytest.mark.parametrize(
    "items, message",
    [
        ((1, 2, 3), "too many values to unpack (expected 2)"),
        ([1, 2, 3], "too many values to unpack (expected 2)"),
        ((1,), "need more than 1 value to unpack"),
        ([1], "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ([], "need more than 0 values to unpack"),
    ],
    ids=["tuple-3", "list-3", "tuple-1", "list-1", "tuple-0", "list-0"],
)
@pytest.mark.native_only
def test_compound_cast_result_of_wrong_length(build, items, message):
    Thing = build(p=ProxyField(lambda v: items))
    d = {"p": "raw"}
    inst = Thing.__new__(Thing)
    with pytest.raises(ValueError) as excinfo:
        Thing.__init__(inst, d)
    assert str(excinfo.value) == message
    assert d == {"p": "raw"}
    assert inst._compounds == {}


@pytest.mark.parametrize(
    "items, drawn_count, message",
    [
        ([1, 2, 3, 4], 3, "too many values to unpack (expected 2)"),
        ([1, 2, 3], 3, "too many values to unpack (expected 2)"),
        ([1], 1, "need more than 1 value to unpack"),
        ([], 0, "need more than 0 values to unpack"),
    ],
    ids=["four", "three", "one", "none"],
)
@pytest.mark.native_only
def test_compound_cast_iterator_of_wrong_length(build, items, drawn_count, message):
    drawn = []
    Thing = build(p=ProxyField(lambda v: counted(items, drawn)))
    with pytest.raises(ValueError) as excinfo:
        Thing(p=0)
    assert str(excinfo.value) == message
    assert len(drawn) == drawn_count


@pytest.mark.parametrize("result", [5, None, object()], ids=["int", "None", "object"])
def test_compound_cast_result_not_iterable(build, result):
    Thing = build(p=ProxyField(lambda v: result))
    with pytest.raises(TypeError):
        Thing(p=0)


def test_optional_compound_given_none_by_keyword_does_not_unpack(build):
    calls = Calls()
    Thing = build(p=ProxyField(calls.cast("p", pair), optional=True))
    with pytest.raises(TypeError):
        Thing(p=None)
    assert calls == []


# --- errors from application code propagate unchanged -----------------------------


def raising(exc):
    def call(*args, **kwargs):
        raise exc

    return call


class FlakyField(Field):
    """Its ``metadata`` and item access can be made to fail after decoration."""

    failure = None

    @property
    def metadata(self):
        if self.failure is not None:
            raise self.failure
        return self.__dict__["metadata"]

    @metadata.setter
    def metadata(self, value):
        self.__dict__["metadata"] = value


class FlakyItem(Field):
    failure = None

    def __getitem__(self, key):
        if key == "default":
            raise self.failure
        return super().__getitem__(key)


def dict_raising(method, exc):
    return type("Failing", (dict,), {method: raising(exc)})


def propagation_case(build, case, boom):
    """Return (model class, positional args, keyword args) for a failing construction."""
    if case == "basic-cast":
        return build(x=Field(cast=raising(boom))), (), {"x": 1}
    if case == "basic-factory":
        return build(x=Field(factory=raising(boom))), (), {}
    if case == "compound-cast":
        return build(p=ProxyField(raising(boom))), (), {"p": 1}
    if case == "compound-factory":
        return build(p=ProxyField(pair, factory=raising(boom))), (), {}
    if case == "multi-cast":
        return build(m=MultiField(("lo",), proxy=lambda d, v: v, cast=raising(boom))), (), {"m": 1}
    if case == "multi-proxy":
        return build(m=MultiField(("lo",), proxy=raising(boom))), (), {"lo": 1}
    if case == "multi-factory":
        return build(m=MultiField(("lo",), proxy=lambda d, v: v, factory=raising(boom))), (), {}
    if case == "declaration-metadata":
        decl = FlakyField(default=1)
        Thing = build(x=decl)
        decl.failure = boom
        return Thing, (), {}
    if case == "declaration-item":
        decl = FlakyItem(default=1)
        decl.failure = boom
        return build(x=decl), (), {}
    if case == "dict-keys":
        return build(x=Field()), (dict_raising("keys", boom)(x=1),), {}
    if case == "dict-get":
        return build(p=ProxyField(pair)), (dict_raising("get", boom)(p=1),), {}
    if case == "dict-contains":
        return build(x=Field()), (dict_raising("__contains__", boom)(x=1),), {}
    if case == "dict-getitem":
        return build(x=Field()), (dict_raising("__getitem__", boom)(x=1),), {}
    raise AssertionError(case)


@pytest.mark.parametrize(
    "case",
    [
        "basic-cast",
        "basic-factory",
        "compound-cast",
        "compound-factory",
        "multi-cast",
        "multi-proxy",
        "multi-factory",
        "declaration-metadata",
        "declaration-item",
        "dict-keys",
        "dict-get",
        "dict-contains",
        "dict-getitem",
    ],
)
def test_errors_of_application_code_propagate_unchanged(build, case):
    boom = Boom(case)
    Thing, args, kwargs = propagation_case(build, case, boom)
    with pytest.raises(Boom) as excinfo:
        Thing(*args, **kwargs)
    assert excinfo.value is boom


def test_non_optional_cast_gets_none_and_its_error_propagates(build):
    Thing = build(x=Field(cast=int))
    with pytest.raises(TypeError):
        Thing({"x": None})


# --- order of reads and calls --------------------------------------------------------


class Events(list):
    def __call__(self, *event):
        self.append(event)


def watched(attr):
    def get(self):
        self.events("read", attr)
        return self.__dict__[attr]

    def set(self, value):
        self.__dict__[attr] = value

    return property(get, set)


class Watched:
    """Declaration mixin: logs reads of ``cast``/``metadata`` and item access."""

    cast = watched("cast")
    metadata = watched("metadata")

    def __getitem__(self, key):
        self.events("item", key)
        if key == "optional":
            return self.__dict__["metadata"].get(key, False)
        return self.__dict__["metadata"][key]


class WatchedField(Watched, Field):
    def __init__(self, events, **kwargs):
        self.events = events
        Field.__init__(self, cast=self._logging_cast, **kwargs)

    def _logging_cast(self, value):
        self.events("cast", value)
        return value


class WatchedProxyField(WatchedField, ProxyField):
    def __init__(self, events, **kwargs):
        self.events = events
        ProxyField.__init__(self, self._logging_cast, **kwargs)

    def _logging_cast(self, value):
        self.events("cast", value)
        return value, value


class WatchedMultiField(Watched, MultiField):
    proxy = watched("proxy")

    def __init__(self, events, components, **kwargs):
        self.events = events
        MultiField.__init__(self, components, self._logging_proxy, cast=self._logging_cast, **kwargs)

    def _logging_cast(self, value):
        self.events("cast", value)
        return value

    def _logging_proxy(self, data, value):
        self.events("proxy", value)
        return value


class WatchedDict(dict):
    def __init__(self, events, items):
        super().__init__(items)
        self.events = events

    def keys(self):
        self.events("keys")
        return super().keys()

    def get(self, key, *default):
        self.events("get", key)
        return super().get(key, *default)

    def __contains__(self, key):
        self.events("contains", key)
        return super().__contains__(key)

    def __getitem__(self, key):
        self.events("getitem", key)
        return super().__getitem__(key)


def factory_of(events):
    def factory():
        events("factory")
        return "made"

    return factory


K = ("keys",)
MD = ("read", "metadata")
CAST = ("read", "cast")
PROXY = ("read", "proxy")

ORDER = [
    # id, kind, own metadata ("factory" filled in), positional items, keywords, expected events
    ("basic-keyword", "basic", {}, {}, {"x": 7}, [K, ("cast", 7)]),
    ("basic-positional", "basic", {}, {"x": 7}, {}, [K, ("contains", "x"), ("getitem", "x"), ("cast", 7)]),
    ("basic-default", "basic", {"default": 5}, {}, {}, [K, ("contains", "x"), MD, ("item", "default"), ("cast", 5)]),
    (
        "basic-factory",
        "basic",
        {"factory": None},
        {},
        {},
        [K, ("contains", "x"), MD, MD, ("item", "factory"), ("factory",), ("cast", "made")],
    ),
    ("basic-optional", "basic", {"optional": True}, {}, {}, [K, ("contains", "x"), MD, MD, MD]),
    ("compound-keyword", "compound", {}, {}, {"p": 7}, [K, CAST, ("cast", 7)]),
    ("compound-positional", "compound", {}, {"p": 7}, {}, [K, ("get", "p"), CAST, ("getitem", "p"), ("cast", 7)]),
    (
        "compound-default",
        "compound",
        {"default": 5},
        {},
        {},
        [K, ("get", "p"), MD, CAST, ("item", "default"), ("cast", 5)],
    ),
    (
        "compound-factory",
        "compound",
        {"factory": None},
        {},
        {},
        [K, ("get", "p"), MD, MD, CAST, ("item", "factory"), ("factory",), ("cast", "made")],
    ),
    ("compound-optional", "compound", {"optional": True}, {}, {}, [K, ("get", "p"), MD, MD, MD]),
    ("multi-components-keyword", "multi", {}, {}, {"lo": 1, "hi": 2}, [K, PROXY, ("proxy", [1, 2])]),
    ("multi-name-keyword", "multi", {}, {}, {"m": 7}, [K, PROXY, CAST, ("cast", 7), ("proxy", 7)]),
    (
        "multi-components-positional",
        "multi",
        {},
        {"lo": 1, "hi": 2},
        {},
        [K, ("contains", "lo"), ("contains", "hi"), PROXY, ("getitem", "lo"), ("getitem", "hi"), ("proxy", [1, 2])],
    ),
    (
        "multi-name-positional",
        "multi",
        {},
        {"hi": 1, "m": 7},
        {},
        [K, ("contains", "lo"), ("get", "m"), PROXY, CAST, ("getitem", "m"), ("cast", 7), ("proxy", 7)],
    ),
    (
        "multi-default",
        "multi",
        {"default": 5},
        {},
        {},
        [K, ("contains", "lo"), ("get", "m"), MD, PROXY, CAST, ("item", "default"), ("cast", 5), ("proxy", 5)],
    ),
    (
        "multi-factory",
        "multi",
        {"factory": None},
        {},
        {},
        [
            K,
            ("contains", "lo"),
            ("get", "m"),
            MD,
            MD,
            PROXY,
            CAST,
            ("item", "factory"),
            ("factory",),
            ("cast", "made"),
            ("proxy", "made"),
        ],
    ),
    ("multi-optional", "multi", {"optional": True}, {}, {}, [K, ("contains", "lo"), ("get", "m"), MD, MD, MD]),
]


@pytest.mark.parametrize(
    "kind, meta, items, kwargs, expected", [case[1:] for case in ORDER], ids=[case[0] for case in ORDER]
)
def test_order_of_reads_and_calls(build, kind, meta, items, kwargs, expected):
    events = Events()
    meta = dict(meta)
    if "factory" in meta:
        meta["factory"] = factory_of(events)
    if kind == "basic":
        Thing = build(x=WatchedField(events, **meta))
    elif kind == "compound":
        Thing = build(p=WatchedProxyField(events, **meta))
    else:
        Thing = build(m=WatchedMultiField(events, ("lo", "hi"), **meta))
    del events[:]
    Thing(WatchedDict(events, items), **kwargs)
    assert events == expected


def test_missing_key_after_the_same_reads_as_optional(build):
    events = Events()
    Thing = build(m=WatchedMultiField(events, ("lo", "hi")))
    del events[:]
    with pytest.raises(ValueError, match=r"^Missing key \[m\] to construct Thing$"):
        Thing(WatchedDict(events, {"lo": 1}))
    assert events == [K, ("contains", "lo"), ("contains", "hi"), ("get", "m"), MD, MD, MD]


# --- the constructor as a function ---------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda M: M(self=1),
        lambda M: M({}, self=1),
        lambda M: M.__init__(M.__new__(M), self=1),
        lambda M: M.__init__(M.__new__(M), {"x": 1}, x=1, self=1),
    ],
    ids=["class-call", "with-dict", "direct", "direct-with-others"],
)
@pytest.mark.native_only
def test_keyword_self_is_refused(build, call):
    Thing = build(x=Field(default=0))
    with pytest.raises(TypeError) as excinfo:
        call(Thing)
    assert str(excinfo.value) == "__init__() got multiple values for keyword argument 'self'"


class Name(str):
    """A keyword name that is a str but not exactly one."""


KEYWORD_CALLS = [
    # id, positional args, keyword args, _data afterwards or the error's message
    ("all-by-keyword", (), {"z": 3, "x": 1, "y": 2}, {"x": ("x", 1), "y": ("y", 2), "z": ("z", 3)}),
    ("some-by-keyword", ({"x": 1, "y": 2},), {"z": 3}, {"x": ("x", 1), "y": ("y", 2), "z": ("z", 3)}),
    ("keyword-over-dict", ({"x": 1, "y": 2, "z": 3},), {"y": 20}, {"x": ("x", 1), "y": ("y", 20), "z": ("z", 3)}),
    ("one-not-a-field", (), {"x": 1, "y": 2, "z": 3, "w": 0}, UNEXPECTED + "dict_keys(['w'])"),
    ("str-subclass-name", (), {Name("x"): 1, "y": 2, "z": 3}, {"x": ("x", 1), "y": ("y", 2), "z": ("z", 3)}),
    ("missing-one", (), {"x": 1, "z": 3}, "Missing key [y] to construct Thing"),
]


@pytest.mark.parametrize(
    "args, kwargs, expected", [case[1:] for case in KEYWORD_CALLS], ids=[case[0] for case in KEYWORD_CALLS]
)
def test_keywords_of_a_model_of_basic_fields(impl, build, args, kwargs, expected):
    # Casts run in table order whatever the keywords' order; a keyword that is
    # no field is left over after every pass.
    calls = Calls()
    Thing = build(
        x=Field(cast=calls.cast("x", lambda v: ("x", v))),
        y=Field(cast=calls.cast("y", lambda v: ("y", v))),
        z=Field(cast=calls.cast("z", lambda v: ("z", v))),
    )
    if isinstance(expected, str):
        with pytest.raises(ValueError) as excinfo:
            Thing(*fresh(args), **kwargs)
        assert str(excinfo.value) == expected
        return
    assert dict(impl.raw(Thing(*fresh(args), **kwargs))) == expected
    assert [label for label, _ in calls] == ["x", "y", "z"]


@pytest.mark.native_only
def test_keyword_naming_a_field_called_self_is_refused(build):
    Thing = build(self=Field(default=0), x=Field(default=0))
    with pytest.raises(TypeError) as excinfo:
        Thing(self=1, x=2)
    assert str(excinfo.value) == "__init__() got multiple values for keyword argument 'self'"


def test_keyword_self_refused_before_slots_are_set(build):
    Thing = build(x=Field(default=0))
    inst = Thing.__new__(Thing)
    with pytest.raises(TypeError):
        Thing.__init__(inst, {"x": 1}, self=1)
    with pytest.raises(AttributeError):
        inst._data


def test_calling_init_again_replaces_both_slots(impl, build):
    Thing = build(x=Field(cast=int, default="0"), p=ProxyField(pair, default=1))
    first = {"x": "1"}
    inst = Thing(first)
    old_compounds = inst._compounds
    assert inst.__init__({"x": "2"}) is None
    assert impl.raw(inst) is not first and impl.raw(inst) == {"x": 2, "p": ("S", 1)}
    assert inst._compounds is not old_compounds
    assert first == {"x": 1, "p": ("S", 1)}

    Thing.__init__(inst)
    assert impl.raw(inst) == {"x": 0, "p": ("S", 1)}


def test_generated_constructor_names(build):
    Thing = build(x=Field())
    init = Thing.__dict__["__init__"]
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "model.<locals>.ModelClass.__init__"


def test_class_body_init_replaces_constructor(impl):
    @impl.model
    class Thing:
        x = Field(cast=int)

        def __init__(self, value):
            self._data = {"x": value * 2}
            self._compounds = {}

    inst = Thing(3)
    assert inst.x == 6
    assert Thing.__init__.__qualname__.endswith("Thing.__init__")


def test_later_init_assignment_takes_effect_also_for_subclasses(impl, build):
    Thing = build(x=Field(cast=int))

    class Sub(Thing):
        pass

    generated = Thing.__init__
    seen = []

    def wrapper(self, *args, **kwargs):
        seen.append(kwargs)
        generated(self, *args, x="5", **kwargs)

    Thing.__init__ = wrapper
    assert Thing().x == 5 and Sub().x == 5
    assert seen == [{}, {}]

    Thing.__init__ = lambda self: None
    inst = Thing()
    with pytest.raises(AttributeError):
        impl.raw(inst)

    Thing.__init__ = generated
    with pytest.raises(ValueError, match=r"^Missing key \[x\] to construct Thing$"):
        Sub()
    assert Sub(x="2").x == 2


def test_subclass_init_can_delegate_with_super(impl, build):
    Thing = build(x=Field(cast=int), y=Field(cast=int))

    class Sub(Thing):
        def __init__(self, data=None, **kwargs):
            super().__init__(data or {}, y="9", **kwargs)

    inst = Sub(x="1")
    assert impl.raw(inst) == {"x": 1, "y": 9}


def test_subclass_shadowing_data_receives_the_assignment(impl, build):
    Thing = build(x=Field(cast=int))
    assigned = []

    class Sub(Thing):
        @property
        def _data(self):
            return self.__dict__["store"]

        @_data.setter
        def _data(self, value):
            assigned.append(value)
            self.__dict__["store"] = value

    d = {"x": "3"}
    inst = Sub(d)
    assert assigned == [d] and assigned[0] is d
    assert d == {"x": 3}
    assert impl.raw(inst) is d


# --- built-in casts of built-in values: the constructor's own results and errors -----

BUILTIN_CASES = [
    (int, "42"),
    (int, " 7 "),
    (int, "1_000"),
    (int, "abc"),
    (int, ""),
    (int, 2.9),
    (int, float("nan")),
    (int, float("inf")),
    (int, True),
    (int, None),
    (int, "9" * 5000),
    (float, "2.5"),
    (float, "1e400"),
    (float, " nan "),
    (float, "x"),
    (float, 7),
    (float, 10**400),
    (float, None),
    (float, False),
    (str, 7),
    (str, 2.5),
    (str, True),
    (str, None),
    (str, 10**5000),
    (bool, ""),
    (bool, "x"),
    (bool, 0),
    (bool, 0.0),
    (bool, None),
]


def call_outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as e:
        return ("error", type(e), str(e))
    return ("ok", type(value), value if value == value else "nan")


@pytest.mark.parametrize(
    "cast, value", BUILTIN_CASES, ids=["%s-%d" % (c.__name__, i) for i, (c, _) in enumerate(BUILTIN_CASES)]
)
@pytest.mark.parametrize("where", ["dict", "keyword", "assign"])
def test_builtin_casts_give_the_constructors_results_and_errors(impl, build, cast, value, where):
    M = build(x=Field(cast))
    expected = call_outcome(cast, value)
    if where == "dict":
        got = call_outcome(lambda: impl.raw(M({"x": value}))["x"])
    elif where == "keyword":
        got = call_outcome(lambda: impl.raw(M(x=value))["x"])
    else:
        m = M(x=cast())
        got = call_outcome(lambda: (setattr(m, "x", value), m.x)[1])
    assert got == expected


def random_numeric_texts(seed, count):
    import random

    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        sign = rng.choice(["", "", "-", "+"])
        whole = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 12)))
        part = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 10)))
        texts.append(sign + whole + (rng.choice([".", ""]) + part if rng.random() < 0.7 else ""))
    texts += [
        "0",
        "-0",
        "-0.0",
        "0.1",
        "9" * 15,
        "9" * 16,
        "1" * 18,
        "9" * 18,
        "9" * 19,
        ".5",
        "5.",
        ".",
        "1234567890.12345",
        "0.000000000000001",
        "999999999999999.9",
        "12_3",
        " 12",
        "1e5",
        "٣",
    ]
    return texts


@pytest.mark.parametrize("cast", [int, float])
def test_numeric_text_casts_agree_with_the_types_on_random_text(impl, build, cast):
    M = build(x=Field(cast))
    for text in random_numeric_texts(cast is float, 4000):
        expected = call_outcome(cast, text)
        got = call_outcome(lambda: impl.raw(M({"x": text}))["x"])
        if expected[0] == "ok" and cast is float:
            assert got[0] == "ok" and repr(got[2]) == repr(expected[2]), text  # the sign of zero too
        else:
            assert got == expected, text


# --- what a construction remembers of earlier ones ---------------------------------


class Truthy:
    """An ``optional`` value that is not a bool: its truth is asked every time."""

    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        return self.answer


def _set(key, value):
    def change(field):
        field.metadata[key] = value

    return change


def _drop(key):
    def change(field):
        del field.metadata[key]

    return change


def _replace(**metadata):
    def change(field):
        field.metadata = dict(metadata)

    return change


# Each row: what is done to the declaration between two constructions, and what
# the second one then gives for the field left out (an exception type when it fails).
METADATA_CHANGES = {
    "default added": (_set("default", 7), 7),
    "default replaced": ((lambda f: (_set("default", 7)(f), _set("default", 8)(f))), 8),
    "factory added": (_set("factory", lambda: "made"), "made"),
    "optional set": (_set("optional", True), None),
    "optional false": (_set("optional", False), ValueError),
    "optional truthy object": (_set("optional", Truthy(True)), None),
    "optional falsy object": (_set("optional", Truthy(False)), ValueError),
    "metadata replaced": (_replace(default=9), 9),
    "metadata replaced by an equal dict": (_replace(), ValueError),
}


@pytest.mark.parametrize("kind", ["basic", "compound", "multi"])
@pytest.mark.parametrize("change", list(METADATA_CHANGES), ids=list(METADATA_CHANGES))
@pytest.mark.parametrize("start", [{}, {"default": 5}, {"optional": True}], ids=["missing", "default", "optional"])
def test_fallback_rule_follows_the_metadata_between_constructions(impl, build, kind, change, start):
    """The rule of a field left out is the one its metadata gives at that
    construction, however often the same metadata gave another before."""
    if kind == "basic":
        f = Field(**start)
    elif kind == "compound":
        f = ProxyField(lambda v: (v, v), **start)
    else:
        f = MultiField(("lo",), proxy=lambda d, v: v, **start)
    Thing = build(f=f, g=Field())

    def left_out():
        """What the construction stored for the field (None: nothing, or None)."""
        try:
            inst = Thing({"g": 0})
        except ValueError:
            return ValueError
        return impl.raw(inst).get("f") if kind == "basic" else inst._compounds["f"]

    for _ in range(3):
        assert left_out() == (ValueError if not start else start.get("default"))
    action, expected = METADATA_CHANGES[change]
    if "metadata replaced" not in change:
        for key in list(start):
            _drop(key)(f)
    action(f)
    assert left_out() == expected
    assert left_out() == expected


def test_fallback_rule_changed_by_code_running_in_the_same_construction(impl, build):
    """A cast of an earlier field changes a later field's metadata: the later
    field takes the rule the changed metadata gives, though the same metadata
    gave another rule in the construction before."""
    late = Field(default=1)
    armed = []

    def cast(value):
        if armed:
            del late.metadata["default"]
            late.metadata["factory"] = lambda: "made"
        return value

    Thing = build(early=Field(cast), late=late)
    assert impl.raw(Thing({"early": 0})) == {"early": 0, "late": 1}
    assert impl.raw(Thing({"early": 0})) == {"early": 0, "late": 1}
    armed.append(True)
    assert impl.raw(Thing({"early": 0})) == {"early": 0, "late": "made"}


@pytest.mark.parametrize("factory", [list, dict])
def test_builtin_factories_give_a_new_empty_object_every_time(build, factory):
    Thing = build(f=Field(factory=factory))
    a, b = Thing(), Thing()
    assert type(a.f) is factory and a.f == factory()
    assert a.f is not b.f


class PlainInit:
    def __init__(self, *args, **kwargs):
        pass


@pytest.mark.parametrize("through", ["class", "subclass"])
def test_keywords_that_are_not_strings_fail_as_for_a_python_class(build, through):
    Thing = build(f=Field())
    if through == "subclass":
        Thing = type("Sub", (Thing,), {})
    with pytest.raises(TypeError) as ours:
        Thing(**{1: 2})
    with pytest.raises(TypeError) as python:
        PlainInit(**{1: 2})
    assert str(ours.value) == str(python.value)


def _init(self, *args, **kwargs):
    self._data, self._compounds = {"f": "init"}, {}


NEW_SAW = []


def _new_instance(cls, *args, **kwargs):
    NEW_SAW.append(kwargs)
    return object.__new__(cls)


def _made_by_new(C):
    del NEW_SAW[:]
    return C(f="1").f == 1 and NEW_SAW == [{"f": "1"}]


def _refused_as_abstract(C):
    with pytest.raises(TypeError, match="abstract"):
        C(f="1")
    return True


# What is assigned to a model class after decoration, and what calling it then gives.
CLASS_CHANGES = {
    "__init__": (lambda C: setattr(C, "__init__", _init), lambda C: C(f="1").f == "init"),
    "__new__, another object": (
        lambda C: setattr(C, "__new__", staticmethod(lambda cls, *a, **k: "new")),
        lambda C: C(f="1") == "new",
    ),
    "__new__, the instance": (lambda C: setattr(C, "__new__", staticmethod(_new_instance)), _made_by_new),
    "abstract methods": (lambda C: setattr(C, "__abstractmethods__", frozenset({"x"})), _refused_as_abstract),
    "abstract methods removed": (
        lambda C: (setattr(C, "__abstractmethods__", frozenset({"x"})), setattr(C, "__abstractmethods__", frozenset())),
        lambda C: C(f="1").f == 1,
    ),
}


@pytest.mark.parametrize("change", list(CLASS_CHANGES), ids=list(CLASS_CHANGES))
def test_calling_a_class_follows_what_is_assigned_to_it(build, change):
    """`__init__`, `__new__` and abstract methods assigned after decoration take
    effect on the next call, as on any class."""
    Thing = build(f=Field(int))
    assert Thing(f="1").f == 1
    assign, check = CLASS_CHANGES[change]
    assign(Thing)
    assert check(Thing)


# --- a cast's result lands as `data[name] = result` would put it ------------------------


def _cast_grows(data):
    data.update(("extra%d" % i, i) for i in range(40))  # a new, larger table


def _cast_moves(data):
    data["a"] = data.pop("a")  # the key's entry moves to the end


def _cast_rekeys(data):
    data["".join(["a"])] = data.pop("a")  # an equal str of its own as the key


def _cast_drops(data):
    del data["a"]


def _cast_drops_and_grows(data):
    del data["a"]
    _cast_grows(data)  # the new table holds another key where "a" was


@pytest.mark.parametrize(
    "action",
    [lambda data: None, _cast_grows, _cast_moves, _cast_rekeys, _cast_drops, _cast_drops_and_grows, dict.clear],
    ids=["as-is", "grown", "moved", "equal-key", "dropped", "dropped-and-grown", "cleared"],
)
@pytest.mark.parametrize(
    "result",
    [lambda value: [value], lambda value: value + "!", lambda value: value],
    ids=["list", "new-str", "same"],
)
def test_a_cast_result_is_stored_as_an_item_assignment_stores_it(build, action, result):
    # The cast changes the caller's dict before its result is stored: the store must
    # land where `data["a"] = result` lands now, and keep the dict's tracking by the
    # collector as that assignment keeps it.
    import gc

    def run(store):
        data = {"a": "text", "b": "keep"}

        def cast(value):
            action(data)
            return result(value)

        store(data, cast)
        return data

    def by_hand(data, cast):
        data["a"] = cast(data["a"])

    expected = run(by_hand)
    M = None

    def by_model(data, cast):
        nonlocal M
        M = build(a=Field(cast), b=Field(str, optional=True))  # b: read after the cast
        M(data)

    got = run(by_model)
    assert list(got.items()) == list(expected.items())
    assert gc.is_tracked(got) == gc.is_tracked(expected)


def _fresh_str_at(address, length):
    """A new str of `length` letters other than "ab..." made at `address` when the
    allocator hands that block out again (it nearly always does at once); else
    the last one made."""
    letters = "cdefghijklmnopqrstuvwxyz"
    # Made beforehand, so that nothing else of that size is allocated in the loop.
    parts = [["q", c * (length - 1)] for c in letters]
    made = []
    for part in parts:
        text = "".join(part)  # a new object each time
        if id(text) == address:
            return text
        made.append(text)
    return made[-1]


def _drop_key_then_clear(data, key_address):
    data.clear()  # the dict's key object for "ab" is freed
    new_key = _fresh_str_at(key_address, 2)
    data[new_key] = "other"  # entry 0 of the new table
    return new_key


def _drop_key_then_grow(data, key_address):
    del data["ab"]  # the dict's key object for "ab" is freed
    new_key = _fresh_str_at(key_address, 2)
    data[new_key] = "other"
    for i in range(8):  # the new table puts that key at entry 0
        data["k%d" % i] = i
    return new_key


@pytest.mark.parametrize("action", [_drop_key_then_clear, _drop_key_then_grow], ids=["cleared", "grown"])
def test_a_cast_result_is_stored_under_the_name_when_the_dicts_key_object_is_gone(build, action):
    # The dict's key for the field is an equal str of its own, which only the dict
    # holds; the cast drops it, and another key made in its memory takes the entry it
    # was read from.  The result goes under "ab", as `data["ab"] = result` puts it.
    def run(store):
        key = "".join(["a", "b"])  # not the interned name
        data = {key: "text"}
        key_address = id(key)
        del key
        made = []

        def cast(value):
            made.append(action(data, key_address))
            return "cast"

        store(data, cast)
        # Which text the new key got depends on the allocator, not on the store.
        return sorted(("new" if k == made[0] else k, v) for k, v in data.items())

    def by_hand(data, cast):
        data["ab"] = cast(data["ab"])

    def by_model(data, cast):
        build(ab=Field(cast))(data)

    assert run(by_model) == run(by_hand)


@pytest.mark.parametrize("source", ["dict", "factory"])
def test_the_value_a_cast_was_given_is_released_before_its_result_is_stored(build, source):
    # `data[name] = cast(value)` lets go of `value` once the cast returns, before the
    # store: a finalizer that writes the dict then runs before the store, which wins.
    # (A keyword's value is held by the caller's call until the constructor returns.)
    def run(engine_build):
        data = {}

        class Raw:
            def __del__(self):
                data["ab"] = "finalizer"

        def cast(value):
            data.pop("ab", None)  # the dict no longer holds the value either
            return "cast"

        if source == "factory":
            engine_build(ab=Field(cast, factory=Raw))(data)
        else:
            data["ab"] = Raw()
            engine_build(ab=Field(cast))(data)
        return data

    def by_hand(ab):
        class Stand:
            def __init__(self, data):
                if "ab" in data:
                    data["ab"] = ab.cast(data["ab"])
                else:
                    data["ab"] = ab.cast(ab["factory"]())

        return Stand

    assert run(build) == run(by_hand) == {"ab": "cast"}


@pytest.mark.parametrize(
    "given, keywords",
    [({"a": "text", "b": "7", "c": "same"}, {}), ({"b": "7"}, {}), ({}, {"b": "8"})],
    ids=["held", "defaults", "keyword"],
)
def test_a_watched_dict_is_told_of_each_store(build, given, keywords):
    # A C watcher of the caller's dict hears of every change the construction makes,
    # as it hears of `data[name] = value`: a key the dict holds stored again, and a key
    # that a default, a factory or a keyword adds.
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "add_dict_watcher"):
        pytest.skip("no dict watchers here")
    M = build(
        a=Field(lambda text: text + "!", default="text"),
        b=Field(int, factory=lambda: "7"),
        c=Field(str, default="same"),
    )

    def events(store):
        data = dict(given)
        wid = _testcapi.add_dict_watcher(0)
        try:
            _testcapi.watch_dict(wid, data)
            store(data)
            return list(_testcapi.get_dict_watcher_events())  # the module clears its own list
        finally:
            _testcapi.clear_dict_watcher(wid)

    def by_hand(data):
        data["a"] = data.get("a", "text") + "!"
        data["b"] = int(keywords.get("b", data.get("b", "7")))
        data["c"] = data.get("c", "same")  # the same object back: no event

    assert events(lambda data: M(data, **keywords)) == events(by_hand) != []


@pytest.mark.parametrize("given", [{"a": "1", "b": "2"}, {"b": "2"}], ids=["held", "added"])
@pytest.mark.parametrize("cast", [int, lambda text: text + "!"], ids=["builtin", "python"])
def test_each_store_gives_the_dict_a_tag_of_its_own(build, cast, given):
    # Where dicts carry version tags, a changed dict has a new one, and no later change
    # of any dict is given the same: caches keyed by the tag rely on both, whether the
    # store replaces a value the dict holds or adds the key.
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "dict_get_version"):
        pytest.skip("no version tags here")
    data = dict(given)
    seen = []

    def tags(value):  # once `a` is stored: the dict's tag, then the next new dict's
        seen.extend([_testcapi.dict_get_version(data), _testcapi.dict_get_version({})])
        return value

    M = build(a=Field(cast, default="1"), b=Field(tags))
    before = _testcapi.dict_get_version(data)
    M(data)
    assert before < seen[0] < seen[1]


@pytest.mark.parametrize("source", ["factory", "cast"])
def test_a_key_equal_to_the_name_added_before_the_store_takes_the_value(build, source):
    # Each field is absent when read; its factory (or the cast of its default) puts an
    # equal str of its own under the name, and the store then gives that key the value,
    # as `data[name] = value` does: one entry a field, keeping the dict's key object.
    names = ["ab", "cd"]

    def run(store):
        data = {}
        keys = {name: "".join(list(name)) for name in names}  # not the interned names

        def sneak(name):
            def sneak(value=None):
                data[keys[name]] = "sneaked"
                return "made " + name

            return sneak

        store(data, sneak)
        return [(k is keys[k], v) for k, v in data.items()]

    def by_hand(data, sneak):
        for name in names:
            data[name] = sneak(name)() if source == "factory" else sneak(name)("default")

    def by_model(data, sneak):
        if source == "factory":
            fields = {name: Field(lambda v: v, factory=sneak(name)) for name in names}
        else:
            fields = {name: Field(sneak(name), default="default") for name in names}
        build(**fields)(data)

    assert run(by_model) == run(by_hand) == [(True, "made ab"), (True, "made cd")]


def _dict_image(data):
    """What a dict's own store leaves in a str-keyed dict of this build (3.11+ with the
    GIL): its count, its keys table's sizes, kind, keys version, room and entry count,
    its index slots, and which key object each entry holds with what value."""
    import ctypes

    keys = ctypes.c_void_p.from_address(id(data) + 32).value  # ma_keys, after ma_used and the tag
    log2_index_bytes = ctypes.c_uint8.from_address(keys + 9).value
    head = ctypes.string_at(keys + 8, 3) + ctypes.string_at(keys + 12, 20)  # sizes, kind; keys version, room, entries
    indices = ctypes.string_at(keys + 32, 1 << log2_index_bytes)
    entries = [(id(k), v) for k, v in data.items()]
    return ctypes.c_ssize_t.from_address(id(data) + 16).value, head, indices, entries


def _with_keys_version(data):
    import ctypes

    data.update(f1="given", f2="given", f3="given", f4="given", f5="given", f6="given")  # room for two more
    keys = ctypes.c_void_p.from_address(id(data) + 32).value
    ctypes.c_uint32.from_address(keys + 12).value = 12345  # as a specialised lookup leaves it


def _full_table(data):
    for i in range(5):  # an 8-slot table with no room left
        data[sys.intern("f%d" % i)] = "given"


def _with_a_deleted_key(data):
    data.update(f0="gone", f1="given", f2="gone", f3="given", f4="given", f5="given")
    del data["f0"], data["f2"]  # slots the next keys take, in a table with room for them


@pytest.mark.skipif(
    sys.version_info < (3, 11) or sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="the dict layout read here is that of 3.11+ with the GIL",
)
@pytest.mark.parametrize(
    "prepare",
    [lambda data: None, lambda data: data.update(f3="given"), _full_table, _with_a_deleted_key, _with_keys_version],
    ids=["empty", "one-given", "full-table", "deleted-keys", "keys-version"],
)
def test_keys_the_dict_lacks_are_added_as_item_assignment_adds_them(build, prepare):
    # Defaults and factories go into the caller's dict: its table must end exactly as
    # `data[name] = value` leaves it, slot for slot (a deletion's slot reused as the
    # interpreter reuses it, a full table grown, the keys version that specialised
    # lookups trust dropped), and tracked by the collector as that leaves it.
    import gc

    names = [sys.intern("f%d" % i) for i in range(7)]  # the key objects both sides store
    M = build(tags=Field(list, factory=list), **{name: Field(str, default="d" + name) for name in names})

    def run(store):
        data = {}
        prepare(data)
        store(data)
        return data

    def by_hand(data):
        data["tags"] = []  # a list: the dict is one to track from now on
        for name in names:
            if name not in data:
                data[name] = "d" + name

    expected, got = run(by_hand), run(M)
    assert _dict_image(got) == _dict_image(expected)
    assert gc.is_tracked(got) == gc.is_tracked(expected)


def _names_sharing_a_slot(slots=8):
    """Two field names whose hashes start their probe at the same slot of a table of
    `slots` slots (this process's hash seed decides which)."""
    first = {}
    for i in range(10000):
        name = sys.intern("k%d" % i)
        other = first.setdefault(hash(name) & (slots - 1), name)
        if other is not name:
            return other, name
    raise AssertionError("no two names share a slot")


def test_a_key_past_a_deleted_one_in_its_probe_is_found(build):
    # `second` is stored past `first`'s slot, where its own probe starts; once `first`
    # is deleted that slot marks a deletion, not an empty slot, and the lookup of
    # `second` must go on past it.
    first, second = _names_sharing_a_slot()
    M = build(**{second: Field(int), first: Field(int, default=0)})  # not found at its own entry's number
    data = {first: "1", second: "2"}
    del data[first]
    M(data)
    assert list(data.items()) == [(second, 2), (first, 0)]
