#!/usr/bin/env bash
# Valgrind memcheck of a representative part of the test suite against the
# normal optimised (-O2) build of the extension, compiled with -g so that its
# frames are named, on pyenv's CPython 3.11 in a virtual environment.
# PYTHONMALLOC=malloc sends every object allocation through valgrind's
# malloc, so small-object overruns and uses after free are seen.  Errors
# whose stack passes through the extension (model_decorator) are counted and
# make the script fail; the interpreter's own reports are listed apart.
#
#   bash scripts/check_valgrind.sh [pytest options; default: the subset below]
#
# TESSARIL_WORK=DIR keeps the reports there (default: a temporary folder,
# removed at the end); TESSARIL_VALGRIND_PYTHON picks another interpreter.
# The build is scripts/build.py's valgrind flavour (-O3 -g), kept between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"

command -v valgrind >/dev/null 2>&1 || { echo "installing valgrind"; apt_install valgrind; }
py=${TESSARIL_VALGRIND_PYTHON:-}
py=${py:-$(python_minor 3.11)}
[ -n "$py" ] || { echo "no CPython 3.11 found through pyenv" >&2; exit 2; }

use_work_dir
xml="$work/valgrind.xml"
rm -f "$xml"
started=$SECONDS
venv_python=$(tool_venv "$py" valgrind) || { echo "no virtual environment with pytest for $py" >&2; exit 2; }
lib=$(cached_build "$venv_python" valgrind "$work/valgrind-lib") || { echo "the build FAILED" >&2; exit 2; }
so=$(ls "$lib"/tessaril/model_decorator*.so)
sections=$(readelf -S "$so")  # read whole: `| grep -q` under pipefail fails when grep quits first
[[ $sections == *.debug_info* ]] || { echo "$so has no debug information" >&2; exit 2; }
echo "built in $((SECONDS - started))s: $so"

# The interpreter's own noise: CPython 3.11 leaves digits of new int objects
# (_PyLong_New, reached from int() of text, int.from_bytes, bitwise
# operators) that valgrind takes for uninitialised; maybe_small_long branches
# on them and the pointer it picks is then "uninitialised" wherever it goes,
# through our frames too (a plain `python -c 'int("5")'` shows the same).
# Those reports cannot be told apart by their own stacks, so no suppression
# file can drop them without hiding ours: the count below sets aside the
# errors whose uninitialised value was created by _PyLong_New and counts
# every other error whose stack has a frame of the extension.  Valgrind's
# default suppressions still apply.
valgrind_run() {
    PYTHONMALLOC=malloc valgrind --tool=memcheck --error-limit=no --num-callers=50 \
        --track-origins=yes --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --xml=yes --xml-file="$1" "${@:2}"
}

# The reporting road itself: a read of freed memory through ctypes must come
# out as one error in the XML, or a clean run below would prove nothing.
valgrind_run "$work/valgrind-probe.xml" "$venv_python" -c '
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
p = libc.malloc(32)
libc.free(ctypes.c_void_p(p))
ctypes.string_at(p, 8)
' >/dev/null 2>&1 || true
grep -q '<kind>InvalidRead</kind>' "$work/valgrind-probe.xml" 2>/dev/null ||
    { echo "the valgrind probe gave no report: errors would go unseen" >&2; exit 2; }
echo "valgrind probe: a read after free is reported"

if [ "$#" -eq 0 ]; then
    # The behaviour tables, on the native module only.
    set -- -m behaviour -k native -x -q tests
fi
started=$SECONDS
set +e
(
    cd "$here"
    export PYTHONPATH="$lib"
    valgrind_run "$xml" "$venv_python" -m pytest -p no:cacheprovider "$@"
) 2>&1 | tee "$work/valgrind-pytest.log" | tail -n 5
status=${PIPESTATUS[0]}
set -e
echo "test run under valgrind took $((SECONDS - started))s (pytest exit $status)"

# One line per error: the stack's own frames of the extension decide.
"$venv_python" - "$xml" <<'EOF' || status=1
import sys
import xml.etree.ElementTree as ET

OURS = "model_decorator"


def frames(stack):
    return [(f.findtext("fn") or "??", f.findtext("obj") or "", f.findtext("file"), f.findtext("line"))
            for f in stack.iter("frame")]


def text(frame):
    return " ".join(filter(None, frame))


root = ET.parse(sys.argv[1]).getroot()
ours, ints, others = [], [], []
for error in root.iter("error"):
    stacks = [frames(s) for s in error.findall("stack")]
    main, origin = stacks[0], stacks[1] if len(stacks) > 1 else []
    what = error.findtext("kind") + ": " + (error.findtext("what") or error.findtext("xwhat/text") or "")
    in_ours = any(OURS in f[1] for f in main)
    if [f[0] for f in origin[:2]] == ["malloc", "_PyLong_New"]:
        ints.append(in_ours)
    elif in_ours:
        ours.append((what, main, origin))
    else:
        others.append((what, main))
used = [(p.findtext("name"), p.findtext("count")) for p in root.iterfind("suppcounts/pair")]
print("valgrind errors from the extension: %d" % len(ours))
print("set aside: %d reports of int digits from _PyLong_New (%d of them passing through the "
      "extension); %d other errors outside the extension; suppressed by default: %s"
      % (len(ints), sum(ints), len(others), ", ".join("%s x%s" % u for u in used) or "none"))
for what, main, origin in ours[:20]:
    print("=== " + what)
    for f in main[:25]:
        print("    " + text(f))
    if origin:
        print("  origin:")
        for f in origin[:12]:
            print("    " + text(f))
for what, main in others[:10]:
    print("--- (interpreter) " + what + " at " + (text(main[0]) if main else "?"))
sys.exit(1 if ours else 0)
EOF
exit "$status"
