"""Types of the ready-made compound fields.

Each function returns a ``ProxyField`` typed by what the field reads: the
model class given to ``Nested`` and ``ListOf`` (a list of it), the
enumeration given to ``Enum``, and the fixed types of the others;
``Optional`` of it when ``optional`` is given and is not the literal
``False``.  The stored forms are not typed: ``raw`` returns ``Dict[str, Any]``.
"""

import datetime
import decimal
import enum
import sys
import uuid
from typing import Any, Callable, List, Optional, Type, TypeVar, overload

from typing_extensions import Literal

from .bases import ProxyField

__all__ = ["Nested", "ListOf", "DateTime", "Date", "Decimal", "UUID", "Enum", "Zone"]

_M = TypeVar("_M")
_E = TypeVar("_E", bound=enum.Enum)

@overload
def Nested(
    model: Type[_M],
    *,
    optional: Literal[False] = ...,
    default: Any = ...,
    factory: Callable[[], Any] = ...,
    **metadata: Any,
) -> ProxyField[_M]: ...
@overload
def Nested(
    model: Type[_M], *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[_M]]: ...
@overload
def ListOf(
    model: Type[_M],
    *,
    optional: Literal[False] = ...,
    default: Any = ...,
    factory: Callable[[], Any] = ...,
    **metadata: Any,
) -> ProxyField[List[_M]]: ...
@overload
def ListOf(
    model: Type[_M], *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[List[_M]]]: ...
@overload
def Enum(
    enumeration: Type[_E],
    *,
    optional: Literal[False] = ...,
    default: Any = ...,
    factory: Callable[[], Any] = ...,
    **metadata: Any,
) -> ProxyField[_E]: ...
@overload
def Enum(
    enumeration: Type[_E], *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[_E]]: ...
@overload
def DateTime(
    *, optional: Literal[False] = ..., default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[datetime.datetime]: ...
@overload
def DateTime(
    *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[datetime.datetime]]: ...
@overload
def Date(
    *, optional: Literal[False] = ..., default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[datetime.date]: ...
@overload
def Date(
    *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[datetime.date]]: ...
@overload
def Decimal(
    *, optional: Literal[False] = ..., default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[decimal.Decimal]: ...
@overload
def Decimal(
    *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[decimal.Decimal]]: ...
@overload
def UUID(
    *, optional: Literal[False] = ..., default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[uuid.UUID]: ...
@overload
def UUID(
    *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
) -> ProxyField[Optional[uuid.UUID]]: ...

if sys.version_info >= (3, 9):
    import zoneinfo

    @overload
    def Zone(
        *, optional: Literal[False] = ..., default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
    ) -> ProxyField[zoneinfo.ZoneInfo]: ...
    @overload
    def Zone(
        *, optional: object, default: Any = ..., factory: Callable[[], Any] = ..., **metadata: Any
    ) -> ProxyField[Optional[zoneinfo.ZoneInfo]]: ...
else:
    def Zone(**options: Any) -> ProxyField[Any]: ...  # raises ImportError: no zoneinfo before 3.9
