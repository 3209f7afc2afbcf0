"""Types of the package's ``model``: those of the engine's (see
``tessaril.model_decorator``), plus ``replace``, which returns an instance of
the same class, ``dumps`` with ``json.dumps`` options, ``traced_eq``, the
warning class and the error of assigning to a frozen model's field.  (``model``'s
``frozen`` keyword is one of its ``**metadata`` to the engine's types.)"""

from typing import Any, TypeVar

from .model_decorator import model as model
from .model_decorator import model_fields as model_fields
from .model_decorator import model_fields_flat as model_fields_flat
from .model_decorator import raw as raw

_T = TypeVar("_T")

def replace(obj: _T, **changes: Any) -> _T: ...
def dumps(obj: object, **options: Any) -> str: ...
def traced_eq(a: object, b: object) -> bool: ...

class DeclarationWarning(UserWarning): ...

class FrozenInstanceError(AttributeError):
    name: str
    obj: object
