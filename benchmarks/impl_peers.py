"""The same records written with the tools a user would otherwise reach for.

Each loader returns a dict of workload id to :class:`Case`; a loader whose package cannot be
imported raises ``ImportError`` and the runner reports that implementation as absent.
Every peer applies the casts of the workload: ``int``/``str``/``float``, the custom
``flag`` and ``str.strip`` in a hand-written ``__init__``, in ``__post_init__`` or as
converters; pydantic and msgspec coerce by type in their own engines (lax mode), with
pydantic's validators for the custom casts, which is noted on their rows.
"""

import datetime
import json
import sys
from typing import Optional

from . import records
from .cases import Case, NotApplicable


def verify_kwargs(cls):
    records.check_rec10(cls(**records.REC10_INT))


def compile_function(name, params, lines, env):
    """A function written out statement by statement, as one would by hand (a loop over the
    field names would make the peers slower than their users' code)."""
    source = "def %s(%s):\n%s" % (name, params, "".join("    %s\n" % line for line in lines or ["pass"]))
    namespace = dict(env)
    exec(source, namespace)
    return namespace[name]


# The five rule records (workload 12), as (default, factory, optional, cast) per field.
RULES = {
    "rule_given": (None, None, False, "int"),
    "rule_default": (5, None, False, "int"),
    "rule_factory": (None, "list", False, None),
    "rule_optional": (None, None, True, "int"),
    "rule_custom": (None, None, False, "ident"),
}
RULE_ENV = {"int": int, "ident": records.ident, "flag": records.flag, "strip": records.ISO_CAST}


def rule_post_init_lines(rule, target="self.%s", source="self.%s"):
    default, factory, optional, cast = RULES[rule]
    lines = []
    for name in records.F10:
        value = source % name
        if cast is None:
            continue
        if optional:
            lines.append("%s = None if %s is None else %s(%s)" % (target % name, value, cast, value))
        else:
            lines.append("%s = %s(%s)" % (target % name, cast, value))
    return lines


def slots_cases():
    class Rec10:
        __slots__ = records.F10

        def __init__(self, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9):
            self.f0 = int(f0)
            self.f1 = int(f1)
            self.f2 = int(f2)
            self.f3 = int(f3)
            self.f4 = int(f4)
            self.f5 = int(f5)
            self.f6 = int(f6)
            self.f7 = int(f7)
            self.f8 = int(f8)
            self.f9 = int(f9)

    class Defaults:
        __slots__ = ("a", "b", "c", "d", "e", "f", "g", "h")

        def __init__(self, a, b, c=0, d="none", e=None, f=None, g=None, h=None):
            self.a = int(a)
            self.b = str(b)
            self.c = int(c)
            self.d = str(d)
            self.e = [] if e is None else e
            self.f = {} if f is None else f
            self.g = None if g is None else int(g)
            self.h = None if h is None else str(h)

    class Person:
        __slots__ = ("name", "day", "lat", "lon", "position")

        def __init__(self, name, day, lat, lon):
            self.name = str(name)
            self.day = datetime.date.fromisoformat(day)
            self.lat = lat
            self.lon = lon
            self.position = (float(lat), float(lon))

    strip = records.ISO_CAST

    class Language:
        __slots__ = records.LANGUAGE_FIELDS + records.LANGUAGE_OPTIONAL

        def __init__(
            self, alpha_3, name, scope, type, alpha_2=None, bibliographic=None, common_name=None, inverted_name=None
        ):
            self.alpha_3 = strip(alpha_3)
            self.name = strip(name)
            self.scope = strip(scope)
            self.type = strip(type)
            self.alpha_2 = None if alpha_2 is None else strip(alpha_2)
            self.bibliographic = None if bibliographic is None else strip(bibliographic)
            self.common_name = None if common_name is None else strip(common_name)
            self.inverted_name = None if inverted_name is None else strip(inverted_name)

    class Subdivision:
        __slots__ = records.SUBDIVISION_FIELDS + records.SUBDIVISION_OPTIONAL

        def __init__(self, code, name, type, parent=None):
            self.code = strip(code)
            self.name = strip(name)
            self.type = strip(type)
            self.parent = None if parent is None else strip(parent)

    flag = records.flag
    zone = records.zone_of

    class Airport:
        __slots__ = records.AIRPORT_COLUMNS + ("position",)

        def __init__(self, icao, iata, name, city, subd, country, elevation, lat, lon, tz):
            self.icao = icao
            self.iata = iata
            self.name = name
            self.city = city
            self.subd = subd
            self.country = country
            self.elevation = float(elevation)
            self.lat = lat
            self.lon = lon
            self.position = (float(lat), float(lon))
            self.tz = zone(tz)

    class Order:
        __slots__ = records.ORDER_FIELDS

        def __init__(self, id, customer, amount, quantity, paid, tags=None, note=None):
            self.id = int(id)
            self.customer = str(customer)
            self.amount = float(amount)
            self.quantity = int(quantity)
            self.paid = flag(paid)
            self.tags = [] if tags is None else tags
            self.note = None if note is None else str(note)

    def rule_class(rule):
        default, factory, optional, cast = RULES[rule]
        if default is not None or factory or optional:
            params = ", ".join("%s=None" % name for name in records.F10)
        else:
            params = ", ".join(records.F10)
        lines = []
        for name in records.F10:
            if factory:
                lines.append("self.%s = [] if %s is None else %s" % (name, name, name))
            elif default is not None:
                lines.append("self.%s = int(%d if %s is None else %s)" % (name, default, name, name))
            elif optional:
                lines.append("self.%s = None if %s is None else int(%s)" % (name, name, name))
            else:
                lines.append("self.%s = %s(%s)" % (name, cast, name))
        init = compile_function("__init__", "self, " + params, lines, RULE_ENV)
        return type("Rule", (), {"__slots__": records.F10, "__init__": init})

    rules = {rule: Case("M(**x)", {"M": rule_class(rule)}) for rule in RULES}
    L = json.loads
    return dict(
        rules,
        **{
            "order_dict": Case("M(**x)", {"M": Order}),
            "order_json": Case("M(**L(x))", {"M": Order, "L": L}, "M(**json.loads(line))"),
            "order_kwargs": Case("M(**x)", {"M": Order}),
            "airports": Case("M(**x)", {"M": Airport}),
            "airports_json": Case("M(**L(x))", {"M": Airport, "L": L}, "M(**json.loads(line))"),
            "airports_json_own": Case("M(**L(x))", {"M": Airport, "L": L}, "M(**json.loads(line))"),
            "build_dict_int": Case("M(**x)", {"M": Rec10}, "M(**d), casts in __init__"),
            "build_dict_str": Case("M(**x)", {"M": Rec10}),
            "build_kwargs": Case("M(**x)", {"M": Rec10}),
            "defaults": Case("M(**x)", {"M": Defaults}),
            "compound": Case("M(**x)", {"M": Person}),
            "read": Case("x.f0"),
            "assign": Case("x.f0 = v", note="plain slot store, no cast", casts=False),
            "decorate": NotApplicable("written by hand, nothing to decorate"),
            "iso_languages": Case("M(**x)", {"M": Language}),
            "iso_subdivisions": Case("M(**x)", {"M": Subdivision}),
        },
    )


def dataclasses_cases(slots=False):
    import dataclasses
    from dataclasses import field

    if slots and sys.version_info < (3, 10):
        raise ImportError("dataclasses(slots=True) needs Python 3.10 or newer")

    def dataclass(cls):
        return dataclasses.dataclass(slots=True)(cls) if slots else dataclasses.dataclass(cls)

    strip = records.ISO_CAST
    flag = records.flag

    def rec10_body():
        class Rec10:
            f0: int
            f1: int
            f2: int
            f3: int
            f4: int
            f5: int
            f6: int
            f7: int
            f8: int
            f9: int

            def __post_init__(self):
                self.f0 = int(self.f0)
                self.f1 = int(self.f1)
                self.f2 = int(self.f2)
                self.f3 = int(self.f3)
                self.f4 = int(self.f4)
                self.f5 = int(self.f5)
                self.f6 = int(self.f6)
                self.f7 = int(self.f7)
                self.f8 = int(self.f8)
                self.f9 = int(self.f9)

        return Rec10

    Rec10 = dataclass(rec10_body())

    @dataclass
    class Defaults:
        a: int
        b: str
        c: int = 0
        d: str = "none"
        e: list = field(default_factory=list)
        f: dict = field(default_factory=dict)
        g: Optional[int] = None
        h: Optional[str] = None

        def __post_init__(self):
            self.a = int(self.a)
            self.b = str(self.b)
            self.c = int(self.c)
            self.d = str(self.d)
            if self.g is not None:
                self.g = int(self.g)
            if self.h is not None:
                self.h = str(self.h)

    @dataclass
    class Person:
        name: str
        day: datetime.date
        lat: float
        lon: float
        position: tuple = field(init=False)

        def __post_init__(self):
            self.name = str(self.name)
            self.day = datetime.date.fromisoformat(self.day)
            self.position = (float(self.lat), float(self.lon))

    @dataclass
    class Language:
        alpha_3: str
        name: str
        scope: str
        type: str
        alpha_2: Optional[str] = None
        bibliographic: Optional[str] = None
        common_name: Optional[str] = None
        inverted_name: Optional[str] = None

        def __post_init__(self):
            self.alpha_3 = strip(self.alpha_3)
            self.name = strip(self.name)
            self.scope = strip(self.scope)
            self.type = strip(self.type)
            if self.alpha_2 is not None:
                self.alpha_2 = strip(self.alpha_2)
            if self.bibliographic is not None:
                self.bibliographic = strip(self.bibliographic)
            if self.common_name is not None:
                self.common_name = strip(self.common_name)
            if self.inverted_name is not None:
                self.inverted_name = strip(self.inverted_name)

    @dataclass
    class Subdivision:
        code: str
        name: str
        type: str
        parent: Optional[str] = None

        def __post_init__(self):
            self.code = strip(self.code)
            self.name = strip(self.name)
            self.type = strip(self.type)
            if self.parent is not None:
                self.parent = strip(self.parent)

    zone = records.zone_of

    @dataclass
    class Airport:
        icao: str
        iata: str
        name: str
        city: str
        subd: str
        country: str
        elevation: float
        lat: str
        lon: str
        tz: tuple
        position: tuple = field(init=False)

        def __post_init__(self):
            self.elevation = float(self.elevation)
            self.position = (float(self.lat), float(self.lon))
            self.tz = zone(self.tz)

    @dataclass
    class Order:
        id: int
        customer: str
        amount: float
        quantity: int
        paid: bool
        tags: list = field(default_factory=list)
        note: Optional[str] = None

        def __post_init__(self):
            self.id = int(self.id)
            self.customer = str(self.customer)
            self.amount = float(self.amount)
            self.quantity = int(self.quantity)
            self.paid = flag(self.paid)
            if self.note is not None:
                self.note = str(self.note)

    def rule_class(rule):
        default, factory, optional, cast = RULES[rule]
        fields = []
        for name in records.F10:
            if factory:
                fields.append((name, list, field(default_factory=list)))
            elif default is not None:
                fields.append((name, int, field(default=default)))
            elif optional:
                fields.append((name, Optional[int], field(default=None)))
            else:
                fields.append((name, int))
        post_init = compile_function("__post_init__", "self", rule_post_init_lines(rule), RULE_ENV)
        made = (
            dataclasses.make_dataclass("Rule", fields, namespace={"__post_init__": post_init}, slots=slots)
            if slots
            else dataclasses.make_dataclass("Rule", fields, namespace={"__post_init__": post_init})
        )
        return made

    rules = {rule: Case("M(**x)", {"M": rule_class(rule)}) for rule in RULES}
    L = json.loads

    return dict(
        rules,
        **{
            "order_dict": Case("M(**x)", {"M": Order}),
            "order_json": Case("M(**L(x))", {"M": Order, "L": L}, "M(**json.loads(line))"),
            "order_kwargs": Case("M(**x)", {"M": Order}),
            "airports": Case("M(**x)", {"M": Airport}),
            "airports_json": Case("M(**L(x))", {"M": Airport, "L": L}, "M(**json.loads(line))"),
            "airports_json_own": Case("M(**L(x))", {"M": Airport, "L": L}, "M(**json.loads(line))"),
            "build_dict_int": Case("M(**x)", {"M": Rec10}, "M(**d), casts in __post_init__"),
            "build_dict_str": Case("M(**x)", {"M": Rec10}),
            "build_kwargs": Case("M(**x)", {"M": Rec10}),
            "defaults": Case("M(**x)", {"M": Defaults}),
            "compound": Case("M(**x)", {"M": Person}),
            "read": Case("x.f0"),
            "assign": Case("x.f0 = v", note="plain attribute store, no cast", casts=False),
            "decorate": Case(
                "dec(x)",
                {"dec": dataclass},
                "dataclasses.dataclass(cls)",
                make=lambda n: [rec10_body() for _ in range(n)],
                verify=verify_kwargs,
            ),
            "iso_languages": Case("M(**x)", {"M": Language}),
            "iso_subdivisions": Case("M(**x)", {"M": Subdivision}),
        },
    )


def attrs_cases():
    import attrs
    from attrs import field

    opt_int = attrs.converters.optional(int)
    opt_str = attrs.converters.optional(str)
    strip = records.ISO_CAST
    opt_strip = attrs.converters.optional(strip)

    def rec10_body():
        class Rec10:
            f0: int = field(converter=int)
            f1: int = field(converter=int)
            f2: int = field(converter=int)
            f3: int = field(converter=int)
            f4: int = field(converter=int)
            f5: int = field(converter=int)
            f6: int = field(converter=int)
            f7: int = field(converter=int)
            f8: int = field(converter=int)
            f9: int = field(converter=int)

        return Rec10

    Rec10 = attrs.define(rec10_body())

    @attrs.define
    class Defaults:
        a: int = field(converter=int)
        b: str = field(converter=str)
        c: int = field(converter=int, default=0)
        d: str = field(converter=str, default="none")
        e: list = field(factory=list)
        f: dict = field(factory=dict)
        g: Optional[int] = field(converter=opt_int, default=None)
        h: Optional[str] = field(converter=opt_str, default=None)

    @attrs.define
    class Person:
        name: str = field(converter=str)
        day: datetime.date = field(converter=datetime.date.fromisoformat)
        lat: float = field()
        lon: float = field()
        position: tuple = field(init=False, default=None)

        def __attrs_post_init__(self):
            self.position = (float(self.lat), float(self.lon))

    @attrs.define
    class Language:
        alpha_3: str = field(converter=strip)
        name: str = field(converter=strip)
        scope: str = field(converter=strip)
        type: str = field(converter=strip)
        alpha_2: Optional[str] = field(converter=opt_strip, default=None)
        bibliographic: Optional[str] = field(converter=opt_strip, default=None)
        common_name: Optional[str] = field(converter=opt_strip, default=None)
        inverted_name: Optional[str] = field(converter=opt_strip, default=None)

    @attrs.define
    class Subdivision:
        code: str = field(converter=strip)
        name: str = field(converter=strip)
        type: str = field(converter=strip)
        parent: Optional[str] = field(converter=opt_strip, default=None)

    @attrs.define
    class Airport:
        icao: str = field()
        iata: str = field()
        name: str = field()
        city: str = field()
        subd: str = field()
        country: str = field()
        elevation: float = field(converter=float)
        lat: str = field()
        lon: str = field()
        tz: tuple = field(converter=records.zone_of)
        position: tuple = field(init=False, default=None)

        def __attrs_post_init__(self):
            self.position = (float(self.lat), float(self.lon))

    @attrs.define
    class Order:
        id: int = field(converter=int)
        customer: str = field(converter=str)
        amount: float = field(converter=float)
        quantity: int = field(converter=int)
        paid: bool = field(converter=records.flag)
        tags: list = field(factory=list)
        note: Optional[str] = field(converter=opt_str, default=None)

    def rule_field(rule):
        default, factory, optional, cast = RULES[rule]
        if factory:
            return field(factory=list)
        if default is not None:
            return field(converter=int, default=default)
        if optional:
            return field(converter=opt_int, default=None)
        return field(converter=RULE_ENV[cast])

    rules = {
        rule: Case("M(**x)", {"M": attrs.make_class("Rule", {n: rule_field(rule) for n in records.F10})})
        for rule in RULES
    }
    L = json.loads

    return dict(
        rules,
        **{
            "order_dict": Case("M(**x)", {"M": Order}),
            "order_json": Case("M(**L(x))", {"M": Order, "L": L}, "M(**json.loads(line))"),
            "order_kwargs": Case("M(**x)", {"M": Order}),
            "airports": Case("M(**x)", {"M": Airport}),
            "airports_json": Case("M(**L(x))", {"M": Airport, "L": L}, "M(**json.loads(line))"),
            "airports_json_own": Case("M(**L(x))", {"M": Airport, "L": L}, "M(**json.loads(line))"),
            "build_dict_int": Case("M(**x)", {"M": Rec10}, "attrs.define, converters"),
            "build_dict_str": Case("M(**x)", {"M": Rec10}),
            "build_kwargs": Case("M(**x)", {"M": Rec10}),
            "defaults": Case("M(**x)", {"M": Defaults}),
            "compound": Case("M(**x)", {"M": Person}),
            "read": Case("x.f0"),
            "assign": Case("x.f0 = v", note="converter run on setattr"),
            "decorate": Case(
                "dec(x)",
                {"dec": attrs.define},
                "attrs.define(cls)",
                make=lambda n: [rec10_body() for _ in range(n)],
                verify=verify_kwargs,
            ),
            "iso_languages": Case("M(**x)", {"M": Language}),
            "iso_subdivisions": Case("M(**x)", {"M": Subdivision}),
        },
    )


def pydantic_cases():
    import pydantic
    from pydantic import BaseModel, BeforeValidator, ConfigDict, PlainValidator, PrivateAttr, create_model
    from pydantic import Field as PField
    from typing_extensions import Annotated

    if int(pydantic.VERSION.split(".")[0]) < 2:
        raise ImportError("pydantic %s found, 2 or newer needed" % pydantic.VERSION)

    config = ConfigDict(validate_assignment=True)

    class Rec10(BaseModel):
        model_config = config
        f0: int
        f1: int
        f2: int
        f3: int
        f4: int
        f5: int
        f6: int
        f7: int
        f8: int
        f9: int

    class Defaults(BaseModel):
        model_config = config
        a: int
        b: str
        c: int = 0
        d: str = "none"
        e: list = PField(default_factory=list)
        f: dict = PField(default_factory=dict)
        g: Optional[int] = None
        h: Optional[str] = None

    class Person(BaseModel):
        model_config = config
        name: str
        day: datetime.date
        lat: float
        lon: float
        _position: tuple = PrivateAttr(None)

        def model_post_init(self, context):
            self._position = (float(self.lat), float(self.lon))

        @property
        def position(self):
            return self._position

    stripped = ConfigDict(validate_assignment=True, str_strip_whitespace=True)

    class Language(BaseModel):
        model_config = stripped
        alpha_3: str
        name: str
        scope: str
        type: str
        alpha_2: Optional[str] = None
        bibliographic: Optional[str] = None
        common_name: Optional[str] = None
        inverted_name: Optional[str] = None

    class Subdivision(BaseModel):
        model_config = stripped
        code: str
        name: str
        type: str
        parent: Optional[str] = None

    class Order(BaseModel):
        model_config = config
        id: int
        customer: str
        amount: float
        quantity: int
        paid: Annotated[bool, BeforeValidator(records.flag)]
        tags: list = PField(default_factory=list)
        note: Optional[str] = None

    class Airport(BaseModel):
        model_config = config
        icao: str
        iata: str
        name: str
        city: str
        subd: str
        country: str
        elevation: float
        lat: float
        lon: float
        tz: Annotated[tuple, PlainValidator(records.zone_of)]
        _position: tuple = PrivateAttr(None)

        def model_post_init(self, context):
            self._position = (self.lat, self.lon)

        @property
        def position(self):
            return self._position

    def rule_model(rule):
        default, factory, optional, cast = RULES[rule]
        if factory:
            spec = (list, PField(default_factory=list))
        elif default is not None:
            spec = (int, default)
        elif optional:
            spec = (Optional[int], None)
        elif cast == "ident":
            spec = (Annotated[int, BeforeValidator(records.ident)], ...)
        else:
            spec = (int, ...)
        return create_model("Rule", __config__=config, **{name: spec for name in records.F10})

    rules = {rule: Case("v(x)", {"v": rule_model(rule).model_validate}) for rule in RULES}
    loads = json.loads

    meta = type(BaseModel)
    bases = (BaseModel,)
    annotations = {name: int for name in records.F10}

    def namespaces(n):
        return [
            {
                "__module__": __name__,
                "__qualname__": "Rec10",
                "__annotations__": dict(annotations),
                "model_config": config,
            }
            for _ in range(n)
        ]

    return dict(
        rules,
        **{
            "order_dict": Case("v(x)", {"v": Order.model_validate}, "model_validate(d), lax mode"),
            "order_json": Case("v(L(x))", {"v": Order.model_validate, "L": loads}, "model_validate(json.loads(line))"),
            "order_kwargs": Case("M(**x)", {"M": Order}, "M(**d), lax mode"),
            "airports": Case("v(x)", {"v": Airport.model_validate}, "model_validate(d), lax mode"),
            "airports_json": Case(
                "v(L(x))", {"v": Airport.model_validate, "L": loads}, "model_validate(json.loads(line))"
            ),
            "airports_json_own": Case(
                "v(x)", {"v": Airport.model_validate_json}, "model_validate_json(line): its own JSON parser"
            ),
            "build_dict_int": Case("v(x)", {"v": Rec10.model_validate}, "model_validate(d), lax mode"),
            "build_dict_str": Case("v(x)", {"v": Rec10.model_validate}),
            "build_kwargs": Case("M(**x)", {"M": Rec10}),
            "defaults": Case("v(x)", {"v": Defaults.model_validate}),
            "compound": Case("v(x)", {"v": Person.model_validate}, "date parsed by pydantic"),
            "read": Case("x.f0"),
            "assign": Case("x.f0 = v", note="validate_assignment=True"),
            "decorate": Case(
                "meta('Rec10', bases, x)",
                {"meta": meta, "bases": bases},
                "class creation with BaseModel base (the metaclass does the work)",
                make=namespaces,
                verify=lambda cls: records.check_rec10(cls.model_validate(records.REC10_INT)),
            ),
            "iso_languages": Case("v(x)", {"v": Language.model_validate}, "str_strip_whitespace=True"),
            "iso_subdivisions": Case("v(x)", {"v": Subdivision.model_validate}, "str_strip_whitespace=True"),
        },
    )


def msgspec_cases():
    import msgspec
    from msgspec import Struct

    class Rec10(Struct):
        f0: int
        f1: int
        f2: int
        f3: int
        f4: int
        f5: int
        f6: int
        f7: int
        f8: int
        f9: int

    class Defaults(Struct):
        a: int
        b: str
        c: int = 0
        d: str = "none"
        e: list = msgspec.field(default_factory=list)
        f: dict = msgspec.field(default_factory=dict)
        g: Optional[int] = None
        h: Optional[str] = None

    class Person(Struct):
        name: str
        day: datetime.date
        lat: float
        lon: float
        position: tuple = ()

        def __post_init__(self):
            self.position = (float(self.lat), float(self.lon))

    class Language(Struct):
        alpha_3: str
        name: str
        scope: str
        type: str
        alpha_2: Optional[str] = None
        bibliographic: Optional[str] = None
        common_name: Optional[str] = None
        inverted_name: Optional[str] = None

    class Subdivision(Struct):
        code: str
        name: str
        type: str
        parent: Optional[str] = None

    class Order(Struct):
        id: int
        customer: str
        amount: float
        quantity: int
        paid: bool
        tags: list = msgspec.field(default_factory=list)
        note: Optional[str] = None

    zone = records.zone_of

    class Airport(Struct):
        icao: str
        iata: str
        name: str
        city: str
        subd: str
        country: str
        elevation: float
        lat: float
        lon: float
        tz: str
        position: tuple = ()

        def __post_init__(self):
            # No custom cast of a field in msgspec: the zone is cast after the build.
            self.position = (self.lat, self.lon)
            self.tz = zone(self.tz)

    def rule_struct(rule):
        default, factory, optional, cast = RULES[rule]
        if factory:
            spec = [(name, list, msgspec.field(default_factory=list)) for name in records.F10]
        elif default is not None:
            spec = [(name, int, default) for name in records.F10]
        elif optional:
            spec = [(name, Optional[int], None) for name in records.F10]
        else:
            spec = [(name, int) for name in records.F10]
        return msgspec.defstruct("Rule", spec)

    rules = {
        rule: Case("cv(x, M)", {"cv": msgspec.convert, "M": rule_struct(rule)})
        for rule in RULES
        if rule != "rule_custom"
    }
    rules["rule_custom"] = NotApplicable("msgspec applies no custom cast of a field")
    L = json.loads

    meta = type(Struct)
    bases = (Struct,)
    annotations = {name: int for name in records.F10}

    def namespaces(n):
        return [
            {"__module__": __name__, "__qualname__": "Rec10", "__annotations__": dict(annotations)} for _ in range(n)
        ]

    cv = msgspec.convert
    return dict(
        rules,
        **{
            "order_dict": Case(
                "cv(x, M, strict=False)", {"cv": cv, "M": Order}, "msgspec.convert(d, M, strict=False): coerces by type"
            ),
            "order_json": Case(
                "cv(L(x), M, strict=False)",
                {"cv": cv, "M": Order, "L": L},
                "msgspec.convert(json.loads(line), M, strict=False)",
            ),
            "order_kwargs": Case(
                "cv(x, M, strict=False)",
                {"cv": cv, "M": Order},
                "Struct(**kw) casts nothing: msgspec.convert(d, M, strict=False) as in 11a",
            ),
            "airports": Case(
                "cv(x, M, strict=False)", {"cv": cv, "M": Airport}, "msgspec.convert(d, M, strict=False), __post_init__"
            ),
            "airports_json": Case(
                "cv(L(x), M, strict=False)",
                {"cv": cv, "M": Airport, "L": L},
                "msgspec.convert(json.loads(line), M, strict=False)",
            ),
            "airports_json_own": Case(
                "d(x)",
                {"d": msgspec.json.Decoder(Airport, strict=False).decode},
                "msgspec.json.Decoder(M, strict=False).decode(line): its own decoder",
            ),
            "build_dict_int": Case("cv(x, M)", {"cv": cv, "M": Rec10}, "msgspec.convert(d, M)"),
            "build_dict_str": Case(
                "cv(x, M, strict=False)", {"cv": cv, "M": Rec10}, "msgspec.convert(d, M, strict=False)"
            ),
            "build_kwargs": Case("M(**x)", {"M": Rec10}, "Struct(**kw) checks no type, casts nothing", casts=False),
            "defaults": Case("cv(x, M)", {"cv": cv, "M": Defaults}),
            "compound": Case("cv(x, M)", {"cv": cv, "M": Person}, "date parsed by msgspec, __post_init__"),
            "read": Case("x.f0"),
            "assign": Case("x.f0 = v", note="plain field store, no cast", casts=False),
            "decorate": Case(
                "meta('Rec10', bases, x)",
                {"meta": meta, "bases": bases},
                "class creation with Struct base",
                make=namespaces,
                verify=lambda cls: records.check_rec10(cv(records.REC10_INT, cls)),
            ),
            "iso_languages": Case("cv(x, M)", {"cv": cv, "M": Language}, "no strip: coerces by type"),
            "iso_subdivisions": Case("cv(x, M)", {"cv": cv, "M": Subdivision}, "no strip: coerces by type"),
        },
    )


PEERS = (
    ("slots", "hand-written __slots__ class, casts in __init__", slots_cases, None),
    ("dataclasses", "dataclasses with __post_init__ casts", dataclasses_cases, None),
    (
        "dataclasses-slots",
        "dataclasses(slots=True) with __post_init__ casts (3.10+)",
        lambda: dataclasses_cases(slots=True),
        None,
    ),
    ("attrs", "attrs.define with converters", attrs_cases, "attrs"),
    ("pydantic", "pydantic v2 BaseModel", pydantic_cases, "pydantic"),
    ("msgspec", "msgspec.Struct built by msgspec.convert", msgspec_cases, "msgspec"),
)


def stdlib_version():
    return "stdlib %d.%d" % sys.version_info[:2]
