"""The ready-made compound fields: what they read and store from either form, their
errors, their options, and models holding them through JSON, pickling and copies."""

import copy
import datetime
import decimal
import enum
import json
import pickle
import sys
import uuid

import pytest

import tessaril
from tessaril import Field, dumps, model, raw
from tessaril.fields import compound

try:
    import zoneinfo
except ImportError:
    zoneinfo = None

needs_zoneinfo = pytest.mark.skipif(zoneinfo is None, reason="zoneinfo comes with CPython 3.9")
PARIS = zoneinfo.ZoneInfo("Europe/Paris") if zoneinfo is not None else None
UTC = datetime.timezone.utc


@model
class Place:
    name = Field(cast=str)
    code = Field(cast=str)


class Colour(enum.Enum):
    RED = "red"
    GREEN = "green"
    CRIMSON = "red"  # an alias


class Size(enum.IntEnum):
    S = 1
    M = 2


class Pair(enum.Enum):
    """A value that cannot be a dict key: the enumeration's own lookup takes it."""

    AB = ["a", "b"]


def one_field(declaration):
    return model(type("Holder", (), {"f": declaration}))


class Moment(datetime.datetime):
    """A datetime of another class (as libraries derive them): not the exact type."""


ID = "12345678-1234-5678-1234-567812345678"

# kind, declaration maker, stored-form input, read value, stored value, object-form input
CASES = [
    (
        "nested",
        lambda **o: compound.Nested(Place, **o),
        {"name": "Quay", "code": "Q1"},
        Place(name="Quay", code="Q1"),
        {"name": "Quay", "code": "Q1"},
        Place(name="Quay", code="Q1"),
    ),
    (
        "list",
        lambda **o: compound.ListOf(Place, **o),
        [{"name": "A", "code": "a"}, {"name": "B", "code": "b"}],
        [Place(name="A", code="a"), Place(name="B", code="b")],
        [{"name": "A", "code": "a"}, {"name": "B", "code": "b"}],
        [Place(name="A", code="a"), Place(name="B", code="b")],
    ),
    ("empty list", lambda **o: compound.ListOf(Place, **o), [], [], [], ()),
    (
        "naive datetime",
        compound.DateTime,
        "2026-12-19T08:30:00",
        datetime.datetime(2026, 12, 19, 8, 30),
        "2026-12-19T08:30:00",
        datetime.datetime(2026, 12, 19, 8, 30),
    ),
    (
        "aware datetime",
        compound.DateTime,
        "2026-12-19T08:30:00.250000+01:00",
        datetime.datetime(2026, 12, 19, 7, 30, 0, 250000, tzinfo=UTC),
        "2026-12-19T08:30:00.250000+01:00",
        datetime.datetime(2026, 12, 19, 8, 30, 0, 250000, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
    ),
    ("date", compound.Date, "2026-12-19", datetime.date(2026, 12, 19), "2026-12-19", datetime.date(2026, 12, 19)),
    ("decimal", compound.Decimal, "1234.50", decimal.Decimal("1234.50"), "1234.50", decimal.Decimal("1234.50")),
    ("uuid", compound.UUID, ID, uuid.UUID(ID), ID, uuid.UUID(ID)),
    ("enum", lambda **o: compound.Enum(Colour, **o), "green", Colour.GREEN, "green", Colour.GREEN),
    ("int enum", lambda **o: compound.Enum(Size, **o), 2, Size.M, 2, Size.M),
    ("unhashable enum value", lambda **o: compound.Enum(Pair, **o), ["a", "b"], Pair.AB, ["a", "b"], Pair.AB),
    pytest.param("zone", compound.Zone, "Europe/Paris", PARIS, "Europe/Paris", PARIS, marks=needs_zoneinfo),
]
IDS = [case.values[0] if hasattr(case, "marks") else case[0] for case in CASES]


@pytest.mark.parametrize("kind, declare, stored_in, read, stored, obj", CASES, ids=IDS)
def test_either_form_reads_the_object_and_stores_json(kind, declare, stored_in, read, stored, obj):
    M = one_field(declare())
    for given in (copy.deepcopy(stored_in), obj):
        m = M(f=given)
        assert m.f == read and type(m.f) is type(read)
        assert raw(m)["f"] == stored and json.loads(dumps(m))["f"] == stored
        assert M(json.loads(dumps(m))) == m


@pytest.mark.parametrize("kind, declare, stored_in, read, stored, obj", CASES, ids=IDS)
def test_assignment_casts_either_form(kind, declare, stored_in, read, stored, obj):
    M = one_field(declare(optional=True))
    m = M()
    m.f = copy.deepcopy(stored_in)
    assert (m.f, raw(m)["f"]) == (read, stored)
    m.f = obj
    assert (m.f, raw(m)["f"]) == (read, stored)


@pytest.mark.parametrize("kind, declare, stored_in, read, stored, obj", CASES, ids=IDS)
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy", "replace"])
def test_models_holding_them_pickle_and_copy(kind, declare, stored_in, read, stored, obj, how, monkeypatch):
    M = one_field(declare())
    monkeypatch.setitem(globals(), "Holder", M)  # where pickle looks the class up
    m = M(f=copy.deepcopy(stored_in))
    other = {
        "pickle": lambda x: pickle.loads(pickle.dumps(x)),
        "copy": copy.copy,
        "deepcopy": copy.deepcopy,
        "replace": tessaril.replace,
    }[how](m)
    assert other == m and type(other.f) is type(read) and raw(other)["f"] == stored


@pytest.mark.parametrize("kind, declare, stored_in, read, stored, obj", CASES, ids=IDS)
@pytest.mark.parametrize("option", ["default", "factory", "optional"])
def test_declaration_options(kind, declare, stored_in, read, stored, obj, option):
    if option == "optional":
        m = one_field(declare(optional=True))()
        assert m.f is None and "f" not in raw(m)
        return
    if option == "default":
        try:
            hash(stored_in)
        except TypeError:
            pytest.skip("a mutable default is refused (test_mutable_defaults_are_refused)")
        M = one_field(declare(default=stored_in))
    else:
        M = one_field(declare(factory=lambda: copy.deepcopy(stored_in)))
    a, b = M(), M()
    assert (a.f, raw(a)["f"]) == (read, stored) and a == b


@pytest.mark.parametrize(
    "declare",
    [lambda **o: compound.Nested(Place, **o), lambda **o: compound.ListOf(Place, **o)],
    ids=["nested", "list"],
)
@pytest.mark.parametrize(
    "default", [{"name": "A", "code": "a"}, [], Place(name="A", code="a")], ids=["dict", "list", "instance"]
)
def test_mutable_defaults_are_refused(declare, default):
    with pytest.raises(ValueError, match="factory"):
        declare(default=default)


@pytest.mark.parametrize(
    "declare, bad, error, words",
    [
        (lambda **o: compound.Nested(Place, **o), 5, TypeError, "Nested(Place) expects a Place or a dict, not int"),
        (lambda **o: compound.Nested(Place, **o), [], TypeError, "not list"),
        (lambda **o: compound.ListOf(Place, **o), "ab", TypeError, "expects a list or tuple, not str"),
        (lambda **o: compound.ListOf(Place, **o), {"name": "A"}, TypeError, "not dict"),
        (lambda **o: compound.ListOf(Place, **o), [{"name": "A", "code": "a"}, 3], TypeError, "not one of int"),
        (lambda **o: compound.ListOf(Place, **o), [Place(name="A", code="a"), None], TypeError, "not one of NoneType"),
        (compound.DateTime, "19/12/2026", ValueError, "DateTime() expects ISO 8601 text, not '19/12/2026'"),
        (compound.DateTime, 1766131800, TypeError, "not int"),
        (compound.DateTime, datetime.date(2026, 12, 19), TypeError, "not date"),
        (compound.Date, "2026-13-01", ValueError, "Date() expects ISO 8601 text"),
        (compound.Date, datetime.datetime(2026, 12, 19), TypeError, "not a datetime"),
        (compound.Decimal, "1,5", ValueError, "Decimal() expects decimal text, not '1,5'"),
        (compound.Decimal, True, TypeError, "not bool"),
        (compound.Decimal, [1], TypeError, "not list"),
        (compound.UUID, "not-a-uuid", ValueError, "UUID() expects the text of a UUID"),
        (compound.UUID, 5, TypeError, "UUID() expects a UUID or its text, not int"),
        (lambda **o: compound.Enum(Colour, **o), "blue", ValueError, "'blue' is not a valid Colour"),
        (lambda **o: compound.Enum(Colour, **o), Size.S, ValueError, "is not a valid Colour"),
        pytest.param(compound.Zone, "Mars/Olympus", ValueError, "expects a time zone key", marks=needs_zoneinfo),
        pytest.param(compound.Zone, 3600, TypeError, "not int", marks=needs_zoneinfo),
    ],
)
@pytest.mark.parametrize("when", ["construction", "assignment"])
def test_wrong_input_is_refused_clearly_and_noted(declare, bad, error, words, when):
    M = one_field(declare(optional=True))
    with pytest.raises(error) as caught:
        if when == "construction":
            M(f=bad)
        else:
            M().f = bad
    assert words in str(caught.value)
    assert any("'f' of Holder" in note for note in getattr(caught.value, "__notes__", ()))


@needs_zoneinfo
def test_a_zone_without_a_key_is_refused():
    import io

    with open("/usr/share/zoneinfo/Europe/Paris", "rb") as stream:
        unkeyed = zoneinfo.ZoneInfo.from_file(io.BytesIO(stream.read()))
    with pytest.raises(ValueError, match="with a key"):
        one_field(compound.Zone())(f=unkeyed)


@pytest.mark.parametrize(
    "declare, given",
    [
        (lambda **o: compound.Nested(Place, **o), Place(name="A", code="a")),
        (compound.DateTime, datetime.datetime(2026, 12, 19, 8, 30, tzinfo=PARIS or UTC)),
        (compound.DateTime, datetime.datetime(2026, 12, 19, 8, 30)),
        (compound.Date, datetime.date(2026, 12, 19)),
        (compound.Decimal, decimal.Decimal("1.50")),
        (compound.UUID, uuid.UUID(ID)),
        (lambda **o: compound.Enum(Colour, **o), Colour.RED),
        pytest.param(compound.Zone, PARIS, marks=needs_zoneinfo),
    ],
    ids=["nested", "zoned datetime", "naive datetime", "date", "decimal", "uuid", "enum", "zone"],
)
def test_an_object_given_is_read_as_given(declare, given):
    assert one_field(declare())(f=given).f is given


@pytest.mark.parametrize(
    "declare, given, read, stored",
    [
        (
            compound.DateTime,
            "2026-12-19T08:30:00Z",
            datetime.datetime(2026, 12, 19, 8, 30, tzinfo=UTC),
            "2026-12-19T08:30:00+00:00",
        ),
        (compound.DateTime, "2026-12-19 08:30", datetime.datetime(2026, 12, 19, 8, 30), "2026-12-19T08:30:00"),
        (compound.DateTime, Moment(2026, 12, 19, 8, 30), Moment(2026, 12, 19, 8, 30), "2026-12-19T08:30:00"),
        (compound.Decimal, 0.1, decimal.Decimal("0.1"), "0.1"),
        (compound.Decimal, 12, decimal.Decimal(12), "12"),
        (compound.Decimal, " 1e3 ", decimal.Decimal("1E+3"), "1E+3"),
        (compound.UUID, "{12345678123456781234567812345678}", uuid.UUID(ID), ID),
        (compound.UUID, ID.upper(), uuid.UUID(ID), ID),
        (lambda **o: compound.Enum(Colour, **o), Colour.CRIMSON, Colour.RED, "red"),
        (lambda **o: compound.Enum(Size, **o), True, Size.S, 1),
    ],
    ids=[
        "zulu",
        "space",
        "datetime subclass",
        "float",
        "int",
        "exponent",
        "braces",
        "upper case",
        "alias",
        "bool as int",
    ],
)
def test_other_spellings_are_stored_in_the_one_form(declare, given, read, stored):
    m = one_field(declare())(f=given)
    assert (m.f, raw(m)["f"]) == (read, stored) and type(raw(m)["f"]) is type(stored)


def test_the_naive_and_the_aware_stay_apart():
    M = one_field(compound.DateTime())
    naive, aware = M(f="2026-12-19T08:30:00"), M(f="2026-12-19T08:30:00+00:00")
    assert naive.f.tzinfo is None and aware.f.utcoffset() == datetime.timedelta(0)
    assert naive != aware


def test_an_enum_missing_hook_is_honoured():
    class Loose(enum.Enum):
        A = "a"

        @classmethod
        def _missing_(cls, value):
            return cls.A if str(value).lower() == "a" else None

    m = one_field(compound.Enum(Loose))(f="A")
    assert (m.f, raw(m)["f"]) == (Loose.A, "a")


def test_nested_dicts_become_the_storage_of_their_instances():
    record = {"f": {"name": "Quay", "code": "Q1"}}
    inner = record["f"]
    m = one_field(compound.Nested(Place))(record)
    assert raw(m) is record and raw(m.f) is inner and raw(m)["f"] is inner
    m.f.code = "Q2"
    assert dumps(m) == '{"f": {"name": "Quay", "code": "Q2"}}'


class Counted:
    """A cast that counts its calls: a dict cast twice would show."""

    def __init__(self):
        self.calls = 0

    def __call__(self, value):
        self.calls += 1
        return str(value)


@pytest.mark.parametrize(
    "items, reused",
    [
        ("dd", True),
        ("", True),
        ("di", False),
        ("id", False),
        ("ii", False),
        ("did", False),
    ],
)
def test_a_list_is_stored_as_given_only_when_all_dicts(items, reused):
    counted = Counted()
    Item = model(type("Item", (), {"name": Field(cast=counted)}))
    given = [{"name": i} if kind == "d" else Item(name=i) for i, kind in enumerate(items)]
    counted.calls = 0
    m = one_field(compound.ListOf(Item))(f=given)
    assert (raw(m)["f"] is given) is reused and m.f is not given
    assert [raw(x) for x in m.f] == raw(m)["f"] == [{"name": str(i)} for i in range(len(items))]
    assert counted.calls == items.count("d")


@pytest.mark.parametrize(
    "declare, given",
    [
        (compound.Nested, {"code": "x"}),
        (compound.ListOf, [{"code": "x"}]),
        (compound.ListOf, [None, {"code": "x"}][1:]),
    ],
    ids=["nested", "list", "list, a slice"],
)
def test_an_inner_fields_error_is_not_mistaken_for_wrong_input(declare, given):
    def refuse(value):
        raise ValueError("no such code")

    Strict = model(type("Strict", (), {"code": Field(cast=refuse)}))
    with pytest.raises(ValueError, match="no such code") as caught:
        one_field(declare(Strict))(f=given)
    notes = " ".join(getattr(caught.value, "__notes__", ()))
    assert "'code' of Strict" in notes and "'f' of Holder" in notes


def test_a_subclass_of_a_model_is_a_model_to_nest():
    class Sub(Place):
        pass

    m = one_field(compound.Nested(Sub))(f=Sub(name="A", code="a"))
    assert type(m.f) is Sub


@pytest.mark.parametrize(
    "declare, argument",
    [
        (compound.Nested, dict),
        (compound.ListOf, Field),
        (compound.Nested, Place(name="A", code="a")),
        (compound.Enum, str),
        (compound.Enum, Colour.RED),
    ],
    ids=["nested dict", "list of Field", "nested instance", "enum of str", "enum of a member"],
)
def test_what_is_not_a_model_or_an_enumeration_is_refused(declare, argument):
    with pytest.raises(TypeError, match="expects a"):
        declare(argument)


@pytest.mark.skipif(zoneinfo is not None, reason="zoneinfo is there")
def test_zone_says_what_it_needs():
    with pytest.raises(ImportError, match="3.9"):
        compound.Zone()


@pytest.mark.parametrize("name", compound.__all__)
def test_exported_from_the_package_and_fields(name):
    import tessaril.fields

    assert getattr(tessaril, name) is getattr(tessaril.fields, name) is getattr(compound, name)
    assert name in tessaril.__all__ and name in tessaril.fields.__all__ and name in dir(tessaril)


TYPED = """\
import datetime
import decimal
import enum
import uuid
from typing import List, Optional

from tessaril import Date, DateTime, Decimal, Enum, Field, ListOf, Model, Nested, UUID, model


@model
class Place(Model):
    name = Field(cast=str)


class Colour(enum.Enum):
    RED = "red"


@model
class Trip(Model):
    where = Nested(Place)
    maybe = Nested(Place, optional=True)
    stops = ListOf(Place, factory=list)
    maybe_stops = ListOf(Place, optional=True)
    at = DateTime()
    day = Date(optional=True)
    price = Decimal()
    id = UUID()
    colour = Enum(Colour)


trip = Trip()
a: Place = trip.where
b: Optional[Place] = trip.maybe
c: List[Place] = trip.stops
d: datetime.datetime = trip.at
e: Optional[datetime.date] = trip.day
f: decimal.Decimal = trip.price
g: uuid.UUID = trip.id
h: Colour = trip.colour
wrong_where: str = trip.where  # error: assignment
wrong_maybe: Place = trip.maybe  # error: assignment
wrong_stops: Place = trip.stops  # error: assignment
wrong_maybe_stops: List[Place] = trip.maybe_stops  # error: assignment
wrong_at: str = trip.at  # error: assignment
wrong_day: datetime.date = trip.day  # error: assignment
wrong_price: float = trip.price  # error: assignment
wrong_id: str = trip.id  # error: assignment
wrong_colour: str = trip.colour  # error: assignment
"""
TYPED_ZONE = """
import zoneinfo
from tessaril import Zone


@model
class Meeting(Model):
    zone = Zone()


z: zoneinfo.ZoneInfo = Meeting().zone
wrong_zone: str = Meeting().zone  # error: assignment
"""


@pytest.mark.child
def test_reading_a_field_gives_its_type_to_mypy(tmp_path):
    pytest.importorskip("mypy")
    from test_typing import check_program, expectations

    source = TYPED + (TYPED_ZONE if sys.version_info >= (3, 9) else "")
    revealed, errors, output = check_program(tmp_path, source)
    assert (revealed, errors) == expectations(source), output
