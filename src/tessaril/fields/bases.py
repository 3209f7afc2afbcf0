"""Field declarations for models built by :func:`tessaril.model_decorator.model`.

A declaration is a class attribute of the decorated class.  The decorator
reads ``cast``, ``metadata`` and item access from it, and writes ``name``
and ``metadata_defaults`` onto it.

* :class:`Field` -- a basic field: one value, stored cast under its name.
* :class:`ProxyField` -- a compound field: its cast turns one input into a
  pair ``(compound value, stored value)``.
* :class:`MultiField` -- a multi-field: several component values kept in the
  instance's value dictionary, combined by ``proxy`` into one compound value.

The classes are native (``tessaril.fields._bases``) and behave as plain
classes: their attributes are ordinary attributes, instances take others
too, and they can be subclassed.  The classes themselves cannot be changed,
which lets the model's constructor read an exact declaration's metadata
without running any Python code; subclasses take the general path.
"""

__all__ = ["Field", "ProxyField", "MultiField"]

from ._bases import Field, MultiField, ProxyField, _identity  # noqa: E402,F401

_OPTIONAL = "optional"
