"""Field declarations: ``tessaril.fields.bases`` (``Field``, ``ProxyField``,
``MultiField``) and the ready-made compound fields of ``tessaril.fields.compound``
(``Nested``, ``ListOf``, ``DateTime``, ``Date``, ``Decimal``, ``UUID``, ``Enum``,
``Zone``).  The names are resolved on first use, so importing one submodule alone does
not load the other."""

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


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    import importlib

    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
