"""The records every implementation models, the inputs of each workload and their checks.

Every implementation builds the same records from the same inputs; before a row is timed,
the object it builds is read back field by field (through attribute access, never ``==``)
and compared with what the record must hold, so a row can only be timed when the
implementation did the work the workload asks for.
"""

import datetime
import json
import os

F10 = tuple("f%d" % i for i in range(10))

# (1) values already integers; (2) the same values as numeric strings.
REC10_INT = {name: 1000 + 37 * i for i, name in enumerate(F10)}
REC10_STR = {name: str(value) for name, value in REC10_INT.items()}
REC10_EXPECTED = tuple(REC10_INT[name] for name in F10)

# (4) defaults, factories and optional fields left out.
DEFAULTS_INPUT = {"a": 1, "b": "x"}
DEFAULTS_EXPECTED = (("a", 1), ("b", "x"), ("c", 0), ("d", "none"), ("e", []), ("f", {}), ("g", None), ("h", None))

# (5) a compound field (a day given as ISO text, read as a date) and a multi-field
# (a position made of the components lat and lon).
PERSON_INPUT = {"name": "Ada", "day": "1815-12-10", "lat": 51.5, "lon": -0.12}
PERSON_EXPECTED = (("name", "Ada"), ("day", datetime.date(1815, 12, 10)), ("position", (51.5, -0.12)))


def parse_day(text):
    """Compound cast: ISO text to (date, text kept in the value dictionary)."""
    return datetime.date.fromisoformat(text), text


def position_proxy(data, value):
    """Multi-field proxy: the components as a list, or a (lat, lon) pair given under the field's name."""
    lat, lon = value
    if not isinstance(value, list):
        data["lat"] = lat
        data["lon"] = lon
    return float(lat), float(lon)


# (11) a realistic record: every value arrives as text, as parsed from JSON or CSV, and
# every cast really runs (int, str, float, int, a custom flag cast); `tags` is left out
# and made by its factory; `note` is optional and given in half of the records.
ORDER_FIELDS = ("id", "customer", "amount", "quantity", "paid", "tags", "note")


def flag(text):
    """The custom cast of `paid`: 'true'/'false' text to a bool."""
    return text == "true"


def make_orders(n=1000):
    orders = []
    for i in range(n):
        order = {
            "id": str(100000 + i),
            "customer": "Customer %d" % (i % 97),
            "amount": "%d.%02d" % (i % 500, (7 * i) % 100),
            "quantity": str(1 + i % 9),
            "paid": "true" if i % 3 else "false",
        }
        if i % 2:
            order["note"] = "note %d" % i
        orders.append(order)
    return orders


ORDERS = make_orders()
ORDER_LINES = [json.dumps(order) for order in ORDERS]


def order_expected(order):
    return (
        ("id", int(order["id"])),
        ("customer", order["customer"]),
        ("amount", float(order["amount"])),
        ("quantity", int(order["quantity"])),
        ("paid", order["paid"] == "true"),
        ("tags", []),
        ("note", order.get("note")),
    )


def check_fields(obj, expected):
    """Each (name, value) of `expected` read back from `obj`, of the same type."""
    for name, value in expected:
        got = getattr(obj, name)
        if got != value or type(got) is not type(value):
            raise AssertionError("field %s reads %r, expected %r" % (name, got, value))


def check_order(obj, order):
    check_fields(obj, order_expected(order))


def check_order_line(obj, line):
    check_order(obj, json.loads(line))


# (12) what each fallback rule costs: ten fields, all given (the baseline), or all left to
# a default, a factory or the optional rule, or all given with a custom (Python) cast.
RULE_GIVEN = dict(REC10_INT)


def ident(value):
    """A custom cast that returns its argument: the cost of calling a Python cast."""
    return value


def check_rule_given(obj):
    check_rec10(obj)


def check_rule_default(obj):
    got = read_fields(obj, F10)
    if got != (5,) * 10:
        raise AssertionError("fields read %r, expected ten 5s" % (got,))


def check_rule_factory(obj):
    got = read_fields(obj, F10)
    if got != ([],) * 10 or len({id(v) for v in got}) != 10:
        raise AssertionError("fields read %r, expected ten distinct empty lists" % (got,))


def check_rule_optional(obj):
    got = read_fields(obj, F10)
    if got != (None,) * 10:
        raise AssertionError("fields read %r, expected ten Nones" % (got,))


# (10) Debian's iso-codes tables.
ISO_DIR = os.environ.get("TESSARIL_ISO_CODES", "/usr/share/iso-codes/json")
LANGUAGE_FIELDS = ("alpha_3", "name", "scope", "type")
LANGUAGE_OPTIONAL = ("alpha_2", "bibliographic", "common_name", "inverted_name")
SUBDIVISION_FIELDS = ("code", "name", "type")
SUBDIVISION_OPTIONAL = ("parent",)


def load_iso():
    """Return (languages, subdivisions) as lists of dicts, or raise OSError/ValueError."""
    with open(os.path.join(ISO_DIR, "iso_639-3.json"), encoding="utf-8") as stream:
        languages = json.load(stream)["639-3"]
    with open(os.path.join(ISO_DIR, "iso_3166-2.json"), encoding="utf-8") as stream:
        subdivisions = json.load(stream)["3166-2"]
    return languages, subdivisions


def read_fields(obj, names):
    return tuple(getattr(obj, name) for name in names)


def check_rec10(obj):
    got = read_fields(obj, F10)
    if got != REC10_EXPECTED:
        raise AssertionError("fields read %r, expected %r" % (got, REC10_EXPECTED))


def _check_pairs(obj, expected):
    for name, value in expected:
        got = getattr(obj, name)
        if isinstance(value, tuple):
            got = tuple(got)
        if got != value or type(got) is not type(value):
            raise AssertionError("field %s reads %r, expected %r" % (name, got, value))


def check_defaults(obj):
    _check_pairs(obj, DEFAULTS_EXPECTED)


def check_person(obj):
    _check_pairs(obj, PERSON_EXPECTED)


# The cast every implementation applies to the iso-codes text: str.strip, which really
# runs everywhere (the built-in str of a str would hand the same object back).
ISO_CAST = str.strip


def make_record_check(required, optional):
    def check(obj, record):
        for name in required + optional:
            got = getattr(obj, name)
            want = record.get(name)
            if want is not None:
                want = ISO_CAST(want)
            if got != want:
                raise AssertionError("field %s reads %r, expected %r" % (name, got, want))

    return check


check_language = make_record_check(LANGUAGE_FIELDS, LANGUAGE_OPTIONAL)
check_subdivision = make_record_check(SUBDIVISION_FIELDS, SUBDIVISION_OPTIONAL)


# (14) a real table: the airports of the airportsdata package, read from the CSV file it
# ships as csv.DictReader gives them, every value text.  Six text fields are taken as
# given; `elevation` is cast by float (a tenth of the rows carry decimals, so int would
# reject them); `position` is a multi-field of the components lat and lon (float casts);
# `tz` is a compound field whose value is the zone name split into (area, location) and
# whose stored form is the name.  The column `lid`, which only newer releases have, is
# left out so that every interpreter models the same columns.
AIRPORT_TEXT = ("icao", "iata", "name", "city", "subd", "country")
AIRPORT_COLUMNS = AIRPORT_TEXT + ("elevation", "lat", "lon", "tz")


def zone_of(text):
    """The cast of `tz`: 'America/Argentina/Salta' to ('America', 'Argentina/Salta')."""
    area, slash, location = text.partition("/")
    if not slash or not area or not location:
        raise ValueError("not an area/location zone name: %r" % (text,))
    return area, location


def parse_zone(text):
    """Compound cast of `tz`: the (area, location) pair, and the name kept in the value dictionary."""
    return zone_of(text), text


def airports_version():
    from importlib import import_module

    return getattr(import_module("airportsdata"), "__version__", "?")


def load_airports(sample=None):
    """The airports as dicts of text in the file's order; `sample` keeps that many, spread
    evenly over the table.  Raises ImportError when airportsdata is not installed."""
    import csv

    import airportsdata

    path = os.path.join(os.path.dirname(os.path.abspath(airportsdata.__file__)), "airports.csv")
    with open(path, encoding="utf-8", newline="") as stream:
        rows = [{name: row[name] for name in AIRPORT_COLUMNS} for row in csv.DictReader(stream)]
    if sample and sample < len(rows):
        step = len(rows) / sample
        rows = [rows[int(i * step)] for i in range(sample)]
    return rows


def airport_expected(row):
    return tuple((name, row[name]) for name in AIRPORT_TEXT) + (
        ("elevation", float(row["elevation"])),
        ("position", (float(row["lat"]), float(row["lon"]))),
        ("tz", zone_of(row["tz"])),
    )


def check_airport(obj, row):
    check_fields(obj, airport_expected(row))


def check_airport_line(obj, line):
    check_airport(obj, json.loads(line))


# (14b) the field read on every record of the table, and what it must read.
AIRPORT_READ = "elevation"


def airport_read_expected(row):
    return float(row[AIRPORT_READ])


def check_value(got, want):
    if got != want or type(got) is not type(want):
        raise AssertionError("read %r, expected %r" % (got, want))
