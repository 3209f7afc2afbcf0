"""The README's examples run in order, and the values their comments show are the real ones."""
import ast
import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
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
