#!/usr/bin/env bash
# Runs the whole test suite against an AddressSanitizer and
# UndefinedBehaviorSanitizer build of the extension, on pyenv's CPython 3.11
# in a virtual environment.  Fails on any sanitizer report (or on a failing
# test).  The interpreter itself is not instrumented, so g++'s ASan runtime is
# preloaded; leak detection is off because the interpreter does not free
# everything at exit; PYTHONMALLOC=malloc sends every object allocation
# through the sanitizer's malloc, so overruns of small objects are seen.
# A free-threaded interpreter runs with the GIL off and keeps its own
# allocator (it accepts no other), so there the sanitizer sees the C
# library's allocations and every stack and global access, not the
# interpreter's heap: a use after free of PyMem_Malloc memory goes unseen,
# which is why CI does not run this on one.
#
#   bash scripts/check_asan.sh [pytest options, e.g. -m hostile or -x tests/test_accessors.py]
#
# TESSARIL_WORK=DIR keeps the reports there (default: a temporary folder,
# removed at the end); TESSARIL_ASAN_PYTHON picks another interpreter.  The
# build is scripts/build.py's asan flavour, kept between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"

py=${TESSARIL_ASAN_PYTHON:-}
py=${py:-$(python_minor 3.11)}
[ -n "$py" ] || { echo "no CPython 3.11 found through pyenv" >&2; exit 2; }
asan_rt=$(g++ -print-file-name=libasan.so)
[ -e "$asan_rt" ] || { echo "g++ has no libasan.so" >&2; exit 2; }

free_threaded=$("$py" -c 'import sysconfig; print(int(bool(sysconfig.get_config_var("Py_GIL_DISABLED"))))')

use_work_dir
reports="$work/asan-reports"
rm -rf "$reports" && mkdir -p "$reports"
venv_python=$(tool_venv "$py" asan) || { echo "no virtual environment with pytest for $py" >&2; exit 2; }
lib=$(cached_build "$venv_python" asan "$work/asan-lib") || { echo "the sanitizer build FAILED" >&2; exit 2; }
# Found without importing it: loading it needs the preloaded runtime.
so=$(ls "$lib"/tessaril/model_decorator*.so)
linked=$(ldd "$so")  # read whole: `| grep -q` under pipefail fails when grep quits first
[[ $linked == *libasan* ]] || { echo "$so is not linked with ASan" >&2; exit 2; }

# The reporting road itself: a use after free through ctypes must give one
# report in the report folder, or a clean run below would prove nothing.
mkdir -p "$work/asan-probe" && rm -f "$work/asan-probe"/*
LD_PRELOAD="$asan_rt" ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan-probe/asan" \
    "$venv_python" -c '
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
p = libc.malloc(32)
libc.free(ctypes.c_void_p(p))
ctypes.memmove(ctypes.create_string_buffer(32), p, 32)
' >/dev/null 2>&1 || true
grep -q 'ERROR: AddressSanitizer: heap-use-after-free' "$work/asan-probe"/* 2>/dev/null ||
    { echo "the sanitizer probe gave no report: reports would go unseen" >&2; exit 2; }
echo "sanitizer probe: a use after free is reported"

started=$SECONDS
set +e
(
    cd "$here"
    export PYTHONPATH="$lib" LD_PRELOAD="$asan_rt"
    # Locals stay on the real stack: the engine's stack guard compares a
    # local's address with the thread's stack bounds, and the fake stack of
    # use-after-return detection (on by default in newer runtimes, such as
    # g++ 16's in the unstable root) puts it on the heap, where every
    # decoration looked like a stack overflow.
    export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0:halt_on_error=1:abort_on_error=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    if [ "$free_threaded" = 1 ]; then export PYTHON_GIL=0; else export PYTHONMALLOC=malloc; fi
    # The sanitizer's red zones make every C frame about three times larger,
    # so the recursion tests, which stop in time on a normal build's 8 MiB,
    # get a stack to match.
    ulimit -s 65536 2>/dev/null || true
    "$venv_python" -m pytest -q -p no:cacheprovider "${@:-tests}"
) 2>&1 | tee "$work/asan-pytest.log"
status=${PIPESTATUS[0]}
set -e
echo "sanitized test run took $((SECONDS - started))s (pytest exit $status)"

# Reports go to files named after the process (one per reporting process);
# anything the runtimes printed on the way counts as well.
count=$(cat "$reports"/* "$work/asan-pytest.log" 2>/dev/null |
        grep -cE 'ERROR: AddressSanitizer|runtime error:|ERROR: UndefinedBehaviorSanitizer' || true)
echo "sanitizer reports: $count"
if [ "$count" -ne 0 ]; then
    for f in "$reports"/*; do [ -e "$f" ] && { echo "=== $f"; head -n 60 "$f"; }; done
    exit 1
fi
exit "$status"
