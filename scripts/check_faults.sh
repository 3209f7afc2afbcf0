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

if ! command -v "$py" >/dev/null 2>&1 || ! "$py" -c 'import setuptools' >/dev/null 2>&1; then
    echo "installing Debian's debug interpreter"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq python3.11-dbg libpython3.11-dbg python3-setuptools >/dev/null
fi
if ! "$py" -c 'import pytest' >/dev/null 2>&1; then
    echo "installing Debian's pytest"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq python3-pytest >/dev/null
fi
"$py" -c 'import sys; assert hasattr(sys, "gettotalrefcount")' ||
    { echo "$py is not a debug build of CPython" >&2; exit 2; }
"$py" -c 'import pytest' || { echo "pytest cannot be imported by $py" >&2; exit 2; }

work=${TESSARIL_WORK:-$(mktemp -d)}
src="$work/faults-src"
lib="$work/faults-lib"
rm -rf "$src" "$lib"
mkdir -p "$src" "$lib"
# Build from a copy: setuptools writes into the tree it builds.
(cd "$here" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src")

started=$SECONDS
echo "building against $("$py" -c 'import sys; print(sys.executable, sys.version.split()[0])') in $lib"
if ! (cd "$src" && TESSARIL_DEBUG=1 "$py" setup.py -q build_ext -b "$lib" >"$work/faults-build.log" 2>&1); then
    tail -n 40 "$work/faults-build.log"
    echo "build FAILED (log: $work/faults-build.log)" >&2
    exit 2
fi
# The pure-Python part of the package goes beside the built module.
(cd "$src/src" && find tessaril -name '*.py' -exec cp --parents -t "$lib" {} +)
echo "built in $((SECONDS - started))s"

# The tests run from the copy, so that the checkout's own src/ is not on the path.
started=$SECONDS
status=0
(
    cd "$src"
    PYTHONPATH="$lib" "$py" -c 'import sys; from tessaril import model_decorator as md
assert md.__file__.startswith(sys.argv[1]), md.__file__' "$lib"
    PYTHONPATH="$lib" "$py" -m pytest -p no:cacheprovider -q -s tests/test_fault_injection.py "$@"
) 2>&1 | tee "$work/faults-pytest.log" || true
status=${PIPESTATUS[0]}
echo "fault injection on the debug interpreter took $((SECONDS - started))s (pytest exit $status)"
grep -q 'refcount deltas' "$work/faults-pytest.log" ||
    { echo "no refcount figures were reported: the drift check did not run" >&2; [ "$status" -ne 0 ] || status=2; }
exit "$status"
