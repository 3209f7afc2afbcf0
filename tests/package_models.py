"""Models defined at module level, so that pickle finds them by reference (tests/test_package.py)."""

from tessaril import Field, MultiField, ProxyField, model

CALLS = []


def day(text):
    CALLS.append(("day", text))
    year, month = text.split("-")
    return (int(year), int(month)), text


def position(data, value):
    CALLS.append(("position", value))
    if not isinstance(value, list):
        data["lat"], data["lon"] = value
        value = list(value)
    return tuple(value)


@model
class Visit:
    """A visit."""

    place = Field(str)
    count = Field(int, default=1)
    note = Field(str, optional=True)
    when = ProxyField(day)
    where = MultiField(("lat", "lon"), position)

    class Stop:
        pass


class Outer:
    @model
    class Inner:
        code = Field(str)


def visit():
    return Visit({"place": "Quay", "when": "2026-12", "lat": 1.5, "lon": 2.5})


def place_of(v):
    return v.place, v.count


class SubVisit(Visit):
    """A plain subclass: instances get a __dict__."""


class TaggedVisit(SubVisit):
    """Two levels down, with a slot of its own."""

    __slots__ = ("tag", "__private")


class Storage(dict):
    """A dict subclass used as an instance's storage."""
