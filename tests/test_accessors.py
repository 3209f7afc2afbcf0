"""Reading and writing field attributes through the accessors of a model class.

Instances are made without the constructor (``M.__new__(M)`` and the two
storage slots set by hand), so only the accessors are exercised here.
"""

import types

import pytest
from conftest import bare

from tessaril.fields.bases import Field, MultiField, ProxyField

# Each test runs once per implementation of the engine (conftest's `impl`), and those
# that decorate or read a model get it as their `impl` argument (or through `env`).
pytestmark = [pytest.mark.behaviour, pytest.mark.usefixtures("impl")]


def error_of(action):
    try:
        action()
    except Exception as exc:  # noqa: BLE001 - the error is the result
        return exc
    raise AssertionError("no error raised")


def same_error(first, second):
    return type(first) is type(second) and str(first) == str(second)


def reference_delete_error(class_name):
    """What deleting through a descriptor with ``__get__``/``__set__`` only gives."""
    ref = type(
        class_name, (), {"__get__": lambda self, instance, owner: None, "__set__": lambda self, instance, value: None}
    )
    host = type("Host", (), {"attr": ref()})()
    return error_of(lambda: delattr(host, "attr"))


def generator(items, log):
    for item in items:
        log.append(("drawn", item))
        yield item
    log.append("exhausted")


class Env:
    """A freshly decorated model whose casts and proxies record their calls."""

    def __init__(self, impl):
        self.log = log = []
        self.proxied = proxied = []

        def number(value):
            log.append(("number", value))
            return int(value)

        def split(value):
            log.append(("split", value))
            return "compound:%s" % (value,), "stored:%s" % (value,)

        def span_cast(value):
            log.append(("span", value))
            return value

        def spread(data, value):
            log.append(("spread", value))
            result = ["spread", value]
            proxied.append((data, value, result))
            if isinstance(value, tuple):
                data["lo"], data["hi"] = value
            return result

        @impl.model
        class Sample:
            plain = Field(cast=number)
            maybe = Field(cast=number, optional=True)
            pair = ProxyField(cast=split)
            maybe_pair = ProxyField(cast=split, optional=True)
            other_pair = ProxyField(cast=lambda value: ("other", value))
            shape = ProxyField(cast=lambda make: make())
            span = MultiField(("lo", "hi"), proxy=spread, cast=span_cast)
            maybe_span = MultiField(("a", "b"), proxy=spread, cast=span_cast, optional=True)
            other_span = MultiField(
                ("c", "d"), proxy=lambda data, value: ("other", value), cast=lambda value: ("other cast", value)
            )

        self.M = Sample

    def desc(self, name):
        return vars(self.M)[name]


@pytest.fixture
def env(impl):
    return Env(impl)


# --------------------------------------------------------------------------
# Basic fields


class TestFieldRead:
    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_returns_the_stored_object(self, env, name):
        stored = object()
        assert getattr(bare(env.M, {name: stored}), name) is stored
        assert env.log == []

    def test_absent_required_field_raises_key_error(self, env):
        with pytest.raises(KeyError) as excinfo:
            bare(env.M, {"maybe": 1}).plain
        assert excinfo.value.args == ("plain",)

    @pytest.mark.parametrize("data", [{}, {"maybe": None}], ids=["absent", "stored-none"])
    def test_optional_field_reads_none(self, env, data):
        assert bare(env.M, data).maybe is None

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_value_dictionary_never_set(self, env, name):
        inst = bare(env.M, compounds={})
        assert same_error(error_of(lambda: getattr(inst, name)), error_of(lambda: inst._data))
        assert isinstance(error_of(lambda: getattr(inst, name)), AttributeError)

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_read_on_the_class(self, env, name):
        with pytest.raises(AttributeError) as excinfo:
            getattr(env.M, name)
        assert str(excinfo.value) == "'NoneType' object has no attribute '_data'"
        assert not hasattr(env.M, name)
        assert name in vars(env.M)

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_owner_argument_is_ignored(self, env, name):
        desc = env.desc(name)
        inst = bare(env.M, {name: "v"})
        for owner in (None, env.M, 42):
            assert type(desc).__get__(desc, inst, owner) == "v"


class _Key(str):
    """A str subclass: a dict holding one is no longer a table of exact strs."""


def _fresh(text):
    """An equal str that is not the same object (as keys parsed from a file are)."""
    return "".join(list(text))


# Field names of every str kind and length (one- two- and four-byte, past the
# short-name comparison, ASCII ones on either side of its word sizes); the
# optional one reads None when absent.
READ_NAMES = [
    "a",
    "caf\u00e9",
    "\u0436\u0443\u043a",
    "\U0001d4b3x",
    "a_field_name_of_more_than_sixteen",
    "seven_7",
    "eight_88",
    "nine_9999",
    "sixteen_16_chars",
    "seventeen_17chars",
]


def _moved(d, name):
    value = d.pop(name)
    d[name] = value


def _grown(d, count):
    for i in range(count):
        d[_fresh("filler %d" % i)] = i


def _split_dict():
    class Holder:
        pass

    holder = Holder()
    for i, name in enumerate(READ_NAMES):
        setattr(holder, name, i)
    return holder.__dict__


READ_CHANGES = {
    "unchanged": lambda d: None,
    "key moved": lambda d: _moved(d, READ_NAMES[0]),
    "all moved": lambda d: [_moved(d, n) for n in list(d)],
    "earlier key deleted": lambda d: d.pop(READ_NAMES[1]),
    "value replaced": lambda d: d.update({READ_NAMES[2]: "new"}),
    "field deleted": lambda d: d.pop(READ_NAMES[0]),
    "optional deleted": lambda d: d.pop(READ_NAMES[4]),
    "cleared": lambda d: d.clear(),
    "grown to two-byte indices": lambda d: _grown(d, 300),
    "grown to four-byte indices": lambda d: _grown(d, 50000),
    "a non-str key": lambda d: d.update({1: 1}),
    "a non-str key, removed": lambda d: (d.update({1: 1}), d.pop(1)),
    "a str-subclass key for a field": lambda d: (d.pop(READ_NAMES[0]), d.update({_Key(READ_NAMES[0]): "sub"})),
}


class TestFieldReadFollowsTheDict:
    """A read finds what ``_data[name]`` (``_data.get(name)`` when optional) finds,
    whatever happened to the dict since the previous read of the same field."""

    @pytest.fixture
    def model_class(self, impl):
        return impl.model(type("Kinds", (), {name: Field(optional=name == READ_NAMES[4]) for name in READ_NAMES}))

    def check(self, inst, d):
        for name in READ_NAMES:
            if name == READ_NAMES[4]:
                assert getattr(inst, name) is d.get(name)
            elif name in d:
                assert getattr(inst, name) is d[name]
            else:
                with pytest.raises(KeyError) as excinfo:
                    getattr(inst, name)
                assert excinfo.value.args == (name,)

    @pytest.mark.parametrize("change", list(READ_CHANGES), ids=list(READ_CHANGES))
    @pytest.mark.parametrize(
        "make",
        [
            lambda: {_fresh(n): object() for n in READ_NAMES},
            lambda: {n: object() for n in READ_NAMES},
            _split_dict,
        ],
        ids=["parsed keys", "same keys", "split table"],
    )
    def test_read_after_change(self, model_class, make, change):
        d = make()
        inst = bare(model_class, d)
        self.check(inst, d)
        READ_CHANGES[change](d)
        self.check(inst, d)
        self.check(inst, d)

    def test_one_field_over_records_of_different_orders(self, model_class):
        """Where the field sits moves from one record to the next."""
        records = [{_fresh(n): (i, n) for n in (READ_NAMES[i:] + READ_NAMES[:i])} for i in range(len(READ_NAMES))]
        for _ in range(2):
            for d in records:
                self.check(bare(model_class, d), d)


class TestFieldWrite:
    def test_stores_the_cast_result(self, impl, env):
        data = {"other": "kept", "plain": 1}
        inst = bare(env.M, data)
        inst.plain = "7"
        assert env.log == [("number", "7")]
        assert impl.raw(inst) is data
        assert data == {"other": "kept", "plain": 7}
        assert inst.plain == 7

    def test_returns_none(self, env):
        desc = env.desc("plain")
        inst = bare(env.M, {})
        assert type(desc).__set__(desc, inst, "3") is None
        assert inst._data == {"plain": 3}

    def test_optional_none_is_stored_without_the_cast(self, env):
        inst = bare(env.M, {"maybe": 4})
        inst.maybe = None
        assert inst._data == {"maybe": None}
        assert env.log == []
        inst.maybe = "5"
        assert inst._data == {"maybe": 5}
        assert env.log == [("number", "5")]

    def test_required_none_goes_through_the_cast(self, env):
        inst = bare(env.M, {"plain": 1})
        with pytest.raises(TypeError):
            inst.plain = None
        assert env.log == [("number", None)]
        assert inst._data == {"plain": 1}

    def test_cast_error_propagates_and_nothing_is_stored(self, env):
        inst = bare(env.M, {"plain": 1})
        with pytest.raises(ValueError, match="invalid literal for int"):
            inst.plain = "x"
        assert inst._data == {"plain": 1}

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_value_dictionary_never_set_after_the_cast(self, env, name):
        inst = bare(env.M, compounds={})
        error = error_of(lambda: setattr(inst, name, "8"))
        assert same_error(error, error_of(lambda: inst._data))
        assert env.log == [("number", "8")]

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_delete_is_refused(self, env, name):
        inst = bare(env.M, {name: 1})
        error = error_of(lambda: delattr(inst, name))
        assert same_error(error, reference_delete_error("FieldProperty"))
        assert inst._data == {name: 1}

    def test_later_changes_to_the_declaration_do_not_matter(self, impl, env):
        decl = impl.model_fields(env.M)["plain"]
        decl.cast = str
        decl.metadata["optional"] = True
        desc = env.desc("plain")
        desc.name = "maybe"
        inst = bare(env.M, {})
        with pytest.raises(KeyError):
            inst.plain
        inst.plain = "9"
        assert inst._data == {"plain": 9}


# --------------------------------------------------------------------------
# Compound fields


class TestCompoundRead:
    def test_returns_the_compound_object(self, env):
        stored = object()
        inst = bare(env.M, {"pair": "other"}, {"pair": stored})
        assert inst.pair is stored

    def test_absent_entry_raises_key_error(self, env):
        with pytest.raises(KeyError) as excinfo:
            bare(env.M, {"pair": 1}, {"maybe_pair": 1}).pair
        assert excinfo.value.args == ("pair",)

    def test_compound_dictionary_never_set(self, env):
        inst = bare(env.M, {"pair": 1})
        error = error_of(lambda: inst.pair)
        assert isinstance(error, AttributeError)
        assert same_error(error, error_of(lambda: inst._compounds))

    def test_read_on_the_class(self, env):
        with pytest.raises(AttributeError) as excinfo:
            env.M.pair
        assert str(excinfo.value) == "'NoneType' object has no attribute '_compounds'"
        assert not hasattr(env.M, "pair")

    def test_delete_is_refused(self, env):
        inst = bare(env.M, {"pair": 1}, {"pair": 2})
        error = error_of(lambda: delattr(inst, "pair"))
        assert same_error(error, reference_delete_error("CompoundProperty"))
        assert (inst._data, inst._compounds) == ({"pair": 1}, {"pair": 2})


class TestCompoundWrite:
    def test_stores_both_items(self, impl, env):
        inst = bare(env.M, {"plain": 1}, {"span": 2})
        desc = env.desc("pair")
        assert type(desc).__set__(desc, inst, 5) is None
        assert env.log == [("split", 5)]
        assert inst._compounds == {"span": 2, "pair": "compound:5"}
        assert impl.raw(inst) == {"plain": 1, "pair": "stored:5"}
        assert inst.pair == "compound:5"

    @pytest.mark.parametrize(
        "make, compound, stored",
        [
            (lambda log: ("c", "s"), "c", "s"),
            (lambda log: ["c", "s"], "c", "s"),
            (lambda log: "cs", "c", "s"),
            (lambda log: {"c": 1, "s": 2}, "c", "s"),
            (lambda log: generator(["c", "s"], log), "c", "s"),
        ],
        ids=["tuple", "list", "str", "dict", "generator"],
    )
    def test_accepted_results(self, env, make, compound, stored):
        inst = bare(env.M, {}, {})
        inst.shape = lambda: make(env.log)
        assert inst._compounds == {"shape": compound}
        assert inst._data == {"shape": stored}

    def test_generator_is_drawn_to_its_end(self, env):
        inst = bare(env.M, {}, {})
        inst.shape = lambda: generator(["c", "s"], env.log)
        assert env.log == [("drawn", "c"), ("drawn", "s"), "exhausted"]

    @pytest.mark.parametrize(
        "make, message",
        [
            (lambda log: (1, 2, 3), "too many values to unpack (expected 2)"),
            (lambda log: [1, 2, 3, 4], "too many values to unpack (expected 2)"),
            (lambda log: "abc", "too many values to unpack (expected 2)"),
            (lambda log: generator([1, 2, 3, 4], log), "too many values to unpack (expected 2)"),
            (lambda log: (1,), "need more than 1 value to unpack"),
            (lambda log: [1], "need more than 1 value to unpack"),
            (lambda log: generator([1], log), "need more than 1 value to unpack"),
            (lambda log: (), "need more than 0 values to unpack"),
            (lambda log: [], "need more than 0 values to unpack"),
            (lambda log: "", "need more than 0 values to unpack"),
            (lambda log: generator([], log), "need more than 0 values to unpack"),
        ],
    )
    @pytest.mark.native_only
    def test_wrong_number_of_items(self, env, make, message):
        inst = bare(env.M, {"shape": "old"}, {"shape": "old compound"})
        with pytest.raises(ValueError) as excinfo:
            inst.shape = lambda: make(env.log)
        assert str(excinfo.value) == message
        assert inst._data == {"shape": "old"}
        assert inst._compounds == {"shape": "old compound"}

    def test_generator_with_three_items_fails_after_the_third(self, env):
        inst = bare(env.M, {}, {})
        with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
            inst.shape = lambda: generator([1, 2, 3, 4], env.log)
        assert env.log == [("drawn", 1), ("drawn", 2), ("drawn", 3)]
        assert inst._data == {} and inst._compounds == {}

    @pytest.mark.parametrize("result", [5, None, object()])
    def test_result_that_is_not_iterable(self, env, result):
        inst = bare(env.M, {}, {})
        with pytest.raises(TypeError):
            inst.shape = lambda: result
        assert inst._data == {} and inst._compounds == {}

    def test_optional_none_does_not_unpack(self, env):
        inst = bare(env.M, {"maybe_pair": 1}, {"maybe_pair": 2})
        with pytest.raises(TypeError):
            inst.maybe_pair = None
        assert env.log == []
        assert (inst._data, inst._compounds) == ({"maybe_pair": 1}, {"maybe_pair": 2})
        inst.maybe_pair = 3
        assert env.log == [("split", 3)]
        assert inst.maybe_pair == "compound:3"

    def test_cast_error_propagates_and_nothing_is_stored(self, env):
        boom = LookupError("no shape")

        def make():
            raise boom

        inst = bare(env.M, {}, {})
        with pytest.raises(LookupError) as excinfo:
            inst.shape = make
        assert excinfo.value is boom
        assert inst._data == {} and inst._compounds == {}

    def test_cast_runs_before_the_instance_is_touched(self, env):
        inst = bare(env.M)
        error = error_of(lambda: setattr(inst, "pair", 1))
        assert env.log == [("split", 1)]
        assert same_error(error, error_of(lambda: inst._compounds))

    def test_compound_kept_when_value_dictionary_is_missing(self, env):
        inst = bare(env.M, compounds={})
        error = error_of(lambda: setattr(inst, "pair", 1))
        assert same_error(error, error_of(lambda: inst._data))
        assert inst._compounds == {"pair": "compound:1"}

    def test_renamed_descriptor_uses_the_new_key_and_cast(self, env):
        desc = env.desc("pair")
        desc.name = "other_pair"
        inst = bare(env.M, {}, {})
        inst.pair = 1
        assert env.log == []
        assert inst._compounds == {"other_pair": "other"}
        assert inst._data == {"other_pair": 1}
        inst._compounds["other_pair"] = "read"
        assert inst.pair == "read"
        desc.name = "pair"
        inst.pair = 2
        assert env.log == [("split", 2)]

    def test_renamed_to_a_basic_field_uses_its_cast(self, env):
        env.desc("pair").name = "plain"
        inst = bare(env.M, {}, {})
        with pytest.raises(TypeError):
            inst.pair = "6"
        assert env.log == [("number", "6")]
        assert inst._data == {} and inst._compounds == {}

    @pytest.mark.parametrize("name", ["nope", ("pair", "plain")])
    def test_renamed_to_an_unknown_name(self, env, name):
        env.desc("pair").name = name
        inst = bare(env.M, {}, {})
        with pytest.raises(KeyError) as excinfo:
            inst.pair = 1
        assert excinfo.value.args == (name,)
        assert env.log == []
        assert inst._data == {} and inst._compounds == {}


# --------------------------------------------------------------------------
# Multi-fields


class TestMultiRead:
    @pytest.mark.parametrize("name", ["span", "maybe_span"])
    def test_returns_the_compound_object(self, env, name):
        stored = object()
        assert getattr(bare(env.M, {}, {name: stored}), name) is stored

    def test_absent_entry_raises_key_error(self, env):
        with pytest.raises(KeyError) as excinfo:
            bare(env.M, {"span": 1}, {"maybe_span": 1}).span
        assert excinfo.value.args == ("span",)

    def test_compound_dictionary_never_set(self, env):
        inst = bare(env.M, {"span": 1})
        error = error_of(lambda: inst.span)
        assert isinstance(error, AttributeError)
        assert same_error(error, error_of(lambda: inst._compounds))

    def test_read_on_the_class(self, env):
        with pytest.raises(AttributeError) as excinfo:
            env.M.span
        assert str(excinfo.value) == "'NoneType' object has no attribute '_compounds'"
        assert not hasattr(env.M, "span")

    def test_delete_is_refused(self, env):
        inst = bare(env.M, {}, {"span": 2})
        error = error_of(lambda: delattr(inst, "span"))
        assert same_error(error, reference_delete_error("MultiValueProperty"))
        assert inst._compounds == {"span": 2}


class TestMultiWrite:
    def test_stores_what_the_proxy_returns(self, impl, env):
        data = {"plain": 1}
        inst = bare(env.M, data, {"pair": 2})
        desc = env.desc("span")
        value = (3, 4)
        assert type(desc).__set__(desc, inst, value) is None
        ((seen_data, seen_value, result),) = env.proxied
        assert seen_data is data
        assert seen_value is value
        assert inst.span is result
        assert inst._compounds == {"pair": 2, "span": result}
        assert impl.raw(inst) == {"plain": 1, "lo": 3, "hi": 4}
        assert env.log == [("span", value), ("spread", value)]

    def test_cast_result_is_not_unpacked(self, env):
        inst = bare(env.M, {}, {})
        value = (1, 2, 3)
        env.desc("other_span").__set__(inst, value)
        assert inst._compounds == {"other_span": ("other", ("other cast", value))}

    def test_descriptor_does_not_write_the_value_dictionary(self, env):
        inst = bare(env.M, {"lo": 0}, {})
        inst.span = "not a tuple"
        assert inst._data == {"lo": 0}
        inst.other_span = 1
        assert inst._data == {"lo": 0}

    def test_optional_none_reaches_the_proxy_uncast(self, env):
        data = {}
        inst = bare(env.M, data, {"maybe_span": "old"})
        inst.maybe_span = None
        assert env.log == [("spread", None)]
        assert env.proxied[0][0] is data
        assert inst.maybe_span == ["spread", None]

    def test_value_dictionary_never_set_fails_before_the_cast(self, env):
        inst = bare(env.M, compounds={})
        error = error_of(lambda: setattr(inst, "span", (1, 2)))
        assert same_error(error, error_of(lambda: inst._data))
        assert env.log == []
        assert inst._compounds == {}

    def test_cast_error_propagates_and_the_proxy_is_not_called(self, impl, env):
        boom = ArithmeticError("bad cast")
        calls = []

        def cast(value):
            raise boom

        def proxy(data, value):
            calls.append(value)

        @impl.model
        class Failing:
            m = MultiField(("lo", "hi"), proxy=proxy, cast=cast)

        inst = bare(Failing, {}, {"m": "old"})
        with pytest.raises(ArithmeticError) as excinfo:
            inst.m = 1
        assert excinfo.value is boom
        assert calls == []
        assert inst._compounds == {"m": "old"}

    def test_proxy_error_keeps_the_old_compound_and_partial_writes(self, impl, env):
        boom = LookupError("half done")

        def proxy(data, value):
            data["lo"] = value
            raise boom

        @impl.model
        class Failing:
            m = MultiField(("lo", "hi"), proxy=proxy)

        inst = bare(Failing, {"lo": 0, "hi": 0}, {"m": "old"})
        with pytest.raises(LookupError) as excinfo:
            inst.m = 5
        assert excinfo.value is boom
        assert inst._compounds == {"m": "old"}
        assert inst._data == {"lo": 5, "hi": 0}

    def test_renamed_descriptor_uses_the_new_key_proxy_and_cast(self, env):
        desc = env.desc("span")
        desc.name = "other_span"
        inst = bare(env.M, {}, {})
        inst.span = 1
        assert env.log == [] and env.proxied == []
        assert inst._compounds == {"other_span": ("other", ("other cast", 1))}
        inst._compounds["other_span"] = "read"
        assert inst.span == "read"

    @pytest.mark.parametrize("name", ["nope", "plain", "pair", ("span", "lo")])
    def test_renamed_to_a_name_without_proxy(self, env, name):
        env.desc("span").name = name
        inst = bare(env.M)  # the proxy lookup comes before reading _data
        with pytest.raises(KeyError) as excinfo:
            inst.span = 1
        assert excinfo.value.args == (name,)
        assert env.log == []


# --------------------------------------------------------------------------
# Order of the steps


class LoggingDict(dict):
    def __init__(self, log, label, *args):
        super().__init__(*args)
        self.log = log
        self.label = label

    def __getitem__(self, key):
        self.log.append((self.label, "getitem", key))
        return super().__getitem__(key)

    def get(self, *args):
        self.log.append((self.label, "get") + args)
        return super().get(*args)

    def __setitem__(self, key, value):
        self.log.append((self.label, "setitem", key, value))
        super().__setitem__(key, value)


def probe_class(M, log):
    """A subclass whose storage reads go through logging properties."""

    class Probe(M):
        @property
        def _data(self):
            log.append("_data")
            return self.data

        @property
        def _compounds(self):
            log.append("_compounds")
            return self.compounds

    return Probe


def log_name_reads(desc, log):
    def name(self):
        log.append("name")
        return vars(self)["name"]

    type(desc).name = property(name)


ORDER_CASES = [
    ("plain", "get", None, ["_data", ("data", "getitem", "plain")]),
    ("maybe", "get", None, ["_data", ("data", "get", "maybe")]),
    ("plain", "set", "4", [("number", "4"), "_data", ("data", "setitem", "plain", 4)]),
    ("maybe", "set", "4", [("number", "4"), "_data", ("data", "setitem", "maybe", 4)]),
    ("pair", "get", None, ["_compounds", "name", ("compounds", "getitem", "pair")]),
    (
        "pair",
        "set",
        1,
        [
            "name",
            ("split", 1),
            "_compounds",
            "name",
            ("compounds", "setitem", "pair", "compound:1"),
            "_data",
            "name",
            ("data", "setitem", "pair", "stored:1"),
        ],
    ),
    ("span", "get", None, ["_compounds", "name", ("compounds", "getitem", "span")]),
    (
        "span",
        "set",
        "v",
        [
            "name",
            "_data",
            "name",
            ("span", "v"),
            ("spread", "v"),
            "_compounds",
            "name",
            ("compounds", "setitem", "span", ["spread", "v"]),
        ],
    ),
]


@pytest.mark.parametrize("name, action, value, expected", ORDER_CASES)
def test_order_of_steps(env, name, action, value, expected):
    log = env.log
    stored = {"plain": 1, "maybe": 2}
    Probe = probe_class(env.M, log)
    inst = Probe.__new__(Probe)
    inst.data = LoggingDict(log, "data", stored)
    inst.compounds = LoggingDict(log, "compounds", {"pair": 3, "span": 4})
    desc = env.desc(name)
    if name in ("pair", "span"):
        log_name_reads(desc, log)
    if action == "get":
        getattr(inst, name)
    else:
        setattr(inst, name, value)
    assert log == expected


# --------------------------------------------------------------------------
# Storage objects that are not plain dicts


class Mapping:
    """Not a dict at all: only the methods the accessors need."""

    def __init__(self, log):
        self.log = log
        self.written = {}

    def __getitem__(self, key):
        self.log.append(("getitem", key))
        return ("item", key)

    def get(self, *args):
        self.log.append(("get",) + args)
        return ("got",) + args

    def __setitem__(self, key, value):
        self.log.append(("setitem", key, value))
        self.written[key] = value


class OverridingDict(dict):
    """A dict whose own entries are never the answer."""

    def __init__(self, log):
        super().__init__(plain="real", maybe="real", pair="real", span="real")
        self.log = log
        self.written = {}

    __getitem__ = Mapping.__getitem__
    get = Mapping.get
    __setitem__ = Mapping.__setitem__

    def __contains__(self, key):
        raise AssertionError("membership is not part of a read")

    def keys(self):
        raise AssertionError("keys are not part of a read")


STORAGE = [Mapping, OverridingDict]


class TestStorageObjects:
    @pytest.mark.parametrize("storage", STORAGE)
    @pytest.mark.parametrize(
        "name, expected, calls",
        [
            ("plain", ("item", "plain"), [("getitem", "plain")]),
            ("maybe", ("got", "maybe"), [("get", "maybe")]),
        ],
    )
    def test_value_dictionary_reads(self, env, storage, name, expected, calls):
        log = []
        inst = bare(env.M, storage(log), {})
        assert getattr(inst, name) == expected
        assert log == calls

    @pytest.mark.parametrize("storage", STORAGE)
    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_value_dictionary_writes(self, env, storage, name):
        log = []
        inst = bare(env.M, storage(log), {})
        setattr(inst, name, "12")
        assert log == [("setitem", name, 12)]
        assert inst._data.written == {name: 12}

    @pytest.mark.parametrize("storage", STORAGE)
    @pytest.mark.parametrize("name", ["pair", "span"])
    def test_compound_dictionary_reads(self, env, storage, name):
        log = []
        inst = bare(env.M, {}, storage(log))
        assert getattr(inst, name) == ("item", name)
        assert log == [("getitem", name)]

    @pytest.mark.parametrize("storage", STORAGE)
    def test_compound_writes(self, env, storage):
        log = []
        inst = bare(env.M, storage(log), storage(log))
        inst.pair = 1
        inst.span = "v"
        assert log == [
            ("setitem", "pair", "compound:1"),
            ("setitem", "pair", "stored:1"),
            ("setitem", "span", ["spread", "v"]),
        ]
        assert env.proxied[0][0] is inst._data


class DefaultingDict(dict):
    def __missing__(self, key):
        return ("missing", key)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("plain", ("missing", "plain")),
        ("maybe", None),
        ("pair", ("missing", "pair")),
        ("span", ("missing", "span")),
    ],
)
def test_item_access_honours_missing(env, name, expected):
    inst = bare(env.M, DefaultingDict(), DefaultingDict())
    assert getattr(inst, name) == expected


# --------------------------------------------------------------------------
# Accessor classes changed after decoration


FIELD_NAMES = ["plain", "maybe", "pair", "span"]
# The accessors whose methods are told apart by their argument handling: an
# optional field's methods are a plain field's but for the read itself.
CALLED_NAMES = ["plain", "pair", "span"]


class TestChangedAccessorClasses:
    @pytest.mark.parametrize("name", FIELD_NAMES)
    def test_replaced_get_is_used(self, env, name):
        calls = []
        desc = env.desc(name)
        original = vars(type(desc))["__get__"]
        type(desc).__get__ = lambda self, instance, owner: calls.append((self, instance, owner)) or "replaced"
        inst = bare(env.M, {name: 1}, {name: 1})
        assert getattr(inst, name) == "replaced"
        assert getattr(env.M, name) == "replaced"
        assert calls == [(desc, inst, env.M), (desc, None, env.M)]

        type(desc).__get__ = original
        assert getattr(inst, name) == 1
        with pytest.raises(AttributeError):
            getattr(env.M, name)

    @pytest.mark.parametrize("name", FIELD_NAMES)
    def test_replaced_set_is_used(self, env, name):
        calls = []
        desc = env.desc(name)
        original = vars(type(desc))["__set__"]
        type(desc).__set__ = lambda self, instance, value: calls.append((self, instance, value))
        inst = bare(env.M, {}, {})
        setattr(inst, name, "5")
        assert calls == [(desc, inst, "5")]
        assert env.log == []
        assert inst._data == {} and inst._compounds == {}

        type(desc).__set__ = original
        setattr(inst, name, "5")
        assert len(calls) == 1
        assert env.log != []

    @pytest.mark.parametrize("name", FIELD_NAMES)
    def test_removed_get_leaves_the_descriptor_itself(self, env, name):
        desc = env.desc(name)
        del type(desc).__get__
        assert getattr(bare(env.M, {name: 1}, {name: 1}), name) is desc
        assert getattr(env.M, name) is desc

    def test_replacing_one_field_class_leaves_the_others(self, env):
        type(env.desc("plain")).__get__ = lambda self, instance, owner: "replaced"
        inst = bare(env.M, {"plain": 1, "maybe": 2}, {})
        assert (inst.plain, inst.maybe) == ("replaced", 2)

    def test_replacing_the_compound_class_reaches_all_its_fields(self, env):
        type(env.desc("pair")).__get__ = lambda self, instance, owner: "replaced " + self.name
        inst = bare(env.M, {}, {"pair": 1, "maybe_pair": 2, "span": 3})
        assert (inst.pair, inst.maybe_pair, inst.span) == ("replaced pair", "replaced maybe_pair", 3)

    @pytest.mark.parametrize("name", FIELD_NAMES)
    def test_subclass_of_an_accessor_class(self, env, name):
        desc = env.desc(name)
        Sub = type("Sub", (type(desc),), {})
        if name in ("plain", "maybe"):
            sub = Sub()
        else:
            sub = Sub(name, None)
            assert (sub.name, sub.field) == (name, None)
        Host = type("Host", (), {"attr": sub})
        host = Host()
        host._data, host._compounds = {}, {}
        host.attr = (1, 2) if name == "span" else "7"
        if name == "pair":
            assert host._data == {"pair": "stored:7"}
            assert host.attr == "compound:7"
        elif name == "span":
            assert host.attr == ["spread", (1, 2)]
            assert host._data == {"lo": 1, "hi": 2}
        else:
            assert host._data == {name: 7}
            assert host.attr == 7


# --------------------------------------------------------------------------
# Subclasses of the model and objects that are not model instances


class TestSubclassesAndOtherObjects:
    def test_value_dictionary_shadowed_by_a_property(self, env):
        store = {"plain": 1}

        class Sub(env.M):
            @property
            def _data(self):
                return store

        inst = Sub.__new__(Sub)
        assert inst.plain == 1
        inst.plain = "2"
        assert store == {"plain": 2}
        inst._compounds = {}
        inst.pair = 3
        assert store == {"plain": 2, "pair": "stored:3"}

    def test_value_dictionary_shadowed_by_a_class_attribute(self, env):
        shared = {"maybe": 5}
        Sub = type("Sub", (env.M,), {"_data": shared})
        first, second = Sub.__new__(Sub), Sub.__new__(Sub)
        assert first.maybe == 5
        first.maybe = "6"
        assert second.maybe == 6
        assert shared == {"maybe": 6}

    def test_getattr_supplies_the_value_dictionary(self, env):
        asked = []

        class Sub(env.M):
            def __getattr__(self, name):
                asked.append(name)
                if name == "_data":
                    return {"plain": "from getattr"}
                raise AttributeError(name)

        inst = Sub.__new__(Sub)
        assert inst.plain == "from getattr"
        assert inst.maybe is None
        assert asked == ["_data", "_data"]

    def test_getattribute_supplies_the_storage(self, env):
        class Sub(env.M):
            def __getattribute__(self, name):
                if name == "_data":
                    return {"plain": "intercepted"}
                if name == "_compounds":
                    return {"pair": "intercepted"}
                return super().__getattribute__(name)

        inst = Sub.__new__(Sub)
        inst._data = {"plain": "slot"}
        inst._compounds = {"pair": "slot"}
        assert (inst.plain, inst.pair) == ("intercepted", "intercepted")

    def test_getattr_called_for_the_field_when_the_read_fails(self, env):
        asked = []

        class Sub(env.M):
            def __getattr__(self, name):
                asked.append(name)
                if name.startswith("_"):
                    raise AttributeError(name)
                return ("fallback", name)

        inst = Sub.__new__(Sub)
        assert inst.plain == ("fallback", "plain")
        assert inst.span == ("fallback", "span")
        assert asked == ["_data", "plain", "_compounds", "span"]

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_field_descriptor_on_any_object_with_a_value_dictionary(self, env, name):
        desc = env.desc(name)
        ns = types.SimpleNamespace(_data={name: "x"})
        assert desc.__get__(ns, None) == "x"
        assert type(desc).__get__(desc, ns, type(ns)) == "x"
        type(desc).__set__(desc, ns, "3")
        assert ns._data == {name: 3}

        for slots in ({}, {"__slots__": ("_data",)}):
            Host = type("Host", (), dict(slots, attr=desc))
            host = Host()
            host._data = {}
            host.attr = "4"
            assert host._data == {name: 4}
            assert host.attr == 4

    def test_field_descriptor_on_a_slotted_object_with_the_slot_empty(self, env):
        Host = type("Host", (), {"__slots__": ("_data",), "attr": env.desc("plain")})
        host = Host()
        expected = error_of(lambda: host._data)
        assert same_error(error_of(lambda: host.attr), expected)
        assert same_error(error_of(lambda: setattr(host, "attr", "1")), expected)
        assert env.log == [("number", "1")]

    @pytest.mark.parametrize("name", ["plain", "maybe"])
    def test_field_descriptor_on_an_object_without_one(self, env, name):
        desc = env.desc(name)
        other = object()
        expected = error_of(lambda: other._data)
        assert same_error(error_of(lambda: desc.__get__(other, object)), expected)
        assert same_error(error_of(lambda: desc.__set__(other, "1")), expected)

    def test_compound_and_multi_descriptors_on_other_objects(self, env):
        ns = types.SimpleNamespace(_data={}, _compounds={})
        env.desc("pair").__set__(ns, 1)
        env.desc("span").__set__(ns, (1, 2))
        assert ns._compounds == {"pair": "compound:1", "span": ["spread", (1, 2)]}
        assert ns._data == {"pair": "stored:1", "lo": 1, "hi": 2}
        assert env.desc("pair").__get__(ns, None) == "compound:1"


# --------------------------------------------------------------------------
# Calling the accessor methods directly


SIGNATURES = {
    "__get__": ("self", "instance", "objtype"),
    "__set__": ("self", "instance", "value"),
}

# (number of positional arguments, keyword names, expected error or None)
CALL_CASES = [
    (3, (), None),
    (0, (0, 1, 2), None),
    (1, (1, 2), None),
    (2, (2,), None),
    (2, (), "takes exactly 3 positional arguments (2 given)"),
    (4, (), "takes exactly 3 positional arguments (4 given)"),
    (0, (), "takes exactly 3 positional arguments (0 given)"),
    (1, (), "takes exactly 3 positional arguments (1 given)"),
    (1, (2,), "takes exactly 3 positional arguments (1 given)"),
    (1, (1,), "takes exactly 3 positional arguments (2 given)"),
    (0, (1, 2), "takes exactly 3 positional arguments (0 given)"),
    (0, (0, 2), "takes exactly 3 positional arguments (1 given)"),
    (3, ("bogus",), "got an unexpected keyword argument 'bogus'"),
    (3, (1,), "got multiple values for keyword argument 'instance'"),
    (3, (0,), "got multiple values for keyword argument 'self'"),
]


SET_VALUES = {"plain": "8", "pair": 5, "span": (5, 6)}


@pytest.mark.native_only
@pytest.mark.parametrize("name", CALLED_NAMES)
@pytest.mark.parametrize("method", ["__get__", "__set__"])
@pytest.mark.parametrize("positional, keywords, error", CALL_CASES)
def test_calling_accessor_methods(env, name, method, positional, keywords, error):
    desc = env.desc(name)
    inst = bare(env.M, {name: "stored"}, {name: "stored"})
    third = None if method == "__get__" else SET_VALUES[name]
    values = (desc, inst, third, "extra")
    params = SIGNATURES[method]
    kwargs = {}
    for key in keywords:
        if key == "bogus":
            kwargs[key] = 1
        else:
            kwargs[params[key]] = values[key]
    func = getattr(type(desc), method)
    if error is None:
        result = func(*values[:positional], **kwargs)
        if method == "__get__":
            assert result == "stored"
        else:
            assert result is None
            assert getattr(inst, name) != "stored"
    else:
        with pytest.raises(TypeError) as excinfo:
            func(*values[:positional], **kwargs)
        assert str(excinfo.value) == method + "() " + error
        assert inst._data == {name: "stored"} and inst._compounds == {name: "stored"}
        assert env.log == []


@pytest.mark.native_only
@pytest.mark.parametrize("name", CALLED_NAMES)
def test_bound_accessor_methods(env, name):
    desc = env.desc(name)
    inst = bare(env.M, {name: "stored"}, {name: "stored"})
    assert desc.__get__(inst, env.M) == "stored"
    assert desc.__get__(instance=inst, objtype=None) == "stored"
    with pytest.raises(TypeError) as excinfo:
        desc.__get__(inst)
    assert str(excinfo.value) == "__get__() takes exactly 3 positional arguments (2 given)"
    with pytest.raises(TypeError) as excinfo:
        desc.__set__(inst)
    assert str(excinfo.value) == "__set__() takes exactly 3 positional arguments (2 given)"


INIT_CASES = [
    (("n", "f"), {}, None),
    (("n",), {"field": "f"}, None),
    ((), {"name": "n", "field": "f"}, None),
    (("n",), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
    (("n", "f", "x"), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
    ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
    ((), {"field": "f"}, "__init__() takes exactly 3 positional arguments (1 given)"),
    ((), {"name": "n"}, "__init__() takes exactly 3 positional arguments (2 given)"),
    (("n", "f"), {"bogus": 1}, "__init__() got an unexpected keyword argument 'bogus'"),
    (("n", "f"), {"name": "m"}, "__init__() got multiple values for keyword argument 'name'"),
]


@pytest.mark.native_only
@pytest.mark.parametrize("name", ["pair", "span"])
@pytest.mark.parametrize("args, kwargs, error", INIT_CASES)
def test_constructing_compound_and_multi_descriptors(env, name, args, kwargs, error):
    cls = type(env.desc(name))
    if error is None:
        desc = cls(*args, **kwargs)
        assert vars(desc) == {"name": "n", "field": "f"}
        assert list(vars(desc)) == ["name", "field"]
    else:
        with pytest.raises(TypeError) as excinfo:
            cls(*args, **kwargs)
        assert str(excinfo.value) == error


@pytest.mark.parametrize("name", ["pair", "span"])
def test_init_by_keyword_self(env, name):
    cls = type(env.desc(name))
    desc = cls.__new__(cls)
    assert cls.__init__(self=desc, name="n", field="f") is None
    assert vars(desc) == {"name": "n", "field": "f"}
