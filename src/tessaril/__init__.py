"""tessaril: native data models declared with a class decorator.

The everyday names are re-exported here::

    from tessaril import model, Field, ProxyField, MultiField, raw, dumps

``tessaril.model_decorator`` is the native module itself; ``tessaril.fields.bases``
holds the field declarations.
"""

from .fields.bases import Field, MultiField, ProxyField
from .model_decorator import dumps, model, model_fields, model_fields_flat, raw

__version__ = "0.1.0"

__all__ = [
    "model",
    "model_fields",
    "model_fields_flat",
    "raw",
    "dumps",
    "Field",
    "ProxyField",
    "MultiField",
    "__version__",
]
