"""tessaril.model on models derived from model classes, frozen models, the options of
dataclasses it does not have, and subclasses that name the storage in their own
__slots__.  Models pickled by reference are defined at module level."""

import copy
import pickle
import sys
import warnings

import pytest

import tessaril
from tessaril import Field, MultiField, ProxyField, model, raw


def upper(value):
    return str(value).upper()


def day(text):
    year, month = text.split("-")
    return (int(year), int(month)), text


def position(data, value):
    if not isinstance(value, list):
        data["lat"], data["lon"] = value
        value = list(value)
    return tuple(value)


@model(source="base")
class Place:
    name = Field(str)
    note = Field(str, optional=True)
    when = ProxyField(day, optional=True)

    def label(self):
        return "place " + self.name


@model(source="child")
class Spot(Place):
    where = MultiField(("lat", "lon"), position)
    name = Field(upper)  # redeclared: keeps its place, casts the child's way


@model
class Pinned(Spot):
    pin = Field(int, default=0)


@model
class Tagged(Place):
    tag = Field(str, default="t")


@model
class Both(Spot, Tagged):
    pass


RECORD = {"name": "quay", "lat": 1.5, "lon": 2.5}

COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle0": lambda o: pickle.loads(pickle.dumps(o, 0)),
    "pickle-highest": lambda o: pickle.loads(pickle.dumps(o, pickle.HIGHEST_PROTOCOL)),
}

REPLACERS = {"tessaril": tessaril.replace}
if sys.version_info >= (3, 13):
    REPLACERS["copy"] = copy.replace


def notes_of(error):
    return getattr(error, "__notes__", [])


# --- derived models --------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, fields",
    [
        (Spot, ["name", "note", "when", "where"]),
        (Pinned, ["name", "note", "when", "where", "pin"]),
        (Both, ["name", "note", "when", "tag", "where"]),  # the base furthest along the MRO first
    ],
    ids=["child", "grandchild", "two bases"],
)
def test_derived_models_hold_their_bases_fields_in_order_and_derive_from_them(cls, fields):
    assert list(tessaril.model_fields(cls)) == fields
    assert issubclass(cls, Place) and cls.__qualname__ == cls.__name__
    obj = cls(dict(RECORD), when="2026-12")
    assert isinstance(obj, Place) and obj.label() == "place QUAY"
    assert (obj.name, obj.note, obj.when, obj.where) == ("QUAY", None, (2026, 12), (1.5, 2.5))
    assert cls(name="a", lat=1, lon=2).name == "A", "keywords of inherited fields are known"
    assert repr(obj).startswith(cls.__qualname__ + "(") and "when=(2026, 12)" in repr(obj)


def test_a_derived_model_leaves_its_bases_declarations_as_they_were():
    place = tessaril.model_fields(Place)
    assert place["name"].metadata_defaults == {"source": "base"}
    assert tessaril.model_fields(Spot)["note"].metadata_defaults == {"source": "child"}
    assert tessaril.model_fields(Spot)["note"] is not place["note"]
    assert Place(name="quay").name == "quay" and Place(name="q", note=None).note is None


@pytest.mark.parametrize("how", sorted(COPIERS))
def test_derived_models_copy_and_pickle_every_field(how):
    obj = Pinned(dict(RECORD), when="2026-12", pin="3")
    other = COPIERS[how](obj)
    assert type(other) is Pinned and raw(other) == raw(obj) and raw(other) is not raw(obj)
    assert (other.name, other.when, other.where, other.pin) == ("QUAY", (2026, 12), (1.5, 2.5), 3)


@pytest.mark.parametrize("how", sorted(REPLACERS))
@pytest.mark.parametrize(
    "name, given, read",
    [
        ("name", "pier", "PIER"),  # inherited, redeclared
        ("when", "2027-01", (2027, 1)),  # inherited compound
        ("where", (3.0, 4.0), (3.0, 4.0)),
        ("pin", "7", 7),
    ],
)
def test_replace_casts_inherited_and_own_fields(how, name, given, read):
    obj = Pinned(dict(RECORD))
    new = REPLACERS[how](obj, **{name: given})
    assert type(new) is Pinned and getattr(new, name) == read and obj.name == "QUAY"


def test_derived_models_compare_with_their_own_kind_only():
    spot = Spot(dict(RECORD))
    assert spot == Spot(dict(RECORD)) and spot == dict(RECORD) and spot != Spot(dict(RECORD, lat=0))
    place = Place(name="QUAY")
    assert spot != place and place != spot, "a derived model has fields the base does not compare"


def test_errors_of_inherited_fields_name_the_derived_model():
    with pytest.raises(ValueError) as info:
        Pinned(dict(RECORD), when="bad")
    assert notes_of(info.value) == ["while casting field 'when' of Pinned"]


def test_a_body_entry_that_is_no_field_replaces_the_inherited_field():
    Renamed = model(type("Renamed", (Place,), {"note": property(lambda self: "fixed")}))
    assert list(tessaril.model_fields(Renamed)) == ["name", "when"] and Renamed(name="a").note == "fixed"


# --- frozen models ---------------------------------------------------------------------


@model(frozen=True)
class Frozen:
    name = Field(str)
    note = Field(str, optional=True)
    when = ProxyField(day, optional=True)
    where = MultiField(("lat", "lon"), position, optional=True)


@model
class FrozenChild(Frozen):
    extra = Field(int, default=0)


class FrozenSub(Frozen):
    """A plain subclass: its own attributes stay assignable."""


@pytest.fixture(params=[Frozen, FrozenChild, FrozenSub], ids=lambda c: c.__name__)
def frozen_cls(request):
    return request.param


@pytest.mark.parametrize(
    "name, value",
    [("name", "x"), ("note", "x"), ("when", "2027-01"), ("where", (1, 2))],
    ids=["basic", "optional", "compound", "multi"],
)
def test_frozen_models_refuse_assignment_and_deletion_of_each_kind_of_field(frozen_cls, name, value):
    obj = frozen_cls(name="a", when="2026-12", lat=1, lon=2)
    before = dict(raw(obj))
    for act, doing in ((lambda: setattr(obj, name, value), "assign to"), (lambda: delattr(obj, name), "delete")):
        with pytest.raises(tessaril.FrozenInstanceError) as info:
            act()
        assert isinstance(info.value, AttributeError) and info.value.name == name
        assert str(info.value) == "cannot %s field %r of frozen %s" % (doing, name, frozen_cls.__qualname__)
    assert raw(obj) == before


def test_frozen_models_hash_by_field_values_and_replace_and_copy(frozen_cls):
    obj = frozen_cls(name="a", when="2026-12")
    assert (
        hash(obj) == hash(frozen_cls(name="a", when="2026-12"))
        and len({obj, frozen_cls(name="a", when="2026-12")}) == 1
    )
    assert hash(obj) != hash(frozen_cls(name="b", when="2026-12"))
    new = tessaril.replace(obj, name=5, when="2027-01")
    assert (new.name, new.when, obj.name) == ("5", (2027, 1), "a")
    for how in COPIERS.values():
        assert how(obj) == obj and hash(how(obj)) == hash(obj)


def test_only_fields_are_refused():
    sub = FrozenSub(name="a")
    sub.own = 1
    assert sub.own == 1
    with pytest.raises(TypeError, match="unhashable"):
        hash(model(frozen=True)(type("Listed", (), {"items": Field(list)}))(items=[1]))


@pytest.mark.parametrize(
    "bases, frozen, message",
    [
        ((Frozen,), False, "cannot derive a non-frozen model X from frozen models"),
        ((Place,), True, "cannot derive a frozen model X from non-frozen models"),
    ],
)
def test_frozen_and_mutable_models_do_not_mix(bases, frozen, message):
    options = {} if frozen is None else {"frozen": frozen}
    with pytest.raises(TypeError, match=message):
        model(type("X", bases, {}), **options)


def test_frozen_is_an_option_not_metadata_and_mutable_models_stay_unhashable():
    assert tessaril.model_fields(Frozen)["name"].metadata_defaults == {}
    assert FrozenChild in FrozenChild.__mro__ and hash(FrozenChild(name="a")) == hash(FrozenChild(name="a"))
    with pytest.raises(TypeError):
        hash(Place(name="a"))
    p = Place(name="a")
    p.name = "b"
    assert p.name == "b"


# --- options of dataclasses -------------------------------------------------------------


@pytest.mark.parametrize("option", ["order", "slots", "kw_only", "eq", "init", "unsafe_hash"])
@pytest.mark.parametrize("form", ["capture", "call"])
def test_dataclass_options_warn_at_the_decoration(option, form):
    cls = type("Opt", (), {"a": Field(int)})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        made = model(**{option: True})(cls) if form == "capture" else model(cls, **{option: True})
    assert [w.category for w in caught] == [tessaril.DeclarationWarning]
    assert ("has no %r option" % option) in str(caught[0].message) and caught[0].filename == __file__
    assert tessaril.model_fields(made)["a"].metadata_defaults == {option: True}, "still kept as metadata"


# --- subclasses that name the storage in their own __slots__ ---------------------------


class OwnData(Spot):
    __slots__ = ("_data",)


class OwnBoth(Spot):
    __slots__ = ("_data", "_compounds", "tag")


OPERATIONS = dict(COPIERS, replace=lambda o: tessaril.replace(o, name="pier"))


@pytest.mark.parametrize("how", sorted(OPERATIONS))
@pytest.mark.parametrize("cls", [OwnData, OwnBoth], ids=lambda c: c.__name__)
def test_subclasses_naming_the_storage_slots_copy_pickle_and_replace(cls, how):
    obj = cls(dict(RECORD), when="2026-12")
    if cls is OwnBoth:
        obj.tag = "t"
    other = OPERATIONS[how](obj)
    assert type(other) is cls and other.when == (2026, 12)
    assert other.name == ("PIER" if how == "replace" else "QUAY")
    assert getattr(other, "tag", None) == getattr(obj, "tag", None)
    assert raw(other) is not raw(obj)


# --- zero-argument super() in the body --------------------------------------------------


@model
class Greeting:
    text = Field(str)

    @property
    def shout(self):
        return "%d:%s" % (type(self).__mro__.index(__class__), self.text.upper())


@model
class Farewell(Greeting):
    def __repr__(self):
        return "<" + super().__repr__() + ">"

    @property
    def shout(self):
        return "farewell " + super().shout


@pytest.mark.parametrize(
    "cls, shout, shown",
    [
        (Greeting, "0:HI", "Greeting(text='hi')"),
        (Farewell, "farewell 1:HI", "<Farewell(text='hi')>"),
    ],
    ids=["model", "derived"],
)
def test_super_and_class_in_body_methods_name_the_model_class(cls, shout, shown):
    obj = cls(text="hi")
    assert (obj.shout, repr(obj)) == (shout, shown)
