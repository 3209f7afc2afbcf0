#!/usr/bin/env bash
# Allocation-failure sweep: against the debug build of the extension on
# Debian's debug build of CPython 3.11 (installed with apt-get when missing),
# scripts/allocsweep.py makes each allocation of decorate, construct, access,
# == and dumps fail in turn, each in its own process, and fails unless every
# run ends in MemoryError or success and the next normal call works.
#
#   bash scripts/check_alloc.sh [allocsweep.py options, e.g. --settle 60 construct]
#
# TESSARIL_WORK=DIR keeps the build there (default: a temporary folder,
# removed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=${TESSARIL_DEBUG_PYTHON:-python3.11-dbg}
. "$here/scripts/pythons.sh"
use_work_dir
debug_build alloc

started=$SECONDS
status=0
(cd "$work" && PYTHONPATH="$lib" "$py" "$here/scripts/allocsweep.py" "$@") || status=$?
echo "allocation sweep took $((SECONDS - started))s"
exit $status
