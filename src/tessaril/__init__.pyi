"""Types of the package's re-exports.

At run time the re-exports are resolved on first use; for a type checker
they are plain imports of ``tessaril.model_decorator`` and
``tessaril.fields.bases``, whose stubs say what their types cannot express.
"""
from typing import Dict, List

from .fields.bases import Field as Field, MultiField as MultiField, ProxyField as ProxyField
from .model_decorator import (
    dumps as dumps,
    model as model,
    model_fields as model_fields,
    model_fields_flat as model_fields_flat,
    raw as raw,
)

__version__: str

_EXPORTS: Dict[str, str]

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

def __dir__() -> List[str]: ...
