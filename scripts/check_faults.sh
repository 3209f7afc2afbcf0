#!/usr/bin/env bash
# Fault injection on the debug interpreter: the tests marked fault_injection
# (tests/test_fault_injection.py), against the debug build of the extension
# on Debian's debug build of CPython 3.11 (installed with apt-get when
# missing), where every injection loop is also repeated under
# sys.gettotalrefcount() and fails on a count that keeps growing.  Prints the
# refcount and allocated-block drift of every scenario and the number of
# injection points exercised.
#
#   bash scripts/check_faults.sh [pytest options, e.g. -k construct]
#
# TESSARIL_WORK=DIR keeps the build there (default: a temporary folder,
# removed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
debug_check faults

logged "$here" faults-pytest.log env PYTHONPATH="$lib" "$py" -m pytest -p no:cacheprovider -q -s -m fault_injection "${@:-tests}"
took "fault injection on the debug interpreter" "pytest exit $status"
grep -q 'refcount deltas' "$work/faults-pytest.log" ||
    { echo "no refcount figures were reported: the drift check did not run" >&2; [ "$status" -ne 0 ] || status=2; }
exit "$status"
