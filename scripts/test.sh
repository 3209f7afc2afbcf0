#!/usr/bin/env bash
# Builds and installs tessaril into a fresh virtual environment for every
# CPython 3.7+ that pyenv has, and runs the test suite against the installed
# package on each.  Fails if any interpreter fails or none is found.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/pythons.sh"
work=${TESSARIL_WORK:-$(mktemp -d)}
mapfile -t found < <(pythons)
if [ "${#found[@]}" -eq 0 ]; then
    echo "no CPython 3.7 or newer found through pyenv" >&2
    exit 1
fi
declare -a summary
status=0
for py in "${found[@]}"; do
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    venv="$work/venv-$ver"
    log="$work/test-$ver.log"
    echo "=== CPython $ver ($py)"
    if ! { "$py" -m venv "$venv" &&
           "$venv/bin/python" -m pip install -q --upgrade pip &&
           "$venv/bin/python" -m pip install -q "$here[test]"; } >"$log" 2>&1; then
        tail -n 40 "$log"
        summary+=("CPython $ver: install FAILED (log: $log)")
        status=1
        continue
    fi
    (cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests) 2>&1 | tee -a "$log"
    rc=${PIPESTATUS[0]}
    line=$(grep -E '(passed|failed|error)' "$log" | tail -n 1)
    if [ "$rc" -ne 0 ]; then status=1; summary+=("CPython $ver: FAILED: $line"); else summary+=("CPython $ver: ok: $line"); fi
done
echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
