"""Types of the native module.

As far as the types go, ``model`` returns the class it is given: a type
checker keeps seeing the decorated class, with its own methods, properties
and values, and reads each field attribute of an instance with the type of
its declaration (see ``tessaril.fields.bases``).

What these types cannot express:

* the constructor.  A model class takes an optional dict and keyword values
  by field name; a checker keeps the decorated class's own signature, which
  for a class without ``__init__`` takes no arguments, and so reports calls
  such as ``Point(record)``.  Derive the class from ``tessaril.Model``
  (a base that only type checkers see: the model class does not inherit
  from it), or, since a class body ``__init__`` would replace the generated
  constructor, state the real signature for the checker only::

      @model
      class Point:
          if TYPE_CHECKING:
              def __init__(self, __data: Dict[str, Any] = ..., **values: Any) -> None: ...
          x = Field(cast=int)

* that the model class is a new class with no base other than ``object``:
  it is no subclass of the decorated class's bases and lacks the methods it
  would inherit from them;
* the generated ``__eq__`` (which also takes a dict and prints a trace),
  ``__hash__`` being ``None`` unless the class body defines it, and the two
  storage slots ``_data`` and ``_compounds``;
* which classes are registered: ``model_fields`` and ``model_fields_flat``
  take any class, and fail at run time for one that ``model`` did not return
  or whose metaclass is not ``type`` itself;
* ``raw`` takes any object with a ``_data`` attribute and returns that
  attribute unchanged; the result is typed as a model instance's value dict.
"""

import json as json
import typing as typing
import weakref as weakref
from typing import Any, Callable, Type, TypeVar, overload
from typing import Dict as Dict
from typing import Set as Set

from .fields.bases import Field as Field
from .fields.bases import MultiField as MultiField
from .fields.bases import ProxyField as ProxyField

_T = TypeVar("_T")

_fields: weakref.WeakKeyDictionary[type, Dict[str, Field[Any]]]
_flat_fields: weakref.WeakKeyDictionary[type, Dict[str, Field[Any]]]

def model_fields(cls: type) -> Dict[str, Field[Any]]: ...
def model_fields_flat(cls: type) -> Dict[str, Field[Any]]: ...
def raw(obj: object) -> Dict[str, Any]: ...
def dumps(obj: object) -> str: ...
@overload
def model(cls: Type[_T], **metadata: Any) -> Type[_T]: ...
@overload
def model(cls: None = ..., **metadata: Any) -> Callable[[Type[_T]], Type[_T]]: ...
