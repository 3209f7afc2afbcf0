"""Comparing model instances: the field-by-field walk, its trace on standard
output, dictionaries as the other operand, hashing and the argument checks
of the generated ``__eq__``."""

import builtins
import contextlib
import io

import pytest

from tessaril.fields.bases import Field, MultiField, ProxyField

# Each test runs once per implementation of the engine (conftest's `impl`); those that
# decorate or read a model get it as `impl`, or get the shared models made by it.
pytestmark = [pytest.mark.behaviour, pytest.mark.usefixtures("impl")]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# The models most tests share, made afresh for each test (some tests subclass them).


@pytest.fixture
def Point(impl):
    @impl.model
    class Point:
        x = Field(cast=int)
        y = Field(cast=int)
        z = Field(cast=int)

    return Point


@pytest.fixture
def Empty(impl):
    @impl.model
    class Empty:
        pass

    return Empty


class Probe:
    """An object whose attribute reads are logged; values come from a dict."""

    def __init__(self, side, log, **values):
        self.__dict__.update(_side=side, _log=log, _values=values)

    def __getattr__(self, name):
        self._log.append((self._side, name))
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None


class Value:
    """A field value that logs its conversion to text and its comparison."""

    def __init__(self, label, log, ne=False):
        self.label, self.log, self.ne = label, log, ne

    def __str__(self):
        self.log.append(("str", self.label))
        return self.label

    def __ne__(self, other):
        self.log.append(("ne", self.label, other.label))
        return self.ne


# --- the walk and its trace ----------------------------------------------------


def test_equal_instances_write_two_lines_per_field(capsys, Point):
    assert (Point(x=1, y=2, z=3) == Point({"x": "1", "y": "2", "z": "3"})) is True
    assert lines(capsys) == ["x 1 1", "true", "y 2 2", "true", "z 3 3", "true"]


@pytest.mark.parametrize(
    "k, other, trace, reads",
    [
        (1, {"x": 9, "y": 2, "z": 3}, ["x 1 9", "false"], ["x", "x"]),
        (2, {"x": 1, "y": 9, "z": 3}, ["x 1 1", "true", "y 2 9", "false"], ["x", "x", "y", "y"]),
        (
            3,
            {"x": 1, "y": 2, "z": 9},
            ["x 1 1", "true", "y 2 2", "true", "z 3 9", "false"],
            ["x", "x", "y", "y", "z", "z"],
        ),
    ],
)
def test_first_difference_stops_the_walk(capsys, Point, k, other, trace, reads):
    log = []
    result = Point(x=1, y=2, z=3) == Probe("other", log, **other)
    assert result is False
    assert lines(capsys) == trace and len(trace) == 2 * k
    assert log == [("other", name) for name in reads]


def test_each_value_is_read_twice_and_printed_between_the_reads(capsys, impl):
    log = []
    one = Probe("self", log, a=Value("A1", log), b=Value("B1", log, ne=True))
    two = Probe("other", log, a=Value("A2", log), b=Value("B2", log))
    Trace = impl.model(type("Trace", (), {"a": Field(), "b": Field()}))
    assert Trace.__eq__(one, two) is False
    assert log == [
        ("self", "a"),
        ("other", "a"),
        ("str", "A1"),
        ("str", "A2"),
        ("self", "a"),
        ("other", "a"),
        ("ne", "A1", "A2"),
        ("self", "b"),
        ("other", "b"),
        ("str", "B1"),
        ("str", "B2"),
        ("self", "b"),
        ("other", "b"),
        ("ne", "B1", "B2"),
    ]
    assert lines(capsys) == ["a A1 A2", "true", "b B1 B2", "false"]


def test_trace_follows_body_order_and_shows_compound_values(capsys, impl):
    @impl.model
    class Mixed:
        a = Field()
        p = ProxyField(lambda v: ("C%s" % v, "S%s" % v))
        m = MultiField(("lo", "hi"), proxy=lambda d, v: "M%s" % sum(v))

    one = Mixed(a="x", p=1, lo=1, hi=2)
    two = Mixed({"a": "x", "p": 1, "lo": 2, "hi": 1})
    assert one == two
    assert lines(capsys) == ["a x x", "true", "p C1 C1", "true", "m M3 M3", "true"]


def test_values_come_from_attribute_access(capsys, impl, Point):
    class Shadowed(Point):
        y = property(lambda self: 99)

    assert (Shadowed(x=1, y=2, z=3) == Point(x=1, y=2, z=3)) is False
    assert lines(capsys) == ["x 1 1", "true", "y 99 2", "false"]

    Patched = impl.model(type("Patched", (), {"v": Field()}))
    accessor_class = type(Patched.__dict__["v"])
    accessor_class.__get__ = lambda self, instance, owner: "patched"
    assert (Patched(v=1) == Probe("other", [], v="patched")) is True
    assert lines(capsys) == ["v patched patched", "true"]


def test_second_read_sees_changes_made_while_printing(capsys, impl):
    Single = impl.model(type("Single", (), {"v": Field()}))

    class Sneaky:
        def __str__(self):
            impl.raw(inst)["v"] = 2
            return "sneaky"

    inst = Single(v=Sneaky())
    assert (inst == Single(v=2)) is True
    assert lines(capsys) == ["v sneaky 2", "true"]


def test_values_printed_with_str_compared_with_ne(capsys, impl):
    @impl.model
    class Text:
        x = Field()

    assert (Text(x="1") == Probe("other", [], x=1)) is False
    assert lines(capsys) == ["x 1 1", "false"]
    assert (Text(x="a b") == Probe("other", [], x="a b")) is True
    assert lines(capsys) == ["x a b a b", "true"]


class Truth:
    def __init__(self, result):
        self.result = result

    def __ne__(self, other):
        return self.result

    def __str__(self):
        return "t"


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "ne_result, equal",
    [
        (None, True),
        (0, True),
        ("", True),
        ("yes", False),
        ([0], False),
        (True, False),
    ],
    ids=["None", "zero", "empty", "text", "list", "True"],
)
def test_truth_of_inequality_result_decides(capsys, impl, ne_result, equal):
    Single = impl.model(type("Single", (), {"v": Field()}))
    result = Single(v=Truth(ne_result)) == Probe("other", [], v=Truth(None))
    assert result is equal
    assert lines(capsys) == ["v t t", "true" if equal else "false"]


def test_truth_test_error_propagates(capsys, impl):
    Single = impl.model(type("Single", (), {"v": Field()}))
    with pytest.raises(ZeroDivisionError, match="no truth"):
        Single(v=Truth(BadBool())) == Probe("other", [], v=1)
    assert lines(capsys) == ["v t 1"]


def test_not_equal_writes_the_same_lines_and_inverts(capsys, Point):
    a, b, c = Point(x=1, y=2, z=3), Point(x=1, y=2, z=3), Point(x=1, y=5, z=3)
    assert (a != b) is False
    assert lines(capsys) == ["x 1 1", "true", "y 2 2", "true", "z 3 3", "true"]
    assert (a != c) is True
    assert lines(capsys) == ["x 1 1", "true", "y 2 5", "false"]


def test_nan_makes_an_instance_unequal_to_itself(capsys, impl):
    @impl.model
    class Reading:
        value = Field(cast=float)

    inst = Reading(value="nan")
    assert (inst == inst) is False
    assert lines(capsys) == ["value nan nan", "false"]


def test_nested_model_values_print_their_own_trace(capsys, impl):
    @impl.model
    class Inner:
        v = Field()

        def __str__(self):
            return "Inner(%s)" % self.v

    @impl.model
    class Outer:
        inner = Field()
        w = Field()

    assert Outer(inner=Inner(v=1), w=2) == Outer(inner=Inner(v=1), w=2)
    assert lines(capsys) == ["inner Inner(1) Inner(1)", "v 1 1", "true", "true", "w 2 2", "true"]

    assert Outer(inner=Inner(v=1), w=2) != Outer(inner=Inner(v=2), w=2)
    assert lines(capsys) == ["inner Inner(1) Inner(2)", "v 1 2", "false", "false"]


# --- other operands --------------------------------------------------------------


POINT_CLASS = object()  # stands for the `Point` model class, which only a test has


@pytest.mark.parametrize(
    "other", [None, 0, "text", object(), POINT_CLASS], ids=["None", "int", "str", "object", "class"]
)
def test_empty_model_equals_anything_that_is_not_a_dict(capsys, Point, Empty, other):
    if other is POINT_CLASS:
        other = Point
    assert (Empty() == other) is True
    assert (other == Empty()) is True
    assert (Empty() != other) is False
    assert lines(capsys) == []


def test_empty_model_with_dict_builds_an_instance(capsys, Empty):
    assert (Empty() == {}) is True
    with pytest.raises(ValueError, match=r"^Unexpected key provided: dict_keys\(\['a'\]\)$"):
        Empty() == {"a": 1}
    assert lines(capsys) == []


@pytest.mark.parametrize(
    "compare",
    [
        lambda p: p == None,  # noqa: E711
        lambda p: None == p,  # noqa: E711
        lambda p: p != None,  # noqa: E711
        lambda p: p == 3,
        lambda p: p == object(),
    ],
    ids=["right", "left", "not-equal", "int", "object"],
)
def test_object_without_the_fields_raises_attribute_error(capsys, Point, compare):
    with pytest.raises(AttributeError):
        compare(Point(x=1, y=2, z=3))
    assert lines(capsys) == []


def test_attribute_error_after_the_fields_compared_before(capsys, Point):
    with pytest.raises(AttributeError):
        Point(x=1, y=2, z=3) == Probe("other", [], x=1, y=2)
    assert lines(capsys) == ["x 1 1", "true", "y 2 2", "true"]


def test_accessor_error_of_self_propagates(capsys, impl, Point):
    inst = Point(x=1, y=2, z=3)
    del impl.raw(inst)["y"]
    with pytest.raises(KeyError):
        inst == Point(x=1, y=2, z=3)
    assert lines(capsys) == ["x 1 1", "true"]


def test_any_object_with_the_attributes_is_compared(capsys, Point):
    assert (Point(x=1, y=2, z=3) == Probe("other", [], x=1, y=2, z=3)) is True
    assert len(lines(capsys)) == 6


@pytest.mark.parametrize("on_left", [False, True], ids=["dict-right", "dict-left"])
def test_dict_operand_is_built_into_an_instance(capsys, Point, on_left):
    inst = Point(x=1, y=2, z=3)
    other = {"x": "1", "y": "2", "z": "3"}
    result = (other == inst) if on_left else (inst == other)
    assert result is True
    assert lines(capsys) == ["x 1 1", "true", "y 2 2", "true", "z 3 3", "true"]
    assert other == {"x": "1", "y": "2", "z": "3"}

    assert (inst == {"x": 1, "y": 2, "z": 4}) is False
    assert (inst != {"x": 1, "y": 2, "z": 4}) is True


@pytest.mark.parametrize(
    "other, error",
    [
        ({"x": 1}, "^Missing key \\[y\\] to construct Point$"),
        ({"x": 1, "y": 2, "z": 3, "w": 4}, "^Unexpected key provided: dict_keys\\(\\['w'\\]\\)$"),
        ({"x": 1, "y": 2, "z": "three"}, "invalid literal for int"),
    ],
    ids=["missing", "unexpected", "cast"],
)
def test_dict_the_constructor_rejects_raises_from_comparison(capsys, Point, other, error):
    with pytest.raises(ValueError, match=error):
        Point(x=1, y=2, z=3) == other
    assert lines(capsys) == []


class Remapping(dict):
    """A dict whose contents as seen through ``dict(...)`` differ from its storage."""

    def __iter__(self):
        return iter(["x", "y", "z"])

    def keys(self):
        return ["x", "y", "z"]

    def __getitem__(self, key):
        return dict.__getitem__(self, "_" + key)

    def copy(self):
        raise AssertionError("copy() must not be used for a subclass")


def test_dict_subclass_converted_with_dict(capsys, Point):
    other = Remapping(_x=1, _y=2, _z=3)
    assert (Point(x=1, y=2, z=3) == other) is True
    assert lines(capsys) == ["x 1 1", "true", "y 2 2", "true", "z 3 3", "true"]


def test_dict_operand_uses_the_class_of_self(Point):
    built = []

    class Sub(Point):
        def __init__(self, *args, **kwargs):
            built.append(kwargs)
            Point.__init__(self, *args, **kwargs)

    assert Sub(x=1, y=2, z=3) == {"x": 1, "y": 2, "z": 3}
    assert built == [{"x": 1, "y": 2, "z": 3}, {"x": 1, "y": 2, "z": 3}]


def test_dict_operand_reads_class_attribute_of_self(capsys, Point):
    built = []

    def factory(**kwargs):
        built.append(kwargs)
        return Probe("other", [], **kwargs)

    class Disguised(Point):
        @property
        def __class__(self):
            return factory

    assert (Disguised(x=1, y=2, z=3) == {"x": 1, "y": 2, "z": 3}) is True
    assert built == [{"x": 1, "y": 2, "z": 3}]
    assert len(lines(capsys)) == 6


# --- hashing and methods from the class body -----------------------------------------


def test_instances_are_unhashable(Point):
    assert Point.__hash__ is None
    inst = Point(x=1, y=2, z=3)
    with pytest.raises(TypeError):
        hash(inst)
    with pytest.raises(TypeError):
        {inst}


def test_body_eq_replaces_generated(capsys, impl):
    @impl.model
    class Custom:
        x = Field()

        def __eq__(self, other):
            return "custom"

    assert (Custom(x=1) == Custom(x=2)) == "custom"
    assert Custom.__hash__ is None
    assert lines(capsys) == []


def test_body_hash_makes_instances_hashable_and_keeps_generated_eq(capsys, impl):
    @impl.model
    class Hashed:
        x = Field()

        def __hash__(self):
            return hash(self.x)

    a, b = Hashed(x=1), Hashed(x=1)
    assert hash(a) == hash(1)
    assert len({a, b}) == 1
    assert lines(capsys) == ["x 1 1", "true"]
    assert Hashed.__eq__.__qualname__ == "model.<locals>.ModelClass.__eq__"


# --- where the trace goes ---------------------------------------------------------------


@pytest.mark.native_only
def test_print_is_bound_when_the_module_loads(capsys, Point, monkeypatch):
    replaced = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: replaced.append(args))
    assert Point(x=1, y=2, z=3) == Point(x=1, y=2, z=3)
    monkeypatch.undo()
    assert replaced == []
    assert lines(capsys) == ["x 1 1", "true", "y 2 2", "true", "z 3 3", "true"]


def test_trace_goes_to_the_current_stdout(capsys, Point):
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        assert Point(x=1, y=2, z=3) != Point(x=2, y=2, z=3)
    assert buffer.getvalue() == "x 1 2\nfalse\n"
    assert lines(capsys) == []


# --- calling __eq__ directly --------------------------------------------------------------


class Unlogged(list):
    """A log that keeps nothing: the probes below are shared by many tests."""

    def append(self, item):
        pass


A, B = Probe("self", Unlogged(), x=1, y=1, z=1), Probe("other", Unlogged(), x=1, y=1, z=1)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((A, B), {}),
        ((A,), {"other": B}),
        ((), {"self": A, "other": B}),
        ((), {"other": B, "self": A}),
    ],
    ids=["positional", "other-keyword", "both-keywords", "keywords-reversed"],
)
def test_eq_accepts_arguments_by_position_or_keyword(capsys, Point, args, kwargs):
    assert Point.__eq__(*args, **kwargs) is True
    assert len(lines(capsys)) == 6


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__eq__() takes exactly 2 positional arguments (0 given)"),
        ((A,), {}, "__eq__() takes exactly 2 positional arguments (1 given)"),
        ((A, B, B), {}, "__eq__() takes exactly 2 positional arguments (3 given)"),
        ((), {"other": B}, "__eq__() takes exactly 2 positional arguments (0 given)"),
        ((), {"self": A}, "__eq__() takes exactly 2 positional arguments (1 given)"),
        ((A, B), {"other": B}, "__eq__() got multiple values for keyword argument 'other'"),
        ((A, B), {"self": A}, "__eq__() got multiple values for keyword argument 'self'"),
        ((A,), {"self": A}, "__eq__() got multiple values for keyword argument 'self'"),
        ((A, B), {"x": 1}, "__eq__() got an unexpected keyword argument 'x'"),
        ((A,), {"other": B, "x": 1}, "__eq__() got an unexpected keyword argument 'x'"),
    ],
    ids=[
        "none",
        "one",
        "three",
        "only-other-keyword",
        "only-self-keyword",
        "other-twice",
        "self-twice",
        "self-twice-before-missing-other",
        "unknown",
        "unknown-with-other",
    ],
)
@pytest.mark.native_only
def test_eq_argument_errors(capsys, Point, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        Point.__eq__(*args, **kwargs)
    assert str(excinfo.value) == message
    assert lines(capsys) == []


@pytest.mark.native_only
def test_bound_eq_counts_self(Point):
    inst = Point(x=1, y=1, z=1)
    assert inst.__eq__(B) is True
    with pytest.raises(TypeError) as excinfo:
        inst.__eq__()
    assert str(excinfo.value) == "__eq__() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError) as excinfo:
        inst.__eq__(B, B)
    assert str(excinfo.value) == "__eq__() takes exactly 2 positional arguments (3 given)"


# --- the fields table is walked live -----------------------------------------------------


def test_key_added_to_fields_table_is_walked(capsys, impl):
    Pair = impl.model(type("Pair", (), {"a": Field(), "b": Field()}))
    impl.model_fields(Pair)["extra"] = Field()
    one = Probe("self", [], a=1, b=2, extra=3)
    assert Pair.__eq__(one, Probe("other", [], a=1, b=2, extra=4)) is False
    assert lines(capsys) == ["a 1 1", "true", "b 2 2", "true", "extra 3 4", "false"]
    with pytest.raises(AttributeError):
        Pair(a=1, b=2) == Pair(a=1, b=2)


def test_fields_table_changing_size_during_walk(capsys, impl):
    Pair = impl.model(type("Pair", (), {"a": Field(), "b": Field()}))

    class Growing:
        def __ne__(self, other):
            impl.model_fields(Pair)["added"] = Field()
            return False

        def __str__(self):
            return "g"

    with pytest.raises(RuntimeError) as excinfo:
        Pair(a=Growing(), b=1) == Pair(a=Growing(), b=1)
    assert str(excinfo.value) == "dictionary changed size during iteration"
    assert lines(capsys) == ["a g g", "true"]


def test_fields_table_shrinking_during_walk(capsys, impl):
    Pair = impl.model(type("Pair", (), {"a": Field(), "b": Field()}))

    class Shrinking:
        def __ne__(self, other):
            impl.model_fields(Pair).pop("b", None)
            return False

        def __str__(self):
            return "s"

    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        Pair(a=Shrinking(), b=1) == Pair(a=Shrinking(), b=1)
    assert lines(capsys) == ["a s s", "true"]
