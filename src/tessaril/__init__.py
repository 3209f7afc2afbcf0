"""tessaril: native data models declared with a class decorator.

The everyday names are here::

    from tessaril import model, Field, ProxyField, MultiField, raw, dumps, replace, traced_eq

and the ready-made compound fields of ``tessaril.fields.compound``: ``Nested``,
``ListOf``, ``DateTime``, ``Date``, ``Decimal``, ``UUID``, ``Enum`` and ``Zone``.

``tessaril.model`` is the native decorator ``tessaril.model_decorator.model`` plus what
users expect of a class (its own module and qualified name, pickling, copies,
``replace``, a readable ``repr``, a quiet ``==``, a signature, errors that name their
field); see ``help(tessaril.model)``.  ``traced_eq`` is the engine's comparison with its
printed trace.
``tessaril.model_decorator`` is the native module itself, exactly as its engine defines
it; ``tessaril.fields.bases`` holds the field declarations.  The names are resolved on
first use, so importing a submodule alone does not load the others.
"""

from ._lazy import lazy_exports

__version__ = "0.2.0"

_EXPORTS = {
    "model": "_model",
    "replace": "_model",
    "model_fields": "_model",
    "model_fields_flat": "_model",
    "raw": "_model",
    "dumps": "_model",
    "traced_eq": "_model",
    "DeclarationWarning": "_model",
    "FrozenInstanceError": "_model",
    "Field": "fields.bases",
    "ProxyField": "fields.bases",
    "MultiField": "fields.bases",
    "Nested": "fields.compound",
    "ListOf": "fields.compound",
    "DateTime": "fields.compound",
    "Date": "fields.compound",
    "Decimal": "fields.compound",
    "UUID": "fields.compound",
    "Enum": "fields.compound",
    "Zone": "fields.compound",
}

__all__ = list(_EXPORTS) + ["Model", "__version__"]


class Model:
    """An optional base class that tells type checkers how a model is built.

    ``@model`` makes a new class with no base other than ``object`` from the
    decorated class's own namespace, so at run time this base contributes
    nothing and the model class does not derive from it.  Type checkers do
    not see what a class decorator returns; deriving the decorated class from
    ``Model`` gives them the generated constructor's signature (an optional
    dict plus keyword values by field name) and the generated equality.
    """

    __slots__ = ()


__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS, globals())
