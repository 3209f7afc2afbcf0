"""The package's own ``model``: the engine's decorator, plus what users expect of a class.

``tessaril.model_decorator.model`` makes the model class exactly as the engine defines it
(qualified name ``model.<locals>.ModelClass``, module ``tessaril.model_decorator``, no
pickling, no repr).  ``tessaril.model`` runs it and then gives the class, wherever its body
does not define the same thing itself:

* the decorated class's ``__module__`` and ``__qualname__``, so that ``pickle``,
  ``multiprocessing`` and distributed engines find the class by reference;
* pickling by every protocol, restoring the stored dict and the compound values as they
  were, without running casts or proxies again;
* ``__copy__`` (own stored dict and compound dict), ``__deepcopy__`` and ``__replace__``
  (``copy.replace`` on 3.13+, ``tessaril.replace`` everywhere): a copy with changes
  assigned through the accessors, so that they are cast;
* a ``__repr__`` of the fields in declaration order, absent optional fields left out;
* a ``__signature__`` for ``inspect.signature`` and IDEs: the positional dict, then the
  fields as keywords.

Nothing here runs while an instance is built, read or assigned.
"""

import copy as _copy
import copyreg as _copyreg
import inspect as _inspect
import reprlib as _reprlib

from . import model_decorator as _engine
from .fields.bases import MultiField as _MultiField

__all__ = ["model", "replace", "model_fields", "model_fields_flat", "raw", "dumps"]

_ADDED = ("__reduce_ex__", "__setstate__", "__copy__", "__deepcopy__", "__replace__", "__repr__",
          "__signature__")


def model(cls=None, **metadata):
    """Turn a class of field declarations into a model class.

    Use it as ``@model``, ``@model(**metadata)`` or ``model(cls, **metadata)``; every
    keyword is the model's metadata, which each declaration receives as
    ``metadata_defaults`` (``optional=True`` there does not make fields optional; a
    field's own ``optional=True`` does).

    The result is the class ``tessaril.model_decorator.model`` makes: its constructor
    takes an optional dict, which becomes the instance's storage (cast in place), and the
    fields as keywords; fields are read and assigned through native accessors; ``==``
    compares field by field and prints a trace.  ``tessaril.model`` then names the class
    like the decorated one (module and qualified name) and adds, unless the class body
    defines them, pickling, ``copy``/``deepcopy``/``replace``, a readable ``repr`` and
    a signature.  ``tessaril.model_decorator.model`` is the same decorator without these
    additions.
    """
    if cls is None:
        def capture(cls):
            return model(cls, **metadata)
        return capture
    made = _engine.model(cls, **metadata)
    _finish(made, cls)
    return made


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


def dumps(obj):
    """``raw(obj)`` as JSON text, in the standard ``json`` module's default form."""
    return _engine.dumps(obj)


def replace(obj, **changes):
    """A copy of the model instance ``obj`` with the fields in ``changes`` assigned
    (through the accessors, so each value is cast); ``obj`` is left as it was."""
    method = getattr(type(obj), "__replace__", None)
    if method is None:
        raise TypeError("replace() argument 1 must be a model instance, not %s" % type(obj).__name__)
    return method(obj, **changes)


def _finish(made, cls):
    own = cls.__dict__
    made.__module__ = getattr(cls, "__module__", made.__module__)
    made.__qualname__ = getattr(cls, "__qualname__", made.__qualname__)
    fields = _engine.model_fields(made)
    added = {
        "__reduce_ex__": _reduce_ex,
        "__setstate__": _setstate,
        "__copy__": _copy_instance,
        "__deepcopy__": _deepcopy_instance,
        "__replace__": _replace_instance,
        "__repr__": _repr_instance,
        "__signature__": _signature(fields),
    }
    for name in _ADDED:
        if name not in own:
            setattr(made, name, added[name])


# --- pickling and copies --------------------------------------------------------------

_new_instance = object.__new__


def _reduce_ex(self, protocol):
    return _copyreg.__newobj__, (type(self),), (self._data, self._compounds)


def _setstate(self, state):
    self._data, self._compounds = state


def _copy_instance(self):
    other = _new_instance(type(self))
    other._data = dict(self._data)
    other._compounds = dict(self._compounds)
    return other


def _deepcopy_instance(self, memo):
    other = _new_instance(type(self))
    memo[id(self)] = other
    other._data = _copy.deepcopy(self._data, memo)
    other._compounds = _copy.deepcopy(self._compounds, memo)
    return other


def _replace_instance(self, **changes):
    fields = _engine.model_fields(type(self))
    unknown = [name for name in changes if name not in fields]
    if unknown:
        raise TypeError("replace() got unexpected field names: %s" % ", ".join(map(repr, unknown)))
    other = _copy_instance(self)
    for name, value in changes.items():
        setattr(other, name, value)
    return other


# --- repr -----------------------------------------------------------------------------

def _field_text(self, name):
    try:
        value = getattr(self, name)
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
    except Exception as error:
        return "<repr failed: %s>" % type(error).__name__


@_reprlib.recursive_repr()
def _repr_instance(self):
    cls = type(self)
    try:
        names = list(_engine.model_fields(cls))
    except Exception:
        names = []
    parts = []
    for name in names:
        text = _field_text(self, name)
        if text is not None:
            parts.append("%s=%s" % (name, text))
    return "%s(%s)" % (getattr(cls, "__qualname__", cls.__name__), ", ".join(parts))


# --- signature ------------------------------------------------------------------------

class _Required:
    """The default shown for a field that must be given, as a keyword or in the dict."""

    def __repr__(self):
        return "..."


_REQUIRED = _Required()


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
