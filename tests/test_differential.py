"""The native module against the plain-Python rendering of the same design, under hostile code.

A seeded generator makes models (basic, compound and multi-fields with built-in,
recording, failing and dict-rewriting casts, defaults, factories, optional fields), input
dicts (exact or subclasses that record their own methods) and keyword arguments, then
builds, reads, assigns and compares.  Hostile objects act inside every protocol the engine
calls: keys with their own __hash__ and __eq__; metadata values whose truth test
(__bool__ or __len__) runs code; values cast through __int__, __index__, __float__,
__str__ or __repr__; a builtins.__import__ hook that runs when a long conversion loads
the interpreter's _pylong (3.12+).  Each may change the caller's dict, a declaration's
metadata or the model class, and logs the change, so both implementations must make it
at the same point.

The caller's dict and a declaration's metadata may be an object's materialised __dict__;
their changes (and the casts', factories' and proxies') are then attribute stores and
deletes on that owner, which from 3.13 write the object's inline values without giving
the dict a new version tag.

Two kinds of code run at moments no implementation controls: finalizers run by the
cyclic garbage collector (its threshold made tiny, each finalizer leaving the next one
behind) and a timer signal's handler during long conversions.  They replace every value
of the caller's dict and every declaration's metadata by an equal copy: no result
changes, but whatever a stale pointer still named is freed (a crash, or a report under
AddressSanitizer).

Each scenario runs twice from the same description, once per implementation, with its
own fresh objects: every observable event goes to a log, and the two logs, results and
errors must be identical.  Texts that differ by design (the native messages of unpacking
a compound cast's result) are compared in a common form.
"""

import builtins
import contextlib
import gc
import io
import os
import random
import re
import signal
import sys

import pytest

from reference import purepython
from tessaril import model_decorator as native
from tessaril.fields.bases import Field, MultiField, ProxyField

pytestmark = pytest.mark.hostile

SEEDS = int(os.environ.get("TESSARIL_DIFFERENTIAL_SEEDS", "1000"))
PYLONG = sys.version_info >= (3, 12)  # long conversions import _pylong


class World:
    """The objects of one run of one scenario, all logging to `log`."""

    def __init__(self):
        self.log = []
        self.armed = False  # hostile objects act only while the scenario runs
        self.refreshing = False
        self.holder = {}  # data, instance, model, declarations, as they come to exist
        self.owners = {}  # id of an owner's __dict__ -> the owner
        # A class of its own: an earlier run's attribute names, in other orders, would
        # have made its instances' dicts stop sharing their storage.
        self.owner_class = type("Owner", (Owner,), {})

    def owned(self, items):
        """The materialised __dict__ of a new object with `items` as attributes."""
        owner = self.owner_class()
        for key, value in items.items():
            setattr(owner, key, value)
        d = owner.__dict__
        self.owners[id(d)] = owner
        return d

    def store(self, d, key, value):
        owner = self.owners.get(id(d))
        if owner is not None and type(key) is str:
            setattr(owner, key, value)
        else:
            dict.__setitem__(d, key, value)

    def discard(self, d, key):
        if not dict.__contains__(d, key):
            return
        owner = self.owners.get(id(d))
        if owner is not None and type(key) is str:
            delattr(owner, key)
        else:
            dict.pop(d, key)

    def note(self, *event):
        self.log.append(event)

    def act(self, kind, target):
        """A change made by a hostile object at a point both implementations share."""
        self.note("act", kind, target)
        holder = self.holder
        data = holder.get("data")
        decl = holder.get("declarations", {}).get(target)
        M = holder.get("model")
        if kind == "rewrite" and data is not None:
            self.store(data, next(iter(dict.keys(data)), "a"), "rewritten")
        elif kind == "rewrite-field" and data is not None:
            self.store(data, target, "999")
        elif kind == "delete" and data is not None and dict.__len__(data) > 1:
            self.discard(data, next(iter(dict.keys(data))))
        elif kind == "add" and data is not None:
            self.store(data, "added", 1)
        elif kind == "replace-data" and "instance" in holder:
            holder["instance"]._data = {}
        elif kind == "meta-drop" and decl is not None:
            for key in ("default", "factory", "optional"):
                self.discard(metadata_of(decl), key)
        elif kind == "meta-default" and decl is not None:
            self.store(metadata_of(decl), "default", "5")
        elif kind == "meta-swap" and decl is not None:
            old = metadata_of(decl)
            decl.metadata = self.copy_metadata(old, {k: v for k, v in dict.items(old) if k != "default"})
        elif kind == "class-shadow" and M is not None:
            setattr(M, target, property(lambda self: "shadow"))
        elif kind == "class-shadow-data" and M is not None:
            M._data = property(lambda self: {})

    def refresh(self):
        """Equal copies in place of every value of the caller's dict and of every
        declaration's metadata: for code that runs at moments nobody controls."""
        if not self.armed or self.refreshing:
            return
        self.refreshing = True  # a timer signal may come again before this one is done
        try:
            self._refresh()
        finally:
            self.refreshing = False

    def _refresh(self):
        data = self.holder.get("data")
        # Only str keys: hashing or comparing a hostile key would run (and log) its code.
        if data is not None and all(type(k) is str for k in list(dict.keys(data))):
            for key, value in list(dict.items(data)):
                self.store(data, key, equal_copy(value))
        for decl in self.holder.get("declarations", {}).values():
            old = metadata_of(decl)
            if id(old) in self.owners:  # kept: stored over through its owner
                for key, value in list(dict.items(old)):
                    self.store(old, key, equal_copy(value))
            else:
                decl.metadata = self.copy_metadata(old, dict(old))

    def copy_metadata(self, old, items):
        if isinstance(old, LoggedMetadata):
            return LoggedMetadata(old.world, old.label, items)
        if id(old) in self.owners:
            return self.owned(items)
        return dict(items)


def metadata_of(decl):
    """A declaration's metadata dict, read without the logging of logged declarations."""
    return decl.__dict__["_metadata"] if "_metadata" in decl.__dict__ else decl.metadata


def equal_copy(value):
    """A new object equal to `value` (same type, same text), where one can be made."""
    kind = type(value)
    if kind is str:
        return value[:1] + value[1:] if len(value) > 1 else value
    if kind is int:
        return int.from_bytes(
            value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True), "little", signed=True
        )
    if kind is float:
        return float.fromhex(value.hex()) if value == value else value
    if kind is tuple:
        return tuple(equal_copy(item) for item in value)
    if kind is list:
        return [equal_copy(item) for item in value]
    if kind is Value:
        return Value(value.world, value.label)
    return value


def show(value):
    """repr(), with long texts and numbers shortened without converting them (a long
    conversion would itself load _pylong and run the import hook)."""
    if type(value) is int and value.bit_length() > 256:
        return "int(%d bits, ...%d)" % (value.bit_length(), value & 0xFFFF)
    if type(value) is str and len(value) > 64:
        return "str(%d: %r...%r)" % (len(value), value[:8], value[-8:])
    if type(value) in (tuple, list):
        inner = ", ".join(show(item) for item in value)
        return "(%s)" % inner if type(value) is tuple else "[%s]" % inner
    return repr(value)


class Key:
    """A positional-dict key with its own hash and equality: it hashes like `twin` (or
    raises), equals it when `equal`, and may act on its first comparison."""

    def __init__(self, world, label, twin, equal=True, action=None, bad_hash=False):
        self.world, self.label, self.twin = world, label, twin
        self.equal, self.action, self.bad_hash = equal, action, bad_hash

    def __hash__(self):
        self.world.note("hash", self.label)
        if self.bad_hash:
            raise LookupError("hash of %s" % self.label)
        return hash(self.twin)

    def __eq__(self, other):
        self.world.note("eq", self.label, show(other))
        action, self.action = self.action, None
        if action:
            self.world.act(action, self.twin)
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
        self.world.note("value-eq", self.label, show(other))
        return isinstance(other, Value) and other.label == self.label

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = None

    def __repr__(self):
        return "Value(%s)" % self.label


class Trigger:
    """Acts the first `times` times it is asked to while its world is armed."""

    def __init__(self, world, label, action, target, times):
        self.world, self.label, self.action, self.target, self.times = world, label, action, target, times

    def fire(self, protocol):
        self.world.note(protocol, self.label)
        if self.world.armed and self.action and self.times > 0:
            self.times -= 1
            self.world.act(self.action, self.target)


class Truth(Trigger):
    """A metadata value (say `optional`) whose truth test runs code."""

    def __init__(self, world, label, action, target, times, truth):
        Trigger.__init__(self, world, label, action, target, times)
        self.truth = truth

    def __repr__(self):
        return "Truth(%s)" % self.label


class TruthByBool(Truth):
    def __bool__(self):
        self.fire("__bool__")
        return self.truth


class TruthByLen(Truth):
    def __len__(self):
        self.fire("__len__")
        return int(self.truth)


def protocol_class(kind):
    """A value class that int(), float() or str() converts through one protocol method."""
    results = {"int": ("__int__", 7), "index": ("__index__", 8), "float": ("__float__", 2.5), "str": ("__str__", "s")}

    def __repr__(self):
        if kind == "repr":
            self.fire("__repr__")
        return "Proto(%s)" % self.label

    namespace = {"__repr__": __repr__}
    if kind in results:
        method, result = results[kind]

        def convert(self, method=method, result=result):
            self.fire(method)
            return result

        namespace[method] = convert
    return type("Proto_" + kind, (Trigger,), namespace)


PROTOCOLS = {kind: protocol_class(kind) for kind in ("int", "index", "float", "str", "repr")}


class RecordingDict(dict):
    """A positional dict whose own methods log their calls."""

    world = None

    def keys(self):
        self.world.note("keys")
        return dict.keys(self)

    def get(self, key, *default):
        self.world.note("get", show(key))
        return dict.get(self, key, *default)

    def __contains__(self, key):
        self.world.note("contains", show(key))
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        self.world.note("getitem", show(key))
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        self.world.note("setitem", show(key), show(value))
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


class Owner:
    """An object whose __dict__ serves as the caller's dict or a declaration's metadata."""


class Finalizer:
    """Cyclic garbage whose finalizer refreshes the world and leaves the next one."""

    def __init__(self, world):
        self.world = world
        self.cycle = self

    def __del__(self):
        if self.world.armed:
            self.world.refresh()
            Finalizer(self.world)


# --- scenarios: plain descriptions, realised afresh for each implementation -----------

NAMES = ["a", "b", "c", "d", "e", "f"]
ACTIONS = [
    "rewrite",
    "rewrite-field",
    "delete",
    "add",
    "replace-data",
    "meta-drop",
    "meta-default",
    "meta-swap",
    "class-shadow",
    "class-shadow-data",
]
# The changes of the caller's dict come up more often: they are what a stale value misses.
WEIGHTED_ACTIONS = ACTIONS + ["rewrite-field"] * 4 + ["delete", "rewrite"]


def describe(rng):
    """A random scenario as plain data."""
    fields = []
    names = rng.sample(NAMES, rng.randint(1, 5))
    used = set(names)
    # Basic fields with built-in casts only: the construction's shortest paths, where a
    # stale value would go unnoticed longest.  These scenarios keep the dict exact and
    # plain and put hostile code between the fields more often.
    plain = rng.random() < 0.45
    for name in names:
        kind = "basic" if plain else rng.choice(["basic"] * 5 + ["compound", "multi"])
        casts = ["int", "str", "float"] if plain else ["int", "str", "float", "record", "record", "rewrite"]
        plan = {"name": name, "kind": kind, "cast": rng.choice(casts), "logged": rng.random() < 0.4}
        if kind == "multi":
            comps = [c for c in ("x", "y", "z") if c not in used and rng.random() < 0.6]
            used.update(comps)
            plan["components"] = comps
            plan["cast"] = rng.choice(["record", "record", "rewrite"])
        if kind == "compound":
            plan["cast"] = rng.choice(["pair", "pair", "pair", "list", "short"])
        if rng.random() < 0.08:
            plan["cast"] = "fail"
        for meta in ("default", "factory", "optional"):
            if rng.random() < (0.4 if plain and meta == "optional" else 0.25):
                plan[meta] = True
        if plan.get("optional") and rng.random() < 0.7:
            # the truth of `optional` is a hostile object's
            plan["optional"] = {
                "by": rng.choice(["bool", "len"]),
                "truth": rng.random() < 0.8,
                "action": rng.choice(WEIGHTED_ACTIONS + [None]),
                "times": rng.randint(1, 3),
            }
        fields.append(plan)
    values = {"int": ["7", 7, 7.0, True], "float": ["2.5", 2, 2.5], "str": ["text", 7, None]}
    keys = [f["name"] for f in fields] + [c for f in fields for c in f.get("components", ())]
    cast_of = {f["name"]: f["cast"] for f in fields}
    optional_names = {f["name"] for f in fields if f.get("optional")}
    data = {}
    for key in keys:
        if rng.random() < (0.4 if plain and key in optional_names else 0.8 if not plain else 0.95):
            data[key] = rng.choice(values.get(cast_of.get(key), ["value", 7, None, "7"]))
    hostile = []
    for _ in range(rng.choice([0] * (12 if plain else 3) + [1, 1, 2])):
        hostile.append(
            {
                "twin": rng.choice(keys * 3 + ["zz"]),
                "equal": rng.random() < 0.9,
                "action": rng.choice([None, None] + WEIGHTED_ACTIONS),
                "bad_hash": rng.random() < 0.1,
            }
        )
    kwargs = {}
    for key in keys:
        if rng.random() < 0.15:
            kwargs[key] = rng.choice(values.get(cast_of.get(key), ["value", 8, None]))
    if rng.random() < 0.05:
        kwargs["unknown"] = 1
    if rng.random() < 0.05:
        data["unknown"] = 1
    # Values that are hostile objects or long conversions, in the dict or the keywords.
    special = {}
    for key in keys:
        if rng.random() < (0.3 if plain else 0.2):
            if rng.random() < (0.3 if plain else 0.5):
                special[key] = {
                    "protocol": rng.choice(sorted(PROTOCOLS)),
                    "action": rng.choice(WEIGHTED_ACTIONS + [None]),
                    "times": rng.randint(1, 2),
                }
            else:
                special[key] = {"long": "digits" if cast_of.get(key) != "str" else "bigint"}
            special[key]["in"] = "kwargs" if key in kwargs else "data"
    return {
        "fields": fields,
        "data": data,
        "hostile": hostile,
        "kwargs": kwargs,
        "special": special,
        "subclass": rng.random() < (0.05 if plain else 0.25),
        "positional": rng.random() < 0.9,
        "ops": rng.sample(["read", "assign", "compare", "compare-dict", "rebuild"], rng.randint(0, 3)),
        "assign_value": rng.choice(["9", 9, None]),
        "targets": [rng.choice(keys) for _ in range(4)],
        "import_action": rng.choice(WEIGHTED_ACTIONS) if rng.random() < 0.4 else None,
        "gc": rng.random() < 0.15,
        "timer": rng.random() < (0.2 if plain else 0.05),
    }


def describe_owners(rng, plan):
    """Which dicts of a scenario are objects' __dict__s, and the factories and proxies that
    act: drawn apart, so that the scenarios `describe` makes stay as they were."""
    names = [f["name"] for f in plan["fields"]]
    acting = {}
    for i, f in enumerate(plan["fields"]):
        if rng.random() >= 0.3:
            continue
        # mostly a store over a later field's value, whose old value it frees
        later = names[i + 1 :] or names
        acting[f["name"]] = {
            "action": rng.choice(["rewrite-field"] * 4 + WEIGHTED_ACTIONS),
            "target": rng.choice(later * 3 + names),
        }
        # A cast that acts and gives back what it got: the dict then stays as the
        # store through the owner left it, with nothing else to give it a new tag.
        if f["kind"] == "basic" and f["cast"] != "fail" and rng.random() < 0.6:
            f["cast"] = "act"
    casts_act = any(f["cast"] == "act" for f in plan["fields"])
    owner_data = plan["positional"] and not plan["subclass"] and rng.random() < (0.7 if casts_act else 0.3)
    if owner_data and rng.random() < 0.8:
        # exact declarations only: the construction's shortest paths
        for f in plan["fields"]:
            f["logged"] = False
    return {
        "owner_data": owner_data,
        # metadata of its own owner, after so many other attributes of it
        "owner_meta": {
            f["name"]: rng.choice([0, 0, 3, 24]) for f in plan["fields"] if not f["logged"] and rng.random() < 0.35
        },
        "acting": acting,
    }


def realise(plan, impl, world):
    """Runs the scenario on `impl`; returns what it observed (the log is in `world`)."""
    out = []
    holder = world.holder
    targets = iter(plan["targets"] * 8)

    def cast_for(field, acting):
        kind, name = field["cast"], field["name"]

        def record(value):
            world.note("cast", name, show(value))
            return ("cast", name, value if not isinstance(value, list) else tuple(value))

        def fail(value):
            world.note("cast", name, show(value))
            raise ArithmeticError("cast %s failed" % name)

        def rewrite(value):
            world.note("cast", name, show(value))
            data = holder.get("data")
            stored = value if not isinstance(value, list) else tuple(value)
            if data is not None and id(data) in world.owners:
                world.discard(data, "a")
                world.store(data, "rewritten-" + name, stored)
            elif data is not None:
                data.pop("a", None)
                data["rewritten-" + name] = stored
            return value

        def act(value):
            world.note("cast", name, show(value))
            acting.fire("cast")
            return value

        def pair(value):
            world.note("cast", name, show(value))
            return ("compound", value), ("stored", value)

        def as_list(value):
            world.note("cast", name, show(value))
            return [("compound", value), ("stored", value)]

        def short(value):
            world.note("cast", name, show(value))
            return iter([value])

        return {
            "int": int,
            "str": str,
            "float": float,
            "record": record,
            "fail": fail,
            "rewrite": rewrite,
            "act": act,
            "pair": pair,
            "list": as_list,
            "short": short,
        }[kind]

    def declaration(field):
        name = field["name"]
        meta = {}
        how = plan.get("acting", {}).get(name)
        acting = Trigger(world, "acting-" + name, how["action"], how["target"], 1) if how else None
        if field.get("default"):
            meta["default"] = "7" if field["cast"] in ("int", "float") else "default-" + name
        if field.get("factory"):

            def factory(name=name):
                world.note("factory", name)
                if acting:
                    acting.fire("factory")
                return "made-" + name

            meta["factory"] = factory
        optional = field.get("optional")
        if isinstance(optional, dict):
            kind = TruthByBool if optional["by"] == "bool" else TruthByLen
            meta["optional"] = kind(
                world, "optional-" + name, optional["action"], next(targets), optional["times"], optional["truth"]
            )
        elif optional:
            meta["optional"] = True
        cast = cast_for(field, acting)
        logged_ = field["logged"]
        if field["kind"] == "basic":
            decl = (LoggedField if logged_ else Field)(cast, **meta)
        elif field["kind"] == "compound":
            decl = (LoggedProxyField if logged_ else ProxyField)(cast, **meta)
        else:

            def proxy(data, value, name=name):
                world.note("proxy", name, show(value))
                if acting:
                    acting.fire("proxy")
                return ("proxied", name, tuple(value) if isinstance(value, list) else value)

            decl = (LoggedMultiField if logged_ else MultiField)(field["components"], proxy, cast, **meta)
        if logged_:
            decl.world, decl.label = world, name
            decl.metadata = LoggedMetadata(world, name, decl._metadata)
        elif name in plan.get("owner_meta", {}):
            padding = {"note%02d" % i: "n%d" % i for i in range(plan["owner_meta"][name])}
            decl.metadata = world.owned(dict(padding, **decl.metadata))
        return decl

    def special_value(key, how):
        if "long" in how:
            return "7" * 7000 if how["long"] == "digits" else 10**10000
        return PROTOCOLS[how["protocol"]](world, "proto-" + key, how["action"], next(targets), how["times"])

    namespace = {f["name"]: declaration(f) for f in plan["fields"]}
    holder["declarations"] = dict(namespace)
    try:
        M = impl.model(type("Model", (), namespace))
    except Exception as e:
        return [("decorate-error",) + describe_error(e)]
    holder["model"] = M

    data_type = RecordingDict if plan["subclass"] else dict
    if data_type is RecordingDict:
        RecordingDict.world = world
    # Values of their own (not the description's), so that a value the dict drops is freed.
    data = data_type({k: equal_copy(v) for k, v in plan["data"].items()}) if plan["positional"] else None
    if plan.get("owner_data"):
        data = world.owned(data)
    kwargs = {k: equal_copy(v) for k, v in plan["kwargs"].items()}
    for key, how in sorted(plan["special"].items()):
        if how["in"] == "kwargs":
            kwargs[key] = special_value(key, how)
        elif data is not None:
            world.store(data, key, special_value(key, how))
    holder["data"] = data
    for i, h in enumerate(plan["hostile"]):
        if data is None:
            break
        key = Key(world, "k%d" % i, h["twin"], h["equal"], h["action"], h["bad_hash"])
        try:
            dict.__setitem__(data, key, "hostile-%d" % i)
        except LookupError:
            pass
    args = (data,) if plan["positional"] else ()
    world.armed = True
    try:
        m = M(*args, **kwargs)
    except Exception as e:
        out.append(("build-error",) + describe_error(e))
        out.append(("data-after", snapshot(data)))
        return out
    holder["instance"] = m
    out.append(("built", snapshot(impl.raw(m)), snapshot(m._compounds), impl.raw(m) is data))
    for op in plan["ops"]:
        try:
            if op == "read":
                out.append(("read", [safe_show(lambda n=f["name"]: getattr(m, n)) for f in plan["fields"]]))
            elif op == "assign":
                for f in plan["fields"]:
                    setattr(m, f["name"], plan["assign_value"])
                out.append(("assigned", snapshot(impl.raw(m)), snapshot(m._compounds)))
            elif op in ("compare", "compare-dict"):
                other = M(dict(plan["data"]), **plan["kwargs"]) if op == "compare" else dict(plan["data"])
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


def safe_show(fn):
    try:
        return show(fn())
    except Exception as e:
        return describe_error(e)


def snapshot(d):
    if d is None:
        return None
    if not isinstance(d, dict):
        return show(d)
    return [(show(k), show(v)) for k, v in list(dict.items(d))]


# Texts that differ by design: the native messages of unpacking a compound cast's result.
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


@contextlib.contextmanager
def hostile_surroundings(plan, world):
    """The import hook, the garbage collector and the timer of one scenario."""
    real_import = builtins.__import__
    action = plan["import_action"]

    def hooked_import(name, *args, **kwargs):
        if name == "_pylong" and world.armed:
            world.note("import", name)
            if action:
                world.act(action, plan["targets"][0])
        return real_import(name, *args, **kwargs)

    limit = getattr(sys, "get_int_max_str_digits", None)
    saved_limit = limit() if limit else None
    thresholds = gc.get_threshold()
    old_handler = signal.getsignal(signal.SIGALRM)
    builtins.__import__ = hooked_import
    if limit:
        sys.set_int_max_str_digits(0)
    try:
        if plan["gc"]:
            gc.set_threshold(3, 1000, 1000)
            Finalizer(world)
        if plan["timer"]:
            signal.signal(signal.SIGALRM, lambda signum, frame: world.refresh())
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        yield
    finally:
        world.armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_handler)
        gc.set_threshold(*thresholds)
        builtins.__import__ = real_import
        if limit:
            sys.set_int_max_str_digits(saved_limit)


def run(plan, impl):
    world = World()
    try:
        with hostile_surroundings(plan, world):
            result = realise(plan, impl, world)
    finally:
        RecordingDict.world = None
        # The registries hold the tables strongly, the tables the declarations, and
        # these the world: without this the model classes would live on.
        world.holder.clear()
        world.owners.clear()
    # The last finalizer is collected whenever the collector runs next: its world is
    # disarmed, so it does nothing then.
    return result, world.log


@pytest.mark.parametrize("seed", range(SEEDS))
def test_native_and_pure_python_observe_the_same(seed):
    plan = describe(random.Random(seed))
    plan.update(describe_owners(random.Random("owners-%d" % seed), plan))
    native_result, native_log = run(plan, native)
    pure_result, pure_log = run(plan, purepython)
    assert native_result == pure_result, plan
    assert native_log == pure_log, plan
