"""Field declarations: ``tessaril.fields.bases`` (``Field``, ``ProxyField``,
``MultiField``) and the ready-made compound fields of ``tessaril.fields.compound``
(``Nested``, ``ListOf``, ``DateTime``, ``Date``, ``Decimal``, ``UUID``, ``Enum``,
``Zone``).  The names are resolved on first use, so importing one submodule alone does
not load the other."""

from .._lazy import lazy_exports

_EXPORTS = {
    "Field": "bases",
    "ProxyField": "bases",
    "MultiField": "bases",
    "Nested": "compound",
    "ListOf": "compound",
    "DateTime": "compound",
    "Date": "compound",
    "Decimal": "compound",
    "UUID": "compound",
    "Enum": "compound",
    "Zone": "compound",
}

__all__ = list(_EXPORTS)


__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS, globals())
