"""An object's own __dict__, once materialised, as the positional dict or as a
declaration's metadata, changed by attribute stores and deletes on its owner.

From 3.13 such a dict is a view of the object's inline values: `owner.attr = v` writes
those without giving the dict a new version tag, so an engine that trusts an unchanged
tag keeps an old read.  In the construction that is a value the store has freed (a use
after free: those cases run in a child interpreter); in the remembered rule of a
declaration (default, factory, optional) it is a rule the metadata no longer has.  Each
case runs on both implementations, and the native results must be the pure-Python ones.
"""

import pytest
from conftest import run_child

from reference import purepython
from tessaril import model_decorator as native
from tessaril.fields.bases import Field, MultiField, ProxyField

pytestmark = pytest.mark.hostile


def owner_of(owner_class=None, **attributes):
    # A new class unless given: instances of a class that saw its attribute names in
    # another order no longer share their dict's storage, and would miss the fault.
    owner = (owner_class or type("Owner", (), {}))()
    for name, value in attributes.items():
        setattr(owner, name, value)
    return owner


def six():
    return 6


DECLARATIONS = {
    "basic": lambda i: Field(int),
    "compound": lambda i: ProxyField(lambda v: (("compound", v), v)),
    "multi": lambda i: MultiField(["p%d" % i], lambda data, v: ("proxied", v), int),
}

# (metadata before, the change on its owner): each changes which rule applies.
RULE_CHANGES = {
    "default added": ({"optional": True}, lambda o: setattr(o, "default", 5)),
    "factory added": ({"optional": True}, lambda o: setattr(o, "factory", six)),
    "optional added": ({"other": 1}, lambda o: setattr(o, "optional", True)),
    "optional made false": ({"optional": True}, lambda o: setattr(o, "optional", False)),
    "optional deleted": ({"optional": True}, lambda o: delattr(o, "optional")),
    "default deleted, optional left": ({"default": 5, "optional": True}, lambda o: delattr(o, "default")),
    "factory deleted, optional left": ({"factory": six, "optional": True}, lambda o: delattr(o, "factory")),
    "default deleted, factory left": ({"default": 5, "factory": six}, lambda o: delattr(o, "default")),
}


def outcome(M):
    try:
        m = M({})
    except ValueError as e:
        return ("error", str(e))
    return (dict(m._data), dict(m._compounds))


def constructions_around(impl, kind, before, change, owners=1):
    """Builds from an empty dict, changes every owner's metadata, builds again."""
    shared = type("Owner", (), {})
    people = [owner_of(shared, **before) for _ in range(owners)]
    namespace = {}
    for i, owner in enumerate(people):
        decl = DECLARATIONS[kind](i)
        decl.metadata = owner.__dict__
        namespace["x%d" % i] = decl
    M = impl.model(type("M", (), namespace))
    seen = [outcome(M), outcome(M)]  # twice: the second may run on what the first remembered
    for owner in people:
        change(owner)
    seen += [outcome(M), outcome(M)]
    return seen


@pytest.mark.parametrize("owners", [1, 3])
@pytest.mark.parametrize("kind", sorted(DECLARATIONS))
@pytest.mark.parametrize("change", sorted(RULE_CHANGES))
def test_a_rule_changed_through_the_metadata_owner_applies_at_once(change, kind, owners):
    before, act = RULE_CHANGES[change]
    expected = constructions_around(purepython, kind, before, act, owners)
    assert expected[0] != expected[-1]  # the change does change the rule
    assert constructions_around(native, kind, before, act, owners) == expected


def test_owners_of_one_class_keep_their_own_rules():
    # Their dicts share one key table: a change through one owner is no other's.
    def run(impl):
        shared = type("Owner", (), {})
        owners = [owner_of(shared, optional=True) for _ in range(3)]
        fields = {}
        for i, owner in enumerate(owners):
            fields["x%d" % i] = Field(int)
            fields["x%d" % i].metadata = owner.__dict__
        M = impl.model(type("M", (), fields))
        seen = [outcome(M)]
        owners[1].default = 5
        seen.append(outcome(M))
        del owners[1].optional
        owners[2].optional = False
        seen.append(outcome(M))
        return seen

    assert run(native) == run(purepython)


# --- the positional dict: a value replaced between two fields' casts ---------------
# The value stored over is its only reference, so a stale read names freed memory.

VALUE_CHANGES = """
import gc
from reference import purepython
from tessaril import model_decorator as native
from tessaril.fields.bases import Field

class Owner:
    pass

def churn():
    # frees what the store dropped and fills the memory with other objects
    gc.collect()
    [[] for _ in range(1000)]

def run(impl, fields):
    names = ["f%02d" % i for i in range(fields)]
    owners = [Owner() for _ in range(OWNERS)]
    for owner in owners:
        for name in names:
            setattr(owner, name, ["old", name, object()])
    owner = owners[-1]
    data = owner.__dict__
    seen = []

    def act():
        change(owner, names)
        churn()

    def record(value):
        seen.append(repr(value)[:40])
        return value

    def cast(value):
        act()
        return value

    namespace = {name: Field(record) for name in names}
    namespace[names[0]] = Field(cast)
    M = impl.model(type("M", (), namespace))
    try:
        M(data)
    except Exception as e:
        seen.append("%s: %s" % (type(e).__name__, e))
    return seen

for fields in (2, 25):
    got, expected = run(native, fields), run(purepython, fields)
    print(got == expected, expected[:2], got[:2])
"""

CHANGES = {
    "the next value replaced": "lambda owner, names: setattr(owner, names[1], 'NEW')",
    "every later value replaced": "lambda owner, names: [setattr(owner, n, 'NEW-' + n) for n in names[1:]]",
    "the next value deleted": "lambda owner, names: delattr(owner, names[1])",
}


@pytest.mark.child
@pytest.mark.parametrize("owners", [1, 3])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_value_stored_over_through_its_owner_by_a_cast(change, owners):
    code = "OWNERS = %d\nchange = %s\n" % (owners, CHANGES[change]) + VALUE_CHANGES
    rc, out, err = run_child(code)
    assert rc == 0, "child died (status %d):\n%s" % (rc, err[-3000:])
    lines = out.splitlines()
    assert len(lines) == 2 and all(line.startswith("True ") for line in lines), out + err[-3000:]
