#!/usr/bin/env bash
# The whole test suite against the debug build of the extension (TESSARIL_DEBUG)
# on Debian's debug build of CPython 3.11 (installed with apt-get when missing):
# the extension's own assertions (native/shared/debug.hpp) and the
# interpreter's are checked on every path the tests take.  A failed assertion
# aborts with "tessaril: assertion failed: <condition>".
#
#   bash scripts/check_debug.sh [pytest options and paths]
#
# TESSARIL_WORK=DIR keeps the build there (default: a temporary folder,
# removed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
debug_check debug

# Capturing at the Python level only: an assertion writes to fd 2 just
# before the abort, which would lose a captured file.
logged "$here" debug-pytest.log env PYTHONPATH="$lib" "$py" -m pytest -p no:cacheprovider -q --capture=sys "${@:-tests}"
took "debug-build test run" "pytest exit $status"
if grep -q 'tessaril: assertion failed' "$work/debug-pytest.log"; then
    grep 'tessaril: assertion failed' "$work/debug-pytest.log" | sort | uniq -c
    exit 1
fi
[ "$status" -eq 0 ] || exit 1
