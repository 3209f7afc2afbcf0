"""ISO code tables as tessaril models.

Debian's ``iso-codes`` package installs the ISO country, subdivision,
language and currency tables as JSON under /usr/share/iso-codes/json.  This
example declares one model per table, loads every record, shows a few
instances, sends them through ``dumps`` and back, and shows what the library
says about a bad record.

    python examples/iso_codes.py              # installed tables, else the sample
    python examples/iso_codes.py --data DIR   # the tables in DIR

Without the package it reads the few dozen records per table shipped in
examples/data (see examples/data/NOTICE).
"""

import argparse
import collections
import contextlib
import io
import json
import sys
import time
from pathlib import Path

from tessaril import Model
from tessaril.fields.bases import Field, MultiField, ProxyField
from tessaril.model_decorator import dumps, model, model_fields, model_fields_flat, raw

INSTALLED = Path("/usr/share/iso-codes/json")
SAMPLE = Path(__file__).resolve().parent / "data"


def describe(self):
    """A readable repr for any model: its class name and the fields that are set."""
    values = ((name, getattr(self, name)) for name in model_fields(type(self)))
    return "%s(%s)" % (
        type(self).__name__,
        ", ".join("%s=%r" % (name, value) for name, value in values if value is not None),
    )


# --- Countries (ISO 3166-1): casts and optional fields -------------------------


@model
class Country(Model):  # Model: tells type checkers the constructor
    """A country: {"alpha_2": "AF", "alpha_3": "AFG", "numeric": "004", ...}."""

    TABLE = "iso_3166-1.json"  # plain class attributes are kept on the model
    KEY = "3166-1"

    alpha_2 = Field()
    alpha_3 = Field()
    numeric = Field(cast=int)  # "004" is stored and read as 4
    name = Field()
    official_name = Field(optional=True)  # absent from many records: reads as None
    common_name = Field(optional=True)
    flag = Field()

    __repr__ = describe

    @property
    def display_name(self):
        return self.common_name or self.name


# --- Subdivisions (ISO 3166-2): a compound field --------------------------------


def subdivision_code(code):
    """Cast of a subdivision code: "AD-02" -> (("AD", "02"), "AD-02").

    The pair is what the attribute reads; the text is what the record keeps.
    A (country, subdivision) pair is accepted too, for assignments.
    """
    if isinstance(code, tuple):
        code = "-".join(code)
    country, _, subdivision = code.partition("-")
    return (country, subdivision), code


@model
class Subdivision(Model):
    """A subdivision: {"code": "AD-02", "name": "Canillo", "type": "Parish"}."""

    TABLE = "iso_3166-2.json"
    KEY = "3166-2"

    code = ProxyField(subdivision_code, fields={"country": Field(), "subdivision": Field()})
    name = Field()
    type = Field()
    parent = Field(optional=True)  # the parent's subdivision part, e.g. "NX"

    __repr__ = describe

    @property
    def country(self):
        return self.code[0]


# --- Languages (ISO 639-3): a multi-field over two stored keys ------------------

LanguageKind = collections.namedtuple("LanguageKind", "scope type")
SCOPES = {"I": "individual", "M": "macrolanguage", "S": "special"}
TYPES = {"A": "ancient", "C": "constructed", "E": "extinct", "H": "historical", "L": "living", "S": "special"}


def language_kind(data, value):
    """Proxy of Language.kind: the stored letters ("I", "L") -> LanguageKind("individual", "living").

    ``value`` is the list of the stored "scope" and "type" values, or a pair
    assigned to ``kind``; the letters are written back into the record.
    """
    scope, type_ = value
    data["scope"], data["type"] = scope, type_
    return LanguageKind(SCOPES[scope], TYPES[type_])


@model
class Language(Model):
    """A language: {"alpha_3": "deu", "alpha_2": "de", "name": "German", "scope": "I", "type": "L"}."""

    TABLE = "iso_639-3.json"
    KEY = "639-3"

    alpha_3 = Field()
    name = Field()
    kind = MultiField(("scope", "type"), proxy=language_kind)
    alpha_2 = Field(optional=True)
    bibliographic = Field(optional=True)
    inverted_name = Field(optional=True)
    common_name = Field(optional=True)

    __repr__ = describe


# --- Currencies (ISO 4217): a multi-field that casts a component ---------------

CurrencyCode = collections.namedtuple("CurrencyCode", "alpha_3 numeric")


def currency_code(data, value):
    """Proxy of Currency.code: ["EUR", "978"] -> CurrencyCode("EUR", 978); the record keeps 978."""
    alpha_3, numeric = value
    data["alpha_3"], data["numeric"] = alpha_3, int(numeric)
    return CurrencyCode(alpha_3, int(numeric))


@model
class Currency(Model):
    """A currency: {"alpha_3": "EUR", "name": "Euro", "numeric": "978"}."""

    TABLE = "iso_4217.json"
    KEY = "4217"

    code = MultiField(("alpha_3", "numeric"), proxy=currency_code)
    name = Field()

    __repr__ = describe


MODELS = [("countries", Country), ("subdivisions", Subdivision), ("languages", Language), ("currencies", Currency)]


# --- The demonstration ------------------------------------------------------------


def read_table(directory, cls):
    """The list of records of one table, as the JSON file holds them."""
    with open(str(directory / cls.TABLE), encoding="utf-8") as f:
        return json.load(f)[cls.KEY]


def load(cls, records):
    """Build one instance per record; return them and the seconds it took.

    Each record dict becomes the instance's value dictionary: after this,
    ``raw(instance) is record`` and the record holds the cast values.
    """
    start = time.perf_counter()
    instances = [cls(record) for record in records]
    return instances, time.perf_counter() - start


def fullest(instances):
    """The first instance with the most fields set."""
    fields = model_fields(type(instances[0]))
    return max(instances, key=lambda item: sum(getattr(item, name) is not None for name in fields))


def round_trip(instances):
    """How many instances come back equal from ``dumps`` and ``json.loads``."""
    cls = type(instances[0])
    trace = io.StringIO()  # == prints a line per field compared: keep it out of sight
    with contextlib.redirect_stdout(trace):
        return sum(cls(json.loads(dumps(item))) == item for item in instances)


def choose_directory(forced):
    if forced is not None:
        return Path(forced), "given with --data"
    if all((INSTALLED / cls.TABLE).is_file() for _, cls in MODELS):
        return INSTALLED, "the installed iso-codes package"
    return SAMPLE, "the sample shipped with this example (iso-codes is not installed)"


def show_bad_records(country_record):
    print("Bad records are refused with the library's own message:")
    missing = dict(country_record)
    del missing["name"]
    unexpected = dict(country_record, capital="Oranjestad")
    for label, record in (("without 'name'", missing), ("with 'capital'", unexpected)):
        try:
            Country(record)
        except ValueError as exc:
            print("  Country(record %s) -> %s: %s" % (label, type(exc).__name__, exc))
        else:
            print("  Country(record %s) was accepted" % label)
    print()


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument(
        "--data", metavar="DIR", help="directory holding %s" % ", ".join(cls.TABLE for _, cls in MODELS)
    )
    args = parser.parse_args(argv)
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:  # names and flags are not ASCII
        reconfigure(errors="backslashreplace")

    directory, source = choose_directory(args.data)
    print("Reading ISO code tables from %s (%s)" % (directory, source))
    print()

    loaded, timings = {}, []
    for title, cls in MODELS:
        try:
            records = read_table(directory, cls)
        except (OSError, ValueError, KeyError) as exc:
            sys.exit("cannot read %s in %s: %s" % (cls.TABLE, directory, exc))
        if not records:
            sys.exit("%s in %s holds no records" % (cls.TABLE, directory))
        instances, seconds = load(cls, records)
        loaded[cls] = instances
        timings.append((title, len(instances), seconds))

        print("%s: %d %s loaded from %s" % (cls.__name__, len(instances), title, cls.TABLE))
        shown = instances[:2]
        richest = fullest(instances)
        if all(item is not richest for item in shown):
            shown.append(richest)
        for item in shown:
            print("  %r" % (item,))
        print("  stored as: %s" % dumps(instances[0]))
        print("  round trip through dumps and json.loads: %d of %d equal" % (round_trip(instances), len(instances)))
        print()

    print("A closer look:")
    country = next((c for c in loaded[Country] if c.common_name), loaded[Country][0])
    print("  %s.display_name, a property from the class body, reads %r" % (country.alpha_3, country.display_name))
    subdivision = Subdivision(json.loads(dumps(loaded[Subdivision][0])))
    print(
        "  %s.code reads %r, raw() keeps %r; its flattened fields: %s"
        % (subdivision.name, subdivision.code, raw(subdivision)["code"], ", ".join(model_fields_flat(Subdivision)))
    )
    subdivision.code = (subdivision.country, "99")
    print(
        "  after assigning (%r, '99'): code reads %r, raw() keeps %r"
        % (subdivision.country, subdivision.code, raw(subdivision)["code"])
    )
    currency = loaded[Currency][0]
    print(
        "  %s == its copy from dumps prints each field with both values, then true or false:" % (currency.code.alpha_3,)
    )
    print("  -> %s" % (currency == Currency(json.loads(dumps(currency))),))
    print()

    show_bad_records(raw(country))

    print("Loading time (building the instances from the parsed JSON):")
    print("  %-13s %8s %10s %14s" % ("table", "records", "total ms", "µs per record"))
    for title, count, seconds in timings:
        print("  %-13s %8d %10.2f %14.2f" % (title, count, seconds * 1e3, seconds * 1e6 / count))


if __name__ == "__main__":
    main()
