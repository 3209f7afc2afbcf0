"""tessaril.model: the engine's class plus identity, pickling, copies, replace, repr and
signatures, each only where the class body does not define its own; the engine's own
decorator stays as it is."""

import concurrent.futures
import copy
import inspect
import pickle
import sys

import package_models as pm
import pytest

import tessaril
from tessaril import Field, model, raw
from tessaril import model_decorator as engine


@pytest.fixture(autouse=True)
def calls_forgotten():
    """The casts of package_models record their calls; each test starts afresh."""
    yield
    pm.CALLS.clear()


def test_the_class_is_named_and_found_like_the_decorated_one():
    assert pm.Visit.__module__ == "package_models" and pm.Visit.__qualname__ == "Visit"
    assert repr(pm.Visit) == "<class 'package_models.Visit'>"
    assert pm.Outer.Inner.__qualname__ == "Outer.Inner"
    assert pickle.loads(pickle.dumps(pm.Visit)) is pm.Visit
    assert pickle.loads(pickle.dumps(pm.Outer.Inner)) is pm.Outer.Inner


def test_the_engine_decorator_is_unchanged():
    M = engine.model(type("Thing", (), {"x": Field(int)}))
    assert M.__qualname__ == "model.<locals>.ModelClass" and M.__module__ == "tessaril.model_decorator"
    assert "__repr__" not in vars(M) and "__reduce_ex__" not in vars(M)
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        pickle.dumps(M({"x": 1}))


# 0 and 1 call the reconstructor; 2 and later (same path) use NEWOBJ.
@pytest.mark.parametrize("protocol", [0, 1, 2])
def test_instances_pickle_and_come_back_without_casts_or_proxies_running(protocol):
    v = pm.visit()
    pm.CALLS.clear()
    back = pickle.loads(pickle.dumps(v, protocol))
    assert pm.CALLS == []
    assert type(back) is pm.Visit and back is not v
    assert raw(back) == raw(v) and raw(back) is not raw(v)
    assert back._compounds == v._compounds and back._compounds is not v._compounds
    assert (back.place, back.count, back.note, back.when, back.where) == (v.place, v.count, v.note, v.when, v.where)


@pytest.mark.child
def test_instances_cross_process_boundaries():
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        got = list(pool.map(pm.place_of, [pm.visit(), pm.visit()]))
        built = pool.submit(pm.visit).result()
    assert got == [("Quay", 1), ("Quay", 1)]
    assert raw(built) == raw(pm.visit())


def test_copies_have_their_own_dicts():
    v = pm.visit()
    shallow = copy.copy(v)
    shallow.count = "5"
    assert v.count == 1 and shallow.count == 5
    assert raw(shallow) is not raw(v) and shallow._compounds is not v._compounds
    v._data["tags"] = tags = [1]
    deep = copy.deepcopy(v)
    assert deep._data["tags"] == [1] and deep._data["tags"] is not tags


@pytest.mark.parametrize("how", ["tessaril", "copy"] if sys.version_info >= (3, 13) else ["tessaril"])
def test_replace_assigns_through_the_accessors(how):
    v = pm.visit()
    changes = {"count": "9", "when": "2027-01"}
    new = tessaril.replace(v, **changes) if how == "tessaril" else copy.replace(v, **changes)
    assert (new.count, new.when) == (9, (2027, 1)) and raw(new)["when"] == "2027-01"
    assert (v.count, v.when) == (1, (2026, 12))
    with pytest.raises(TypeError, match="unexpected field names: 'nope'"):
        tessaril.replace(v, nope=1)
    with pytest.raises(TypeError):
        tessaril.replace(object())


class Unreadable:
    def __repr__(self):
        raise RuntimeError("no repr")


def test_repr_in_declaration_order_without_absent_optional_fields():
    v = pm.visit()
    assert repr(v) == "Visit(place='Quay', count=1, when=(2026, 12), where=(1.5, 2.5))"
    v.note = "hi"
    assert "note='hi'" in repr(v)
    v.note = None  # stored as None: shown, unlike a field left out
    assert "note=None" in repr(v)
    del raw(v)["place"]
    v._data["count"] = Unreadable()
    assert repr(v).startswith("Visit(place=<unreadable: KeyError>, count=<repr failed: RuntimeError>")
    inner = pm.Outer.Inner(code="x")
    assert repr(inner) == "Outer.Inner(code='x')"


def test_repr_of_a_model_that_contains_itself():
    M = model(type("Node", (), {"child": Field(optional=True)}))
    node = M()
    node.child = node
    assert repr(node) == "Node(child=...)"


def test_signature_shows_the_dict_and_the_fields():
    assert (
        str(inspect.signature(pm.Visit))
        == "(data=None, /, *, place=..., count=1, note=None, when=..., where=..., lat=None, lon=None)"
    )


def test_what_the_class_body_defines_is_kept():
    def body_repr(self):
        return "mine"

    M = model(type("Own", (), {"x": Field(int), "__repr__": body_repr, "__copy__": lambda self: "copied"}))
    m = M(x=1)
    assert repr(m) == "mine" and copy.copy(m) == "copied"


@pytest.mark.parametrize(
    "name",
    [
        "model",
        "replace",
        "model_fields",
        "model_fields_flat",
        "raw",
        "dumps",
        "traced_eq",
        "DeclarationWarning",
        "FrozenInstanceError",
    ],
)
def test_package_functions_are_documented(name):
    assert getattr(tessaril, name).__doc__


def test_capture_form_and_metadata():
    M = model(source="iso")(type("Coded", (), {"code": Field(str)}))
    assert M.__qualname__ == "Coded" and repr(M(code="a")) == "Coded(code='a')"
    assert tessaril.model_fields(M)["code"].metadata_defaults == {"source": "iso"}
