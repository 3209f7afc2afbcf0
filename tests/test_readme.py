"""The README's examples run in order, and the values their comments show are the real ones."""
import ast
import contextlib
import importlib.util
import io
import pathlib
import re
import sys

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
ALL_BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
# Blocks that open with `# name.py` are files of one example that spans processes.
FILE = re.compile(r"# (\w+)\.py\n")
BLOCKS = [block for block in ALL_BLOCKS if not FILE.match(block)]
FILES = [(FILE.match(block).group(1), block) for block in ALL_BLOCKS if FILE.match(block)]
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


def run_readme():
    """Runs every block statement by statement; returns (checked, mismatches)."""
    ns, checked, mismatches = {}, 0, []
    for block in BLOCKS:
        lines = block.splitlines()
        for stmt in ast.parse(block).body:
            single_line = stmt.lineno == getattr(stmt, "end_lineno", stmt.lineno)
            shown = expected_value(lines[stmt.lineno - 1]) if single_line else None
            with contextlib.redirect_stdout(io.StringIO()):
                if isinstance(stmt, ast.Expr) and shown is not None:
                    value = eval(compile(ast.Expression(stmt.value), "README", "eval"), ns)
                    checked += 1
                    if value != shown[0]:
                        mismatches.append((lines[stmt.lineno - 1], value))
                else:
                    module = ast.Module(body=[stmt])
                    module.type_ignores = []  # required from 3.8, unknown to 3.7's constructor
                    exec(compile(module, "README", "exec"), ns)
    return checked, mismatches


def test_readme_examples_show_real_values():
    checked, mismatches = run_readme()
    assert checked >= 10
    assert mismatches == []


def test_readme_files_work_across_processes(tmp_path, monkeypatch):
    # Modules are written where the scripts and their worker processes import
    # them; each script runs as __main__ and prints what its comments show.
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    ran = []
    for name, block in FILES:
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
