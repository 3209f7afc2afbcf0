"""The records declared for a model decorator: the extension, and its pure-Python rendering.

Both are given the very same class bodies, so the two rows of every workload differ only in
the decorator that turned the bodies into model classes.
"""

import json

from . import records
from .cases import Case


def build_cases(model, Field, ProxyField, MultiField):
    @model
    class Rec10:
        f0 = Field(int)
        f1 = Field(int)
        f2 = Field(int)
        f3 = Field(int)
        f4 = Field(int)
        f5 = Field(int)
        f6 = Field(int)
        f7 = Field(int)
        f8 = Field(int)
        f9 = Field(int)

    @model
    class Defaults:
        a = Field(int)
        b = Field(str)
        c = Field(int, default=0)
        d = Field(str, default="none")
        e = Field(factory=list)
        f = Field(factory=dict)
        g = Field(int, optional=True)
        h = Field(str, optional=True)

    @model
    class Person:
        name = Field(str)
        day = ProxyField(records.parse_day)
        position = MultiField(("lat", "lon"), proxy=records.position_proxy)

    strip = records.ISO_CAST

    @model
    class Language:
        alpha_3 = Field(strip)
        name = Field(strip)
        scope = Field(strip)
        type = Field(strip)
        alpha_2 = Field(strip, optional=True)
        bibliographic = Field(strip, optional=True)
        common_name = Field(strip, optional=True)
        inverted_name = Field(strip, optional=True)

    @model
    class Subdivision:
        code = Field(strip)
        name = Field(strip)
        type = Field(strip)
        parent = Field(strip, optional=True)

    @model
    class Order:
        id = Field(int)
        customer = Field(str)
        amount = Field(float)
        quantity = Field(int)
        paid = Field(records.flag)
        tags = Field(factory=list)
        note = Field(str, optional=True)

    @model
    class Airport:
        icao = Field()
        iata = Field()
        name = Field()
        city = Field()
        subd = Field()
        country = Field()
        elevation = Field(float)
        position = MultiField(("lat", "lon"), proxy=records.position_proxy)
        tz = ProxyField(records.parse_zone)

    def ten(**field):
        return model(type("Rule", (), {name: Field(**field) for name in records.F10}))

    RuleGiven = ten(cast=int)
    RuleDefault = ten(cast=int, default=5)
    RuleFactory = ten(factory=list)
    RuleOptional = ten(cast=int, optional=True)
    RuleCustom = ten(cast=records.ident)

    def undecorated(n):
        classes = []
        for _ in range(n):

            class Rec10:
                f0 = Field(int)
                f1 = Field(int)
                f2 = Field(int)
                f3 = Field(int)
                f4 = Field(int)
                f5 = Field(int)
                f6 = Field(int)
                f7 = Field(int)
                f8 = Field(int)
                f9 = Field(int)

            classes.append(Rec10)
        return classes

    return {
        "build_dict_int": Case("M(x)", {"M": Rec10}, "M(d): the dict becomes the instance's _data"),
        "build_dict_str": Case("M(x)", {"M": Rec10}),
        "build_kwargs": Case("M(**x)", {"M": Rec10}),
        "defaults": Case("M(x)", {"M": Defaults}),
        "compound": Case("M(x)", {"M": Person}, "ProxyField + MultiField"),
        "read": Case("x.f0"),
        "assign": Case("x.f0 = v", note="cast by int"),
        "decorate": Case(
            "dec(x)",
            {"dec": model},
            "model(cls)",
            make=undecorated,
            verify=lambda cls: records.check_rec10(cls(dict(records.REC10_INT))),
        ),
        "iso_languages": Case("M(x)", {"M": Language}),
        "iso_subdivisions": Case("M(x)", {"M": Subdivision}),
        "order_dict": Case("M(x)", {"M": Order}),
        "order_json": Case("M(L(x))", {"M": Order, "L": json.loads}, "M(json.loads(line))"),
        "order_kwargs": Case("M(**x)", {"M": Order}, "M(**d)"),
        "airports": Case("M(x)", {"M": Airport}, "M(d): the dict becomes the instance's _data"),
        "airports_json": Case("M(L(x))", {"M": Airport, "L": json.loads}, "M(json.loads(line))"),
        "airports_json_own": Case("M(L(x))", {"M": Airport, "L": json.loads}, "M(json.loads(line))"),
        "rule_given": Case("M(x)", {"M": RuleGiven}),
        "rule_default": Case("M(x)", {"M": RuleDefault}),
        "rule_factory": Case("M(x)", {"M": RuleFactory}),
        "rule_optional": Case("M(x)", {"M": RuleOptional}),
        "rule_custom": Case("M(x)", {"M": RuleCustom}),
    }
