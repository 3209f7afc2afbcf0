#!/usr/bin/env bash
# Runs the thread stress tests (marked threads) with the GIL off on a
# ThreadSanitizer build of free-threaded CPython 3.13 (made once by
# scripts/build_freethreaded.sh --tsan), against the extension built with
# -fsanitize=thread.  Fails on any report whose stack passes through the
# extension's code, or on a failing test.  Reports that lie wholly inside
# the interpreter are counted and listed, not failed: they are the
# interpreter's own.
#
#   bash scripts/check_tsan.sh [pytest options and tests; default: -m threads]
#
# TESSARIL_TSAN_PYTHON names the interpreter instead of building it;
# TESSARIL_WORK=DIR keeps the reports there (default: a temporary folder,
# removed at the end).  The build is scripts/build.py's tsan flavour.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"

py=${TESSARIL_TSAN_PYTHON:-}
if [ -z "$py" ]; then
    py=$(bash "$here/scripts/build_freethreaded.sh" --tsan | tail -n 1)
fi
"$py" -c 'import sys, sysconfig
assert not sys._is_gil_enabled()
assert "-fsanitize=thread" in (sysconfig.get_config_var("CONFIG_ARGS") + sysconfig.get_config_var("CFLAGS")) \
    or "with-thread-sanitizer" in sysconfig.get_config_var("CONFIG_ARGS")' ||
    { echo "$py is not a ThreadSanitizer build of free-threaded CPython" >&2; exit 2; }

use_work_dir
reports="$work/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
started=$SECONDS
# pytest's venv is kept beside the interpreter: pip itself runs slowly
# under the sanitizer.
venv="$(dirname "$(dirname "$py")")/venv-pytest"
(
    flock -x 6  # the self-test may run this check at the same time
    if [ ! -x "$venv/bin/pytest" ]; then
        rm -rf "$venv"
        "$py" -m venv "$venv"
        "$venv/bin/python" -m pip install -q "pytest>=7" "setuptools>=61" wheel
    fi
) 6>"$venv.lock"
lib=$(cached_build "$venv/bin/python" tsan "$work/tsan-lib") || { echo "the sanitizer build FAILED" >&2; exit 2; }
so=$(ls "$lib"/tessaril/model_decorator*.so)
undefined=$(nm -u "$so")  # read whole: `| grep -q` under pipefail fails when grep quits first
[[ $undefined == *__tsan_* ]] || { echo "$so is not instrumented for ThreadSanitizer" >&2; exit 2; }
echo "built in $((SECONDS - started))s: $so"

[ "$#" -ne 0 ] || set -- -m threads tests
started=$SECONDS
set +e
(
    cd "$here"
    export PYTHON_GIL=0 PYTHONPATH="$lib"
    # exitcode=0: the test run's status is pytest's; the reports are read below.
    export TSAN_OPTIONS="halt_on_error=0:exitcode=0:second_deadlock_stack=1:log_path=$reports/tsan"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
) 2>&1 | tee "$work/tsan-pytest.log"
status=${PIPESTATUS[0]}
set -e
echo "test run took $((SECONDS - started))s (pytest exit $status)"

# One file per reporting process; each report starts with a WARNING line
# and ends with a SUMMARY line.  A data race is the extension's when either
# access happens in its code (the first frame past the sanitizer's own);
# races between the interpreter's lock-free reads and its allocator reusing
# memory, reached through a C API call of ours, are the interpreter's, as
# they are from Python code.  Any other kind of report is the extension's
# when any frame lies in it.
"$venv/bin/python" - "$reports" "$work/tsan-pytest.log" <<'PY'
import collections, glob, re, sys
reports_dir, log = sys.argv[1], sys.argv[2]
text = "".join(open(p, errors="replace").read() for p in sorted(glob.glob(reports_dir + "/*")) + [log])
blocks = re.findall(r"WARNING: ThreadSanitizer.*?SUMMARY: ThreadSanitizer[^\n]*", text, re.S)
OURS = re.compile(r"tessaril/(model_decorator|fields/_bases)[^ \n]*\.so|native/\w+/\w+\.[ch]pp")


def access_tops(block):
    tops, stack = [], None
    for line in block.splitlines():
        if re.search(r"(?i)\b(read|write) of size \d+", line):
            stack = []
            tops.append(stack)
        elif stack is not None and re.match(r"\s*#\d+ ", line):
            if "libtsan" not in line and not stack:
                stack.append(line)
        elif not line.strip():
            stack = None
    return [stack[0] for stack in tops if stack]


def is_ours(block):
    if "data race" in block.splitlines()[0]:
        return any(OURS.search(top) for top in access_tops(block))
    return bool(OURS.search(block))


ours = [b for b in blocks if is_ours(b)]
print("ThreadSanitizer reports: %d, in the extension's code: %d" % (len(blocks), len(ours)))
others = collections.Counter(b.splitlines()[-1].split("ThreadSanitizer: ", 1)[-1] for b in blocks if b not in ours)
for summary, n in sorted(others.items()):
    print("  the interpreter's own (%d): %s" % (n, summary))
for b in ours[:5]:
    print("=" * 18)
    print("\n".join(b.splitlines()[:60]))
sys.exit(1 if ours else 0)
PY
tsan_status=$?
[ "$tsan_status" -eq 0 ] || exit 1
exit "$status"
