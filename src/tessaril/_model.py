"""The package's own ``model``: the engine's decorator, plus what users expect of a class.

``tessaril.model_decorator.model`` makes the model class exactly as the engine defines it
(qualified name ``model.<locals>.ModelClass``, module ``tessaril.model_decorator``, no
pickling, no repr, ``==`` that prints a trace).  ``tessaril.model`` runs it and then gives
the class, wherever its body does not define the same thing itself:

* the decorated class's ``__module__`` and ``__qualname__``, so that ``pickle``,
  ``multiprocessing`` and distributed engines find the class by reference;
* pickling by every protocol, restoring the stored dict and the compound values as they
  were, without running casts or proxies again, and refusing a state of the wrong shape;
* ``__copy__`` (own stored dict and compound dict, of the same types), ``__deepcopy__``
  and ``__replace__`` (``copy.replace`` on 3.13+, ``tessaril.replace`` everywhere): a
  copy with changes assigned through the accessors, so that they are cast;
* a ``__repr__`` of the fields in declaration order, absent optional fields left out;
* a quiet ``__eq__``: field by field, with dicts built into an instance first, and
  ``NotImplemented`` for other objects (the engine's traced comparison is ``traced_eq``);
* a ``__signature__`` for ``inspect.signature`` and IDEs: the positional dict, then the
  fields as keywords;
* notes on the errors of casts, factories and proxies naming the model and the field.

All of it works on subclasses of the class too, at any depth, their own ``__dict__`` and
``__slots__`` included.  A decorated class with model bases gets their fields and derives
from them; ``frozen=True`` refuses assignment to fields and hashes by their values.  At
decoration, declaration mistakes that would otherwise pass silently give a
``DeclarationWarning``.  Nothing here runs while an instance is built,
read or assigned.
"""

import copy as _copy
import copyreg as _copyreg
import functools as _functools
import inspect as _inspect
import json as _json
import reprlib as _reprlib
import sys as _sys
import types as _types
import warnings as _warnings
import weakref as _weakref

if _sys.version_info >= (3, 14):
    import annotationlib as _annotationlib
else:
    _annotationlib = None

from . import model_decorator as _engine
from .fields.bases import Field as _Field
from .fields.bases import MultiField as _MultiField

__all__ = [
    "model",
    "replace",
    "model_fields",
    "model_fields_flat",
    "raw",
    "dumps",
    "traced_eq",
    "DeclarationWarning",
    "FrozenInstanceError",
]

_ADDED = (
    "__reduce_ex__",
    "__setstate__",
    "__copy__",
    "__deepcopy__",
    "__replace__",
    "__repr__",
    "__eq__",
    "__signature__",
)

# The engine notes cast, factory and proxy errors on classes holding this, theirs or a
# base's.  A class body cannot give it through the decorator (dunder values are skipped).
_NOTES_MARKER = "__tessaril_notes__"

# The classes this module finished, for the functions that take any instance.
_made = _weakref.WeakSet()
# Of each, its field declarations as they were before the engine set them up (the engine
# names them, gives them the model's metadata and wraps optional casts): what a derived
# model copies, so that neither model's declarations are the other's.  The class keeps
# them itself: a table beside it would keep alive every class its declarations lead
# back to (a cast's closure, an exception's traceback).
_PRISTINE = "__tessaril_declarations__"
# The finished classes that refuse assignment to their fields.
_frozen = _weakref.WeakSet()

# Options of dataclasses that tessaril.model does not have: kept as model metadata, they
# would do nothing.  What to do instead, for the warning.
_FOREIGN_OPTIONS = {
    "order": "define __lt__ and the others in the class body",
    "slots": "instances store their values in slots already",
    "kw_only": "fields are keyword arguments (or keys of the dict) already",
    "eq": "== compares field by field; define __eq__ in the class body to change it",
    "init": "the constructor is always generated; define __init__ in the class body to replace it",
    "unsafe_hash": "frozen=True hashes by field values, or define __hash__ in the class body",
    "match_args": "match by keyword patterns (case M(x=...))",
    "weakref_slot": "subclass the model to have a __weakref__",
}


class DeclarationWarning(UserWarning):
    """A class body that ``tessaril.model`` decorates declares something that does
    nothing: an annotation without a declaration, a declaration class that was not
    called, a metadata key that looks like a misspelt ``default``, ``factory`` or
    ``optional``; or the decorator is given an option of dataclasses that it does not
    have (``order``, ``slots``, ``kw_only``, ``eq``, ``init``, ``unsafe_hash``...)."""


class FrozenInstanceError(AttributeError):
    """An assignment to (or deletion of) a field of an instance of a model made with
    ``frozen=True``; ``name`` is the field's."""


def model(cls=None, **metadata):
    """Turn a class of field declarations into a model class.

    Use it as ``@model``, ``@model(**metadata)`` or ``model(cls, **metadata)``; every
    keyword is the model's metadata, which each declaration receives as
    ``metadata_defaults`` (``optional=True`` there does not make fields optional; a
    field's own ``optional=True`` does).

    The result is the class ``tessaril.model_decorator.model`` makes: its constructor
    takes an optional dict, which becomes the instance's storage (cast in place), and the
    fields as keywords; fields are read and assigned through native accessors.
    ``tessaril.model`` then names the class like the decorated one (module and qualified
    name) and adds, unless the class body defines them, pickling,
    ``copy``/``deepcopy``/``replace``, a readable ``repr``, a quiet field-by-field
    ``==`` (``traced_eq`` is the engine's comparison with its trace) and a signature;
    errors of casts, factories and proxies get a note naming the model and the field.
    Declaration mistakes give a ``DeclarationWarning``.  ``tessaril.model_decorator.model``
    is the same decorator without these additions.

    A class whose bases include model classes gets their fields first (in method
    resolution order, a name the body declares again taking the base's place) and the
    result derives from those bases.  ``frozen=True`` (not metadata) makes instances
    refuse assignment to their fields (``FrozenInstanceError``) and hash by field values;
    a model derived from frozen models is frozen.
    """
    if cls is None:

        def capture(cls):
            return _decorate(cls, metadata, 3)

        return capture
    return _decorate(cls, metadata, 3)


def _decorate(cls, metadata, stacklevel):
    metadata = dict(metadata)
    asked = metadata.pop("frozen", None)
    for key in metadata:
        if key in _FOREIGN_OPTIONS:
            _warnings.warn(
                "model(%s=...): tessaril.model has no %r option; it is kept as model metadata"
                " (every declaration's metadata_defaults) and does nothing (%s)" % (key, key, _FOREIGN_OPTIONS[key]),
                DeclarationWarning,
                stacklevel=stacklevel,
            )
    bases = [base for base in cls.__bases__ if _model_of(base) is not None]
    frozen = _frozen_choice(cls, bases, asked)
    inherited = _inherited_fields(cls) if bases else {}
    pristine = dict(inherited)
    pristine.update(_pristine_copies(cls.__dict__))
    if bases:
        made = _derive(cls, bases, inherited, metadata)
    else:
        made = _engine.model(cls, **metadata)
    _check_declarations(cls, stacklevel + 1)
    _finish(made, cls, frozen)
    type.__setattr__(made, _PRISTINE, {name: pristine[name] for name in _engine.model_fields(made) if name in pristine})
    return made


def _frozen_choice(cls, bases, asked):
    """Whether the model is frozen: as asked, or as its model bases are (which share a
    root, as their storage slots must); asking otherwise than they are is refused: the
    derived model's instances are the bases' instances too."""
    inherited = any(klass in _frozen for base in bases for klass in base.__mro__) if bases else None
    if asked is None:
        return bool(inherited)
    asked = bool(asked)
    if inherited is not None and asked != inherited:
        raise TypeError(
            "cannot derive a %s model %s from %s models"
            % ("frozen" if asked else "non-frozen", cls.__qualname__, "non-frozen" if asked else "frozen")
        )
    return asked


def _pristine_copies(namespace):
    """Copies of the declarations of a class body, before the engine sets them up."""
    copies = {}
    for name, value in list(namespace.items()):
        if type(name) is str and isinstance(value, _Field):
            try:
                copies[name] = _copy.copy(value)
            except Exception:
                pass  # a declaration that cannot be copied is not inherited as it was written
    return copies


def _inherited_fields(cls):
    """The declarations the model bases of ``cls`` hold, by name: the bases furthest
    along the method resolution order first, a nearer base's declaration of a name
    replacing a further one's in its place."""
    inherited = {}
    for klass in reversed(cls.__mro__[1:]):
        if type(klass) is not type:
            continue
        table = klass.__dict__.get(_PRISTINE)
        if table is None:
            try:
                table = _engine.model_fields(klass)  # a class of the engine's decorator alone
            except (KeyError, TypeError):
                continue
        inherited.update(table)
    return inherited


def _fresh(decl):
    """A declaration of its own for another model: the copy's metadata is its own too."""
    other = _copy.copy(decl)
    if type(getattr(other, "metadata", None)) is dict:
        other.metadata = dict(other.metadata)
    return other


def _derive(cls, bases, inherited, metadata):
    """The model class of ``cls`` with the fields of its model bases, deriving from them.

    The engine reads one class namespace and makes a class whose only base is ``object``,
    with two storage slots, which no assignment of ``__bases__`` can change (the layouts
    differ).  So the engine makes a model of the merged namespace, and its accessors,
    constructor and comparison go onto a class deriving from the model bases, whose
    storage slots lie where the engine's class has them."""
    own = cls.__dict__
    slots = own.get("__slots__", ())
    ns = {name: _fresh(decl) for name, decl in inherited.items()}
    for name, value in own.items():
        if name in ("__dict__", "__weakref__", "__slots__"):
            continue
        if (
            isinstance(value, _types.MemberDescriptorType)
            and getattr(value, "__objclass__", None) is cls
            and name not in _STORAGE
        ):
            continue  # a slot of the body: the derived class makes it
        ns[name] = value
    made = _engine.model(type(cls.__name__, (), ns), **metadata)
    members = {
        name: value
        for name, value in made.__dict__.items()
        if name not in _STORAGE and name not in ("__dict__", "__weakref__")
    }
    members["__slots__"] = slots
    derived = type(cls.__name__, tuple(bases), members)
    _engine._fields[derived] = _engine.model_fields(made)
    _engine._flat_fields[derived] = _engine.model_fields_flat(made)
    return derived


def model_fields(cls):
    """The field declarations of the model class ``cls``, by attribute name: the very dict
    its equality walks (``tessaril.model_decorator.model_fields``)."""
    return _engine.model_fields(cls)


def model_fields_flat(cls):
    """The basic fields of ``cls`` plus the sub-fields its compound fields report, by
    flattened name (``tessaril.model_decorator.model_fields_flat``)."""
    return _engine.model_fields_flat(cls)


def raw(obj):
    """The dict a model instance stores its values in: the caller's own dict when the
    instance was built from one, with every value cast in place."""
    return _engine.raw(obj)


def dumps(obj, **options):
    """``raw(obj)`` as JSON text.  Without options, the standard ``json`` module's
    default form (``tessaril.model_decorator.dumps``); keyword options (``indent``,
    ``sort_keys``, ``default``, ``ensure_ascii``...) are those of ``json.dumps``."""
    if not options:
        return _engine.dumps(obj)
    return _json.dumps(_engine.raw(obj), **options)


def replace(obj, **changes):
    """A copy of the model instance ``obj`` with the fields in ``changes`` assigned
    (through the accessors, so each value is cast); ``obj`` is left as it was."""
    method = getattr(type(obj), "__replace__", None)
    if method is None:
        raise TypeError("replace() argument 1 must be a model instance, not %s" % type(obj).__name__)
    return method(obj, **changes)


def traced_eq(a, b):
    """The engine's comparison of a model instance ``a`` with ``b``, printing its trace:
    for each field in declaration order a line with the name and both values, then
    ``true`` or ``false``, stopping at the first difference.  A dict ``b`` is first built
    into an instance of ``a``'s class; a value that is itself a model instance is
    compared the same way, so its lines come in between.  Like the engine's ``==``, it
    reads the fields of any ``b`` by attribute (``None`` raises AttributeError)."""
    found = _model_of(type(a))
    if found is None:
        raise TypeError("traced_eq() argument 1 must be a model instance, not %s" % type(a).__name__)
    made, fields = found
    if isinstance(b, dict):
        b = made(**dict(b))
    for name in fields:
        mine, theirs = getattr(a, name), getattr(b, name)
        print(name, mine, theirs)
        if _model_of(type(mine)) is not None:
            differ = not traced_eq(mine, theirs)
        else:
            differ = bool(mine != theirs)
        if differ:
            print("false")
            return False
        print("true")
    return True


def _model_of(cls):
    """(model class, its field table) of the model class ``cls`` is or derives from, or
    None."""
    for klass in getattr(cls, "__mro__", ()):
        if type(klass) is type:
            try:
                return klass, _engine.model_fields(klass)
            except (KeyError, TypeError):
                pass
    return None


def _finish(made, cls, frozen=False):
    own = cls.__dict__
    made.__module__ = getattr(cls, "__module__", made.__module__)
    made.__qualname__ = getattr(cls, "__qualname__", made.__qualname__)
    fields = _engine.model_fields(made)
    state = _State(made)
    assign = _freeze(made, fields) if frozen else setattr
    added = {
        "__reduce_ex__": state.reduce_ex,
        "__setstate__": state.setstate,
        "__copy__": state.copy,
        "__deepcopy__": state.deepcopy,
        "__replace__": _replacer(fields, state.copy, assign),
        "__repr__": _representer(fields),
        "__eq__": _quiet_eq(made, fields),
        "__signature__": _SignatureOf(made, _signature(fields)),
    }
    names = _ADDED
    if frozen:
        added["__hash__"] = _hasher(fields)
        names += ("__hash__",)
        _frozen.add(made)
    for name in names:
        if name not in own:
            setattr(made, name, added[name])
    setattr(made, _NOTES_MARKER, True)
    _rebind_class_cells(made, cls)
    _made.add(made)


def _rebind_class_cells(made, cls):
    """Zero-argument ``super()`` and ``__class__`` in the body's methods name the class
    the body made, of which no instance exists: they name the model class instead."""
    for value in list(made.__dict__.values()):
        functions = [getattr(value, "__func__", value)]
        if isinstance(value, property):
            functions = [value.fget, value.fset, value.fdel]
        for function in functions:
            code = getattr(function, "__code__", None)
            if code is None or "__class__" not in code.co_freevars:
                continue
            cell = function.__closure__[code.co_freevars.index("__class__")]
            try:
                if cell.cell_contents is cls:
                    cell.cell_contents = made
            except ValueError:
                pass  # an empty cell


def _freeze(made, fields):
    """Makes the field accessors of ``made`` refuse assignment and deletion; returns the
    assignment of each field as it was, for ``replace``.

    The refusal sits on the accessors' own classes (the engine makes them for each model)
    rather than in a ``__setattr__`` of the model: the engine's constructor sets the
    storage slots through such a ``__setattr__``, and a field read takes longer."""
    assigners = {}
    for name in fields:
        accessor = made.__dict__.get(name)
        kind = type(accessor)
        names = kind.__dict__.get("_tessaril_frozen")
        if names is None:
            assign = kind.__dict__.get("__set__")
            if assign is None:
                continue
            # One class may serve several fields (the compound ones of a model).
            names = kind._tessaril_frozen = {}
            kind._tessaril_assign = assign
            kind.__set__, kind.__delete__ = _refusing_set, _refusing_delete
        names[accessor] = name
        assigners[name] = _partial(kind._tessaril_assign, accessor)

    def assign(obj, name, value):
        assigner = assigners.get(name)
        if assigner is None:
            setattr(obj, name, value)
        else:
            assigner(obj, value)

    return assign


def _refused(accessor, obj, doing):
    name = type(accessor)._tessaril_frozen.get(accessor, "?")
    error = FrozenInstanceError("cannot %s field %r of frozen %s" % (doing, name, type(obj).__qualname__))
    error.name, error.obj = name, obj  # as AttributeError has them from 3.10
    return error


def _refusing_set(self, obj, value):
    raise _refused(self, obj, "assign to")


def _refusing_delete(self, obj):
    raise _refused(self, obj, "delete")


def _hasher(fields):
    def __hash__(self):
        return hash(tuple([getattr(self, name) for name in fields]))

    return __hash__


# --- pickling and copies --------------------------------------------------------------

_new_instance = object.__new__
_partial = _functools.partial
_object_reduce = object.__reduce__
_object_getstate = getattr(object, "__getstate__", None)  # 3.11+
_STORAGE = frozenset(("_data", "_compounds"))


def _copy_dict(d):
    """A shallow copy of the same type: a dict subclass stays that subclass."""
    return d.copy() if type(d) is dict else _copy.copy(d)


class _State:
    """The state functions of one model class and its subclasses.

    An instance's state is ``(data, compounds)``; an instance of a subclass that holds
    attributes of its own (``__dict__`` or slots of the subclass) adds them:
    ``(data, compounds, attributes, slots)``, each of the last two a dict or None, as
    ``object.__reduce_ex__`` gives them.
    """

    def __init__(self, made):
        self.made = made
        owner = self

        # Plain functions, so that they bind as methods of the class and its subclasses.
        def reduce_ex(self, protocol):
            cls = type(self)
            if cls.__reduce__ is not _object_reduce:
                return self.__reduce__()  # the class's own, as object.__reduce_ex__ honours it
            if getattr(cls, "__getstate__", _object_getstate) is not _object_getstate:
                return _copyreg.__newobj__, (cls,), self.__getstate__()
            return _copyreg.__newobj__, (cls,), owner.state(self)

        def setstate(self, state):
            owner.restore(self, state)

        def copy(self):
            if owner.customised(type(self)):
                return _copy._reconstruct(self, None, *reduce_ex(self, 4))
            return owner.copy_of(self)

        def deepcopy(self, memo):
            if owner.customised(type(self)):
                return _copy._reconstruct(self, memo, *reduce_ex(self, 4))
            return owner.deepcopy_of(self, memo)

        for function, name in (
            (reduce_ex, "__reduce_ex__"),
            (setstate, "__setstate__"),
            (copy, "__copy__"),
            (deepcopy, "__deepcopy__"),
        ):
            function.__name__ = name
            function.__qualname__ = made.__qualname__ + "." + name
        self.reduce_ex, self.setstate, self.copy, self.deepcopy = reduce_ex, setstate, copy, deepcopy

    @staticmethod
    def customised(cls):
        """The class (or a subclass) pickles its own way: copies go the same way."""
        return (
            cls.__reduce__ is not _object_reduce
            or getattr(cls, "__getstate__", _object_getstate) is not _object_getstate
        )

    def extras(self, obj):
        """(attributes, slots) of a subclass instance, or None when it holds neither."""
        cls = type(obj)
        if cls is self.made:
            return None
        try:
            attributes = object.__getattribute__(obj, "__dict__")
        except AttributeError:
            attributes = None
        slots = {}
        for name in _slot_names(cls):
            try:
                slots[name] = object.__getattribute__(obj, name)
            except AttributeError:
                pass  # an unset slot
        if not attributes and not slots:
            return None
        return (dict(attributes) if attributes else None), (slots or None)

    def state(self, obj):
        data_slot, compounds_slot = _storage_slots(type(obj))
        data, compounds = data_slot.__get__(obj), compounds_slot.__get__(obj)
        extras = self.extras(obj)
        return (data, compounds) if extras is None else (data, compounds) + extras

    def restore(self, obj, state):
        data, compounds, attributes, slots = self.checked(obj, state)
        data_slot, compounds_slot = _storage_slots(type(obj))
        data_slot.__set__(obj, data)
        compounds_slot.__set__(obj, compounds)
        if attributes:
            object.__getattribute__(obj, "__dict__").update(attributes)
        for descriptor, value in slots:
            descriptor.__set__(obj, value)

    def checked(self, obj, state):
        """The parts of ``state`` once every one is of the right type; TypeError naming
        the class and what was expected otherwise, before anything is set."""
        cls = type(obj)
        where = "%s.__setstate__()" % cls.__qualname__
        if type(state) is not tuple or len(state) not in (2, 4):
            shape = " of length %d" % len(state) if type(state) is tuple else ""
            raise TypeError(
                "%s expects a state (data, compounds) or (data, compounds, attributes,"
                " slots), not %s%s" % (where, type(state).__name__, shape)
            )
        data, compounds = state[0], state[1]
        for label, value in (("data", data), ("compounds", compounds)):
            if not isinstance(value, dict):
                raise TypeError("%s expects %s to be a dict, not %s" % (where, label, type(value).__name__))
        attributes = slots = None
        if len(state) == 4:
            attributes, slots = state[2], state[3]
        if attributes is not None:
            if type(attributes) is not dict:
                raise TypeError(
                    "%s expects attributes to be None or a dict of str keys, not %s"
                    % (where, type(attributes).__name__)
                )
            for key in attributes:
                if type(key) is not str:
                    raise TypeError(
                        "%s expects attributes to be None or a dict of str keys, not a key of"
                        " type %s" % (where, type(key).__name__)
                    )
            if attributes:
                try:
                    object.__getattribute__(obj, "__dict__")
                except AttributeError:
                    raise TypeError(
                        "%s got attributes, but %s instances have no __dict__" % (where, cls.__qualname__)
                    ) from None
        setters = []
        if slots is not None:
            if type(slots) is not dict:
                raise TypeError("%s expects slots to be None or a dict, not %s" % (where, type(slots).__name__))
            known = _slot_names(cls)
            for name, value in slots.items():
                descriptor = _slot_descriptor(cls, name) if name in known else None
                if descriptor is None:
                    raise TypeError("%s got an unknown slot %r" % (where, name))
                setters.append((descriptor, value))
        return data, compounds, attributes, setters

    def copy_of(self, obj):
        other = _new_instance(type(obj))
        data_slot, compounds_slot = _storage_slots(type(obj))
        state = (_copy_dict(data_slot.__get__(obj)), _copy_dict(compounds_slot.__get__(obj)))
        extras = self.extras(obj)  # new dicts already: a shallow copy
        self.restore(other, state if extras is None else state + extras)
        return other

    def deepcopy_of(self, obj, memo):
        other = _new_instance(type(obj))
        memo[id(obj)] = other
        data_slot, compounds_slot = _storage_slots(type(obj))
        data = _copy.deepcopy(data_slot.__get__(obj), memo)
        compounds = _copy.deepcopy(compounds_slot.__get__(obj), memo)
        extras = self.extras(obj)
        state = (data, compounds) if extras is None else (data, compounds) + _copy.deepcopy(extras, memo)
        self.restore(other, state)
        return other


def _component_owner(fields, name):
    """The multi-field that reports ``name`` among its components, or None."""
    for field_name, decl in fields.items():
        if isinstance(decl, _MultiField):
            try:
                if name in tuple(decl.components()):
                    return field_name
            except Exception:
                pass
    return None


def _slot_names(cls):
    """The slots an instance of ``cls`` holds beyond the model's storage (names mangled
    as the interpreter stores them)."""
    return [name for name in _copyreg._slotnames(cls) if name not in _STORAGE]


def _storage_slots(cls):
    """The slots that hold an instance's dict and compounds: those the engine stores
    into, found as attribute lookup finds them (a subclass naming ``_data`` or
    ``_compounds`` in its own ``__slots__`` hides the model's)."""
    return _slot_descriptor(cls, "_data"), _slot_descriptor(cls, "_compounds")


def _slot_descriptor(cls, name):
    """The slot descriptor ``name`` resolves to on ``cls``, or None."""
    for klass in cls.__mro__:
        if name in klass.__dict__:
            found = klass.__dict__[name]
            return found if isinstance(found, _types.MemberDescriptorType) else None
    return None


def _replacer(fields, copy_of, assign):
    def __replace__(self, **changes):
        unknown = [name for name in changes if name not in fields]
        if unknown:
            parts = []
            for name in unknown:
                owner = _component_owner(fields, name)
                parts.append(
                    repr(name) if owner is None else "%r (a component of %r: replace %s instead)" % (name, owner, owner)
                )
            raise TypeError("replace() got unexpected field names: %s" % ", ".join(parts))
        other = copy_of(self)
        for name, value in changes.items():
            assign(other, name, value)  # through the accessor, which casts
        return other

    return __replace__


# --- repr and equality ----------------------------------------------------------------


def _field_text(self, name):
    try:
        value = getattr(self, name)
    except (RecursionError, MemoryError):
        raise
    except Exception as error:
        return "<unreadable: %s>" % type(error).__name__
    if value is None:
        try:
            stored = self._data
            if name not in stored:
                return None  # an optional field that was left out
        except Exception:
            pass
    try:
        return repr(value)
    except (RecursionError, MemoryError):
        raise  # as a list's repr does: a half-made text is no answer
    except Exception as error:
        return "<repr failed: %s>" % type(error).__name__


def _representer(fields):
    @_reprlib.recursive_repr()
    def __repr__(self):
        cls = type(self)
        parts = []
        for name in list(fields):
            text = _field_text(self, name)
            if text is not None:
                parts.append("%s=%s" % (name, text))
        return "%s(%s)" % (getattr(cls, "__qualname__", cls.__name__), ", ".join(parts))

    return __repr__


def _nearest_model(cls):
    """The class this module finished that ``cls`` is or derives from first."""
    for klass in cls.__mro__:
        if klass in _made:
            return klass
    return None


def _quiet_eq(made, fields):
    def __eq__(self, other):
        if isinstance(other, dict):
            # As the engine does, the dict is built into an instance (its errors propagate),
            # by the model class: a subclass's own __init__ may take other arguments.
            other = made(**dict(other))
        elif not isinstance(other, made) or (type(other) is not type(self) and _nearest_model(type(other)) is not made):
            return NotImplemented  # not this model, or a model derived from it, with fields of its own
        for name in fields:
            if getattr(self, name) != getattr(other, name):
                return False
        return True

    return __eq__


# --- signature ------------------------------------------------------------------------


class _Required:
    """The default shown for a field that must be given, as a keyword or in the dict."""

    def __repr__(self):
        return "..."


_REQUIRED = _Required()


class _SignatureOf:
    """``__signature__`` of the model class and of subclasses that keep its constructor;
    None (inspect's own reading) for a subclass with an ``__init__`` or ``__new__`` of
    its own."""

    def __init__(self, made, signature):
        self.made, self.signature = made, signature

    def __get__(self, obj, owner=None):
        cls = owner if owner is not None else type(obj)
        made = self.made
        if cls is made or (
            getattr(cls, "__init__", None) is made.__init__ and getattr(cls, "__new__", None) is made.__new__
        ):
            return self.signature
        return None


def _signature(fields):
    """(data=None, /, *, field=..., ...): every field may come from the dict instead, so no
    keyword is required; ``...`` marks the fields that must come from one or the other."""
    keyword = _inspect.Parameter.KEYWORD_ONLY
    parameters = [_inspect.Parameter("data", _inspect.Parameter.POSITIONAL_ONLY, default=None)]
    names = []
    for name, decl in fields.items():
        names.append((name, decl))
        components = getattr(decl, "components", None)
        if isinstance(decl, _MultiField) and callable(components):
            try:
                names.extend((component, None) for component in components())
            except Exception:
                pass
    seen = set()
    for name, decl in names:
        if not isinstance(name, str) or not name.isidentifier() or name in seen or name == "data":
            continue
        seen.add(name)
        metadata = getattr(decl, "metadata", None) or {}
        try:
            if "default" in metadata:
                default = metadata["default"]
            elif decl is None or "factory" in metadata or metadata.get("optional", False):
                default = None
            else:
                default = _REQUIRED
        except Exception:
            default = _REQUIRED
        parameters.append(_inspect.Parameter(name, keyword, default=default))
    return _inspect.Signature(parameters)


# --- declaration warnings -------------------------------------------------------------

_RULE_KEYS = ("default", "factory", "optional")
# Words one or two letters from a rule key that are keys in their own right.
_NOT_TYPOS = frozenset(
    ("defaults", "defaulted", "dealt", "factor", "factors", "option", "options", "optionals", "optimal", "optical")
)


def _distance(key, target):
    """The optimal string alignment distance (a swap of neighbours counts one)."""
    previous2 = None
    previous = list(range(len(target) + 1))
    for i, a in enumerate(key, 1):
        row = [i] + [0] * len(target)
        for j, b in enumerate(target, 1):
            row[j] = min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a != b))
            if previous2 is not None and i > 1 and j > 1 and a == target[j - 2] and key[i - 2] == b:
                row[j] = min(row[j], previous2[j - 2] + 1)
        previous2, previous = previous, row
    return previous[-1]


def _looks_like(key, target):
    """``key`` reads as a misspelt ``target``: one letter off, or two with the first
    letter right, and not a word of its own."""
    key = key.lower()
    if key in _NOT_TYPOS or abs(len(key) - len(target)) > 2:
        return False
    if key == target:
        return True  # differs in case only
    distance = _distance(key, target)
    return distance == 1 or (distance == 2 and key[:1] == target[:1])


def _annotation_text(annotation):
    if _annotationlib is not None and type(annotation) is _annotationlib.ForwardRef:
        annotation = annotation.__forward_arg__  # the source text of a name not defined yet
    text = annotation if type(annotation) is str else getattr(annotation, "__module__", "") + "." + repr(annotation)
    return str.replace(text, " ", "")


def _is_constant(annotation):
    """ClassVar[...] and Final[...]: a class value by design."""
    text = _annotation_text(annotation)
    for prefix in ("ClassVar", "Final"):
        for module in ("", "typing.", "typing_extensions."):
            if text.startswith(module + prefix) or text.startswith("typing." + module + prefix):
                return True
    return False


def _own_annotations(cls, namespace):
    """The annotations the class body itself wrote, or None.  From 3.14 a body keeps them
    behind its ``__annotate__`` (the namespace has an ``__annotations__`` only under
    ``from __future__ import annotations`` or when the body assigns one); the forward
    reference format evaluates what it can and never raises on a name not defined yet."""
    if _annotationlib is None:
        return namespace.get("__annotations__")
    try:
        return _annotationlib.get_annotations(cls, format=_annotationlib.Format.FORWARDREF)
    except Exception:
        return None


def _problems(cls):
    """What a class body declares that does nothing, one text each.  Each entry is looked
    at on its own, and one that cannot be read (hostile names, values, annotations,
    metadata) is left out: a warning is never worth failing the decoration."""
    namespace = dict(cls.__dict__)
    qualname = getattr(cls, "__qualname__", None) or getattr(cls, "__name__", "?")
    if type(qualname) is not str:
        qualname = "?"
    problems = []
    annotations = _own_annotations(cls, namespace)
    if type(annotations) is dict:
        for name, annotation in list(annotations.items()):
            try:
                if type(name) is not str or _is_constant(annotation):
                    continue
                if name not in namespace:
                    problems.append(
                        "%s.%s is annotated but not declared: an annotation alone makes no"
                        " field (declare it: %s = Field(...))" % (qualname, name, name)
                    )
                    continue
                value = namespace[name]
                if isinstance(value, _Field) or callable(value) or hasattr(type(value), "__get__"):
                    continue
                shown = repr(value)
                problems.append(
                    "%s.%s = %s is annotated but not declared: it stays a class value, not"
                    " a field (declare it: %s = Field(default=%s))" % (qualname, name, shown, name, shown)
                )
            except Exception:
                continue
    for name, value in namespace.items():
        try:
            if type(name) is not str:
                continue
            if isinstance(value, type) and issubclass(value, _Field):
                problems.append(
                    "%s.%s is the declaration class %s itself, not a declaration: call it"
                    " (%s = %s(...))" % (qualname, name, value.__name__, name, value.__name__)
                )
            elif isinstance(value, _Field):
                metadata = value.metadata
                keys = [str.__str__(key) for key in metadata if isinstance(key, str)] if type(metadata) is dict else []
                for key in keys:
                    target = next((t for t in _RULE_KEYS if key != t and _looks_like(key, t)), None)
                    if target is not None:
                        problems.append(
                            "%s.%s: the metadata key %r looks like %r; as written it is kept as"
                            " metadata and does nothing" % (qualname, name, key, target)
                        )
        except Exception:
            continue
    return problems


def _check_declarations(cls, stacklevel):
    """Warn of what a class body declares that does nothing (never fails the decoration
    itself; warnings turned into errors are raised as usual)."""
    try:
        problems = _problems(cls)
    except Exception:
        return
    for text in problems:
        _warnings.warn(text, DeclarationWarning, stacklevel=stacklevel)
