"""The mypy plugin ``tessaril.mypy``: constructors and ``replace`` checked by keyword.

One mypy run (``--strict``, the plugin enabled) per module, on a program that must pass
and one whose marked lines must each be reported with the code in their comment
(``# error: CODE``); ``reveal_type`` lines carry the expected type.
"""

import importlib.util

import pytest
from conftest import run_python
from test_typing import expectations, reports

pytestmark = [
    pytest.mark.child,
    pytest.mark.skipif(
        importlib.util.find_spec("mypy") is None,
        reason="mypy is not installed (it comes with the 'test' extra: pip install 'tessaril[test]')",
    ),
]

COMMON = """\
from typing import Any, Dict, List, Optional, Tuple

from tessaril import Field, MultiField, ProxyField, model, replace
from tessaril.model_decorator import model as engine_model


def pair(text: str) -> Tuple[int, str]:
    return len(text), text


def words(text: str) -> List[str]:
    return text.split()


class Kind:
    def __init__(self, scope: str, type: str) -> None:
        self.scope, self.type = scope, type


def kind(data: Dict[str, Any], value: Any) -> Kind:
    return Kind(*value)


@model
class Record:
    number = Field(cast=int)
    label = Field(cast=words, optional=True)
    ratio = Field(cast=float, default=1.0)
    size = ProxyField(pair)
    kind = MultiField(("scope", "type"), proxy=kind)
    tags = Field(factory=list)
    made = Field(cast=words, factory=str)
    anything = Field()


@model(optional=False)
class Child(Record):
    extra = Field(cast=int, default=0)


@engine_model
class Plain:
    name = Field(cast=str)


record: Dict[str, Any] = {"number": "1", "size": "abc"}
r = Record(record)
"""

GOOD = (
    COMMON
    + """\
Record(number="4", size="x", anything=None)
Record(number=4, label=None, ratio="2.5", size="x", scope="s", type="t", tags=[1], made="a b", anything=object())
Record(**record)
Child(number=1, size="y", extra=2, anything=0)
Plain(name=3)
Plain({})
reveal_type(r.tags)  # list[Any]
reveal_type(replace(r, number="5"))  # good.Record
reveal_type(r.__replace__(label="a"))  # good.Record
reveal_type(Child(record).extra)  # int
"""
)

BAD = (
    COMMON
    + """\
Record(record, nmber=4)  # error: call-arg
Record(number=[4], size="x", anything=1)  # error: arg-type
Record(number=4, size=5, anything=1)  # error: arg-type
Record(number=4, size="x", label=5, anything=1)  # error: arg-type
Record(number=4, anything=1)  # error: call-arg
Record(size="x", anything=1)  # error: call-arg
Record(record, extra=1)  # error: call-arg
Record([1])  # error: arg-type
Child(number=1, size="y", extra=[2], anything=1)  # error: arg-type
Plain()  # error: call-arg
replace(r, nmber=5)  # error: call-arg
replace(r, number=[5])  # error: arg-type
r.__replace__(size=1)  # error: arg-type
name: str = r.tags  # error: assignment
"""
)


@pytest.fixture(scope="module")
def reported(tmp_path_factory):
    """mypy's messages for good.py and bad.py: {file: (revealed, errors)}, and its output."""
    folder = tmp_path_factory.mktemp("plugin")
    (folder / "mypy.ini").write_text("[mypy]\nplugins = tessaril.mypy\n")
    (folder / "good.py").write_text(GOOD)
    (folder / "bad.py").write_text(BAD)
    command = [
        "-m",
        "mypy",
        "--strict",
        "--config-file",
        "mypy.ini",
        "--cache-dir",
        str(folder / "mypy-cache"),
        "--show-error-codes",
        "--no-error-summary",
        "--no-color-output",
        "--no-pretty",
        "--hide-error-context",
        "good.py",
        "bad.py",
    ]
    result = run_python(command, cwd=folder, timeout=600)
    output = result.stdout + result.stderr
    return reports(output, ["good.py", "bad.py"]), output


@pytest.mark.parametrize("name, source", [("good.py", GOOD), ("bad.py", BAD)], ids=["good", "bad"])
def test_reports_exactly_the_marked_lines(reported, name, source):
    found, output = reported
    assert "INTERNAL ERROR" not in output and "Traceback" not in output, output
    assert found[name] == expectations(source), output


def test_bad_program_marks_every_added_line():
    """Each line the bad program adds is marked as an error (so none can pass silently)."""
    added = BAD[len(COMMON) :].splitlines()
    assert added and all("  # error: " in line for line in added)
