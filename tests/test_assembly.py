"""The class that ``model`` builds: bases, names, storage, carried-over
attributes, registration and the accessor objects installed per field."""

import gc
import sys
import weakref

import pytest
from conftest import ANNOTATIONS_DEFERRED, ANNOTATIONS_KEY, IMPLEMENTATIONS, keep, same_pair

import tessaril.model_decorator as md
from tessaril.fields.bases import Field, MultiField, ProxyField
from tessaril.model_decorator import model, model_fields, model_fields_flat

MODULE = "tessaril.model_decorator"
ANNOTATIONS_ON_DEMAND = sys.version_info >= (3, 10)
# A body with annotations holds its __annotate__ function (3.14+), a callable that the
# decorator carries over with the methods, in the body's order.
BODY_ANNOTATE = ["__annotate_func__"] if ANNOTATIONS_DEFERRED else []


def reference_model_class():
    """A class made by ``type`` from the namespace the generated class starts with."""

    def __init__(self, *args, **kwargs):
        pass

    def __eq__(self, other):
        return NotImplemented

    return type(
        "ModelClass",
        (),
        {
            "__module__": MODULE,
            "__qualname__": "model.<locals>.ModelClass",
            "__slots__": ["_data", "_compounds"],
            "__init__": __init__,
            "__eq__": __eq__,
        },
    )


def plain_class_keys():
    """Keys that ``type`` itself puts in the namespace of a slot-less class."""
    return set(vars(type("Probe", (), {"__module__": MODULE})))


@pytest.fixture
def no_gc():
    """Keep half-built classes (which sit in reference cycles) alive."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def registered_with(registry, decl):
    return [cls for cls, table in list(registry.items()) if any(value is decl for value in table.values())]


# --------------------------------------------------------------------------
# Identity of the generated class


class TestGeneratedClass:
    def test_new_class_with_object_as_only_base(self):
        class Point:
            x = Field()

        M = model(Point)
        assert M is not Point
        assert type(M) is type
        assert M.__bases__ == (object,)
        assert not issubclass(M, Point)
        assert not isinstance(M.__new__(M), Point)

    def test_names(self):
        class Point:
            x = Field()

        M = model(Point)
        assert M.__name__ == "Point"
        assert M.__qualname__ == "model.<locals>.ModelClass"
        assert M.__module__ == MODULE
        assert repr(M) == "<class 'tessaril.model_decorator.model.<locals>.ModelClass'>"

    @pytest.mark.parametrize("doc", ["A point in the plane.", None])
    def test_doc_is_copied(self, doc):
        Point = type("Point", (), {"__doc__": doc, "x": Field()})
        M = model(Point)
        assert M.__doc__ is Point.__doc__
        assert vars(M)["__doc__"] is doc

    def test_same_class_twice_gives_two_registered_classes(self):
        class Point:
            x = Field()

        first, second = model(Point), model(Point)
        assert first is not second
        assert type(vars(first)["x"]) is not type(vars(second)["x"])
        assert md._fields[first] is not md._fields[second]
        assert md._fields[first] == md._fields[second] == {"x": Point.__dict__["x"]}


class TestAnnotations:
    def test_own_annotations_are_shared(self):
        class Point:
            x: int
            y: "str" = Field()

        M = model(Point)
        assert M.__annotations__ is Point.__dict__[ANNOTATIONS_KEY]
        assert vars(M)[ANNOTATIONS_KEY] == {"x": int, "y": "str"}

    def test_no_annotations_anywhere(self):
        class Point:
            x = Field()

        M = model(Point)
        if ANNOTATIONS_ON_DEMAND:
            # Reading them on the decorated class made an empty dict there.
            assert vars(M)[ANNOTATIONS_KEY] is vars(Point)[ANNOTATIONS_KEY]
            assert vars(M)[ANNOTATIONS_KEY] == {}
        else:
            assert "__annotations__" not in vars(M)
            assert not hasattr(M, "__annotations__")

    def test_annotations_from_a_base(self):
        class Base:
            x: int

        class Point(Base):
            y = Field()

        M = model(Point)
        if ANNOTATIONS_ON_DEMAND:
            assert vars(M)[ANNOTATIONS_KEY] is vars(Point)[ANNOTATIONS_KEY]
            assert vars(M)[ANNOTATIONS_KEY] == {}
        else:
            assert vars(M)["__annotations__"] is Base.__annotations__

    def test_annotations_are_read_twice_and_the_second_object_kept(self):
        handed_out = []

        class Meta(type):
            @property
            def __annotations__(cls):
                handed_out.append({"n": len(handed_out)})
                return handed_out[-1]

        Point = Meta("Point", (), {"x": Field()})
        M = model(Point)
        assert len(handed_out) == 2
        assert vars(M)[ANNOTATIONS_KEY] is handed_out[1]

    @pytest.mark.parametrize("error", [AttributeError, RuntimeError, KeyError, ValueError])
    def test_failing_annotations_read_is_ignored(self, error):
        class Meta(type):
            @property
            def __annotations__(cls):
                raise error("no annotations here")

        Point = Meta("Point", (), {"x": Field()})
        M = model(Point)
        assert ANNOTATIONS_KEY not in vars(M) and "__annotations__" not in vars(M)
        assert M in md._fields
        assert type(vars(M)["x"]).__name__ == "FieldProperty"

    @pytest.mark.skipif(not ANNOTATIONS_DEFERRED, reason="a forward reference fails the class statement")
    def test_a_forward_reference_leaves_the_model_without_annotations(self):
        class Point:
            x: Undefined  # noqa: F821 (evaluated only when read)
            y = Field()

        M = model(Point)
        assert ANNOTATIONS_KEY not in vars(M) and "__annotations__" not in vars(M)
        # The body's __annotate__ came over with the methods: reading fails as on Point.
        assert vars(M)["__annotate_func__"] is vars(Point)["__annotate_func__"]
        with pytest.raises(NameError, match="Undefined"):
            M.__annotations__
        assert model_fields(M) == {"y": vars(Point)["y"]}


def plain_annotations():
    class Point:
        x: int
        y: "str" = Field()

    return Point


def forward_reference():
    class Point:
        x: Undefined  # noqa: F821 (evaluated only when read, 3.14+)
        y = Field()

    return Point


def own_annotate():
    class Point:
        x: int
        y = Field()

        def __annotate__(format):
            return {"z": format}

    return Point


def assigned_annotations():
    class Point:
        x: int
        y = Field()
        __annotations__ = {"w": str}

    return Point


def annotate_none():
    class Point:
        y = Field()
        __annotate__ = None

    return Point


def annotations_of(cls):
    try:
        return cls.__annotations__
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize(
    "make",
    [
        plain_annotations,
        pytest.param(
            forward_reference,
            marks=pytest.mark.skipif(not ANNOTATIONS_DEFERRED, reason="a forward reference fails the class statement"),
        ),
        own_annotate,
        assigned_annotations,
        annotate_none,
    ],
    ids=lambda make: make.__name__,
)
def test_annotation_entries_are_filed_as_the_python_rendering_files_them(make):
    """Whatever a class statement keeps for its annotations on this interpreter
    (__annotations__, __annotate__, __annotate_func__, __annotations_cache__), both
    engines skip or carry over the same entries and leave the same annotations."""

    def outcome(engine):
        cls = make()
        M = engine.model(cls)
        body = vars(cls)
        entries = [(name, name in body and value is body[name]) for name, value in vars(M).items()]
        return entries, annotations_of(M), annotations_of(cls)

    assert outcome(md) == outcome(IMPLEMENTATIONS["pure"])


# --------------------------------------------------------------------------
# Storage


class TestStorage:
    @pytest.fixture
    def M(self):
        class Point:
            x = Field()
            c = ProxyField(same_pair)

            @property
            def readonly(self):
                return 1

        return model(Point)

    def test_slots(self, M):
        assert type(M.__slots__) is list
        assert M.__slots__ == ["_data", "_compounds"]
        assert type(vars(M)["_data"]).__name__ == "member_descriptor"
        assert type(vars(M)["_compounds"]).__name__ == "member_descriptor"
        assert "__dict__" not in vars(M)
        assert "__weakref__" not in vars(M)

    def test_instances_hold_only_the_two_slots(self, M):
        inst = M.__new__(M)
        inst._data = data = {}
        inst._compounds = compounds = {}
        assert inst._data is data and inst._compounds is compounds
        assert not hasattr(inst, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(inst)

    @pytest.mark.parametrize("name", ["unknown", "c_sub", "__weakref__"])
    def test_unknown_attribute_is_refused(self, M, name):
        inst = M.__new__(M)
        with pytest.raises(AttributeError):
            setattr(inst, name, 1)

    def test_property_without_setter_is_refused(self, M):
        inst = M.__new__(M)
        with pytest.raises(AttributeError):
            inst.readonly = 2


class TestHash:
    def test_unhashable_by_default(self):
        class Point:
            x = Field()

        M = model(Point)
        assert vars(M)["__hash__"] is None
        with pytest.raises(TypeError, match="unhashable type"):
            hash(M.__new__(M))

    def test_body_hash_none_is_skipped(self):
        class Point:
            x = Field()
            __hash__ = None

        M = model(Point)
        assert vars(M)["__hash__"] is None

    def test_body_hash_makes_instances_hashable(self):
        class Point:
            x = Field()

            def __hash__(self):
                return 4321

            def __eq__(self, other):
                return True

        M = model(Point)
        assert vars(M)["__hash__"] is vars(Point)["__hash__"]
        assert hash(M.__new__(M)) == 4321


# --------------------------------------------------------------------------
# Generated and carried-over members


class TestGeneratedFunctions:
    @pytest.mark.parametrize("name", ["__init__", "__eq__"])
    def test_generated_function_names(self, name):
        class Point:
            x = Field()

        func = vars(model(Point))[name]
        assert func.__name__ == name
        assert func.__qualname__ == "model.<locals>.ModelClass." + name
        assert func.__module__ == MODULE
        assert func.__doc__ is None

    def test_each_model_has_its_own_functions(self):
        class Point:
            x = Field()

        first, second = model(Point), model(Point)
        assert vars(first)["__init__"] is not vars(second)["__init__"]
        assert vars(first)["__eq__"] is not vars(second)["__eq__"]

    def test_body_init_and_eq_replace_the_generated_ones(self):
        seen = []

        class Point:
            x = Field()

            def __init__(self, *args, **kwargs):
                seen.append((args, kwargs))

            def __eq__(self, other):
                return "body eq"

        M = model(Point)
        assert vars(M)["__init__"] is vars(Point)["__init__"]
        assert vars(M)["__eq__"] is vars(Point)["__eq__"]
        inst = M(1, y=2)
        assert seen == [((1,), {"y": 2})]
        with pytest.raises(AttributeError):
            inst._data  # the generated constructor did not run
        assert (inst == object()) == "body eq"
        assert vars(M)["__hash__"] is None


class TestNamespaceOrder:
    def test_generated_entries_then_fields_then_body_entries(self):
        class Point:
            """Doc."""

            first: int
            b = Field()
            limit = 10
            c = ProxyField(same_pair)

            @property
            def p(self):
                return 1

            def method(self):
                return 2

            m = MultiField(("lo", "hi"), keep)
            a = Field()

        M = model(Point)
        expected = (
            list(vars(reference_model_class()))
            + [ANNOTATIONS_KEY, "c", "b", "a", "m", "p", "method"]
            + BODY_ANNOTATE
            + ["limit"]
        )
        assert list(vars(M)) == expected

    def test_body_init_keeps_the_position_of_the_generated_one(self):
        class Point:
            extra: int
            a = Field()

            def __eq__(self, other):
                return True

            def helper(self):
                pass

            def __init__(self):
                pass

        M = model(Point)
        expected = list(vars(reference_model_class())) + [ANNOTATIONS_KEY, "a", "helper"] + BODY_ANNOTATE
        assert list(vars(M)) == expected
        assert vars(M)["__init__"] is vars(Point)["__init__"]
        assert vars(M)["__eq__"] is vars(Point)["__eq__"]


class TestCarriedOver:
    @pytest.fixture
    def pair_of_classes(self):
        class Base:
            inherited_value = 1

            def inherited_method(self):
                return "base"

            @property
            def inherited_property(self):
                return "base"

        class Point(Base):
            x = Field()
            limit = 10
            _hidden = "h"
            __secret = "s"
            __dunder__ = "skipped"
            none_value = None
            lam = lambda self: "lam"  # noqa: E731

            def method(self):
                return "method"

            @classmethod
            def build(cls):
                return cls

            @staticmethod
            def helper():
                return "static"

            @property
            def area(self):
                return "area"

            class Inner:
                pass

            def uses_super(self):
                return super().inherited_method()

        return Point, model(Point)

    @pytest.mark.parametrize(
        "name",
        [
            "limit",
            "_hidden",
            "_Point__secret",
            "none_value",
            "lam",
            "method",
            "build",
            "helper",
            "area",
            "Inner",
            "uses_super",
        ],
    )
    def test_same_object_installed(self, pair_of_classes, name):
        Point, M = pair_of_classes
        assert vars(M)[name] is vars(Point)[name]

    @pytest.mark.parametrize("name", ["__dunder__", "inherited_value", "inherited_method", "inherited_property"])
    def test_not_installed(self, pair_of_classes, name):
        Point, M = pair_of_classes
        assert hasattr(Point, name)
        assert not hasattr(M, name)

    def test_carried_members_work_on_the_model(self, pair_of_classes):
        Point, M = pair_of_classes
        inst = M.__new__(M)
        assert inst.method() == "method"
        assert inst.lam() == "lam"
        assert M.build() is M
        assert M.helper() == "static"
        assert inst.area == "area"

    def test_zero_argument_super_still_names_the_decorated_class(self, pair_of_classes):
        Point, M = pair_of_classes
        with pytest.raises(TypeError):
            M.__new__(M).uses_super()

    def test_component_and_sub_field_names_get_no_attribute(self):
        class Point:
            c = ProxyField(same_pair, fields={"sub": Field()})
            m = MultiField(("lo", "hi"), keep)

        M = model(Point)
        for name in ("c_sub", "sub", "lo", "hi"):
            assert name not in vars(M)


# --------------------------------------------------------------------------
# Registration


class TestRegistration:
    def test_entries_are_the_tables(self):
        sub = Field()

        class Point:
            b = Field()
            c = ProxyField(same_pair, fields={"sub": sub})
            m = MultiField(("lo", "hi"), keep)
            a = Field()
            static = 3

        M = model(Point)
        fields = md._fields[M]
        assert model_fields(M) is fields
        assert list(fields) == ["b", "c", "m", "a"]
        assert all(fields[name] is vars(Point)[name] for name in fields)
        flat = md._flat_fields[M]
        assert model_fields_flat(M) is flat
        assert list(flat) == ["b", "c_sub", "a"]
        assert flat["c_sub"] is sub and flat["b"] is vars(Point)["b"]

    def test_fields_registry_is_written_first(self, monkeypatch):
        log = []

        class Recording(dict):
            def __init__(self, label):
                super().__init__()
                self.label = label

            def __setitem__(self, key, value):
                log.append((self.label, key, value))
                super().__setitem__(key, value)

        monkeypatch.setattr(md, "_fields", Recording("fields"))
        monkeypatch.setattr(md, "_flat_fields", Recording("flat"))

        class Point:
            x = Field()

        M = model(Point)
        assert [(label, key) for label, key, _ in log] == [("fields", M), ("flat", M)]
        assert log[0][2] == {"x": vars(Point)["x"]}
        assert log[1][2] == {"x": vars(Point)["x"]}
        assert model_fields(M) is log[0][2]
        assert model_fields_flat(M) is log[1][2]

    def test_failure_in_second_registry_leaves_class_in_first(self, monkeypatch, no_gc):
        boom = LookupError("flat registry full")

        class Refusing:
            def __setitem__(self, key, value):
                raise boom

        monkeypatch.setattr(md, "_flat_fields", Refusing())
        decl = Field()
        Point = type("Point", (), {"x": decl})
        with pytest.raises(LookupError) as excinfo:
            model(Point)
        assert excinfo.value is boom
        (half_built,) = registered_with(md._fields, decl)
        assert half_built.__name__ == "Point"
        assert "x" not in vars(half_built)

    @pytest.mark.parametrize("kind", ["optional item raises", "optional truth raises", "method assignment refused"])
    def test_failure_after_registration_keeps_class_registered(self, kind, no_gc):
        boom = RuntimeError("refused")

        class Untrue:
            def __bool__(self):
                raise boom

        class Odd(Field):
            def __getitem__(self, key):
                if key == "optional":
                    if kind == "optional item raises":
                        raise boom
                    return Untrue()
                return super().__getitem__(key)

        compound = ProxyField(same_pair)
        namespace = {"c": compound, "early": Field()}
        if kind == "method assignment refused":
            namespace["late"] = Field()
            namespace["__bases__"] = lambda: None  # a method; assigning it fails
        else:
            namespace["late"] = Odd()
        Point = type("Point", (), namespace)

        with pytest.raises((RuntimeError, TypeError)) as excinfo:
            model(Point)
        if kind != "method assignment refused":
            assert excinfo.value is boom
        else:
            assert excinfo.type is TypeError

        (half_built,) = registered_with(md._fields, compound)
        assert registered_with(md._flat_fields, namespace["early"]) == [half_built]
        assert half_built.__name__ == "Point"
        assert type(vars(half_built)["c"]).__name__ == "CompoundProperty"
        assert type(vars(half_built)["early"]).__name__ == "FieldProperty"
        installed_late = "late" in vars(half_built)
        assert installed_late == (kind == "method assignment refused")

    @pytest.mark.parametrize("attribute", ["__name__", "__doc__"])
    def test_errors_reading_name_or_doc_propagate(self, attribute, no_gc):
        boom = RuntimeError("cannot read " + attribute)

        def fail(cls):
            raise boom

        Meta = type("Meta", (type,), {attribute: property(fail)})
        decl = Field()
        Point = Meta("Point", (), {"x": decl})
        with pytest.raises(RuntimeError) as excinfo:
            model(Point)
        assert excinfo.value is boom
        assert registered_with(md._fields, decl) == []
        assert registered_with(md._flat_fields, decl) == []

    def test_name_that_is_not_text_is_refused(self, no_gc):
        Meta = type("Meta", (type,), {"__name__": property(lambda cls: 42)})
        decl = Field()
        with pytest.raises(TypeError, match="__name__"):
            model(Meta("Point", (), {"x": decl}))
        assert registered_with(md._fields, decl) == []

    def test_name_and_doc_are_read_through_attribute_lookup(self):
        Meta = type(
            "Meta",
            (type,),
            {
                "__name__": property(lambda cls: "Renamed"),
                "__doc__": property(lambda cls: ["not", "text"]),
            },
        )
        M = model(Meta("Point", (), {"x": Field()}))
        assert M.__name__ == "Renamed"
        assert M.__doc__ == ["not", "text"]


# --------------------------------------------------------------------------
# Accessor objects


class TestAccessorClasses:
    @pytest.fixture
    def M(self):
        class Point:
            a = Field()
            b = Field(optional=True)
            c = ProxyField(same_pair)
            d = ProxyField(same_pair, optional=True)
            m = MultiField(("lo", "hi"), keep)
            n = MultiField(("x0", "x1"), keep, optional=True)

        return model(Point)

    def test_every_basic_field_has_its_own_class(self, M):
        a, b = type(vars(M)["a"]), type(vars(M)["b"])
        assert a is not b
        for cls in (a, b):
            assert cls.__name__ == "FieldProperty"
            assert cls.__qualname__ == "model.<locals>.field_property.<locals>.FieldProperty"
            assert cls.__module__ == MODULE
            assert cls.__bases__ == (object,)
            assert type(cls) is type
            assert set(vars(cls)) == plain_class_keys() | {"__get__", "__set__"}
            assert cls.__doc__ is None
            for method in ("__get__", "__set__"):
                func = vars(cls)[method]
                assert func.__name__ == method
                assert func.__qualname__ == ("model.<locals>.field_property.<locals>.FieldProperty." + method)
                assert func.__module__ == MODULE
                assert func.__doc__ is None

    def test_field_property_instances_have_no_attributes(self, M):
        assert vars(vars(M)["a"]) == {}
        assert vars(vars(M)["b"]) == {}

    @pytest.mark.parametrize(
        "names, class_name",
        [
            (("c", "d"), "CompoundProperty"),
            (("m", "n"), "MultiValueProperty"),
        ],
    )
    def test_one_class_per_model_for_compound_and_multi_fields(self, M, names, class_name):
        first, second = (vars(M)[name] for name in names)
        cls = type(first)
        assert type(second) is cls
        assert cls.__name__ == class_name
        assert cls.__qualname__ == "model.<locals>." + class_name
        assert cls.__module__ == MODULE
        assert cls.__bases__ == (object,)
        assert type(cls) is type
        assert cls.__doc__ is None
        assert set(vars(cls)) == plain_class_keys() | {"__init__", "__get__", "__set__"}
        for method in ("__init__", "__get__", "__set__"):
            func = vars(cls)[method]
            assert func.__name__ == method
            assert func.__qualname__ == "model.<locals>.%s.%s" % (class_name, method)
            assert func.__module__ == MODULE
            assert func.__doc__ is None

    @pytest.mark.parametrize("name", ["a", "c", "m"])
    def test_accessor_classes_differ_between_models(self, name):
        class One:
            a = Field()
            c = ProxyField(same_pair)
            m = MultiField(("lo", "hi"), keep)

        first, second = model(One), model(One)
        assert type(vars(first)[name]) is not type(vars(second)[name])
        assert vars(type(vars(first)[name]))["__get__"] is not vars(type(vars(second)[name]))["__get__"]

    def test_compound_property_attributes(self, M):
        fields = model_fields(M)
        desc = vars(M)["c"]
        assert list(vars(desc)) == ["name", "field"]
        assert desc.name == "c"
        assert desc.field is fields["c"]
        assert vars(M)["d"].field is fields["d"]

    def test_multi_value_property_holds_the_cast(self, M):
        fields = model_fields(M)
        desc = vars(M)["m"]
        assert list(vars(desc)) == ["name", "field"]
        assert desc.name == "m"
        assert desc.field is fields["m"].cast
        assert desc.field is not fields["m"]

    def test_optional_multi_value_property_holds_the_wrapper(self):
        calls = []

        def cast(value):
            calls.append(value)
            return ("cast", value)

        decl = MultiField(("lo", "hi"), keep, cast=cast, optional=True)
        M = model(type("Point", (), {"m": decl}))
        wrapper = vars(M)["m"].field
        assert wrapper is decl.cast
        assert wrapper is not cast
        assert wrapper.__name__ == "_cast"
        assert wrapper.__qualname__ == "model.<locals>.make_optional_cast.<locals>._cast"
        assert wrapper(None) is None
        assert calls == []
        assert wrapper(0) == ("cast", 0)
        assert calls == [0]

    def test_installed_cast_is_read_at_decoration(self):
        decl = MultiField(("lo", "hi"), keep, cast=int)
        M = model(type("Point", (), {"m": decl}))
        decl.cast = str
        assert vars(M)["m"].field is int


class TestModelMetadataOptional:
    """Model-level ``optional`` reaches the basic accessors through item access
    on the declaration, but does not wrap any cast."""

    def test_reads_as_optional_but_cast_is_not_wrapped(self):
        decl = Field(cast=int)

        @model(optional=True)
        class Point:
            x = decl

        assert decl.cast is int
        inst = Point.__new__(Point)
        inst._data = {}
        assert inst.x is None
        with pytest.raises(TypeError):
            inst.x = None
        assert inst._data == {}
