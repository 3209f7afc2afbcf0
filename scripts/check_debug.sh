#!/usr/bin/env bash
# The whole test suite against a TESSARIL_DEBUG build of the extension on
# Debian's debug build of CPython 3.11 (installed with apt-get when missing):
# the extension's own assertions (src/tessaril/model_decorator/debug.hpp)
# and the interpreter's are checked on every path the tests take.  A failed
# assertion aborts with "tessaril: assertion failed: <condition>".
#
#   bash scripts/check_debug.sh [pytest options and paths]
#
# TESSARIL_WORK=DIR keeps the build there (default: a new temporary folder).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=${TESSARIL_DEBUG_PYTHON:-python3.11-dbg}

work=${TESSARIL_WORK:-$(mktemp -d)}
. "$here/scripts/pythons.sh"
debug_build "$here" "$work" debug
for module in pytest; do
    if ! "$py" -c "import $module" >/dev/null 2>&1; then
        echo "installing Debian's $module"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -qq "python3-$module" >/dev/null
    fi
done

started=$SECONDS
set +e
(
    cd "$src"
    PYTHONPATH="$lib" "$py" -c 'import sys; from tessaril import model_decorator as md
assert md.__file__.startswith(sys.argv[1]), md.__file__' "$lib"
    # Capturing at the Python level only: an assertion writes to fd 2 just
    # before the abort, which would lose a captured file.
    PYTHONPATH="$lib:$src" "$py" -m pytest -p no:cacheprovider -q --capture=sys "${@:-tests}"
) 2>&1 | tee "$work/debug-pytest.log"
status=${PIPESTATUS[0]}
set -e
echo "debug-build test run took $((SECONDS - started))s (pytest exit $status)"
if grep -q 'tessaril: assertion failed' "$work/debug-pytest.log"; then
    grep 'tessaril: assertion failed' "$work/debug-pytest.log" | sort | uniq -c
    exit 1
fi
[ "$status" -eq 0 ] || exit 1
