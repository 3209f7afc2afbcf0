#!/usr/bin/env bash
# One interpreter of scripts/test.sh: a venv, a wheel built from the
# unpacked sdist and repaired by auditwheel, the packaging checks, the wheel
# installed with no compiler on PATH, and the suite run from the unpacked
# sdist.  Runs on the machine or inside the Debian unstable root
# (scripts/unstable_root.sh), where it makes that root's own packaging tools
# and compiler-free PATH, once per work folder.
#
#   bash scripts/test_one.sh PYTHON WORK SDIST
#
# Everything goes to WORK/test-VERSION.log, whose RESULT line test.sh reads.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
py=$1 work=$2 sdist=$3
if [ -n "${TESSARIL_IN_ROOT:-}" ]; then
    tools="$work/tools-root" nocc="$work/no-compiler-bin-root"
    # The two interpreters of the root start together: one makes these.
    {
        flock -x 7
        packaging_tools "$py" "$tools" >"$work/tools-root.log" 2>&1 &&
            { [ -d "$nocc" ] || no_compiler_path "$nocc"; } || { cat "$work/tools-root.log" >&2; false; }
    } 7>"$work/tools-root.lock" || { echo "could not make the root's packaging tools" >&2; exit 1; }
else
    tools="$work/tools" nocc="$work/no-compiler-bin"
fi

ver=$("$py" -c 'import platform, sys; print(platform.python_version() + sys.abiflags.replace("m", ""))') ||
    { echo "$py does not run" >&2; exit 1; }
extras=test,dask gil= packaging=
# Free-threaded: the GIL stays off; the Dask extra's compiled dependencies
# have no wheels for it.
case "$ver" in *t) extras=test gil=0 ;; esac
venv="$work/venv-$ver"
log="$work/test-$ver.log"
tree="$work/sdist-$ver"
{
    echo "=== CPython $ver ($py${TESSARIL_IN_ROOT:+, in the Debian unstable root})"
    rm -rf "$tree" && mkdir -p "$tree" && tar -xzf "$sdist" -C "$tree" --strip-components=1
    if ! { "$py" -m venv "$venv" &&
           "$venv/bin/python" -m pip install -q --upgrade pip &&
           wheel=$(build_wheel "$venv" "$tree" "$tools" "$work/wheels" "$work/build-$ver.log"); }; then
        echo "RESULT CPython $ver: wheel build FAILED"
        exit 0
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
        exit 0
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
