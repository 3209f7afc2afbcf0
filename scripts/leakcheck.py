"""Reference and memory-block drift of tessaril's native module, per scenario group.

Run under a debug build of CPython (one that has ``sys.gettotalrefcount``):

    PYTHONPATH=DIR python3.11-dbg scripts/leakcheck.py [--warmups W] [--repeats N] [--loops L]

Every group is a list of scenarios; each scenario does one thing through the
module (a decoration, a construction, an accessor call, a comparison, a
registry query), including the error paths, and checks that it got the
outcome it expects (a scenario that stops reaching its path is an error, not
a pass).  A group runs W times to warm the interpreter's caches, then N
times; before each measurement the caches are cleared and the cyclic
collector runs, and the deltas of ``sys.gettotalrefcount()`` and
``sys.getallocatedblocks()`` between consecutive measurements are recorded.
A group whose refcount delta or block delta is positive in each of the last
three repeats is reported as growing, and the script exits 1.

``--self-test`` adds a group that leaks on purpose and checks that it is
caught; the script then fails unless exactly that group grows.
"""

import argparse
import gc
import sys
import time

from tessaril import model_decorator as md
from tessaril.fields.bases import Field, MultiField, ProxyField
from tessaril.model_decorator import dumps, model, model_fields, model_fields_flat, raw


class ScenarioError(Exception):
    """A scenario did not get the outcome it expects."""


class Boom(Exception):
    pass


class Sink:
    """A stdout that drops what is written; one object for the whole run."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


SINK = Sink()


def expect(exc_type, fn, *args, message=None, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type as exc:
        if message is not None and str(exc) != message:
            raise ScenarioError("%r: expected message %r, got %r" % (fn, message, str(exc)))
        return
    raise ScenarioError("%r did not raise %s" % (fn, exc_type.__name__))


def check(condition, what):
    if not condition:
        raise ScenarioError(what)


def boom(*args):
    raise Boom("boom")


def pair(value):
    return ("C", value), ("S", value)


def three(value):
    return (1, 2, 3)


def one(value):
    return [1]


def gen_pair(value):
    yield value
    yield value


def gen_three(value):
    yield 1
    yield 2
    yield 3


def not_iterable(value):
    return 7


def join_proxy(data, value):
    data["a"] = value[0] if isinstance(value, list) and value else value
    return ("P", value)


def ignore_proxy(data, value):
    return value


# ---------------------------------------------------------------------------
# Model factories: every call decorates a fresh class, so the decoration path
# itself is exercised and its objects are freed at the end of the scenario.


def full_body(name="Full"):
    """A class body with every kind of entry the decorator files."""

    def method(self):
        return self.x

    return {
        "__doc__": "doc",
        "__annotations__": {"x": int},
        "x": Field(int),
        "opt": Field(int, optional=True),
        "dflt": Field(int, default="5"),
        "fact": Field(list, factory=tuple),
        "pf": ProxyField(pair, fields={"a": Field(), "b": Field()}),
        "pfo": ProxyField(pair, optional=True),
        "mf": MultiField(("ma", "mb"), join_proxy),
        "mfo": MultiField(("mc",), ignore_proxy, cast=str, optional=True),
        "prop": property(lambda self: 1),
        "method": method,
        "cm": classmethod(lambda cls: cls),
        "sm": staticmethod(lambda: 2),
        "static": 42,
        "_private": "p",
        "__hash__": lambda self: 0,
    }


def full_model():
    return model(type("Full", (), full_body()))


def small_model():
    return model(type("Small", (), {
        "x": Field(int),
        "y": Field(str, optional=True),
        "d": Field(int, default=1),
        "f": Field(list, factory=list),
    }))


def compound_model(cast=pair, **meta):
    return model(type("Comp", (), {"p": ProxyField(cast, **meta)}))


def multi_model(components=("a", "b"), proxy=join_proxy, cast=str, **meta):
    return model(type("Multi", (), {"m": MultiField(components, proxy, cast=cast, **meta)}))


# ---------------------------------------------------------------------------
# Decoration


def d_full():
    M = full_model()
    check(M.__name__ == "Full" and M.__doc__ == "doc", "full model attributes")
    check(set(model_fields(M)) == {"x", "opt", "dflt", "fact", "pf", "pfo", "mf", "mfo"}, "fields")


def d_capture():
    cap = model(tag=1, other="v")
    A = cap(type("A", (), {"x": Field()}))
    B = cap(type("B", (), {"x": Field()}))
    check(A is not B, "two models")
    check(model()(type("C", (), {"x": Field()})).__name__ == "C", "bare capture")
    check(model(None, k=2)(type("D", (), {})).__name__ == "D", "capture with None")


def d_capture_errors():
    cap = model(tag=1)
    expect(TypeError, cap, message="capture() takes exactly one argument (0 given)")
    expect(TypeError, cap, 1, 2, message="capture() takes exactly one argument (2 given)")
    expect(TypeError, cap, cls=int, message="capture() takes no keyword arguments")


def d_model_arg_errors():
    expect(TypeError, model, type("A", (), {}), 2,
           message="model() takes at most 1 positional argument (2 given)")
    expect(TypeError, model, type("A", (), {}), cls=int,
           message="model() got multiple values for keyword argument 'cls'")


def d_optional_cast():
    decl = Field(int, optional=True)
    model(type("O", (), {"x": decl}))
    wrapped = decl.cast
    check(wrapped.__name__ == "_cast", "wrapper name")
    check(wrapped(None) is None and wrapped("4") == 4, "wrapper results")
    expect(ValueError, wrapped, "x")
    expect(TypeError, wrapped, message="_cast() takes exactly one argument (0 given)")
    expect(TypeError, wrapped, 1, 2, message="_cast() takes exactly one argument (2 given)")
    expect(TypeError, wrapped, value=1, message="_cast() takes no keyword arguments")
    # Decorating the same declaration again wraps the wrapper.
    model(type("O2", (), {"x": decl}))
    check(decl.cast is not wrapped and decl.cast(None) is None and decl.cast("5") == 5, "rewrap")


def d_collisions():
    for body, message in (
        ({"x": Field(), "m": MultiField(("x",), ignore_proxy)},
         "Error creating model K collision on key x with field m"),
        ({"m": MultiField(("a", "a"), ignore_proxy)},
         "Error creating model K collision on key a with field m"),
        ({"m": MultiField(("a",), ignore_proxy), "n": MultiField(("a",), ignore_proxy)},
         "Error creating model K collision on key a with field n"),
        ({"p": property(lambda s: 1), "m": MultiField((1, "p"), ignore_proxy)},
         "Error creating model K collision on key p with field m"),
    ):
        expect(ValueError, model, type("K", (), body), message=message)


def d_reserved():
    for name in ("_data", "_compounds"):
        expect(ValueError, model, type("R", (), {"x": Field(), name: 1}),
               message="Error creating model R uses reserved name " + name)


class NoneFlat(ProxyField):
    def flat_fields(self, prefix):
        return None


class BadComponents(MultiField):
    def components(self):
        raise Boom("components")


class BadItems(ProxyField):
    def flat_fields(self, prefix):
        return BadMapping()


class BadMapping:
    def items(self):
        return [(1, 2, 3)]


class BadMetadata(Field):
    @property
    def metadata(self):
        raise Boom("metadata")

    @metadata.setter
    def metadata(self, value):
        pass


def d_other_errors():
    expect(AttributeError, model, type("N", (), {"p": NoneFlat(pair)}),
           message="'NoneType' object has no attribute 'items'")
    expect(Boom, model, type("B", (), {"m": BadComponents((), ignore_proxy)}))
    expect(ValueError, model, type("I", (), {"p": BadItems(pair)}))
    expect(Boom, model, type("M", (), {"x": BadMetadata()}))
    expect(TypeError, model, type("U", (), {"m": MultiField(([],), ignore_proxy)}))


DECORATION = [d_full, d_capture, d_capture_errors, d_model_arg_errors, d_optional_cast,
              d_collisions, d_reserved, d_other_errors]


# ---------------------------------------------------------------------------
# Construction


class RaisingKeys(dict):
    def keys(self):
        raise Boom("keys")


class LoggingDict(dict):
    def __getitem__(self, key):
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        return dict.get(self, key, default)

    def __contains__(self, key):
        return dict.__contains__(self, key)


def c_basic_rules():
    M = small_model()
    a = M({"x": "1"}, y=2)
    check(raw(a) == {"x": 1, "y": "2", "d": 1, "f": []}, "basic rules %r" % raw(a))
    b = M(x=3)
    check(b.y is None and "y" not in raw(b), "optional absent")
    c = M({"x": "1", "y": None}, {"ignored": 1}, x="9")
    check(c.x == 9 and c.y is None and "y" in raw(c), "keyword wins, None goes through the cast")
    d = M(LoggingDict(x="4"))
    check(d.x == 4, "dict subclass")


def c_compound_rules():
    M = compound_model()
    check(M(p=1).p == ("C", 1), "rule 1")
    check(M({"p": 2}).p == ("C", 2), "rule 2")
    check(compound_model(default=3)().p == ("C", 3), "rule 3")
    check(compound_model(factory=lambda: 4)().p == ("C", 4), "rule 4")
    i = compound_model(optional=True)({"p": None})
    check(i.p is None and raw(i) == {"p": None}, "rule 5")
    check(compound_model(cast=gen_pair)(p=5).p == 5, "generator result")
    check(compound_model(cast=lambda v: [v, v])(p=6).p == 6, "list result")


def c_multi_rules():
    M = multi_model()
    check(M(a=1, b=2).m == ("P", [1, 2]), "rule 1")
    check(M(m=3).m == ("P", "3"), "rule 2")
    check(M({"a": 1, "b": 2}).m == ("P", [1, 2]), "rule 3")
    check(M({"m": 4}).m == ("P", "4"), "rule 4")
    check(multi_model(default=5)().m == ("P", "5"), "rule 5")
    check(multi_model(factory=lambda: 6)().m == ("P", "6"), "rule 6")
    check(multi_model(optional=True)().m is None, "rule 7")
    check(multi_model(components=())().m == ("P", []), "empty components")


def c_full_model():
    M = full_model()
    i = M({"x": "1", "ma": 1, "mb": 2}, pf=3, mfo=None)
    check(i.x == 1 and i.pf == ("C", 3) and i.mf == ("P", [1, 2]), "full construction")
    i.__init__({"x": 2, "mf": 7}, pf=2)
    check(i.x == 2 and i.mf == ("P", 7), "second __init__")


def c_errors_positional():
    M = small_model()
    for bad in ([1, 2], None, 3, "text", (("x", 1),), {1, 2}, frozenset(), b"x", 1.5):
        expect(ValueError, M, bad, message="Unexpected parameter type for model construction")
    expect(ValueError, M, {"x": 1, "zz": 2}, message="Unexpected key provided: {'zz'}")
    expect(ValueError, M, {"x": 1, 5: 2}, message="Unexpected key provided: {5}")
    expect(Boom, M, RaisingKeys(x=1))


def c_errors_missing():
    expect(ValueError, small_model(), message="Missing key [x] to construct Small")
    expect(ValueError, compound_model(), message="Missing key [p] to construct Comp")
    expect(ValueError, multi_model(), {"a": 1}, message="Missing key [m] to construct Multi")
    expect(ValueError, small_model(), zz=1, message="Missing key [x] to construct Small")


def c_errors_leftover():
    expect(ValueError, small_model(), x=1, zz=2, message="Unexpected key provided: dict_keys(['zz'])")
    expect(ValueError, multi_model(), a=1, b=2, m=3,
           message="Unexpected key provided: dict_keys(['m'])")
    expect(ValueError, multi_model(components=()), m=1,
           message="Unexpected key provided: dict_keys(['m'])")
    expect(TypeError, small_model(), x=1, **{"self": 1},
           message="__init__() got multiple values for keyword argument 'self'")


def c_errors_raising():
    expect(Boom, model(type("B", (), {"x": Field(boom)})), x=1)
    expect(Boom, model(type("B", (), {"x": Field(factory=boom)})))
    expect(Boom, compound_model(cast=boom), p=1)
    expect(Boom, compound_model(factory=boom))
    expect(Boom, multi_model(cast=boom), m=1)
    expect(Boom, multi_model(proxy=boom), a=1, b=2)
    expect(Boom, multi_model(proxy=boom), m=1)
    expect(Boom, multi_model(factory=boom))
    d = {"x": "1"}
    expect(Boom, model(type("B", (), {"x": Field(int), "y": Field(boom)})), d, y=1)
    check(d == {"x": 1}, "earlier writes survive")


def c_errors_unpack():
    for cast, exc, message in (
        (three, ValueError, "too many values to unpack (expected 2)"),
        (one, ValueError, "need more than 1 value to unpack"),
        (lambda v: (), ValueError, "need more than 0 values to unpack"),
        (gen_three, ValueError, "too many values to unpack (expected 2)"),
        (not_iterable, TypeError, None),
        (lambda v: None, TypeError, None),
    ):
        expect(exc, compound_model(cast=cast), p=1, message=message)


CONSTRUCTION = [c_basic_rules, c_compound_rules, c_multi_rules, c_full_model, c_errors_positional,
                c_errors_missing, c_errors_leftover, c_errors_raising, c_errors_unpack]


# ---------------------------------------------------------------------------
# Accessors


def a_basic():
    M = small_model()
    i = M(x=1)
    check(i.x == 1 and i.y is None, "reads")
    i.x = "7"
    i.y = 8
    check(raw(i)["x"] == 7 and i.y == "8", "writes")
    expect(ValueError, setattr, i, "x", "no")
    check(i.x == 7, "failed cast leaves the value")
    del raw(i)["x"]
    expect(KeyError, getattr, i, "x")
    expect(AttributeError, getattr, M, "x")
    expect(AttributeError, delattr, i, "x")
    expect(AttributeError, setattr, i, "nothing", 1)
    empty = M.__new__(M)
    expect(AttributeError, getattr, empty, "x")
    expect(AttributeError, setattr, empty, "x", 1)


def a_compound():
    M = compound_model(optional=True)
    i = M(p=1)
    i.p = 2
    check(i.p == ("C", 2) and raw(i)["p"] == ("S", 2), "compound write")
    expect(TypeError, setattr, i, "p", None)
    expect(AttributeError, getattr, M, "p")
    expect(AttributeError, delattr, i, "p")
    for cast, exc in ((three, ValueError), (one, ValueError), (gen_three, ValueError),
                      (not_iterable, TypeError), (boom, Boom)):
        j = compound_model(cast=cast, optional=True)()
        expect(exc, setattr, j, "p", 1)
        check(j.p is None, "nothing stored")
    del M(p=1)._compounds["p"]
    empty = M.__new__(M)
    expect(AttributeError, getattr, empty, "p")
    desc = M.__dict__["p"]
    desc.name = "unknown"
    expect(KeyError, setattr, i, "p", 1)
    desc.name = "p"


def a_multi():
    M = multi_model(optional=True)
    i = M(a=1, b=2)
    i.m = "z"
    check(i.m == ("P", "z") and raw(i)["a"] == "z", "multi write")
    i.m = None
    check(i.m == ("P", None), "optional none")
    expect(Boom, setattr, multi_model(cast=boom)(a=1, b=2), "m", 1)
    expect(Boom, setattr, multi_model(proxy=lambda d, v: boom() if v == "x" else v)(m=1), "m", "x")
    expect(AttributeError, getattr, M, "m")
    expect(AttributeError, delattr, i, "m")
    empty = M.__new__(M)
    expect(AttributeError, setattr, empty, "m", 1)
    desc = M.__dict__["m"]
    desc.name = "other"
    expect(KeyError, setattr, i, "m", 1)
    desc.name = "m"


def a_methods_direct():
    M = full_model()
    i = M({"x": 1, "ma": 1, "mb": 2}, pf=1)
    for name in ("x", "pf", "mf"):
        desc = M.__dict__[name]
        get = type(desc).__get__
        put = type(desc).__set__
        check(get(desc, i, M) is getattr(i, name), "direct get")
        check(get(self=desc, instance=i, objtype=None) is getattr(i, name), "keyword get")
        expect(TypeError, get, desc, i)
        expect(TypeError, get, desc, i, None, 1)
        expect(TypeError, get, desc, i, None, bogus=1)
        expect(TypeError, get, desc, i, None, instance=1)
        expect(TypeError, put, desc, i)
        expect(TypeError, put, desc, i, 1, value=2)
        expect(TypeError, put, desc, i, 1, nope=2)
        check(put(desc, i, getattr(i, name) if name == "x" else 1) is None, "direct set")
    for name in ("pf", "mf"):
        cls = type(M.__dict__[name])
        d = cls("n", "f")
        check((d.name, d.field) == ("n", "f"), "descriptor init")
        d = cls(name="n", field="f")
        expect(TypeError, cls, "n")
        expect(TypeError, cls, "n", "f", "g")
        expect(TypeError, cls, "n", name="n")
        expect(TypeError, cls, "n", "f", extra=1)


def a_patched():
    M = small_model()
    i = M(x=1)
    cls = type(M.__dict__["x"])
    cls.__get__ = lambda self, inst, owner: "patched"
    check(i.x == "patched", "patched get")
    Sub = type("Sub", (M,), {"_data": None})
    s = Sub.__new__(Sub)
    expect(AttributeError, getattr, s, "y")


ACCESSORS = [a_basic, a_compound, a_multi, a_methods_direct, a_patched]


# ---------------------------------------------------------------------------
# Equality (the trace goes to a sink)


def e_paths():
    M = full_model()
    a = M({"x": 1, "ma": 1, "mb": 2}, pf=1)
    b = M({"x": 1, "ma": 1, "mb": 2}, pf=1)
    c = M({"x": 2, "ma": 1, "mb": 2}, pf=1)
    check(a == b and not (a != b), "equal")
    check(a != c and not (a == c), "unequal")
    check(a == {"x": 1, "ma": 1, "mb": 2, "pf": 1}, "dict path")
    check(M.__eq__(self=a, other=b) is True, "keywords")


def e_errors():
    M = small_model()
    a = M(x=1)
    expect(AttributeError, a.__eq__, None)
    expect(AttributeError, lambda: None == a)
    expect(ValueError, lambda: a == {"zz": 1})
    expect(ValueError, lambda: a == {"y": 1})
    expect(TypeError, M.__eq__, a, message="__eq__() takes exactly 2 positional arguments (1 given)")
    expect(TypeError, M.__eq__, a, a, a, message="__eq__() takes exactly 2 positional arguments (3 given)")
    expect(TypeError, M.__eq__, a, other=a, bogus=1)
    expect(TypeError, M.__eq__, a, a, other=a)

    class BadNe:
        def __ne__(self, other):
            raise Boom("ne")

    class BadBool:
        def __ne__(self, other):
            return self

        def __bool__(self):
            raise Boom("bool")

    class BadStr:
        def __ne__(self, other):
            return False

        def __str__(self):
            raise Boom("str")

    for value in (BadNe(), BadBool(), BadStr()):
        b = M(x=1)
        raw(b)["x"] = value
        expect(Boom, lambda: b == a)


def e_nested():
    Inner = small_model()
    Outer = model(type("Outer", (), {"inner": Field(), "n": Field()}))
    a = Outer(inner=Inner(x=1), n=float("nan"))
    b = Outer(inner=Inner(x=1), n=1.0)
    check(not (a == a), "nan")
    check(not (a == b), "nested")
    empty = model(type("E", (), {}))()
    check(empty == None and empty == 3, "empty model")  # noqa: E711


EQUALITY = [e_paths, e_errors, e_nested]


# ---------------------------------------------------------------------------
# Registry queries and dumps


class Meta(type):
    pass


def r_queries():
    M = full_model()
    check(model_fields(M) is model_fields(M), "same table")
    check("pf_a" in model_fields_flat(M), "flat table")
    i = M({"x": 1, "ma": 1, "mb": 2}, pf=1)
    check(raw(i) is i._data, "raw")
    check(dumps(small_model()(x=1)) == '{"x": 1, "d": 1, "f": []}', "dumps")
    for fn in (model_fields, model_fields_flat, raw, dumps):
        check(fn.__module__ == "tessaril.model_decorator", "function module")
        fn.__dict__
        fn.__annotations__
        fn.__defaults__
        fn.__kwdefaults__
        repr(fn)


def r_errors():
    for fn in (model_fields, model_fields_flat):
        expect(TypeError, fn, 1,
               message="Argument 'cls' has incorrect type (expected type, got int)")
        expect(TypeError, fn, Meta("X", (), {}),
               message="Argument 'cls' has incorrect type (expected type, got Meta)")
        expect(KeyError, fn, type("Plain", (), {}))
        expect(TypeError, fn, None)
    for fn in (model_fields, model_fields_flat, raw, dumps):
        name = fn.__name__
        expect(TypeError, fn, message="%s() takes exactly one argument (0 given)" % name)
        expect(TypeError, fn, 1, 2, message="%s() takes exactly one argument (2 given)" % name)
        expect(TypeError, fn, obj=1, message="%s() takes no keyword arguments" % name)
    expect(AttributeError, raw, object())
    M = small_model()
    expect(AttributeError, raw, M.__new__(M))
    i = M(x=1)
    raw(i)["bad"] = object()
    expect(TypeError, dumps, i)
    raw(i)[(1, 2)] = 1
    expect(TypeError, dumps, i)


def r_globals():
    """Queries after the module globals they read were replaced or removed."""
    M = small_model()
    i = M(x=1)
    saved = md.json, md.raw, md._fields
    try:
        del md.json
        expect(NameError, dumps, i, message="name 'json' is not defined")
        md.json = saved[0]
        md.raw = lambda obj: {"swapped": 1}
        check(dumps(i) == '{"swapped": 1}', "rebound raw")
        del md.raw
        expect(NameError, dumps, i, message="name 'raw' is not defined")
        del md._fields
        expect(NameError, model_fields, M, message="name '_fields' is not defined")
        expect(NameError, model, type("G", (), {"x": Field()}))
        md._fields = {}
        N = model(type("G", (), {"x": Field()}))
        check(model_fields(N) is md._fields[N], "rebound registry")
    finally:
        md.json, md.raw, md._fields = saved


REGISTRY = [r_queries, r_errors, r_globals]


# ---------------------------------------------------------------------------
# Deliberate leak, for --self-test

_kept = []


def leak_on_purpose():
    """Uses the module like the other groups and keeps one reference too many."""
    M = small_model()
    check(M(x=1).x == 1, "control model")
    _kept.append(None)


CONTROL = [leak_on_purpose]


# ---------------------------------------------------------------------------
# Measurement


def clear_caches():
    sys._clear_type_cache()
    gc.collect()
    gc.collect()


def measure():
    clear_caches()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def run_group(scenarios, loops):
    for _ in range(loops):
        for scenario in scenarios:
            scenario()


def hunt(scenarios, warmups, repeats, loops):
    saved_stdout = sys.stdout
    sys.stdout = SINK
    try:
        for _ in range(warmups):
            run_group(scenarios, loops)
        # Lists made before the first measurement, so that filling them in
        # does not count as growth.
        # Every local exists before the first measurement, and the loop
        # makes no objects of its own.
        refs, blocks = [0] * repeats, [0] * repeats
        i = 0
        after = before = measure()
        after = before = measure()
        while i < repeats:
            run_group(scenarios, loops)
            after = measure()
            refs[i] = after[0] - before[0]
            blocks[i] = after[1] - before[1]
            before = after
            i += 1
    finally:
        sys.stdout = saved_stdout
    return refs, blocks


def growing(deltas, last=3):
    tail = deltas[-last:]
    return len(tail) == last and all(d > 0 for d in tail)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=8)
    parser.add_argument("--loops", type=int, default=10, help="runs of the group per repeat")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("groups", nargs="*", help="only these groups")
    args = parser.parse_args(argv)
    if not hasattr(sys, "gettotalrefcount"):
        print("leakcheck: this interpreter is not a debug build (no sys.gettotalrefcount)",
              file=sys.stderr)
        return 2
    if args.repeats < 3:
        parser.error("--repeats must be at least 3")

    groups = [("decoration", DECORATION), ("construction", CONSTRUCTION),
              ("accessors", ACCESSORS), ("equality", EQUALITY), ("registry", REGISTRY)]
    if args.self_test:
        groups.append(("control-leak", CONTROL))
    if args.groups:
        unknown = set(args.groups) - {name for name, _ in groups}
        if unknown:
            parser.error("unknown groups: %s" % ", ".join(sorted(unknown)))
        groups = [g for g in groups if g[0] in args.groups or g[0] == "control-leak"]

    print("leakcheck: %s, module %s" % (sys.version.split()[0], md.__file__))
    print("warm-ups %d, repeats %d, %d runs of each group per repeat" %
          (args.warmups, args.repeats, args.loops))
    width = max(len("allocated-block deltas"), 4 * args.repeats)
    row = "%-13s %9s  %-*s  %-*s  %s"
    header = row % ("group", "scenarios", width, "refcount deltas", width,
                    "allocated-block deltas", "verdict")
    print(header)
    print("-" * len(header))
    failed = []
    errors = 0
    for name, scenarios in groups:
        started = time.perf_counter()
        try:
            refs, blocks = hunt(scenarios, args.warmups, args.repeats, args.loops)
        except Exception as exc:  # a scenario lost its path: report, do not measure
            print("%-13s %9d  ERROR %s: %s" % (name, len(scenarios), type(exc).__name__, exc))
            errors += 1
            continue
        grew = growing(refs) or growing(blocks)
        print(row % (name, len(scenarios), width, " ".join("%+d" % d for d in refs), width,
                     " ".join("%+d" % d for d in blocks),
                     "%s (%.1fs)" % ("GROWS" if grew else "ok", time.perf_counter() - started)))
        if grew:
            failed.append(name)
    if args.self_test:
        if "control-leak" not in failed:
            print("self-test FAILED: the deliberate leak was not detected")
            return 1
        failed.remove("control-leak")
        print("self-test: the deliberate leak was detected")
    if errors:
        print("leakcheck: %d group(s) could not run" % errors)
        return 2
    if failed:
        print("leakcheck: consistent growth in: %s" % ", ".join(failed))
        return 1
    print("leakcheck: no consistent growth in %d group(s)" % len(groups))
    return 0


if __name__ == "__main__":
    sys.exit(main())
