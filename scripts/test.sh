#!/usr/bin/env bash
# Builds and installs tessaril into a fresh virtual environment for every
# CPython 3.7+ that pyenv has, and runs the test suite against the installed
# package on each (several interpreters at once).  Prints a summary line per
# interpreter; fails if any interpreter fails or none is found.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/pythons.sh"
work=${TESSARIL_WORK:-$(mktemp -d)}
mkdir -p "$work"
mapfile -t found < <(pythons)
if [ "${#found[@]}" -eq 0 ]; then
    echo "no CPython 3.7 or newer found through pyenv" >&2
    exit 1
fi

# One interpreter: venv, install with the test extra, run the suite.
run_one() {
    local py=$1 ver venv log
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    venv="$work/venv-$ver"
    log="$work/test-$ver.log"
    {
        echo "=== CPython $ver ($py)"
        # Each interpreter builds from its own copy: setuptools builds in-tree.
        rm -rf "$work/src-$ver" && mkdir -p "$work/src-$ver" &&
            copy_tree "$here" "$work/src-$ver"
        if ! { "$py" -m venv "$venv" &&
               "$venv/bin/python" -m pip install -q --upgrade pip &&
               "$venv/bin/python" -m pip install -q "$work/src-$ver[test]"; }; then
            echo "RESULT CPython $ver: install FAILED"
            return
        fi
        (cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
        rc=$?
        line=$(grep -E '^[0-9]+ (passed|failed)|(passed|failed|error).* in [0-9.]+s' "$log" | tail -n 1)
        if [ "$rc" -eq 0 ]; then echo "RESULT CPython $ver: ok: $line"; else echo "RESULT CPython $ver: FAILED: $line"; fi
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
exit $status
