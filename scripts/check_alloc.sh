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
. "$here/scripts/lib.sh"
debug_check alloc

logged "$work" alloc-sweep.log env PYTHONPATH="$lib" "$py" "$here/scripts/allocsweep.py" "$@"
took "allocation sweep"
exit $status
