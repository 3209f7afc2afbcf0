"""Types of the package's re-exports.

At run time the names are resolved on first use; for a type checker they
are plain imports of ``tessaril._model`` (the engine's types, plus
``replace``), ``tessaril.fields.bases`` and ``tessaril.fields.compound``,
whose stubs say what their types cannot express.
"""
from typing import Any, ClassVar, Dict, List

from ._model import (
    dumps as dumps,
    model as model,
    model_fields as model_fields,
    model_fields_flat as model_fields_flat,
    raw as raw,
    replace as replace,
    traced_eq as traced_eq,
    DeclarationWarning as DeclarationWarning,
    FrozenInstanceError as FrozenInstanceError,
)
from .fields.bases import Field as Field, MultiField as MultiField, ProxyField as ProxyField
from .fields.compound import (
    Date as Date,
    DateTime as DateTime,
    Decimal as Decimal,
    Enum as Enum,
    ListOf as ListOf,
    Nested as Nested,
    UUID as UUID,
    Zone as Zone,
)

__version__: str

class Model:
    """Base class for type checkers only: at run time ``@model`` makes a new
    class that does not derive from it.  It states the generated constructor
    (an optional dict, then keyword values by field name) and equality."""

    def __init__(self, __data: Dict[str, Any] = ..., **values: Any) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

_EXPORTS: Dict[str, str]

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
    "Field",
    "ProxyField",
    "MultiField",
    "Nested",
    "ListOf",
    "DateTime",
    "Date",
    "Decimal",
    "UUID",
    "Enum",
    "Zone",
    "Model",
    "__version__",
]

def __dir__() -> List[str]: ...
