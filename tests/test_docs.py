"""The examples of the README and of every page of docs/ run, each document's in order in
one namespace, and the values their comments show are the real ones."""

import ast
import contextlib
import importlib.util
import io
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
# Blocks that open with `# name.py` are files of one example that spans processes.
FILE = re.compile(r"# (\w+)\.py\n")


def blocks_of(document):
    """(plain blocks, [(file name, block)]) of one document."""
    found = re.findall(r"```python\n(.*?)```", document.read_text(encoding="utf-8"), re.S)
    return (
        [block for block in found if not FILE.match(block)],
        [(FILE.match(block).group(1), block) for block in found if FILE.match(block)],
    )


# `print(...)  # output`: the line the script prints there
PRINTED = re.compile(r"^\s*print\(.*\)\s+#\s+(.+)$", re.M)
# `expression  # value`, where the value is a Python literal
SHOWN = re.compile(r"^(?P<expr>[^#\s][^#]*?)\s+#\s+(?P<value>.+)$")


def expected_value(line):
    match = SHOWN.match(line)
    if not match:
        return None
    try:
        return (ast.literal_eval(match.group("value")),)
    except (ValueError, SyntaxError):
        return None


def run_blocks(blocks):
    """Runs every block statement by statement; returns (checked, mismatches)."""
    ns, checked, mismatches = {}, 0, []
    for block in blocks:
        lines = block.splitlines()
        for stmt in ast.parse(block).body:
            single_line = stmt.lineno == getattr(stmt, "end_lineno", stmt.lineno)
            shown = expected_value(lines[stmt.lineno - 1]) if single_line else None
            with contextlib.redirect_stdout(io.StringIO()):
                if isinstance(stmt, ast.Expr) and shown is not None:
                    value = eval(compile(ast.Expression(stmt.value), "example", "eval"), ns)
                    checked += 1
                    if value != shown[0]:
                        mismatches.append((lines[stmt.lineno - 1], value))
                else:
                    module = ast.Module(body=[stmt])
                    module.type_ignores = []  # required from 3.8, unknown to 3.7's constructor
                    exec(compile(module, "example", "exec"), ns)
    # The examples' functions hold this namespace as their globals, and the registry
    # holds their classes' fields (and so those functions): cleared, the classes go.
    ns.clear()
    return checked, mismatches


@pytest.mark.parametrize("document", DOCUMENTS, ids=[d.name for d in DOCUMENTS])
def test_examples_show_real_values(document):
    blocks, _ = blocks_of(document)
    checked, mismatches = run_blocks(blocks)
    assert mismatches == []


def test_the_readme_shows_what_it_claims():
    blocks, _ = blocks_of(ROOT / "README.md")
    checked, _ = run_blocks(blocks)
    assert checked >= 4


@pytest.mark.parametrize("document", [d for d in DOCUMENTS if blocks_of(d)[1]], ids=lambda d: d.name)
def test_files_work_across_processes(document, tmp_path, monkeypatch):
    # Modules are written where the scripts and their worker processes import
    # them; each script runs as __main__ and prints what its comments show.
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    ran = []
    for name, block in blocks_of(document)[1]:
        if "__main__" not in block:
            (tmp_path / (name + ".py")).write_text(block, encoding="utf-8")
            monkeypatch.delitem(sys.modules, name, raising=False)
            continue
        if "import dask" in block and importlib.util.find_spec("dask") is None:
            continue
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, name + ".py", "exec"), {"__name__": "__main__"})
        assert out.getvalue().splitlines() == PRINTED.findall(block), name
        ran.append(name)
    assert "main" in ran


def api_sections():
    """docs/api.md: {module name: the names its section has an entry for}."""
    sections, current = {}, None
    for line in (ROOT / "docs" / "api.md").read_text(encoding="utf-8").splitlines():
        heading = re.match(r"## `([\w.]+)`$", line)
        if heading:
            current = sections.setdefault(heading.group(1), set())
        entry = re.match(r"- `([\w.]+)", line)
        if entry and current is not None:
            current.add(entry.group(1))
    return sections


def public_names(module_name):
    """The names a module offers: its __all__, else the names it defines itself
    (read from the source, or, for the native module, those of its own objects);
    for tessaril.fields.bases, also the attributes each declaration class adds."""
    import importlib

    if module_name == "tessaril.mypy":  # read, not imported: mypy may be absent
        tree = ast.parse((ROOT / "src" / "tessaril" / "mypy.py").read_text(encoding="utf-8"))
        names = [node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))]
        names += [
            target.id
            for node in tree.body
            if isinstance(node, ast.Assign)
            for target in node.targets
            if isinstance(target, ast.Name)
        ]
        return {name for name in names if not name.startswith("_")}
    module = importlib.import_module(module_name)
    if hasattr(module, "__all__"):
        names = set(module.__all__)
    else:
        names = {
            name
            for name, value in vars(module).items()
            if not name.startswith("_")
            and not isinstance(value, type(module))
            and getattr(value, "__module__", module_name) == module_name
        }
    if module_name == "tessaril.fields.bases":
        for name in module.__all__:
            cls = getattr(module, name)
            names |= {name + "." + attr for attr in set(dir(cls)) - set(dir(cls.__base__)) if not attr.startswith("_")}
    return names


API_MODULES = [
    "tessaril",
    "tessaril.fields",
    "tessaril.fields.bases",
    "tessaril.fields.compound",
    "tessaril.model_decorator",
    "tessaril.mypy",
]


@pytest.mark.parametrize("module_name", API_MODULES)
def test_the_api_reference_has_every_public_name(module_name):
    documented = api_sections().get(module_name, set())
    assert sorted(public_names(module_name) - documented) == []


def test_the_api_reference_covers_every_module():
    assert sorted(api_sections()) == sorted(API_MODULES)
