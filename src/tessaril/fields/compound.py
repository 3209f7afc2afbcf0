"""Ready-made compound fields: values JSON cannot hold, stored as JSON-ready values.

Each function returns a plain :class:`~tessaril.fields.bases.ProxyField` (so the
constructor takes its exact, fastest path) whose cast accepts either form, the Python
object or its stored form, and returns the pair ``(object read, value stored)``:

=================  ==================================  ====================================
declaration        reads as                            stores
=================  ==================================  ====================================
``Nested(M)``      an instance of the model class M    its stored dict (``raw``)
``ListOf(M)``      a list of instances of M            a list of their stored dicts
``DateTime()``     ``datetime.datetime``               ``isoformat()`` text
``Date()``         ``datetime.date``                   ``isoformat()`` text
``Decimal()``      ``decimal.Decimal``                 its text
``UUID()``         ``uuid.UUID``                       its hyphenated text
``Enum(E)``        a member of E                       the member's value
``Zone()``         ``zoneinfo.ZoneInfo`` (3.9+)        the zone key
=================  ==================================  ====================================

So ``M(json.loads(dumps(m))) == m``.  The keywords are those of ``ProxyField``
(``default``, ``factory``, ``optional`` and metadata).  Wrong input raises a TypeError
(a value of the wrong type) or a ValueError (text that does not parse), which the model
notes with its name and the field's.

The casts check the common input first, by exact type, and leave every other case to a
slower path: the hand-written cast doing the same work is never faster.
"""

import datetime as _datetime
import sys as _sys

from .. import model_decorator as _engine
from .bases import ProxyField

__all__ = ["Nested", "ListOf", "DateTime", "Date", "Decimal", "UUID", "Enum", "Zone"]

_raw = _engine.raw


def _type_name(value):
    return type(value).__name__


def _refuse_shared_default(label, options):
    # The instance adopts the given dict as its storage and casts it in place: a dict or
    # an instance given as `default` would be one object shared by every record.
    if "default" in options:
        try:
            hash(options["default"])
        except TypeError:
            raise ValueError(
                "%s: default=%r is mutable and would be shared by every instance;"
                " give factory= instead" % (label, options["default"])
            ) from None


def _model_check(model, label):
    # A model class, or a subclass of one (the engine registers the model class only).
    for klass in getattr(model, "__mro__", ()) if isinstance(model, type) else ():
        try:
            _engine.model_fields(klass)
            return
        except Exception:
            continue
    raise TypeError("%s expects a model class (made by tessaril.model), not %r" % (label, model))


# --- models ---------------------------------------------------------------------------


def Nested(model, **options):
    """A field holding one instance of the model class ``model``, stored as its dict.

    It takes an instance (kept as given: its dict becomes the stored value) or a dict
    (which, as for any model, becomes the nested instance's storage, cast in place)."""
    label = "Nested(%s)" % getattr(model, "__qualname__", model)
    _model_check(model, label)
    _refuse_shared_default(label, options)

    def cast(value):
        if type(value) is dict:
            inner = model(value)
            return inner, _raw(inner)
        if isinstance(value, model):
            return value, _raw(value)
        if isinstance(value, dict):
            inner = model(value)
            return inner, _raw(inner)
        raise TypeError("%s expects a %s or a dict, not %s" % (label, model.__qualname__, _type_name(value)))

    cast.__qualname__ = cast.__name__ = "nested_" + model.__name__
    return ProxyField(cast, **options)


def ListOf(model, **options):
    """A field holding a list of instances of ``model``, stored as the list of their dicts.

    It takes a list or tuple of instances and dicts.  A list of dicts only is stored as
    it is (each dict the storage of its instance), as a model stores the dict it is
    given; any other input is stored as a new list, and the list read is always a new
    one."""
    label = "ListOf(%s)" % getattr(model, "__qualname__", model)
    _model_check(model, label)
    _refuse_shared_default(label, options)

    def item(value):
        if isinstance(value, model):
            return value
        if isinstance(value, dict):
            return model(value)
        raise TypeError(
            "%s expects a list of %s or dicts, not one of %s" % (label, model.__qualname__, _type_name(value))
        )

    def from_items(value):
        items = [x if type(x) is model else item(x) for x in value]
        return items, [_raw(x) for x in items]

    def cast(value):
        if type(value) is list:
            if value and type(value[0]) is model:
                return from_items(value)
            # The common input, a list of dicts, is built in C; the engine refuses
            # anything but a dict with a ValueError, and extend() keeps the instances
            # built before it, so that no dict is cast twice.
            items = []
            try:
                items.extend(map(model, value))
            except ValueError:
                if len(items) >= len(value) or isinstance(value[len(items)], dict):
                    raise  # a dict's own field was refused
                items.extend(item(x) for x in value[len(items) :])
                return items, [_raw(x) for x in items]
            return items, value
        if isinstance(value, (list, tuple)):
            return from_items(value)
        raise TypeError("%s expects a list or tuple, not %s" % (label, _type_name(value)))

    cast.__qualname__ = cast.__name__ = "list_of_" + model.__name__
    return ProxyField(cast, **options)


# --- dates and times --------------------------------------------------------------------

_dt = _datetime.datetime
_date = _datetime.date
_dt_fromiso = _dt.fromisoformat
_date_fromiso = _date.fromisoformat
# Before 3.11, fromisoformat reads only what isoformat writes: not a "Z" for UTC.
_ZULU = _sys.version_info < (3, 11)


def _datetime_slow(value):
    if isinstance(value, _dt):
        return value, value.isoformat()
    if isinstance(value, str):
        text = str(value)
        if _ZULU and text.endswith(("Z", "z")):
            try:
                at = _dt_fromiso(text[:-1] + "+00:00")
            except ValueError:
                pass
            else:
                return at, at.isoformat()
        try:
            at = _dt_fromiso(text)
        except ValueError:
            raise ValueError("DateTime() expects ISO 8601 text, not %r" % (text,)) from None
        return at, at.isoformat()
    raise TypeError("DateTime() expects a datetime or ISO 8601 text, not %s" % _type_name(value))


def _datetime_cast(value):
    if type(value) is _dt:
        return value, value.isoformat()
    if type(value) is str:
        try:
            at = _dt_fromiso(value)
        except ValueError:
            return _datetime_slow(value)
        return at, at.isoformat()
    return _datetime_slow(value)


def DateTime(**options):
    """A ``datetime.datetime`` field, stored as its ``isoformat()`` text.

    It takes a datetime (kept as given, naive or aware) or ISO 8601 text; text with an
    offset reads as an aware datetime of a fixed offset, text without one as naive.
    A trailing ``Z`` reads as UTC on every version."""
    return ProxyField(_datetime_cast, **options)


def _date_slow(value):
    if isinstance(value, _dt):
        raise TypeError("Date() expects a date, not a datetime (its .date() is the day)")
    if isinstance(value, _date):
        return value, value.isoformat()
    if isinstance(value, str):
        try:
            day = _date_fromiso(str(value))
        except ValueError:
            raise ValueError("Date() expects ISO 8601 text (YYYY-MM-DD), not %r" % (str(value),)) from None
        return day, day.isoformat()
    raise TypeError("Date() expects a date or ISO 8601 text, not %s" % _type_name(value))


def _date_cast(value):
    if type(value) is _date:
        return value, value.isoformat()
    if type(value) is str:
        try:
            day = _date_fromiso(value)
        except ValueError:
            return _date_slow(value)
        return day, day.isoformat()
    return _date_slow(value)


def Date(**options):
    """A ``datetime.date`` field, stored as its ``isoformat()`` text (``YYYY-MM-DD``).
    It takes a date or that text; a datetime is refused rather than cut to its day."""
    return ProxyField(_date_cast, **options)


# --- numbers and identifiers -------------------------------------------------------------


def Decimal(**options):
    """A ``decimal.Decimal`` field, stored as its text (``str``), exact whatever the
    context.  It takes a Decimal, decimal text, an int, or a float, which is read by
    its shortest text (``0.1`` gives ``Decimal('0.1')``: a JSON number arrives as a
    float)."""
    import decimal

    decimal_type = decimal.Decimal
    invalid = decimal.InvalidOperation

    def slow(value):
        if isinstance(value, decimal_type):
            return value, str(value)
        if isinstance(value, bool):
            raise TypeError("Decimal() expects a Decimal, decimal text, an int or a float, not bool")
        if isinstance(value, (str, int, float)):
            source = repr(float(value)) if isinstance(value, float) else value
            try:
                number = decimal_type(source)
            except invalid:
                raise ValueError("Decimal() expects decimal text, not %r" % (value,)) from None
            return number, str(number)
        raise TypeError("Decimal() expects a Decimal, decimal text, an int or a float, not %s" % _type_name(value))

    def cast(value):
        if type(value) is decimal_type:
            return value, str(value)
        if type(value) is str:
            try:
                number = decimal_type(value)
            except invalid:
                return slow(value)
            return number, str(number)
        return slow(value)

    cast.__qualname__ = cast.__name__ = "decimal_cast"
    return ProxyField(cast, **options)


def UUID(**options):
    """A ``uuid.UUID`` field, stored as its hyphenated lower-case text.  It takes a UUID
    or any text ``uuid.UUID`` reads (with or without hyphens, braces or ``urn:uuid:``)."""
    import uuid

    uuid_type = uuid.UUID

    def slow(value):
        if isinstance(value, uuid_type):
            return value, str(value)
        if isinstance(value, str):
            try:
                number = uuid_type(str(value))
            except ValueError:
                raise ValueError("UUID() expects the text of a UUID, not %r" % (str(value),)) from None
            return number, str(number)
        raise TypeError("UUID() expects a UUID or its text, not %s" % _type_name(value))

    def cast(value):
        if type(value) is uuid_type:
            return value, str(value)
        if type(value) is str:
            try:
                number = uuid_type(value)
            except ValueError:
                return slow(value)
            return number, str(number)
        return slow(value)

    cast.__qualname__ = cast.__name__ = "uuid_cast"
    return ProxyField(cast, **options)


# --- enumerations and zones --------------------------------------------------------------


def Enum(enumeration, **options):
    """A field holding a member of the enumeration class ``enumeration``, stored as the
    member's value.  It takes a member or a value (as ``enumeration(value)`` does,
    ``_missing_`` included); the values should be JSON values (text, numbers)."""
    import enum

    if not (isinstance(enumeration, type) and issubclass(enumeration, enum.Enum)):
        raise TypeError("Enum() expects an enum.Enum subclass, not %r" % (enumeration,))
    # Each member and each hashable value gives its pair by one dict lookup: the
    # enumeration's own call is Python code, many times the cost.
    pairs = {}
    for member in enumeration.__members__.values():
        pair = (member, member.value)
        pairs[member] = pair
        try:
            pairs.setdefault(member.value, pair)  # an alias keeps its canonical member
        except TypeError:
            pass  # an unhashable value takes the enumeration's own lookup

    def slow(value):
        if isinstance(value, enumeration):
            return value, value.value
        member = enumeration(value)  # its ValueError names the value and the class
        return member, member.value

    def cast(value):
        try:
            return pairs[value]
        except (KeyError, TypeError):
            return slow(value)

    cast.__qualname__ = cast.__name__ = "enum_" + enumeration.__name__
    return ProxyField(cast, **options)


def Zone(**options):
    """A ``zoneinfo.ZoneInfo`` field (CPython 3.9+), stored as the zone's key.  It takes
    a ZoneInfo that has a key (kept as given) or a key such as ``"Europe/Paris"``."""
    try:
        import zoneinfo
    except ImportError:
        raise ImportError("Zone() needs the zoneinfo module (CPython 3.9+)") from None

    zone_type = zoneinfo.ZoneInfo
    known = {}  # key -> pair, as ZoneInfo(key) itself caches its zones

    def slow(value):
        if isinstance(value, zone_type):
            if value.key is None:
                raise ValueError("Zone() needs a zone with a key; %r was read from a file" % (value,))
            return value, value.key
        if isinstance(value, str):
            key = str(value)
            try:
                zone = zone_type(key)
            except (ValueError, zoneinfo.ZoneInfoNotFoundError):
                raise ValueError("Zone() expects a time zone key such as 'Europe/Paris', not %r" % (key,)) from None
            pair = known[key] = (zone, key)
            return pair
        raise TypeError("Zone() expects a ZoneInfo or a zone key, not %s" % _type_name(value))

    def cast(value):
        if type(value) is zone_type:
            key = value.key
            if key is not None:
                return value, key
        try:
            return known[value]
        except (KeyError, TypeError):
            return slow(value)

    cast.__qualname__ = cast.__name__ = "zone_cast"
    return ProxyField(cast, **options)
