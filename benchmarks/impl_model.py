"""The records declared for a model decorator: the extension, and its pure-Python rendering.

Both are given the very same class bodies, so the two rows of every workload differ only in
the decorator that turned the bodies into model classes.
"""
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

    @model
    class Language:
        alpha_3 = Field(str)
        name = Field(str)
        scope = Field(str)
        type = Field(str)
        alpha_2 = Field(str, optional=True)
        bibliographic = Field(str, optional=True)
        common_name = Field(str, optional=True)
        inverted_name = Field(str, optional=True)

    @model
    class Subdivision:
        code = Field(str)
        name = Field(str)
        type = Field(str)
        parent = Field(str, optional=True)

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
        "decorate": Case("dec(x)", {"dec": model}, "model(cls)", make=undecorated,
                         verify=lambda cls: records.check_rec10(cls(dict(records.REC10_INT)))),
        "iso_languages": Case("M(x)", {"M": Language}),
        "iso_subdivisions": Case("M(x)", {"M": Subdivision}),
    }
