#!/usr/bin/env bash
# The test suite on every CPython 3.7+ that pyenv has and 3.14 and 3.15, the way a user gets
# tessaril: the sdist is built once; for each interpreter (several at once)
# a binary wheel is built from the unpacked sdist and repaired by auditwheel
# to a manylinux tag, installed into a fresh virtual environment with no
# compiler on PATH, and the suite runs from the unpacked sdist against the
# installed package; scripts/check_dist.py checks the sdist and each wheel
# for the licence metadata and file, and their build logs for deprecation
# warnings.  Prints a summary line per interpreter; fails if any interpreter
# or a packaging check fails, or none is found.  The sdist, wheels, venvs and
# logs go to a temporary folder removed at the end (several hundred MB), or
# to TESSARIL_WORK=DIR, which keeps them.
#
# CPython 3.14 and 3.15 run the same way inside a Debian unstable root
# (scripts/unstable_root.sh), made in the cache or reused; when it cannot be
# made their summary lines say SKIPPED, which fails the run under CI=true.
#
# A free-threaded 3.13 joins the list, run with the GIL off, when
# TESSARIL_FT_PYTHON names it or scripts/build_freethreaded.sh has cached
# one (TESSARIL_FT_PYTHON=none leaves it out).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
use_work_dir
mapfile -t found < <(pythons)
mapfile -t in_root < <(root_pythons)
# A minor version TESSARIL_PYTHONS asks for that pyenv does not have gets a
# SKIPPED result of its own (below), not a silent gap in the summary.
missing=()
for minor in ${TESSARIL_PYTHONS:-}; do
    case "$minor" in 3.14 | 3.15) continue ;; esac
    [ -n "$(python_minor "$minor")" ] || missing+=("$minor")
done
if [ "${#found[@]}" -eq 0 ] && [ "${#in_root[@]}" -eq 0 ]; then
    echo "no CPython 3.7 or newer found through pyenv" >&2
    for minor in ${missing[@]+"${missing[@]}"}; do echo "CPython $minor: SKIPPED: no CPython $minor through pyenv" >&2; done
    exit 1
fi
ft=${TESSARIL_FT_PYTHON:-$(cached_free_threaded)}
[ "$ft" = none ] && ft=
[ -n "$ft" ] && found+=("$ft")

# The packaging tools run on the machine's newest interpreter.
newest=$(TESSARIL_PYTHONS= newest_python)
tools="$work/tools"
packaging_tools "$newest" "$tools" || { echo "could not install build and auditwheel" >&2; exit 1; }
sdist=$(make_sdist "$here" "$work/sdist" "$tools") || { echo "the sdist did not build" >&2; exit 1; }
echo "sdist: $sdist"
sdist_check=$(check_dist "$tools" "$sdist" "$work/sdist/build.log")
sdist_ok=$?
echo "$sdist_check"
nocc="$work/no-compiler-bin"
no_compiler_path "$nocc" || exit 1
mkdir -p "$work/wheels"

# The root's interpreters, one job each; a root that cannot be made leaves
# a SKIPPED result in their logs.
run_in_root() {
    local minor=$1 rc=0
    bash "$here/scripts/unstable_root.sh" run --bind "$work" -- \
        bash "$here/scripts/test_one.sh" "python$minor" "$work" "$sdist" 2>"$work/root-$minor.err" || rc=$?
    if [ "$rc" -ne 0 ] && ! ls "$work"/test-"$minor".*.log >/dev/null 2>&1; then
        { cat "$work/root-$minor.err"
          echo "RESULT CPython $minor: SKIPPED: the Debian unstable root (scripts/unstable_root.sh) did not run it"
        } >"$work/test-$minor.log"
    fi
}

jobs=${TESSARIL_JOBS:-$(( $(nproc) > 4 ? 4 : $(nproc) ))}
running=0
for item in "${in_root[@]/#/root:}" "${found[@]}"; do
    case "$item" in
        root:*) run_in_root "${item#root:}" & ;;
        *) bash "$here/scripts/test_one.sh" "$item" "$work" "$sdist" & ;;
    esac
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait
for minor in ${missing[@]+"${missing[@]}"}; do
    echo "RESULT CPython $minor: SKIPPED: no CPython $minor through pyenv" >"$work/test-$minor.log"
done

status=0
for log in "$work"/test-*.log; do
    grep -v '^RESULT ' "$log" | tail -n 60
done
echo
echo "=== summary"
for log in "$work"/test-*.log; do
    line=$(grep '^RESULT ' "$log" | sed 's/^RESULT //')
    [ -n "$line" ] || line="$(basename "$log"): no result"
    echo "$line"
    case "$line" in
        *": ok: "*) ;;
        # A missing interpreter must not pass CI unseen.
        *": SKIPPED: "*) echo "    ^^^ SKIPPED ^^^"; [ "${CI:-}" = true ] && status=1 ;;
        *) status=1 ;;
    esac
done
if [ "$sdist_ok" -ne 0 ]; then
    echo "sdist: packaging check FAILED:"
    echo "$sdist_check"
    status=1
fi
[ -n "${TESSARIL_WORK:-}" ] && echo "sdist, wheels, venvs and logs kept in $work"
exit $status
