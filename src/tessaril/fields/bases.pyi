"""Types of the field declarations.

Each declaration class is generic in the type that the field's attribute
reads on a model instance:

* ``Field(cast=int)`` is a ``Field[int]``; ``Field(cast=str, optional=True)``
  (or any ``optional`` that is not the literal ``False``) is a
  ``Field[Optional[str]]``; ``Field()``, whose cast is the identity, reads as
  ``Any``;
* ``ProxyField(cast)`` reads as the first item of the pair that its cast
  returns, ``Optional`` of it when the field is optional;
* ``MultiField(components, proxy)`` reads as what its proxy returns,
  ``Optional`` of it when the field is optional.

At run time a declaration has no ``__get__`` and no ``__set__``: the model
class puts an accessor in place of every declaration.  The two methods are
declared here only, so that the attribute of an instance reads and assigns
with the declaration's type.  Reading a field through the model class itself
raises ``AttributeError`` at run time, so that read is typed as never
returning (``NoReturn``).  The constructors are declared as ``__new__``, the
form in which every checker lets the field type follow ``cast`` and
``optional``; at run time the classes define ``__init__`` only.

What these types cannot express:

* the difference between a model class and a class that ``model`` did not
  decorate: in the latter the attribute really holds the declaration, while
  the types still read it as the field's value;
* optionality that comes from the model rather than from the field
  (``@model(optional=True)``): such a field reads ``None`` when it was left
  out, yet keeps the type of its cast;
* a field that is not optional and was never given raises ``KeyError`` when
  read; its type assumes a value;
* assignments accept any value: the cast decides at run time what is stored
  and read back;
* a compound field whose cast returns a list or another iterable of two items
  rather than a tuple reads as ``Any``;
* the declaration's own ``cast`` attribute is any callable of one argument:
  a compound field's cast returns a pair and a multi-field's cast feeds its
  proxy, so no single result type fits all three classes;
* component keys and sub-field names are typed as strings; at run time any
  hashable key is accepted;
* the instances of a subclass of a declaration class: mypy types them as the
  subclass, pyright as the declaration class it derives from, without the
  subclass's own attributes.
"""

from typing import (
    Any,
    Callable,
    Dict,
    Generic,
    Iterable,
    List,
    Mapping,
    NoReturn,
    Optional,
    Tuple,
    TypeVar,
    overload,
)

from typing_extensions import Literal

__all__ = ["Field", "ProxyField", "MultiField"]

_T = TypeVar("_T")
_S = TypeVar("_S")

_OPTIONAL: str

def _identity(value: _S) -> _S: ...

class Field(Generic[_T]):
    cast: Callable[[Any], Any]
    metadata: Dict[str, Any]
    metadata_defaults: Optional[Dict[str, Any]]
    name: Optional[str]
    @overload
    def __new__(
        cls,
        cast: Callable[[Any], _S],
        *,
        optional: Literal[False] = ...,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> Field[_S]: ...
    @overload
    def __new__(
        cls,
        cast: Callable[[Any], _S],
        *,
        optional: object,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> Field[Optional[_S]]: ...
    @overload
    def __new__(
        cls,
        cast: Callable[[Any], Any] = ...,
        *,
        optional: object = ...,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> Field[Any]: ...
    @overload
    def __get__(self, instance: None, owner: Any) -> NoReturn: ...
    @overload
    def __get__(self, instance: object, owner: Any) -> _T: ...
    def __set__(self, instance: object, value: object) -> None: ...
    def __getitem__(self, key: str) -> Any: ...
    def _describe(self) -> List[str]: ...

class ProxyField(Field[_T]):
    fields: Dict[str, Field[Any]]
    @overload
    def __new__(
        cls,
        cast: Callable[[Any], Tuple[_S, Any]],
        fields: Optional[Mapping[str, Field[Any]]] = ...,
        *,
        optional: Literal[False] = ...,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> ProxyField[_S]: ...
    @overload
    def __new__(
        cls,
        cast: Callable[[Any], Tuple[_S, Any]],
        fields: Optional[Mapping[str, Field[Any]]] = ...,
        *,
        optional: object,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> ProxyField[Optional[_S]]: ...
    @overload
    def __new__(
        cls,
        cast: Callable[[Any], Iterable[Any]],
        fields: Optional[Mapping[str, Field[Any]]] = ...,
        *,
        optional: object = ...,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> ProxyField[Any]: ...
    def flat_fields(self, prefix: str) -> Dict[str, Field[Any]]: ...

class MultiField(Field[_T]):
    proxy: Callable[[Dict[str, Any], Any], _T]
    @overload
    def __new__(
        cls,
        components: Iterable[str],
        proxy: Callable[[Dict[str, Any], Any], _S],
        cast: Callable[[Any], Any] = ...,
        *,
        optional: Literal[False] = ...,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> MultiField[_S]: ...
    @overload
    def __new__(
        cls,
        components: Iterable[str],
        proxy: Callable[[Dict[str, Any], Any], _S],
        cast: Callable[[Any], Any] = ...,
        *,
        optional: object,
        default: Any = ...,
        factory: Callable[[], Any] = ...,
        **metadata: Any,
    ) -> MultiField[Optional[_S]]: ...
    def components(self) -> Tuple[str, ...]: ...
