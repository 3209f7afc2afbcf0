"""The ready-made compound fields against the hand-written ProxyField doing the same work.

    python -m benchmarks.compound [--quick] [--instructions] [--n 2000] [--jobs 8] [--json out.json]

For each field kind two model classes are declared with one field each: one with the
ready-made declaration (``tessaril.DateTime()``...), one with a ``ProxyField`` whose cast
is written by hand as the README writes ``moment`` and ``place`` (the object kept as
given, else built from its stored form; the pair returned).  Both sides run the same
statement, ``M(x)``, on the same fresh inputs: a record in its stored form (as
``json.loads`` gives it) and a record holding the Python object.  Time is per
construction (``timing.measure``, collector off while timing); with ``--instructions``
each row is also counted under valgrind as ``benchmarks.instructions`` counts its rows
(n and 2n constructions, inputs alone subtracted).
"""

import argparse
import concurrent.futures
import copy
import datetime
import decimal
import enum
import json
import os
import platform
import shutil
import sys
import uuid

from . import timing

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

try:
    import zoneinfo
except ImportError:  # before 3.9
    zoneinfo = None


class Colour(enum.Enum):
    RED = "red"
    GREEN = "green"
    BLUE = "blue"


def build():
    """{kind: (ready model, hand-written model, stored-form record, object-form record)}."""
    import tessaril
    from tessaril import Field, ProxyField, model, raw

    @model
    class Place:
        name = Field(cast=str)
        code = Field(cast=str)

    def nested(value):
        inner = value if isinstance(value, Place) else Place(value)
        return inner, raw(inner)

    def list_of(value):
        items = [item if isinstance(item, Place) else Place(item) for item in value]
        return items, [raw(item) for item in items]

    def moment(value):
        at = value if isinstance(value, datetime.datetime) else datetime.datetime.fromisoformat(value)
        return at, at.isoformat()

    def day(value):
        on = value if isinstance(value, datetime.date) else datetime.date.fromisoformat(value)
        return on, on.isoformat()

    def number(value):
        amount = value if isinstance(value, decimal.Decimal) else decimal.Decimal(value)
        return amount, str(amount)

    def ident(value):
        key = value if isinstance(value, uuid.UUID) else uuid.UUID(value)
        return key, str(key)

    def colour(value):
        member = Colour(value)
        return member, member.value

    def zone(value):
        at = value if isinstance(value, zoneinfo.ZoneInfo) else zoneinfo.ZoneInfo(value)
        return at, at.key

    place = {"name": "Quay", "code": "Q1"}
    kinds = {
        "Nested": (tessaril.Nested(Place), nested, place, Place(dict(place))),
        "ListOf": (
            tessaril.ListOf(Place),
            list_of,
            [dict(place) for _ in range(5)],
            [Place(dict(place)) for _ in range(5)],
        ),
        "DateTime": (tessaril.DateTime(), moment, "2026-12-19T08:30:00+01:00", datetime.datetime(2026, 12, 19, 8, 30)),
        "Date": (tessaril.Date(), day, "2026-12-19", datetime.date(2026, 12, 19)),
        "Decimal": (tessaril.Decimal(), number, "1234.50", decimal.Decimal("1234.50")),
        "UUID": (
            tessaril.UUID(),
            ident,
            "12345678-1234-5678-1234-567812345678",
            uuid.UUID("12345678-1234-5678-1234-567812345678"),
        ),
        "Enum": (tessaril.Enum(Colour), colour, "green", Colour.GREEN),
    }
    if zoneinfo is not None:
        kinds["Zone"] = (tessaril.Zone(), zone, "Europe/Paris", zoneinfo.ZoneInfo("Europe/Paris"))
    built = {}
    for kind, (ready, cast, stored, obj) in kinds.items():
        Ready = model(type("Ready" + kind, (), {"f": ready}))
        Hand = model(type("Hand" + kind, (), {"f": ProxyField(cast)}))
        built[kind] = (Ready, Hand, stored, obj)
    return built


def rows(built):
    """(label, side, model class, maker of fresh inputs) of every row."""
    out = []
    for kind, (Ready, Hand, stored, obj) in built.items():
        for form, value in (("stored", stored), ("object", obj)):
            # The model adopts and casts the dicts it is given (the nested ones too):
            # every construction gets its own copy; objects are shared as given.
            if form == "stored":

                def make(n, value=value):
                    return [{"f": copy.deepcopy(value)} for _ in range(n)]
            else:

                def make(n, value=value):
                    return [{"f": value} for _ in range(n)]

            for side, M in (("ready", Ready), ("hand", Hand)):
                out.append(("%s from %s form" % (kind, form), side, M, make))
    return out


def check(built):
    """Both sides read and store the same for every input before anything is measured."""
    from tessaril import raw

    for label, side, M, make in rows(built):
        value = make(1)[0]
        other = built[label.split()[0]][0 if side == "hand" else 1]
        a, b = M(copy.deepcopy(value)), other(copy.deepcopy(value))
        assert a.f == b.f and json.dumps(raw(a)) == json.dumps(raw(b)), label


def child(kind_label, side, n, phase):
    import gc

    built = build()
    for label, row_side, M, make in rows(built):
        if label == kind_label and row_side == side:
            break
    else:
        raise SystemExit("no row %r %r" % (kind_label, side))
    run = timing.loop("M(x)", {"M": M})
    run(make(2))
    gc.collect()
    gc.disable()
    batch = make(n)
    if phase == "work":
        run(batch)
    return 0


def instructions(label, side, n):
    from .instructions import counted

    per_op, reason = counted(
        lambda phase, size: [sys.executable, "-m", "benchmarks.compound", "--child", label, side, str(size), phase], n
    )
    if per_op is None:
        raise RuntimeError(reason)
    return per_op


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        return child(argv[1], argv[2], int(argv[3]), argv[4])
    parser = argparse.ArgumentParser(
        prog="python -m benchmarks.compound", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--instructions", action="store_true", help="count instructions under valgrind too")
    parser.add_argument("--n", type=int, default=2000, help="constructions in the smaller valgrind run")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--json", default=None)
    args = parser.parse_args(argv)
    if args.instructions and not shutil.which("valgrind"):
        print("valgrind is not installed", file=sys.stderr)
        return 2
    built = build()
    check(built)
    settings = timing.Settings(quick=args.quick)
    table = rows(built)
    counted = {}
    if args.instructions:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {(label, side): pool.submit(instructions, label, side, args.n) for label, side, _, _ in table}
            counted = {key: future.result() for key, future in futures.items()}
    results = {}
    for label, side, M, make in table:
        results[label, side] = timing.measure(timing.loop("M(x)", {"M": M}), make, settings).median
    print("ready-made field vs hand-written ProxyField, M(x), CPython %s" % platform.python_version())
    print(
        "  %-28s %10s %10s %7s   %10s %10s %7s" % ("", "ready ns", "hand ns", "ratio", "ready Ir", "hand Ir", "ratio")
    )
    out = []
    for label in dict.fromkeys(label for label, _, _, _ in table):
        ready, hand = results[label, "ready"], results[label, "hand"]
        line = "  %-28s %10.0f %10.0f %7.2f" % (label, ready, hand, ready / hand)
        row = {"row": label, "ready_ns": ready, "hand_ns": hand}
        if counted:
            ir_ready, ir_hand = counted[label, "ready"], counted[label, "hand"]
            line += "   %10.0f %10.0f %7.2f" % (ir_ready, ir_hand, ir_ready / ir_hand)
            row.update(ready_ir=ir_ready, hand_ir=ir_hand)
        print(line)
        out.append(row)
    if args.json:
        with open(args.json, "w") as stream:
            json.dump({"python": platform.python_version(), "rows": out}, stream, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
