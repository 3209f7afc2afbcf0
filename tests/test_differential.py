"""The native module against the plain-Python rendering of the same design.

A seeded generator makes models (basic, compound and multi-fields with built-in,
recording, failing and dict-rewriting casts, defaults, factories, optional fields), input
dicts (exact or subclasses that record their own methods) with hostile keys (hashing like a
field name, rewriting the dict from __eq__, raising from __hash__), keyword arguments, and
then builds, reads, assigns and compares.  Each scenario runs twice from the same
description, once per implementation, with its own fresh objects: every observable event
(hashes, comparisons, casts, factories, proxies, declaration reads, dict methods) goes to a
log, and the two logs, results and errors must be identical.  Texts that differ by design
(the native unpacking messages) are compared in a common form.
"""

import contextlib
import io
import os
import random
import re

import pytest

from benchmarks import purepython
from tessaril import model_decorator as native
from tessaril.fields.bases import Field, MultiField, ProxyField

SEEDS = int(os.environ.get("TESSARIL_DIFFERENTIAL_SEEDS", "1000"))


class World:
    """The objects of one run of one scenario, all logging to `log`."""

    def __init__(self):
        self.log = []

    def note(self, *event):
        self.log.append(event)


class Key:
    """A positional-dict key with its own hash and equality: it hashes like `twin` (or
    raises), equals it when `equal`, and may run `action` on its first comparison."""

    def __init__(self, world, label, twin, equal=True, action=None, bad_hash=False):
        self.world, self.label, self.twin = world, label, twin
        self.equal, self.action, self.bad_hash = equal, action, bad_hash

    def __hash__(self):
        self.world.note("hash", self.label)
        if self.bad_hash:
            raise LookupError("hash of %s" % self.label)
        return hash(self.twin)

    def __eq__(self, other):
        self.world.note("eq", self.label, repr(other))
        action, self.action = self.action, None
        if action:
            action()
        return self.equal and other == self.twin

    def __ne__(self, other):
        return not self.__eq__(other)

    def __repr__(self):
        return "Key(%s)" % self.label


class Value:
    """A stored value that logs its comparisons."""

    def __init__(self, world, label):
        self.world, self.label = world, label

    def __eq__(self, other):
        self.world.note("value-eq", self.label, repr(other))
        return isinstance(other, Value) and other.label == self.label

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = None

    def __repr__(self):
        return "Value(%s)" % self.label


class RecordingDict(dict):
    """A positional dict whose own methods log their calls."""

    world = None

    def keys(self):
        self.world.note("keys")
        return dict.keys(self)

    def get(self, key, *default):
        self.world.note("get", repr(key))
        return dict.get(self, key, *default)

    def __contains__(self, key):
        self.world.note("contains", repr(key))
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        self.world.note("getitem", repr(key))
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        self.world.note("setitem", repr(key), repr(value))
        dict.__setitem__(self, key, value)


class LoggedMetadata(dict):
    def __init__(self, world, label, items):
        dict.__init__(self, items)
        self.world, self.label = world, label

    def get(self, key, *default):
        self.world.note("metadata.get", self.label, key)
        return dict.get(self, key, *default)

    def __contains__(self, key):
        self.world.note("metadata.in", self.label, key)
        return dict.__contains__(self, key)


def logged(cls):
    """A declaration class whose item access and metadata reads log."""

    class Logged(cls):
        def __getitem__(self, key):
            self.world.note("item", self.label, key)
            return cls.__getitem__(self, key)

        @property
        def metadata(self):
            self.world.note("metadata", self.label)
            return self._metadata

        @metadata.setter
        def metadata(self, value):
            self._metadata = value

    Logged.__name__ = cls.__name__
    return Logged


LoggedField, LoggedProxyField, LoggedMultiField = logged(Field), logged(ProxyField), logged(MultiField)


# --- scenarios: plain descriptions, realised afresh for each implementation -----------

NAMES = ["a", "b", "c", "d", "e", "f"]


def describe(rng):
    """A random scenario as plain data."""
    fields = []
    names = rng.sample(NAMES, rng.randint(1, 5))
    used = set(names)
    plain = rng.random() < 0.4  # basic fields with built-in casts only
    for name in names:
        kind = "basic" if plain else rng.choice(["basic"] * 5 + ["compound", "multi"])
        casts = ["int", "str", "float"] if plain else ["int", "str", "float", "record", "record", "rewrite"]
        spec = {"name": name, "kind": kind, "cast": rng.choice(casts), "logged": rng.random() < 0.4}
        if kind == "multi":
            comps = [c for c in ("x", "y", "z") if c not in used and rng.random() < 0.6]
            used.update(comps)
            spec["components"] = comps
            spec["cast"] = rng.choice(["record", "record", "rewrite"])
        if kind == "compound":
            spec["cast"] = rng.choice(["pair", "pair", "pair", "list", "short"])
        if rng.random() < 0.08:
            spec["cast"] = "fail"
        for meta in ("default", "factory", "optional"):
            if rng.random() < 0.25:
                spec[meta] = True
        fields.append(spec)
    values = {"int": ["7", 7, 7.0, True], "float": ["2.5", 2, 2.5], "str": ["text", 7, None]}
    keys = [f["name"] for f in fields] + [c for f in fields for c in f.get("components", ())]
    cast_of = {f["name"]: f["cast"] for f in fields}
    data = {}
    for key in keys:
        if rng.random() < 0.8:
            data[key] = rng.choice(values.get(cast_of.get(key), ["value", 7, None, "7"]))
    hostile = []
    for _ in range(rng.choice([0, 0, 0, 1, 1, 2])):
        hostile.append({"twin": rng.choice(keys * 3 + ["zz"]), "equal": rng.random() < 0.9,
                        "action": rng.choice([None, None, "rewrite", "delete", "add", "replace-data"]),
                        "bad_hash": rng.random() < 0.1})
    kwargs = {}
    for key in keys:
        if rng.random() < 0.15:
            kwargs[key] = rng.choice(values.get(cast_of.get(key), ["value", 8, None]))
    if rng.random() < 0.05:
        kwargs["unknown"] = 1
    if rng.random() < 0.05:
        data["unknown"] = 1
    return {
        "fields": fields, "data": data, "hostile": hostile, "kwargs": kwargs,
        "subclass": rng.random() < 0.25, "positional": rng.random() < 0.9,
        "ops": rng.sample(["read", "assign", "compare", "compare-dict", "rebuild"], rng.randint(0, 3)),
        "assign_value": rng.choice(["9", 9, None]),
    }


def realise(spec, impl, world):
    """Runs the scenario on `impl`; returns what it observed (the log is in `world`)."""
    out = []
    holder = {}

    def cast_for(field):
        kind, name = field["cast"], field["name"]

        def record(value):
            world.note("cast", name, repr(value))
            return ("cast", name, value if not isinstance(value, list) else tuple(value))

        def fail(value):
            world.note("cast", name, repr(value))
            raise ArithmeticError("cast %s failed" % name)

        def rewrite(value):
            world.note("cast", name, repr(value))
            data = holder.get("data")
            if data is not None:
                data.pop("a", None)
                data["rewritten-" + name] = value if not isinstance(value, list) else tuple(value)
            return value

        def pair(value):
            world.note("cast", name, repr(value))
            return ("compound", value), ("stored", value)

        def as_list(value):
            world.note("cast", name, repr(value))
            return [("compound", value), ("stored", value)]

        def short(value):
            world.note("cast", name, repr(value))
            return iter([value])

        return {"int": int, "str": str, "float": float, "record": record, "fail": fail, "rewrite": rewrite,
                "pair": pair, "list": as_list, "short": short}[kind]

    def declaration(field):
        name = field["name"]
        meta = {}
        if field.get("default"):
            meta["default"] = "7" if field["cast"] in ("int", "float") else "default-" + name
        if field.get("factory"):
            def factory(name=name):
                world.note("factory", name)
                return "made-" + name
            meta["factory"] = factory
        if field.get("optional"):
            meta["optional"] = True
        cast = cast_for(field)
        logged_ = field["logged"]
        if field["kind"] == "basic":
            decl = (LoggedField if logged_ else Field)(cast, **meta)
        elif field["kind"] == "compound":
            decl = (LoggedProxyField if logged_ else ProxyField)(cast, **meta)
        else:
            def proxy(data, value, name=name):
                world.note("proxy", name, repr(value))
                return ("proxied", name, tuple(value) if isinstance(value, list) else value)
            decl = (LoggedMultiField if logged_ else MultiField)(field["components"], proxy, cast, **meta)
        if logged_:
            decl.world, decl.label = world, name
            decl.metadata = LoggedMetadata(world, name, decl._metadata)
        return decl

    namespace = {f["name"]: declaration(f) for f in spec["fields"]}
    try:
        M = impl.model(type("Model", (), namespace))
    except Exception as e:
        return [("decorate-error",) + describe_error(e)]

    data_type = RecordingDict if spec["subclass"] else dict
    if data_type is RecordingDict:
        RecordingDict.world = world
    data = data_type(spec["data"]) if spec["positional"] else None
    holder["data"] = data
    for i, h in enumerate(spec["hostile"]):
        label = "k%d" % i
        if data is None:
            break

        def action(kind=h["action"], data=data):
            if kind == "rewrite":
                dict.__setitem__(data, next(iter(dict.keys(data)), "a"), "rewritten")
            elif kind == "delete" and dict.__len__(data) > 1:
                dict.pop(data, next(iter(dict.keys(data))))
            elif kind == "add":
                dict.__setitem__(data, "added", 1)
            elif kind == "replace-data" and "instance" in holder:
                holder["instance"]._data = {}
        key = Key(world, label, h["twin"], h["equal"], action if h["action"] else None, h["bad_hash"])
        try:
            dict.__setitem__(data, key, "hostile-%d" % i)
        except LookupError:
            pass
    holder["data_snapshot_keys"] = None
    args = (data,) if spec["positional"] else ()
    try:
        m = M(*args, **spec["kwargs"])
    except Exception as e:
        out.append(("build-error",) + describe_error(e))
        out.append(("data-after", snapshot(data)))
        return out
    holder["instance"] = m
    out.append(("built", snapshot(impl.raw(m)), snapshot(m._compounds), impl.raw(m) is data))
    for op in spec["ops"]:
        try:
            if op == "read":
                out.append(("read", [safe_repr(lambda n=f["name"]: getattr(m, n)) for f in spec["fields"]]))
            elif op == "assign":
                for f in spec["fields"]:
                    setattr(m, f["name"], spec["assign_value"])
                out.append(("assigned", snapshot(impl.raw(m)), snapshot(m._compounds)))
            elif op in ("compare", "compare-dict"):
                other = M(dict(spec["data"]), **spec["kwargs"]) if op == "compare" else dict(spec["data"])
                trace = io.StringIO()
                with contextlib.redirect_stdout(trace):
                    result = m == other
                out.append((op, result, trace.getvalue()))
            elif op == "rebuild":
                M.__init__(m, impl.raw(m))
                out.append(("rebuilt", snapshot(impl.raw(m)), snapshot(m._compounds)))
        except Exception as e:
            out.append((op + "-error",) + describe_error(e))
    return out


def safe_repr(fn):
    try:
        return repr(fn())
    except Exception as e:
        return describe_error(e)


def snapshot(d):
    if d is None:
        return None
    return [(repr(k), repr(v)) for k, v in dict.items(d)]


# Texts that differ by design: the native unpacking messages.
NORMALISE = [
    (re.compile(r"not enough values to unpack \(expected 2, got (\d)\)"), r"too few to unpack: \1"),
    (re.compile(r"need more than (\d) values? to unpack"), r"too few to unpack: \1"),
    (re.compile(r"cannot unpack non-iterable (\w+) object"), r"'\1' object is not iterable"),
]


def describe_error(e):
    message = str(e)
    for pattern, replacement in NORMALISE:
        message = pattern.sub(replacement, message)
    return type(e).__name__, message


def run(spec, impl):
    world = World()
    try:
        result = realise(spec, impl, world)
    finally:
        RecordingDict.world = None
    return result, world.log


@pytest.mark.parametrize("seed", range(SEEDS))
def test_native_and_pure_python_observe_the_same(seed):
    spec = describe(random.Random(seed))
    native_result, native_log = run(spec, native)
    pure_result, pure_log = run(spec, purepython)
    assert native_result == pure_result, spec
    assert native_log == pure_log, spec
