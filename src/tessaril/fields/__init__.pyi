"""Types of the package's field exports: plain imports of ``bases`` and ``compound``."""
from typing import Dict, List

from .bases import Field as Field, MultiField as MultiField, ProxyField as ProxyField
from .compound import (
    Date as Date,
    DateTime as DateTime,
    Decimal as Decimal,
    Enum as Enum,
    ListOf as ListOf,
    Nested as Nested,
    UUID as UUID,
    Zone as Zone,
)

_EXPORTS: Dict[str, str]

__all__ = ["Field", "ProxyField", "MultiField", "Nested", "ListOf", "DateTime", "Date", "Decimal", "UUID",
           "Enum", "Zone"]

def __dir__() -> List[str]: ...
