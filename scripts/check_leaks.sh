#!/usr/bin/env bash
# Reference-leak hunt over the ordinary test suite (tests/leakhunt.py, as
# CPython's own `-R` does): against the debug build of the extension on
# Debian's debug build of CPython 3.11 (installed with apt-get when missing),
# every test of the native module but those that start child interpreters
# runs 3 times, then 3 times counted, and fails when the reference total or
# the allocated blocks grow on every counted run.  The hunt must also catch a test that leaks one
# reference per run (scripts/selftest/test_planted_leak.py), or a clean run
# would prove nothing.
#
#   bash scripts/check_leaks.sh [pytest options and paths; default: tests]
#
# TESSARIL_WORK=DIR keeps the build there (default: a temporary folder,
# removed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
debug_check leaks

hunt() {
    (cd "$here" && PYTHONPATH="$lib:$here/tests" TESSARIL_DIFFERENTIAL_SEEDS=${TESSARIL_DIFFERENTIAL_SEEDS:-20} \
        "$py" -m pytest -p no:cacheprovider -p leakhunt -q --leak-hunt 3:3 "$@")
}

# The pure-Python rendering's runs, the threads and the fault injection (which
# counts references around its own loops) are left to their own checks.
logged "$here" leaks-pytest.log hunt -m "not child and not threads and not fault_injection" -k "not pure" "${@:-tests}"
took "leak hunt"

# The hunt's own self-test: the planted leak must be reported.
# It must fail, and name the leak.
probe_status=0
probe=$(hunt scripts/selftest/test_planted_leak.py 2>&1) || probe_status=$?
if [[ $probe_status -ne 0 && $probe == *"LEAK scripts/selftest/test_planted_leak.py"* ]]; then
    echo "leak hunt self-test: the planted leak is reported"
else
    echo "$probe" | tail -n 20
    echo "leak hunt self-test FAILED: the planted leak went unseen" >&2
    status=1
fi
exit $status
