#!/usr/bin/env bash
# Reference-leak hunt: builds the extension against Debian's debug build of
# CPython 3.11 (installing it with apt-get when it is missing) and runs
# scripts/leakcheck.py, which repeats every scenario group and fails on a
# refcount or allocated-block count that keeps growing.  The script's own
# self-test (a group that leaks one reference per run) must be caught too.
#
#   bash scripts/check_leaks.sh [leakcheck.py options, e.g. --repeats 12 decoration]
#
# TESSARIL_WORK=DIR keeps the build there (default: a new temporary folder).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
py=${TESSARIL_DEBUG_PYTHON:-python3.11-dbg}

work=${TESSARIL_WORK:-$(mktemp -d)}
. "$here/scripts/pythons.sh"
debug_build "$here" "$work" leak

started=$SECONDS
status=0
(cd "$work" && PYTHONPATH="$lib" "$py" "$here/scripts/leakcheck.py" --self-test "$@") || status=$?
echo "leak hunt took $((SECONDS - started))s"
exit $status
