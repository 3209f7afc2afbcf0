"""The native field declarations behave as the plain-Python classes in
tests/reference_declarations.py: construction and its errors, item access, repr,
flat_fields, components, copies and pickles, extra attributes, weak references, and
subclasses that override attributes, whose reads happen in the same order."""

import copy
import pickle
import weakref

import pytest

import reference_declarations as ref
from tessaril.fields import bases as native
from conftest import same_pair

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


@pytest.mark.parametrize("fields, prefix", [
    ({"a": 1, "b": 2}, "p"),
    ({}, "p"),
    ({1: "x", (1, 2): "y"}, "p"),
    ({"a": 1}, 7),
])
def test_flat_fields(fields, prefix):
    results = [m.ProxyField(same_pair, fields=fields).flat_fields(prefix=prefix) for m in (ref, native)]
    assert results[0] == results[1]
    assert native.ProxyField(same_pair, fields=fields).flat_fields(prefix) == results[0]


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items", [
    lambda: [(1,)], lambda: [(1, 2, 3)], lambda: [5], lambda: [iter([1, 2])], lambda: [iter([1])],
    lambda: [iter([1, 2, 3])],
], ids=["short-tuple", "long-tuple", "not-iterable", "iterator", "short-iterator", "long-iterator"])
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
