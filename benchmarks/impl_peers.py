"""The same records written with the tools a user would otherwise reach for.

Each loader returns a dict of workload id to :class:`Case`; a loader whose package cannot be
imported raises ``ImportError`` and the runner reports that implementation as absent.
Every peer applies the casts of the workload: ``int``/``str`` in a hand-written
``__init__``, in ``__post_init__`` or as converters; pydantic and msgspec coerce by type
in their own engines (lax mode), which is noted on their rows.
"""
import datetime
import sys
from typing import Optional

from . import records
from .cases import Case, NotApplicable


def verify_kwargs(cls):
    records.check_rec10(cls(**records.REC10_INT))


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

    class Language:
        __slots__ = records.LANGUAGE_FIELDS + records.LANGUAGE_OPTIONAL

        def __init__(self, alpha_3, name, scope, type, alpha_2=None, bibliographic=None,
                     common_name=None, inverted_name=None):
            self.alpha_3 = str(alpha_3)
            self.name = str(name)
            self.scope = str(scope)
            self.type = str(type)
            self.alpha_2 = None if alpha_2 is None else str(alpha_2)
            self.bibliographic = None if bibliographic is None else str(bibliographic)
            self.common_name = None if common_name is None else str(common_name)
            self.inverted_name = None if inverted_name is None else str(inverted_name)

    class Subdivision:
        __slots__ = records.SUBDIVISION_FIELDS + records.SUBDIVISION_OPTIONAL

        def __init__(self, code, name, type, parent=None):
            self.code = str(code)
            self.name = str(name)
            self.type = str(type)
            self.parent = None if parent is None else str(parent)

    return {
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
    }


def dataclasses_cases():
    import dataclasses
    from dataclasses import dataclass, field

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
            self.alpha_3 = str(self.alpha_3)
            self.name = str(self.name)
            self.scope = str(self.scope)
            self.type = str(self.type)
            if self.alpha_2 is not None:
                self.alpha_2 = str(self.alpha_2)
            if self.bibliographic is not None:
                self.bibliographic = str(self.bibliographic)
            if self.common_name is not None:
                self.common_name = str(self.common_name)
            if self.inverted_name is not None:
                self.inverted_name = str(self.inverted_name)

    @dataclass
    class Subdivision:
        code: str
        name: str
        type: str
        parent: Optional[str] = None

        def __post_init__(self):
            self.code = str(self.code)
            self.name = str(self.name)
            self.type = str(self.type)
            if self.parent is not None:
                self.parent = str(self.parent)

    return {
        "build_dict_int": Case("M(**x)", {"M": Rec10}, "M(**d), casts in __post_init__"),
        "build_dict_str": Case("M(**x)", {"M": Rec10}),
        "build_kwargs": Case("M(**x)", {"M": Rec10}),
        "defaults": Case("M(**x)", {"M": Defaults}),
        "compound": Case("M(**x)", {"M": Person}),
        "read": Case("x.f0"),
        "assign": Case("x.f0 = v", note="plain attribute store, no cast", casts=False),
        "decorate": Case("dec(x)", {"dec": dataclasses.dataclass}, "dataclasses.dataclass(cls)",
                         make=lambda n: [rec10_body() for _ in range(n)], verify=verify_kwargs),
        "iso_languages": Case("M(**x)", {"M": Language}),
        "iso_subdivisions": Case("M(**x)", {"M": Subdivision}),
    }


def attrs_cases():
    import attrs
    from attrs import field

    opt_int = attrs.converters.optional(int)
    opt_str = attrs.converters.optional(str)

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
        alpha_3: str = field(converter=str)
        name: str = field(converter=str)
        scope: str = field(converter=str)
        type: str = field(converter=str)
        alpha_2: Optional[str] = field(converter=opt_str, default=None)
        bibliographic: Optional[str] = field(converter=opt_str, default=None)
        common_name: Optional[str] = field(converter=opt_str, default=None)
        inverted_name: Optional[str] = field(converter=opt_str, default=None)

    @attrs.define
    class Subdivision:
        code: str = field(converter=str)
        name: str = field(converter=str)
        type: str = field(converter=str)
        parent: Optional[str] = field(converter=opt_str, default=None)

    return {
        "build_dict_int": Case("M(**x)", {"M": Rec10}, "attrs.define, converters"),
        "build_dict_str": Case("M(**x)", {"M": Rec10}),
        "build_kwargs": Case("M(**x)", {"M": Rec10}),
        "defaults": Case("M(**x)", {"M": Defaults}),
        "compound": Case("M(**x)", {"M": Person}),
        "read": Case("x.f0"),
        "assign": Case("x.f0 = v", note="converter run on setattr"),
        "decorate": Case("dec(x)", {"dec": attrs.define}, "attrs.define(cls)",
                         make=lambda n: [rec10_body() for _ in range(n)], verify=verify_kwargs),
        "iso_languages": Case("M(**x)", {"M": Language}),
        "iso_subdivisions": Case("M(**x)", {"M": Subdivision}),
    }


def pydantic_cases():
    import pydantic
    from pydantic import BaseModel, ConfigDict, PrivateAttr
    from pydantic import Field as PField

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

    class Language(BaseModel):
        model_config = config
        alpha_3: str
        name: str
        scope: str
        type: str
        alpha_2: Optional[str] = None
        bibliographic: Optional[str] = None
        common_name: Optional[str] = None
        inverted_name: Optional[str] = None

    class Subdivision(BaseModel):
        model_config = config
        code: str
        name: str
        type: str
        parent: Optional[str] = None

    meta = type(BaseModel)
    bases = (BaseModel,)
    annotations = {name: int for name in records.F10}

    def namespaces(n):
        return [{"__module__": __name__, "__qualname__": "Rec10", "__annotations__": dict(annotations),
                 "model_config": config} for _ in range(n)]

    return {
        "build_dict_int": Case("v(x)", {"v": Rec10.model_validate}, "model_validate(d), lax mode"),
        "build_dict_str": Case("v(x)", {"v": Rec10.model_validate}),
        "build_kwargs": Case("M(**x)", {"M": Rec10}),
        "defaults": Case("v(x)", {"v": Defaults.model_validate}),
        "compound": Case("v(x)", {"v": Person.model_validate}, "date parsed by pydantic"),
        "read": Case("x.f0"),
        "assign": Case("x.f0 = v", note="validate_assignment=True"),
        "decorate": Case("meta('Rec10', bases, x)", {"meta": meta, "bases": bases},
                         "class creation with BaseModel base (the metaclass does the work)",
                         make=namespaces,
                         verify=lambda cls: records.check_rec10(cls.model_validate(records.REC10_INT))),
        "iso_languages": Case("v(x)", {"v": Language.model_validate}),
        "iso_subdivisions": Case("v(x)", {"v": Subdivision.model_validate}),
    }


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

    meta = type(Struct)
    bases = (Struct,)
    annotations = {name: int for name in records.F10}

    def namespaces(n):
        return [{"__module__": __name__, "__qualname__": "Rec10", "__annotations__": dict(annotations)}
                for _ in range(n)]

    cv = msgspec.convert
    return {
        "build_dict_int": Case("cv(x, M)", {"cv": cv, "M": Rec10}, "msgspec.convert(d, M)"),
        "build_dict_str": Case("cv(x, M, strict=False)", {"cv": cv, "M": Rec10},
                               "msgspec.convert(d, M, strict=False)"),
        "build_kwargs": Case("M(**x)", {"M": Rec10}, "Struct(**kw) checks no type, casts nothing",
                             casts=False),
        "defaults": Case("cv(x, M)", {"cv": cv, "M": Defaults}),
        "compound": Case("cv(x, M)", {"cv": cv, "M": Person}, "date parsed by msgspec, __post_init__"),
        "read": Case("x.f0"),
        "assign": Case("x.f0 = v", note="plain field store, no cast", casts=False),
        "decorate": Case("meta('Rec10', bases, x)", {"meta": meta, "bases": bases},
                         "class creation with Struct base", make=namespaces,
                         verify=lambda cls: records.check_rec10(cv(records.REC10_INT, cls))),
        "iso_languages": Case("cv(x, M)", {"cv": cv, "M": Language}),
        "iso_subdivisions": Case("cv(x, M)", {"cv": cv, "M": Subdivision}),
    }


PEERS = (
    ("slots", "hand-written __slots__ class, casts in __init__", slots_cases, None),
    ("dataclasses", "dataclasses with __post_init__ casts", dataclasses_cases, None),
    ("attrs", "attrs.define with converters", attrs_cases, "attrs"),
    ("pydantic", "pydantic v2 BaseModel", pydantic_cases, "pydantic"),
    ("msgspec", "msgspec.Struct built by msgspec.convert", msgspec_cases, "msgspec"),
)


def stdlib_version():
    return "stdlib %d.%d" % sys.version_info[:2]
