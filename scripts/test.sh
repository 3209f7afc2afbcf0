#!/usr/bin/env bash
# The test suite on every CPython 3.7+ that pyenv has, the way a user gets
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
# A free-threaded 3.13 joins the list, run with the GIL off, when
# TESSARIL_FT_PYTHON names it or scripts/build_freethreaded.sh has cached
# one (TESSARIL_FT_PYTHON=none leaves it out).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/pythons.sh"
use_work_dir
mapfile -t found < <(pythons)
if [ "${#found[@]}" -eq 0 ]; then
    echo "no CPython 3.7 or newer found through pyenv" >&2
    exit 1
fi
ft=${TESSARIL_FT_PYTHON:-$(cached_free_threaded)}
[ "$ft" = none ] && ft=
[ -n "$ft" ] && found+=("$ft")

# The packaging tools run on the newest interpreter.
newest=$(for py in "${found[@]}"; do
    "$py" -c 'import sys; print("%d.%03d" % sys.version_info[:2], sys.argv[1])' "$py"
done | sort | tail -n 1 | cut -d' ' -f2)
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

# One interpreter: venv, wheel, install without a compiler, run the suite.
run_one() {
    local py=$1 ver venv log tree wheel extras=test,dask gil= packaging=
    ver=$("$py" -c 'import platform, sys; print(platform.python_version() + sys.abiflags.replace("m", ""))')
    # Free-threaded: the GIL stays off; the Dask extra's compiled dependencies
    # have no wheels for it.
    case "$ver" in *t) extras=test gil=0 ;; esac
    venv="$work/venv-$ver"
    log="$work/test-$ver.log"
    tree="$work/sdist-$ver"
    {
        echo "=== CPython $ver ($py)"
        rm -rf "$tree" && mkdir -p "$tree" && tar -xzf "$sdist" -C "$tree" --strip-components=1
        if ! { "$py" -m venv "$venv" &&
               "$venv/bin/python" -m pip install -q --upgrade pip &&
               wheel=$(build_wheel "$venv" "$tree" "$tools" "$work/wheels" "$work/build-$ver.log"); }; then
            echo "RESULT CPython $ver: wheel build FAILED"
            return
        fi
        echo "wheel: $wheel ($(du -k "$wheel" | cut -f1) KiB)"
        check_dist "$tools" "$wheel" "$work/build-$ver.log" || packaging="packaging check FAILED; "
        # An sdist made on this interpreter carries the licence as its setuptools writes it.
        if own_sdist=$(sdist_with "$venv" "$tree" "$work/sdist-on-$ver" "$work/sdist-on-$ver.log"); then
            check_dist "$tools" "$own_sdist" "$work/sdist-on-$ver.log" --python "${ver%t}" ||
                packaging="packaging check FAILED; "
        else
            packaging="sdist build FAILED; "
        fi
        if ! PATH="$nocc" "$venv/bin/python" -m pip install -q --only-binary=:all: "$wheel[$extras]"; then
            echo "RESULT CPython $ver: wheel install FAILED"
            return
        fi
        (cd "$tree" && env PATH="$venv/bin:$nocc" ${gil:+PYTHON_GIL=$gil} "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
        rc=$?
        line=$(grep -E '^[0-9]+ (passed|failed)|(passed|failed|error).* in [0-9.]+s' "$log" | tail -n 1)
        if [ "$rc" -eq 0 ] && [ -z "$packaging" ]; then
            echo "RESULT CPython $ver: ok: $line"
        else
            echo "RESULT CPython $ver: FAILED: $packaging$line"
        fi
    } >"$log" 2>&1
}

jobs=${TESSARIL_JOBS:-$(( $(nproc) > 4 ? 4 : $(nproc) ))}
running=0
for py in "${found[@]}"; do
    run_one "$py" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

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
    case "$line" in *": ok: "*) ;; *) status=1 ;; esac
done
if [ "$sdist_ok" -ne 0 ]; then
    echo "sdist: packaging check FAILED:"
    echo "$sdist_check"
    status=1
fi
[ -n "${TESSARIL_WORK:-}" ] && echo "sdist, wheels, venvs and logs kept in $work"
exit $status
