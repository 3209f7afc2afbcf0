"""Runs the workloads over every implementation and the floors, then reports."""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import traceback

from . import impl_peers, records, report, scaling, timing
from .cases import Case, Implementation, NotApplicable

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

IMPLEMENTATIONS = (
    "tessaril",
    "purepython",
    "slots",
    "dataclasses",
    "dataclasses-slots",
    "attrs",
    "pydantic",
    "msgspec",
)

# Whether the workload's casts really run (a built-in cast handed a value of its own exact
# type returns it unchanged, and the extension then skips the call).
CASTS_SKIPPED = "casts skipped on the extension's side: every value already has its cast's type"
CASTS_RUN = "casts run on every side"


class Workload:
    """One row of the tables.  `case_of` names the workload whose statements it runs
    (its own key when None); `gc` leaves the collector on while timing; a workload in
    bytes ("B") keeps every object its statement builds and reports what they hold.
    `keep` keeps every object a batch builds until the next batch is made, as a program
    loading a table does (what the collector then walks counts).  `built_by` names the
    workload whose statement builds the objects that `read` is run on, one by one;
    `check(value, item)` then checks each read."""

    def __init__(
        self,
        key,
        number,
        title,
        short,
        unit="ns",
        per="instance",
        make=None,
        check=None,
        floors=(),
        fixed=None,
        unroll=1,
        chunk=2000,
        fields=None,
        casts=CASTS_RUN,
        case_of=None,
        gc=False,
        keep=False,
        built_by=None,
        read=None,
    ):
        self.keep = keep
        self.built_by = built_by
        self.read = read
        self.casts = casts
        self.case_of = case_of
        self.gc = gc
        self.key = key
        self.short = short
        self.number = number
        self.title = title
        self.unit = unit
        self.per = per
        self.make = make
        self.check = check
        self.floors = floors
        self.fixed = fixed
        self.unroll = unroll
        self.chunk = chunk
        self.fields = fields


class Floor:
    def __init__(self, key, label, stmt, names, make, unroll=1, chunk=10000, fixed=None, memory=False):
        self.key = key
        self.label = label
        self.stmt = stmt
        self.names = names
        self.make = make
        self.unroll = unroll
        self.chunk = chunk
        self.fixed = fixed
        self.memory = memory


def copies(template):
    return lambda n: [template.copy() for _ in range(n)]


def same(obj):
    return lambda n: [obj] * n


def cycling(items, copy=True):
    """A maker that hands out the items in order, wrapping around, copied when asked."""
    state = {"next": 0}
    count = len(items)

    def make(n):
        start = state["next"]
        out = [items[(start + i) % count] for i in range(n)]
        state["next"] = (start + n) % count
        return [item.copy() for item in out] if copy else out

    return make


def _function():
    pass


class _Slot:
    __slots__ = ("a",)


def _get(self, instance, owner):
    pass


def _set(self, instance, value):
    pass


def build_workloads(iso, airports=None):
    values_int = list(records.REC10_INT.values())
    values_str = list(records.REC10_STR.values())
    slot = _Slot()
    slot.a = 1
    defaults_full = dict(records.DEFAULTS_INPUT, c=0, d="none", e=[], f={})
    floors = {
        "casts_int": Floor(
            "casts_int",
            "casts: list(map(int, 10 ints))",
            "L(M(c, x))",
            {"L": list, "M": map, "c": int},
            same(values_int),
        ),
        "casts_str": Floor(
            "casts_str",
            "casts: list(map(int, 10 numeric str))",
            "L(M(c, x))",
            {"L": list, "M": map, "c": int},
            same(values_str),
        ),
        "copy10": Floor("copy10", "dict copy (10 entries)", "x.copy()", {}, same(records.REC10_INT)),
        "copy8": Floor("copy8", "dict copy (the 8 values held)", "x.copy()", {}, same(defaults_full)),
        "fromiso": Floor(
            "fromiso",
            "cast: date.fromisoformat(text)",
            "f(x)",
            {"f": datetime.date.fromisoformat},
            same(records.PERSON_INPUT["day"]),
        ),
        "copy4": Floor("copy4", "dict copy (4 entries)", "x.copy()", {}, same(records.PERSON_INPUT)),
        "getset": Floor("getset", "C getset read: function.__name__", "x.__name__", {}, same(_function), unroll=10),
        "slot_read": Floor("slot_read", "__slots__ member read", "x.a", {}, same(slot), unroll=10),
        "slot_write": Floor(
            "slot_write", "__slots__ member write, no cast", "x.a = v", {"v": 1234}, same(slot), unroll=10
        ),
        "type": Floor(
            "type",
            "one type() class creation (2 functions)",
            "T('FieldProperty', B, x)",
            {"T": type, "B": ()},
            same({"__get__": _get, "__set__": _set}),
            chunk=500,
        ),
        "empty_dict": Floor(
            "empty_dict", "an empty dict (the compound dict)", "D()", {"D": dict}, same(None), memory=True
        ),
        "record_dict": Floor(
            "record_dict",
            "a dict copy of the record (10 entries)",
            "x.copy()",
            {},
            same(records.REC10_INT),
            memory=True,
        ),
        "insert10": Floor(
            "insert10",
            "ten stores into an empty dict: x['f0'] = 5, ...",
            "; ".join("x[%r] = 5" % name for name in records.F10),
            {},
            copies({}),
        ),
        "factory10": Floor(
            "factory10",
            "ten factory calls: [list(), ...]",
            "[L(), L(), L(), L(), L(), L(), L(), L(), L(), L()]",
            {"L": list},
            same(None),
        ),
        "custom10": Floor(
            "custom10",
            "ten calls of the custom cast: list(map(ident, values))",
            "L(M(c, x))",
            {"L": list, "M": map, "c": records.ident},
            same(values_int),
        ),
        "order_casts": Floor(
            "order_casts",
            "the record's casts called from C, and list()",
            "(i(x['id']), s(x['customer']), f(x['amount']), i(x['quantity']), g(x['paid']), L())",
            {"i": int, "s": str, "f": float, "g": records.flag, "L": list},
            cycling(records.ORDERS, copy=False),
            fixed=len(records.ORDERS),
        ),
        "loads": Floor(
            "loads",
            "json.loads(line) alone",
            "L(x)",
            {"L": json.loads},
            cycling(records.ORDER_LINES, copy=False),
            fixed=len(records.ORDER_LINES),
        ),
        "parsed": Floor(
            "parsed",
            "json.loads(line) kept: the parsed dict alone",
            "L(x)",
            {"L": json.loads},
            cycling(records.ORDER_LINES, copy=False),
            memory=True,
        ),
    }
    workloads = [
        Workload(
            "build_dict_int",
            "1",
            "build from a dict: 10 fields cast by int, values already int",
            "dict, int values",
            make=copies(records.REC10_INT),
            check=records.check_rec10,
            floors=("casts_int", "copy10"),
            fields=10,
            casts=CASTS_SKIPPED,
        ),
        Workload(
            "build_dict_str",
            "2",
            "build from a dict: 10 fields cast by int, numeric strings",
            "dict, numeric strings",
            make=copies(records.REC10_STR),
            check=records.check_rec10,
            floors=("casts_str", "copy10"),
            fields=10,
        ),
        Workload(
            "build_kwargs",
            "3",
            "build from keyword arguments: 10 fields cast by int, int values",
            "keyword arguments",
            make=same(records.REC10_INT),
            check=records.check_rec10,
            floors=("casts_int", "copy10"),
            fields=10,
            casts=CASTS_SKIPPED,
        ),
        Workload(
            "defaults",
            "4",
            "defaults, factories and optional fields left out (2 of 8 given)",
            "defaults, factories, optional",
            make=copies(records.DEFAULTS_INPUT),
            check=records.check_defaults,
            floors=("copy8",),
            casts="casts skipped on the extension's side for the values and defaults of their cast's type",
        ),
        Workload(
            "compound",
            "5",
            "a compound field (ISO day) and a multi-field (lat, lon) + 1 basic",
            "compound + multi-field",
            make=copies(records.PERSON_INPUT),
            check=records.check_person,
            floors=("fromiso", "copy4"),
        ),
        Workload(
            "read",
            "6",
            "read one field",
            "read a field",
            per="read",
            floors=("getset", "slot_read"),
            unroll=10,
            chunk=10000,
            casts="no cast",
        ),
        Workload(
            "assign",
            "7",
            "assign one field with a cast (int)",
            "assign with a cast",
            per="assignment",
            floors=("slot_write",),
            unroll=10,
            chunk=10000,
        ),
        Workload(
            "decorate",
            "8",
            "decorate a 10-field class",
            "decorate a class",
            unit="us",
            per="class",
            floors=("type",),
            chunk=20,
            casts="no cast",
        ),
        Workload(
            "memory",
            "9",
            "bytes retained per instance (10 int fields)",
            "memory",
            unit="B",
            case_of="build_dict_int",
            make=copies(records.REC10_INT),
            floors=("empty_dict", "record_dict"),
            casts=CASTS_SKIPPED,
        ),
        Workload(
            "order_dict",
            "11a",
            "a realistic record from parsed dicts: 7 fields as text (int, str, "
            "float, int, a custom cast, a factory left out, an optional one given in half)",
            "realistic record, dict",
            per="record",
            make=cycling(records.ORDERS),
            check=records.check_order,
            floors=("order_casts",),
            fixed=len(records.ORDERS),
            chunk=len(records.ORDERS),
        ),
        Workload(
            "order_dict_gc",
            "11c",
            "11a with the garbage collector on, as a program runs by default",
            "realistic record, collector on",
            per="record",
            make=cycling(records.ORDERS),
            check=records.check_order,
            floors=("order_casts",),
            fixed=len(records.ORDERS),
            chunk=len(records.ORDERS),
            case_of="order_dict",
            gc=True,
        ),
        Workload(
            "order_memory",
            "11m",
            "bytes held per realistic record made from JSON text (11b), every "
            "record kept with whatever it keeps of its input",
            "realistic record, memory",
            unit="B",
            per="record",
            make=cycling(records.ORDER_LINES, copy=False),
            floors=("parsed",),
            case_of="order_json",
        ),
        Workload(
            "order_json",
            "11b",
            "the same records from JSON text: json.loads(line), then the record",
            "realistic record, JSON text",
            per="record",
            make=cycling(records.ORDER_LINES, copy=False),
            check=records.check_order_line,
            floors=("loads",),
            fixed=len(records.ORDER_LINES),
            chunk=len(records.ORDER_LINES),
        ),
        Workload(
            "order_kwargs",
            "11k",
            "11a through keyword arguments, M(**d): the same casts on every side; msgspec, "
            "whose Struct(**kw) casts nothing, converts the dict as in 11a",
            "realistic record, M(**d)",
            per="record",
            make=cycling(records.ORDERS),
            check=records.check_order,
            floors=("order_casts",),
            fixed=len(records.ORDERS),
            chunk=len(records.ORDERS),
        ),
        Workload(
            "rule_given",
            "12a",
            "rules: 10 int fields given (the baseline of 12b-12e)",
            "rule: given",
            make=copies(records.RULE_GIVEN),
            check=records.check_rule_given,
            floors=("copy10",),
            casts=CASTS_SKIPPED,
        ),
        Workload(
            "rule_default",
            "12b",
            "rules: 10 int fields left to their default (5)",
            "rule: default",
            make=copies({}),
            check=records.check_rule_default,
            floors=("copy10", "insert10"),
            casts=CASTS_SKIPPED,
        ),
        Workload(
            "rule_factory",
            "12c",
            "rules: 10 fields left to their factory (list)",
            "rule: factory",
            make=copies({}),
            check=records.check_rule_factory,
            floors=("factory10",),
            casts="no cast",
        ),
        Workload(
            "rule_optional",
            "12d",
            "rules: 10 optional int fields left out",
            "rule: optional",
            make=copies({}),
            check=records.check_rule_optional,
            floors=("copy10",),
            casts="no cast",
        ),
        Workload(
            "rule_custom",
            "12e",
            "rules: 10 int fields given, with a custom (Python) cast",
            "rule: custom cast",
            make=copies(records.RULE_GIVEN),
            check=records.check_rule_given,
            floors=("custom10",),
        ),
    ]
    if iso is not None:
        languages, subdivisions = iso
        floors["casts_language"] = Floor(
            "casts_language",
            "casts: list(map(str.strip, values)) per record",
            "L(M(c, x))",
            {"L": list, "M": map, "c": records.ISO_CAST},
            cycling([list(r.values()) for r in languages], copy=False),
            fixed=len(languages),
        )
        floors["copy_language"] = Floor(
            "copy_language",
            "dict copy per record",
            "x.copy()",
            {},
            cycling(languages, copy=False),
            fixed=len(languages),
        )
        floors["casts_subdivision"] = Floor(
            "casts_subdivision",
            "casts: list(map(str.strip, values)) per record",
            "L(M(c, x))",
            {"L": list, "M": map, "c": records.ISO_CAST},
            cycling([list(r.values()) for r in subdivisions], copy=False),
            fixed=len(subdivisions),
        )
        floors["copy_subdivision"] = Floor(
            "copy_subdivision",
            "dict copy per record",
            "x.copy()",
            {},
            cycling(subdivisions, copy=False),
            fixed=len(subdivisions),
        )
        workloads.append(
            Workload(
                "iso_languages",
                "10a",
                "ISO 639-3: every one of the %d languages" % len(languages),
                "ISO 639-3 languages",
                per="record",
                make=cycling(languages),
                check=records.check_language,
                floors=("casts_language", "copy_language"),
                fixed=len(languages),
                chunk=len(languages),
            )
        )
        workloads.append(
            Workload(
                "iso_subdivisions",
                "10b",
                "ISO 3166-2: every one of the %d subdivisions" % len(subdivisions),
                "ISO 3166-2 subdivisions",
                per="record",
                make=cycling(subdivisions),
                check=records.check_subdivision,
                floors=("casts_subdivision", "copy_subdivision"),
                fixed=len(subdivisions),
                chunk=len(subdivisions),
            )
        )
    if airports is not None:
        workloads.extend(airport_workloads(airports, floors))
    return workloads, floors


# What the casts of the airport rows are, on each side.
AIRPORT_CASTS = (
    "casts run on every side: float (elevation, lat, lon) and the zone cast; the six text "
    "fields are taken as given (pydantic and msgspec check their type)"
)


def airport_workloads(airports, floors):
    """(14) the airport table: built from parsed dicts, read across, and built from JSON lines."""
    count = len(airports)
    lines = [json.dumps(row) for row in airports]
    floors["airport_casts"] = Floor(
        "airport_casts",
        "the record's casts called from C: 3 float, the zone cast",
        "(f(x['elevation']), f(x['lat']), f(x['lon']), z(x['tz']))",
        {"f": float, "z": records.zone_of},
        cycling(airports, copy=False),
        fixed=count,
    )
    floors["airport_item"] = Floor(
        "airport_item",
        "x['%s'] on every parsed dict of the table" % records.AIRPORT_READ,
        "x[k]",
        {"k": records.AIRPORT_READ},
        cycling(airports, copy=False),
        fixed=count,
    )
    floors["airport_loads"] = Floor(
        "airport_loads",
        "json.loads(line) alone",
        "L(x)",
        {"L": json.loads},
        cycling(lines, copy=False),
        fixed=count,
    )
    table = "%d airports" % count
    built = dict(per="record", fixed=count, chunk=count, keep=True, gc=True, casts=AIRPORT_CASTS)
    return [
        Workload(
            "airports",
            "14a",
            "a real table: the %s from parsed dicts of text (csv.DictReader), every record kept, "
            "collector on; msgspec.convert(d, M, strict=False)" % table,
            "airports, dict",
            make=cycling(airports),
            check=records.check_airport,
            floors=("airport_casts",),
            **built,
        ),
        Workload(
            "airports_read",
            "14b",
            "reads across the table: x.%s on every one of the %s built by 14a" % (records.AIRPORT_READ, table),
            "airports, a read per record",
            per="read",
            make=cycling(airports),
            check=lambda value, row: records.check_value(value, records.airport_read_expected(row)),
            floors=("airport_item",),
            fixed=count,
            chunk=count,
            casts="no cast",
            built_by="airports",
            read="x." + records.AIRPORT_READ,
        ),
        Workload(
            "airports_json",
            "14c",
            "the %s from JSON lines, every record kept, collector on: json.loads(line), then "
            "the record, on every side (msgspec.convert of the parsed dict)" % table,
            "airports, JSON lines",
            make=cycling(lines, copy=False),
            check=records.check_airport_line,
            floors=("airport_loads",),
            **built,
        ),
        Workload(
            "airports_json_own",
            "14d",
            "14c with each side's own JSON path: msgspec.json.Decoder(M, strict=False).decode(line), "
            "pydantic's model_validate_json(line); the others json.loads(line) as in 14c",
            "airports, JSON lines, own decoders",
            make=cycling(lines, copy=False),
            check=records.check_airport_line,
            floors=("airport_loads",),
            **built,
        ),
    ]


def _dist_version(name):
    try:
        from importlib import metadata
    except ImportError:
        try:
            import importlib_metadata as metadata
        except ImportError:
            return None
    try:
        return metadata.version(name)
    except Exception:
        return None


def load_implementations(only):
    """Return (implementations in order, {name: reason} of those absent)."""
    loaded = []
    absent = {}
    for name in IMPLEMENTATIONS:
        if only and name not in only:
            continue
        try:
            loaded.append(_load(name))
        except ImportError as error:
            absent[name] = _short(error)
        except Exception as error:
            absent[name] = "imported, but declaring the records failed: " + _short(error)
    return loaded, absent


def _load(name):
    from . import impl_model

    if name == "tessaril":
        import tessaril.model_decorator as module
        from tessaril.fields.bases import Field, MultiField, ProxyField
        from tessaril.model_decorator import model

        version = "%s (%s)" % (_dist_version("tessaril") or "source", os.path.basename(module.__file__))
        return Implementation(
            name,
            version,
            impl_model.build_cases(model, Field, ProxyField, MultiField),
            "tessaril.model_decorator, the extension",
        )
    if name == "purepython":
        from reference.purepython import model
        from tessaril.fields.bases import Field, MultiField, ProxyField

        return Implementation(
            name,
            "reference/purepython.py",
            impl_model.build_cases(model, Field, ProxyField, MultiField),
            "the same design in plain Python",
        )
    for peer, description, loader, dist in impl_peers.PEERS:
        if peer == name:
            version = impl_peers.stdlib_version() if dist is None else _dist_version(dist)
            return Implementation(name, version, loader(), description)
    raise KeyError(name)


def machine():
    info = {
        "platform": platform.platform(),
        "machine": platform.machine(),
        "processor": platform.processor() or None,
        "cpu_count": os.cpu_count(),
    }
    try:
        with open("/proc/cpuinfo") as stream:
            for line in stream:
                if line.startswith("model name"):
                    info["processor"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    if hasattr(os, "sched_getaffinity"):
        info["affinity"] = sorted(os.sched_getaffinity(0))
    return info


def tree_revision():
    try:
        head = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            universal_newlines=True,
            timeout=10,
        )
        dirty = subprocess.run(
            ["git", "status", "--porcelain", "--untracked-files=no"],
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            universal_newlines=True,
            timeout=10,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    if head.returncode != 0:
        return None
    return head.stdout.strip() + (" (modified)" if dirty.stdout.strip() else "")


def _short(error):
    text = "%s: %s" % (type(error).__name__, error)
    return text if len(text) <= 300 else text[:297] + "..."


def _row(impl, kind="impl"):
    return {"name": impl, "kind": kind, "status": "ok", "note": "", "casts": True}


class Prepared:
    """What measuring one implementation on one workload runs, once its results were checked."""

    def __init__(self, stmt, names, make, unroll):
        self.stmt, self.names, self.make, self.unroll = stmt, names, make, unroll


def prepare_case(workload, impl, row):
    """The statement, names and maker of `impl` on `workload`, after checking that the
    statement gives the workload's values; None (with `row` saying why) when the
    implementation has no such case.  Raises when a check fails."""
    case = impl.cases.get(workload.case_of or workload.key)
    if workload.built_by is not None:
        builder = impl.cases.get(workload.built_by)
        if isinstance(builder, NotApplicable) or builder is None:
            row.update(status="n/a", reason="no build of the table")
            return None
        if case is None:
            case = Case(workload.read)
    if workload.key in ("read", "assign"):
        builder = impl.cases.get("build_dict_int")
        if isinstance(builder, NotApplicable) or builder is None:
            row.update(status="n/a", reason="no build from a dict")
            return None
        if case is None:
            case = Case("x.f0" if workload.key == "read" else "x.f0 = v")
    if case is None:
        row.update(status="n/a", reason="not written for this implementation")
        return None
    if isinstance(case, NotApplicable):
        row.update(status="n/a", reason=case.reason)
        return None
    row["note"] = case.note
    row["casts"] = case.casts
    row["stmt"] = case.stmt
    if workload.unit == "B":
        return Prepared(case.stmt, dict(case.names), workload.make, 1)
    names = dict(case.names)
    if workload.key in ("read", "assign"):
        obj = timing.evaluate(builder.stmt, builder.names)(dict(records.REC10_INT))
        records.check_rec10(obj)
        make = same(obj)
        if workload.key == "assign":
            probe = timing.evaluate(builder.stmt, builder.names)(dict(records.REC10_INT))
            timing.loop(case.stmt, dict(names, v="8"))([probe])
            want = 8 if case.casts else "8"
            if probe.f0 != want or type(probe.f0) is not type(want):
                raise AssertionError("after assigning '8' the field reads %r, expected %r" % (probe.f0, want))
            names["v"] = 1234
    elif workload.built_by is not None:
        build = timing.evaluate(builder.stmt, builder.names)
        read = timing.evaluate(case.stmt, names)
        given = workload.make(workload.fixed)
        built = []
        for item in given:
            obj = build(dict(item))
            workload.check(read(obj), item)
            built.append(obj)
        make = cycling(built, copy=False)
    else:
        make = case.make or workload.make
        result = timing.evaluate(case.stmt, names)(make(1)[0])
        if case.verify is not None:
            case.verify(result)
        elif workload.check is not None:
            if workload.fixed:
                for item in make(workload.fixed):
                    given = dict(item) if isinstance(item, dict) else item
                    workload.check(timing.evaluate(case.stmt, names)(given), item)
            else:
                workload.check(result)
    stmt = case.stmt
    if workload.keep:
        stmt, make = _kept(stmt, names, make)
        row["stmt"] = stmt
    return Prepared(stmt, names, make, workload.unroll)


def _kept(stmt, names, make):
    """The statement with every object it builds appended to a list, and a maker that
    empties the list before it makes the next batch (outside the timed region)."""
    kept = []
    names["keep_"] = kept.append

    def make_kept(n):
        del kept[:]
        return make(n)

    return "keep_(%s)" % stmt, make_kept


def load_airports(sample=None):
    """(the airport table or None, what the header says of it): a missing airportsdata
    leaves workload 14 out, as a missing peer is left out."""
    try:
        airports = records.load_airports(sample)
    except ImportError as error:
        return None, {"error": _short(error)}
    except (OSError, ValueError, KeyError) as error:
        return None, {"error": "airportsdata's table could not be read: " + _short(error)}
    info = {"version": records.airports_version(), "records": len(airports)}
    if sample:
        info["sample"] = "%d records spread evenly over the table" % len(airports)
    return airports, info


def _run_case(workload, impl, settings):
    """Measure one implementation on one workload; return its row."""
    row = _row(impl.name)
    try:
        prepared = prepare_case(workload, impl, row)
        if prepared is None:
            return row
        if workload.unit == "B":
            row["bytes"] = timing.retained_bytes(prepared.stmt, prepared.names, prepared.make, settings.memory_n)
            return row
        run = timing.loop(prepared.stmt, prepared.names, prepared.unroll)
        row["result"] = _measure(run, prepared.make, settings, workload).as_json()
    except Exception as error:
        row.update(status="error", reason=_short(error), traceback=traceback.format_exc())
    return row


def _measure(run, make, settings, what):
    gc_on = getattr(what, "gc", False)
    if what.fixed:
        return timing.measure(
            run, make, settings, chunk=what.fixed, unroll=what.unroll, fixed_ops=what.fixed, gc_on=gc_on
        )
    return timing.measure(run, make, settings, chunk=what.chunk, unroll=what.unroll, gc_on=gc_on)


def _run_floor(floor, settings):
    row = _row(floor.key, "floor")
    row["label"] = floor.label
    row["stmt"] = floor.stmt
    try:
        if floor.memory:
            row["bytes"] = timing.retained_bytes(floor.stmt, floor.names, floor.make, settings.memory_n)
        else:
            run = timing.loop(floor.stmt, floor.names, floor.unroll)
            row["result"] = _measure(run, floor.make, settings, floor).as_json()
    except Exception as error:
        row.update(status="error", reason=_short(error), traceback=traceback.format_exc())
    return row


def _run_scaling(args, header, implementations, absent, settings, cpus, out):
    """(13): the threads get CPUs of their own even when --cpu pinned the process."""
    if args.cpu is not None and cpus:
        others = [cpu for cpu in cpus if cpu != args.cpu]
        os.sched_setaffinity(0, set(([args.cpu] + others)[:4]))
    try:
        threads = scaling.threads_available()
        rows, cases = [], []
        for name in scaling.IMPLEMENTATIONS:
            if name not in header["requested"]:
                continue
            impl = next((i for i in implementations if i.name == name), None)
            case = impl.cases.get("order_dict") if impl else None
            if impl is None or case is None or isinstance(case, NotApplicable):
                row = _row(name)
                row.update(status="absent", reason=absent.get(name, "no realistic-record case"))
                rows.append(row)
            else:
                cases.append((name, case))
        rows = scaling.run_rows(cases, threads, settings) + rows
        out.add_scaling(threads, rows)
    finally:
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m benchmarks", description=__doc__)
    parser.add_argument("--quick", action="store_true", help="few short samples: a smoke run, not a measurement")
    parser.add_argument(
        "--only", default="", help="comma-separated implementations among: " + ", ".join(IMPLEMENTATIONS)
    )
    parser.add_argument("--workloads", default="", help="comma-separated workload numbers or keys (1,2,10a,...)")
    parser.add_argument("--repeat", type=int, default=None, help="samples per row (default 11, quick 3)")
    parser.add_argument("--target-ms", type=float, default=None, help="duration of one sample")
    parser.add_argument("--no-floors", action="store_true", help="skip the floor rows")
    parser.add_argument(
        "--airport-sample",
        type=int,
        default=None,
        help="run workload 14 on this many of the airports, spread evenly over the table (default: all)",
    )
    parser.add_argument(
        "--json",
        default=None,
        help="where to write the results (default benchmarks/results/<python-version>.json, -quick.json for --quick)",
    )
    parser.add_argument("--chart", default=None, help="also write a PNG chart (needs matplotlib)")
    parser.add_argument("--cpu", type=int, default=None, help="pin the process to this CPU")
    args = parser.parse_args(argv)
    args.only = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = [name for name in args.only if name not in IMPLEMENTATIONS]
    if unknown:
        parser.error("unknown implementation(s): %s" % ", ".join(unknown))
    args.workloads = [name.strip() for name in args.workloads.split(",") if name.strip()]
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    settings = timing.Settings(args.quick, args.repeat, args.target_ms)
    started = datetime.datetime.now()

    try:
        iso = records.load_iso()
        iso_error = None
    except (OSError, ValueError, KeyError) as error:
        iso, iso_error = None, _short(error)
    airports, airports_info = load_airports(args.airport_sample)
    workloads, floors = build_workloads(iso, airports)
    if args.workloads:
        workloads = [
            w
            for w in workloads
            if w.number in args.workloads
            or w.key in args.workloads
            or re.match(r"\d+", w.number).group() in args.workloads
        ]

    implementations, absent = load_implementations(args.only)
    header = {
        "python": {
            "version": platform.python_version(),
            "full": sys.version,
            "implementation": platform.python_implementation(),
            "executable": sys.executable,
            "compiler": platform.python_compiler(),
        },
        "machine": machine(),
        "tree": tree_revision(),
        "started": started.isoformat(timespec="seconds"),
        "mode": "quick" if args.quick else "full",
        "settings": {
            "repeat": settings.repeat,
            "target_ms": settings.target_ns / 1e6,
            "memory_instances": settings.memory_n,
            "gc": "disabled while timing, except in the rows that say it is on",
        },
        "implementations": {
            impl.name: {"version": impl.version, "description": impl.description} for impl in implementations
        },
        "absent": absent,
        "requested": args.only or list(IMPLEMENTATIONS),
        "iso_codes": (
            {"dir": records.ISO_DIR, "languages": len(iso[0]), "subdivisions": len(iso[1])}
            if iso
            else {"dir": records.ISO_DIR, "error": iso_error}
        ),
        "airports": airports_info,
    }
    out = report.Report(header)
    out.print_header()

    for workload in workloads:
        rows = []
        for name in header["requested"]:
            impl = next((i for i in implementations if i.name == name), None)
            if impl is None:
                row = _row(name)
                row.update(status="absent", reason=absent.get(name, "not loaded"))
            else:
                row = _run_case(workload, impl, settings)
            rows.append(row)
        if not args.no_floors:
            rows.extend(_run_floor(floors[key], settings) for key in workload.floors)
        out.add_workload(workload, rows)

    if not args.workloads or "13" in args.workloads or "scaling" in args.workloads:
        _run_scaling(args, header, implementations, absent, settings, cpus, out)

    out.finish(datetime.datetime.now() - started)
    path = args.json or os.path.join(
        HERE, "results", platform.python_version() + ("-quick" if args.quick else "") + ".json"
    )
    out.write_json(path)
    print("results written to %s" % os.path.relpath(path))
    if args.chart:
        message = report.chart(out.data, args.chart)
        print(message)
    return 0
