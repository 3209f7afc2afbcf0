"""The native field declarations behave as the plain-Python classes in
tests/reference_declarations.py: construction and its errors, item access, repr,
flat_fields, components, copies and pickles, extra attributes, weak references, and
subclasses that override attributes, whose reads happen in the same order."""

import copy
import pickle
import weakref

import pytest
import reference_declarations as ref
from conftest import same_pair

from tessaril.fields import bases as native

KINDS = ["Field", "ProxyField", "MultiField"]


def proxy(data, value):
    return value


class NoQualname:
    def __call__(self, value):
        return value

    def __getattribute__(self, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def __repr__(self):
        return "NoQualname()"


LAMBDA = lambda v: v  # noqa: E731
NO_QUALNAME = NoQualname()


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:
        return ("error", type(e).__name__, str(e) if type(e) is not TypeError or "callable" in str(e) else None)


BUILDS = {
    "field-default": lambda m: m.Field(),
    "field-cast": lambda m: m.Field(int, default=0, optional=True),
    "field-keyword-cast": lambda m: m.Field(cast=str, factory=list),
    "field-not-callable": lambda m: m.Field(3),
    "proxy": lambda m: m.ProxyField(same_pair, fields={"a": 1, "b": 2}, optional=False),
    "proxy-no-fields": lambda m: m.ProxyField(same_pair),
    "proxy-fields-pairs": lambda m: m.ProxyField(same_pair, fields=[("x", 1)]),
    "proxy-not-callable": lambda m: m.ProxyField(None),
    "proxy-missing-cast": lambda m: m.ProxyField(),
    "multi": lambda m: m.MultiField(["lat", "lon"], proxy, float, optional=True),
    "multi-generator": lambda m: m.MultiField((c for c in "xy"), proxy),
    "multi-bad-proxy": lambda m: m.MultiField(["a"], 5),
    "multi-bad-components": lambda m: m.MultiField(5, proxy),
    "multi-missing-proxy": lambda m: m.MultiField(["a"]),
    "field-two-casts": lambda m: m.Field(int, cast=str),
    "field-lambda": lambda m: m.Field(LAMBDA),
    "field-no-qualname": lambda m: m.Field(NO_QUALNAME),
}


def state(decl):
    """What a declaration holds, in plain terms."""
    names = ["name", "metadata", "metadata_defaults", "fields", "_components"]
    out = {n: getattr(decl, n) for n in names if hasattr(decl, n)}
    out["cast"] = "identity" if decl.cast in (ref._identity, native._identity) else decl.cast
    out["proxy"] = getattr(decl, "proxy", None)
    return out


@pytest.mark.parametrize("build", sorted(BUILDS))
def test_construction_state_repr_and_errors(build):
    results = []
    for m in (ref, native):
        got = outcome(lambda: BUILDS[build](m))
        if got[0] == "ok":
            decl = got[1]
            got = ("ok", type(decl).__name__, state(decl), repr(decl).replace("<lambda>", "L"))
        results.append(got)
    assert results[0] == results[1]


ITEM_CASES = [
    ({"default": 1}, {"default": 2}, "default"),
    ({}, {"default": 2}, "default"),
    ({}, {}, "optional"),
    ({"optional": 0}, {"optional": True}, "optional"),
    ({}, None, "optional"),
    ({}, None, "factory"),
    ({}, {}, "missing"),
    ({("t",): 1}, {}, ("t",)),
]


@pytest.mark.parametrize("own, model, key", ITEM_CASES)
def test_item_access(own, model, key):
    results = []
    for m in (ref, native):
        decl = m.Field(**{k: v for k, v in own.items() if isinstance(k, str)})
        decl.metadata = dict(own)
        decl.metadata_defaults = model
        results.append(outcome(lambda: decl[key]))
    assert results[0] == results[1]


@pytest.mark.parametrize(
    "fields, prefix",
    [
        ({"a": 1, "b": 2}, "p"),
        ({}, "p"),
        ({1: "x", (1, 2): "y"}, "p"),
        ({"a": 1}, 7),
    ],
)
def test_flat_fields(fields, prefix):
    results = [m.ProxyField(same_pair, fields=fields).flat_fields(prefix=prefix) for m in (ref, native)]
    assert results[0] == results[1]
    assert native.ProxyField(same_pair, fields=fields).flat_fields(prefix) == results[0]


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize(
    "items",
    [
        lambda: [(1,)],
        lambda: [(1, 2, 3)],
        lambda: [5],
        lambda: [iter([1, 2])],
        lambda: [iter([1])],
        lambda: [iter([1, 2, 3])],
        lambda: [[1, 2, 3]],
        lambda: [{1: 1, 2: 2, 3: 3}],
    ],
    ids=[
        "short-tuple",
        "long-tuple",
        "not-iterable",
        "iterator",
        "short-iterator",
        "long-iterator",
        "long-list",
        "long-dict",
    ],
)
def test_flat_fields_unpacking(items):
    results = []
    for m in (ref, native):
        decl = m.ProxyField(same_pair)
        decl.fields = Items(items())
        try:
            results.append(("ok", decl.flat_fields("p")))
        except (TypeError, ValueError) as e:
            results.append(("error", type(e).__name__, str(e)))
    assert results[0] == results[1]


def test_components_and_relations():
    decl = native.MultiField(["a", "b"], proxy)
    assert decl.components() == ("a", "b") and decl.proxy is proxy
    assert issubclass(native.ProxyField, native.Field) and issubclass(native.MultiField, native.Field)
    assert not issubclass(native.MultiField, native.ProxyField)
    assert native.Field.__module__ == "tessaril.fields.bases"
    assert all(getattr(native, k).__doc__ for k in KINDS)


@pytest.mark.parametrize("kind", KINDS)
# 0 and 1 call the reconstructor; 2 and later (same path) use NEWOBJ.
@pytest.mark.parametrize("protocol", [0, 1, 2])
def test_pickle_round_trip(kind, protocol):
    decl = BUILDS[{"Field": "field-cast", "ProxyField": "proxy", "MultiField": "multi"}[kind]](native)
    decl.name = "f"
    decl.metadata_defaults = {"k": 1}
    decl.extra = [1, 2]
    back = pickle.loads(pickle.dumps(decl, protocol))
    assert type(back) is type(decl) and back is not decl
    assert state(back) == state(decl) and back.extra == [1, 2]


@pytest.mark.parametrize("kind", KINDS)
def test_copies(kind):
    decl = BUILDS[{"Field": "field-cast", "ProxyField": "proxy", "MultiField": "multi"}[kind]](native)
    shallow, deep = copy.copy(decl), copy.deepcopy(decl)
    assert state(shallow) == state(decl) and shallow.metadata is decl.metadata
    assert state(deep) == state(decl) and deep.metadata is not decl.metadata


def slot_subclasses(base):
    """Two levels of __slots__ subclasses of a native declaration class, made at module
    level so pickle finds them: a public and a private (mangled) slot on the first, a
    slot given a value and one left unset on the second."""
    tagged = type("Tagged" + base.__name__, (base,), {"__slots__": ("tag", "__secret"), "__module__": __name__})
    labelled = type("Labelled" + base.__name__, (tagged,), {"__slots__": ("label", "unset"), "__module__": __name__})
    globals().update({tagged.__name__: tagged, labelled.__name__: labelled})
    return labelled


SLOTTED = {kind: slot_subclasses(getattr(native, kind)) for kind in KINDS}
SLOTTED_ARGS = {
    "Field": ((int,), {"default": 0, "optional": True}),
    "ProxyField": ((same_pair,), {"fields": {"a": 1}}),
    "MultiField": ((["lat", "lon"], proxy, float), {}),
}


def slotted(kind):
    args, kwargs = SLOTTED_ARGS[kind]
    decl = SLOTTED[kind](*args, **kwargs)
    decl.name = "f"
    decl.tag = ["tag"]
    setattr(decl, "_Tagged%s__secret" % kind, ["secret"])
    decl.label = ["label"]
    decl.extra = ["extra"]
    return decl


def slot_values(decl):
    kind = type(decl).__mro__[2].__name__
    return {n: getattr(decl, n, "unset") for n in ("tag", "_Tagged%s__secret" % kind, "label", "unset", "extra")}


# Whether the copy shares the values of the original (a shallow copy) or not.
RESTORES = {
    "copy": (copy.copy, True),
    "deepcopy": (copy.deepcopy, False),
    "pickle-0": (lambda d: pickle.loads(pickle.dumps(d, 0)), False),
    "pickle-2": (lambda d: pickle.loads(pickle.dumps(d, 2)), False),
    "pickle-highest": (lambda d: pickle.loads(pickle.dumps(d, pickle.HIGHEST_PROTOCOL)), False),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("restore, shared", RESTORES.values(), ids=list(RESTORES))
def test_slot_subclasses_keep_their_slots(kind, restore, shared):
    decl = slotted(kind)
    back = restore(decl)
    assert type(back) is type(decl) and back is not decl
    assert state(back) == state(decl)
    assert slot_values(back) == slot_values(decl)
    assert slot_values(back)["unset"] == "unset"
    assert (back.tag is decl.tag) == shared


@pytest.mark.parametrize(
    "kind, build, read",
    [
        ("Field", lambda M: M(f="7"), 7),
        ("ProxyField", lambda M: M(f=3), 3),
        ("MultiField", lambda M: M(lat=1, lon=2), [1, 2]),
    ],
)
def test_restored_slot_subclass_declares_a_model(kind, build, read):
    from tessaril.model_decorator import model

    back = pickle.loads(pickle.dumps(slotted(kind), pickle.HIGHEST_PROTOCOL))
    M = model(type("C", (), {"f": back}))
    assert build(M).f == read
    assert back.tag == ["tag"] and back.label == ["label"]


# Field(int, default=0) named "f", with an attribute "extra" = [1], pickled with protocol
# 2 before declarations had slot state: a dict state.
OLD_PICKLE = (
    b"\x80\x02ctessaril.fields.bases\nField\nq\x00)\x81q\x01}q\x02(X\x04\x00\x00\x00castq\x03c__builtin__\n"
    b"long\nq\x04X\x04\x00\x00\x00nameq\x05X\x01\x00\x00\x00fq\x06X\x08\x00\x00\x00metadataq\x07}q\x08X\x07"
    b"\x00\x00\x00defaultq\tK\x00sX\x11\x00\x00\x00metadata_defaultsq\n}q\x0bX\x05\x00\x00\x00extraq\x0c]q\r"
    b"K\x01aub."
)


def test_dict_state_of_older_pickles_still_loads():
    back = pickle.loads(OLD_PICKLE)
    assert type(back) is native.Field
    assert (back.cast, back.name, back.metadata, back.metadata_defaults) == (int, "f", {"default": 0}, {})
    assert back.extra == [1]
    # Without slot values the state stays that dict, which older versions load.
    assert type(back.__reduce_ex__(2)[2]) is dict


@pytest.mark.parametrize(
    "given, expected",
    [
        (({"name": "n"}, None), {"name": "n"}),
        ((None, {"tag": 1}), {"tag": 1}),
        ((None, None), {}),
        (({"name": "n"}, {"tag": 1, "name": "slot-last"}), {"tag": 1, "name": "slot-last"}),
    ],
    ids=["dict-only", "slots-only", "neither", "slots-after-dict"],
)
def test_setstate_pair_forms(given, expected):
    decl = SLOTTED["Field"]()
    decl.__setstate__(given)
    assert {n: getattr(decl, n) for n in expected} == expected


@pytest.mark.parametrize(
    "bad",
    [
        5,
        None,
        ["name", "n"],
        ({"name": "n"},),
        ({"name": "n"}, None, None),
        ({"name": "n"}, 5),
        (5, {"tag": 1}),
    ],
    ids=["int", "none", "list", "one", "three", "bad-slots", "bad-dict"],
)
def test_setstate_refuses_other_states(bad):
    decl = SLOTTED["Field"]()
    with pytest.raises(TypeError) as info:
        decl.__setstate__(bad)
    assert str(info.value) == (
        "declaration state must be a dict or a pair (dict or None, dict or None), not " + type(bad).__name__
    )
    # Nothing of a refused state is applied.
    assert decl.name is None and not hasattr(decl, "tag")


def test_attributes_weak_references_and_deletion():
    decl = native.Field()
    decl.anything = 1
    assert decl.__dict__ == {"anything": 1}
    assert weakref.ref(decl)() is decl
    del decl.cast
    with pytest.raises(AttributeError):
        decl.cast


def traced(module):
    """A subclass that logs reads and writes of the attributes."""
    log = []

    class Traced(module.Field):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                log.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            log.append(("set", name))
            object.__setattr__(self, name, value)

    return Traced, log


def test_subclasses_read_attributes_as_the_plain_classes_do():
    logs = []
    for m in (ref, native):
        Traced, log = traced(m)
        decl = Traced(int, default=1)
        decl["default"], decl["optional"], repr(decl)
        decl.metadata_defaults = None
        outcome(lambda: decl["missing"])
        logs.append(log)
    assert logs[0] == logs[1]


def test_metadata_as_a_subclass_property():
    class Computed(native.Field):
        @property
        def metadata(self):
            return {"default": "computed"}

        @metadata.setter
        def metadata(self, value):
            self.given = value

    decl = Computed(int, default=1)
    assert decl.given == {"default": 1}
    assert decl["default"] == "computed"
