#!/usr/bin/env bash
# Fault injection on the debug interpreter: builds the extension against
# Debian's debug build of CPython 3.11 (as scripts/check_leaks.sh does,
# installing it with apt-get when it is missing) and runs
# tests/test_fault_injection.py there, where every injection loop is also
# repeated under sys.gettotalrefcount() and fails on a count that keeps
# growing.  pytest comes from Debian's python3-pytest (the debug interpreter
# has no pip of its own).  Prints the refcount and allocated-block drift of
# every scenario and the number of injection points exercised.
#
#   bash scripts/check_faults.sh [pytest options, e.g. -k construct]
#
# TESSARIL_WORK=DIR keeps the build there (default: a new temporary folder).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=${TESSARIL_DEBUG_PYTHON:-python3.11-dbg}

work=${TESSARIL_WORK:-$(mktemp -d)}
. "$here/scripts/pythons.sh"
debug_build "$here" "$work" faults
if ! "$py" -c 'import pytest' >/dev/null 2>&1; then
    echo "installing Debian's pytest"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq python3-pytest >/dev/null
fi
"$py" -c 'import pytest' || { echo "pytest cannot be imported by $py" >&2; exit 2; }

# The tests run from the copy, so that the checkout's own src/ is not on the path.
started=$SECONDS
set +e
(
    cd "$src"
    PYTHONPATH="$lib" "$py" -c 'import sys; from tessaril import model_decorator as md
assert md.__file__.startswith(sys.argv[1]), md.__file__' "$lib"
    PYTHONPATH="$lib" "$py" -m pytest -p no:cacheprovider -q -s tests/test_fault_injection.py "$@"
) 2>&1 | tee "$work/faults-pytest.log"
status=${PIPESTATUS[0]}
set -e
echo "fault injection on the debug interpreter took $((SECONDS - started))s (pytest exit $status)"
grep -q 'refcount deltas' "$work/faults-pytest.log" ||
    { echo "no refcount figures were reported: the drift check did not run" >&2; [ "$status" -ne 0 ] || status=2; }
exit "$status"
