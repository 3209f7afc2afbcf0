"""Static types of the installed package, checked with mypy.

Each test runs mypy once, on the examples or on a small program written to a
temporary directory.  In a program, a ``reveal_type(...)`` line carries the
expected type in its trailing comment, and a line that must be reported
carries ``# error: CODE``.  Revealed types are compared after normalising the
spellings of old and new mypy releases (``builtins.int`` / ``int``,
``Union[str, None]`` / ``str | None``, ``Tuple`` / ``tuple``, ``<nothing>`` /
``Never``).
"""

import importlib.util
import re
from pathlib import Path

import pytest
from conftest import run_python

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
README = ROOT / "README.md"

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed (it comes with the 'test' extra: pip install 'tessaril[test]')",
)

MESSAGE = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): (?P<kind>error|note): (?P<text>.*)$")
REVEALED = re.compile(r'^Revealed type is "(?P<type>.*)"$')
CODE = re.compile(r"\s+\[(?P<code>[a-z-]+)\]$")


def run_mypy(tmp_path, *targets):
    """Run mypy on the targets with a configuration of its own; return (exit code, output)."""
    config = tmp_path / "mypy.ini"
    # Dask is an optional extra, absent on some interpreters and only partly
    # typed where installed: its names are taken as Any either way.
    config.write_text("[mypy]\n\n[mypy-dask.*,distributed.*]\nignore_missing_imports = True\nfollow_imports = skip\n")
    command = [
        "-m",
        "mypy",
        "--config-file",
        str(config),
        "--no-incremental",
        "--cache-dir",
        str(tmp_path / "mypy-cache"),
        "--show-error-codes",
        "--no-error-summary",
        "--no-color-output",
        "--no-pretty",
        "--hide-error-context",
    ] + [str(t) for t in targets]
    result = run_python(command, cwd=tmp_path, timeout=600)
    return result.returncode, result.stdout + result.stderr


def reports(output, names):
    """What mypy's `output` says of each file in `names`: (revealed types, error codes
    or texts), each keyed by line number."""
    found = {name: ({}, {}) for name in names}
    for line in output.splitlines():
        match = MESSAGE.match(line)
        if match is None or match.group("file") not in found:
            continue
        revealed, errors = found[match.group("file")]
        number, text = int(match.group("line")), match.group("text")
        if match.group("kind") == "note":
            note = REVEALED.match(text)
            if note is not None:
                revealed[number] = normalise(note.group("type"))
        else:
            code = CODE.search(text)
            errors.setdefault(number, []).append(code.group("code") if code else text)
    return found


def check_program(tmp_path, source):
    """Type-check one program; return (revealed types, errors) keyed by line number."""
    path = tmp_path / "program.py"
    path.write_text(source)
    _, output = run_mypy(tmp_path, path.name)
    revealed, errors = reports(output, [path.name])[path.name]
    return revealed, errors, output


def expectations(source):
    """The expected revealed types and error codes written in the program's comments."""
    revealed, errors = {}, {}
    for number, line in enumerate(source.splitlines(), 1):
        code, _, comment = line.partition("  # ")
        if "reveal_type(" in code:
            revealed[number] = comment.strip()
        elif comment.startswith("error: "):
            errors[number] = [comment[len("error: ") :].strip()]
    return revealed, errors


def normalise(spelling):
    """One spelling for a revealed type, whichever mypy release printed it."""
    spelling = spelling.replace("builtins.", "")
    spelling = re.sub(r"\b(Tuple|Dict|List|Type)\[", lambda m: m.group(1).lower() + "[", spelling)
    spelling = re.sub(r"`-?\d+", "", spelling)
    spelling = spelling.replace("<nothing>", "Never").replace("NoReturn", "Never")
    start = spelling.find("Union[")
    while start != -1:
        depth, begin, parts = 0, start + len("Union["), []
        for end in range(start + len("Union"), len(spelling)):
            char = spelling[end]
            if char == "[":
                depth += 1
            elif char == "]":
                depth -= 1
                if depth == 0:
                    parts.append(spelling[begin:end].strip())
                    break
            elif char == "," and depth == 1:
                parts.append(spelling[begin:end].strip())
                begin = end + 1
        spelling = spelling[:start] + " | ".join(parts) + spelling[end + 1 :]
        start = spelling.find("Union[")
    return spelling


@pytest.mark.parametrize(
    "spelling, expected",
    [
        ("builtins.int", "int"),
        ("Union[builtins.str, None]", "str | None"),
        ("Union[Tuple[builtins.str, builtins.int], None]", "tuple[str, int] | None"),
        ("builtins.dict[builtins.str, Union[builtins.int, None]]", "dict[str, int | None]"),
        ("<nothing>", "Never"),
    ],
)
def test_old_and_new_spellings_normalise_alike(spelling, expected):
    assert normalise(spelling) == expected


@pytest.mark.child
def test_examples_type_check(tmp_path):
    status, output = run_mypy(tmp_path, EXAMPLES)
    assert status == 0 and "error:" not in output, output


README_CHECKS = """

reveal_type(s.name)  # str
reveal_type(s.type)  # str
reveal_type(s.parent)  # str | None
reveal_type(s.code)  # tuple[str, str]
reveal_type(raw(s))  # dict[str, Any]
reveal_type(dumps(s))  # str
"""


@pytest.mark.child
def test_readme_example_types_its_fields(tmp_path):
    """The README's first example as written type-checks, fields typed."""
    block = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S).group(1)
    source = block + README_CHECKS
    revealed, errors, output = check_program(tmp_path, source)
    assert (revealed, errors) == expectations(source), output


DOCUMENTS = [README] + sorted((ROOT / "docs").glob("*.md"))


@pytest.mark.child
@pytest.mark.parametrize("document", DOCUMENTS, ids=[d.name for d in DOCUMENTS])
def test_every_document_type_checks_strictly(document, tmp_path):
    """Every example of a document, in order, as one program, and the files of a
    multi-process example as modules beside it: no errors under mypy --strict."""
    blocks = re.findall(r"```python\n(.*?)```", document.read_text(encoding="utf-8"), re.S)
    if not blocks:
        pytest.skip("no examples")
    files = [block for block in blocks if re.match(r"# \w+\.py\n", block)]
    path = tmp_path / "document.py"
    path.write_text("\n".join(block for block in blocks if block not in files))
    names = [path.name]
    for block in files:
        names.append(block.split("\n", 1)[0][2:])
        (tmp_path / names[-1]).write_text(block)
    status, output = run_mypy(tmp_path, "--strict", *names)
    assert status == 0 and "error:" not in output, output


TYPED_PROGRAM = """\
from typing import TYPE_CHECKING, Any, Dict, List, Tuple

from tessaril import Field, MultiField, ProxyField, __version__, dumps, model, model_fields, raw


class Kind:
    def __init__(self, scope: str, type: str) -> None:
        self.scope, self.type = scope, type


def split_code(code: str) -> Tuple[Tuple[str, str], str]:
    country, _, subdivision = code.partition("-")
    return (country, subdivision), code


def as_list(code: str) -> List[str]:
    return code.split("-")


def words(text: str) -> List[str]:
    return text.split()


def language_kind(data: Dict[str, Any], value: List[str]) -> Kind:
    data["scope"], data["type"] = value
    return Kind(*value)


def flag() -> bool:
    return True


class Plain:
    pass


@model(optional=False)
class Language:
    if TYPE_CHECKING:
        def __init__(self, __data: Dict[str, Any] = ..., **values: Any) -> None: ...
    numeric = Field(cast=int)
    name = Field(cast=str, optional=True)
    plain = Field(cast=str, optional=False)
    maybe = Field(cast=float, optional=flag())
    anything = Field()
    tags = Field(cast=words, factory=str)
    code = ProxyField(split_code, fields={"country": Field(), "subdivision": Field()})
    other_code = ProxyField(split_code, optional=True)
    parts = ProxyField(as_list)
    kind = MultiField(("scope", "type"), proxy=language_kind)
    old_kind = MultiField(("old_scope", "old_type"), language_kind, optional=True)

    def label(self) -> str:
        return "%s (%d)" % (self.name or "?", self.numeric)


language = Language({"numeric": "4", "name": "Abc", "plain": "x", "maybe": None, "anything": 1,
                     "code": "AB-CD", "parts": "A-B", "scope": "I", "type": "L"})
language.numeric = "5"
language.code = "EF-GH"
reveal_type(language.numeric)  # int
reveal_type(language.name)  # str | None
reveal_type(language.plain)  # str
reveal_type(language.maybe)  # float | None
reveal_type(language.anything)  # Any
reveal_type(language.tags)  # list[str]
reveal_type(language.code)  # tuple[str, str]
reveal_type(language.other_code)  # tuple[str, str] | None
reveal_type(language.parts)  # Any
reveal_type(language.kind)  # program.Kind
reveal_type(language.old_kind)  # program.Kind | None
reveal_type(language.label())  # str
reveal_type(model_fields(Language)["code"])  # tessaril.fields.bases.Field[Any]
reveal_type(raw(language))  # dict[str, Any]
reveal_type(dumps(language))  # str
reveal_type(__version__)  # str
reveal_type(model(Plain, optional=True))  # type[program.Plain]


def read_through_the_class() -> None:
    reveal_type(Language.numeric)  # Never
"""


@pytest.mark.child
def test_declarations_type_the_attributes(tmp_path):
    revealed, errors, output = check_program(tmp_path, TYPED_PROGRAM)
    assert (revealed, errors) == expectations(TYPED_PROGRAM), output


def test_typed_program_runs():
    """The program above is a working model: the checker-only constructor leaves the real one in place."""
    namespace = {"__name__": "program", "reveal_type": lambda value: value}
    exec(compile(TYPED_PROGRAM, "program.py", "exec"), namespace)
    language = namespace["language"]
    assert (language.numeric, language.code, language.parts) == (5, ("EF", "GH"), "A")
    assert (language.kind.scope, language.kind.type) == ("I", "L")
    assert language.old_kind is None and language.maybe is None and language.tags == []


MISUSES = """\
from typing import Optional, Tuple

from tessaril.fields.bases import Field, ProxyField
from tessaril.model_decorator import model


def pair(text: str) -> Tuple[int, str]:
    return len(text), text


@model
class Point:
    x = Field(cast=int)
    label = Field(cast=str, optional=True)
    size = ProxyField(pair)


point = Point()
name: str = point.x  # error: assignment
point.label.upper()  # error: union-attr
length: str = point.size  # error: assignment
fine: Optional[str] = point.label
Field(cast=5)  # error: call-overload
model(Point, Point)  # error: call-overload
"""


@pytest.mark.child
def test_misuses_are_reported(tmp_path):
    revealed, errors, output = check_program(tmp_path, MISUSES)
    assert (revealed, errors) == expectations(MISUSES), output
