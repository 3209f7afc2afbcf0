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

if ! command -v "$py" >/dev/null 2>&1 || ! "$py" -c 'import setuptools' >/dev/null 2>&1; then
    echo "installing Debian's debug interpreter"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq python3.11-dbg libpython3.11-dbg python3-setuptools >/dev/null
fi
"$py" -c 'import sys; assert hasattr(sys, "gettotalrefcount")' ||
    { echo "$py is not a debug build of CPython" >&2; exit 2; }

work=${TESSARIL_WORK:-$(mktemp -d)}
src="$work/leak-src"
lib="$work/leak-lib"
rm -rf "$src" "$lib"
mkdir -p "$src" "$lib"
# Build from a copy: setuptools writes into the tree it builds.
(cd "$here" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src")

started=$SECONDS
echo "building against $("$py" -c 'import sys; print(sys.executable, sys.version.split()[0])') in $lib"
if ! (cd "$src" && TESSARIL_DEBUG=1 "$py" setup.py -q build_ext -b "$lib" >"$work/leak-build.log" 2>&1); then
    tail -n 40 "$work/leak-build.log"
    echo "build FAILED (log: $work/leak-build.log)" >&2
    exit 2
fi
# The pure-Python part of the package goes beside the built module.
(cd "$src/src" && find tessaril -name '*.py' -exec cp --parents -t "$lib" {} +)
echo "built in $((SECONDS - started))s"

started=$SECONDS
status=0
(cd "$work" && PYTHONPATH="$lib" "$py" "$here/scripts/leakcheck.py" --self-test "$@") || status=$?
echo "leak hunt took $((SECONDS - started))s"
exit $status
