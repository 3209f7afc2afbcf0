#!/usr/bin/env bash
# Allocation-failure sweep: builds the extension against Debian's debug build
# of CPython 3.11 (installing it with apt-get when it is missing, as
# scripts/check_leaks.sh does) and runs scripts/allocsweep.py, which makes
# each allocation of decorate, construct, access, == and dumps fail in turn,
# each in its own process, and fails unless every run ends in MemoryError
# or success and the next normal call works.
#
#   bash scripts/check_alloc.sh [allocsweep.py options, e.g. --settle 60 construct]
#
# TESSARIL_WORK=DIR keeps the build there (default: a new temporary folder).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=${TESSARIL_DEBUG_PYTHON:-python3.11-dbg}

work=${TESSARIL_WORK:-$(mktemp -d)}
. "$here/scripts/pythons.sh"
debug_build "$here" "$work" alloc

started=$SECONDS
status=0
(cd "$work" && PYTHONPATH="$lib" "$py" "$here/scripts/allocsweep.py" "$@") || status=$?
echo "allocation sweep took $((SECONDS - started))s"
exit $status
