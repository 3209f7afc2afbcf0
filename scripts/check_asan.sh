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
#   bash scripts/check_asan.sh [pytest options, e.g. -x tests/test_accessors.py]
#
# TESSARIL_WORK=DIR keeps the venv and the reports there (default: a new
# temporary folder); TESSARIL_ASAN_PYTHON picks another interpreter.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/pythons.sh"

py=${TESSARIL_ASAN_PYTHON:-}
py=${py:-$(python_minor 3.11)}
[ -n "$py" ] || { echo "no CPython 3.11 found through pyenv" >&2; exit 2; }
asan_rt=$(g++ -print-file-name=libasan.so)
[ -e "$asan_rt" ] || { echo "g++ has no libasan.so" >&2; exit 2; }

free_threaded=$("$py" -c 'import sysconfig; print(int(bool(sysconfig.get_config_var("Py_GIL_DISABLED"))))')

work=${TESSARIL_WORK:-$(mktemp -d)}
venv="$work/asan-venv"
src="$work/asan-src"
reports="$work/asan-reports"
rm -rf "$src" "$reports"
mkdir -p "$src" "$reports"
copy_tree "$here" "$src"

started=$SECONDS
if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "pytest>=7" "setuptools>=61" wheel
fi
echo "building with address,undefined sanitizers for $("$venv/bin/python" -c 'import platform; print(platform.python_version())')"
if ! TESSARIL_SANITIZE=address,undefined "$venv/bin/python" -m pip install -q --no-build-isolation \
        --no-deps --force-reinstall "$src" >"$work/asan-build.log" 2>&1; then
    tail -n 40 "$work/asan-build.log"
    echo "build FAILED (log: $work/asan-build.log)" >&2
    exit 2
fi
# Found without importing it: loading it needs the preloaded runtime.
so=$(ls "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"/tessaril/model_decorator*.so)
linked=$(ldd "$so")  # read whole: `| grep -q` under pipefail fails when grep quits first
[[ $linked == *libasan* ]] || { echo "$so is not linked with ASan" >&2; exit 2; }
echo "built in $((SECONDS - started))s: $so"

# The reporting road itself: a use after free through ctypes must give one
# report in the report folder, or a clean run below would prove nothing.
mkdir -p "$work/asan-probe" && rm -f "$work/asan-probe"/*
LD_PRELOAD="$asan_rt" ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan-probe/asan" \
    "$venv/bin/python" -c '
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
    export LD_PRELOAD="$asan_rt"
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    if [ "$free_threaded" = 1 ]; then export PYTHON_GIL=0; else export PYTHONMALLOC=malloc; fi
    # The sanitizer's red zones make every C frame about three times larger,
    # so the recursion tests, which stop in time on a normal build's 8 MiB,
    # get a stack to match.
    ulimit -s 65536 2>/dev/null || true
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "${@:-tests}"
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
