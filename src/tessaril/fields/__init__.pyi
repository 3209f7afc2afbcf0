"""Types of the package's field exports: plain imports of ``bases`` and ``compound``."""

from typing import Dict, List

from .bases import Field as Field
from .bases import MultiField as MultiField
from .bases import ProxyField as ProxyField
from .compound import UUID as UUID
from .compound import Date as Date
from .compound import DateTime as DateTime
from .compound import Decimal as Decimal
from .compound import Enum as Enum
from .compound import ListOf as ListOf
from .compound import Nested as Nested
from .compound import Zone as Zone

_EXPORTS: Dict[str, str]

__all__ = [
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
]

def __dir__() -> List[str]: ...
