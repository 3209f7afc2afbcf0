"""Types of the package's re-exports.

At run time the names are resolved on first use; for a type checker they
are plain imports of ``tessaril._model`` (the engine's types, plus
``replace``), ``tessaril.fields.bases`` and ``tessaril.fields.compound``,
whose stubs say what their types cannot express.
"""

from typing import Any, ClassVar, Dict, List

from ._model import DeclarationWarning as DeclarationWarning
from ._model import FrozenInstanceError as FrozenInstanceError
from ._model import dumps as dumps
from ._model import model as model
from ._model import model_fields as model_fields
from ._model import model_fields_flat as model_fields_flat
from ._model import raw as raw
from ._model import replace as replace
from ._model import traced_eq as traced_eq
from .fields.bases import Field as Field
from .fields.bases import MultiField as MultiField
from .fields.bases import ProxyField as ProxyField
from .fields.compound import UUID as UUID
from .fields.compound import Date as Date
from .fields.compound import DateTime as DateTime
from .fields.compound import Decimal as Decimal
from .fields.compound import Enum as Enum
from .fields.compound import ListOf as ListOf
from .fields.compound import Nested as Nested
from .fields.compound import Zone as Zone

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
