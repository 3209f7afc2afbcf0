#!/usr/bin/env bash
# Self-tests of the hardening checks: each check must fail, with its own
# finding, on a build or a test run that has a fault of its kind planted on
# purpose (native/shared/plant.hpp, scripts/selftest/).  A
# check that passes its planted fault proves nothing, so this script fails.
#
#   bash scripts/check_selftest.sh [name ...]   (names: leaks faults debug root asan valgrind alloc tsan dist format)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
work=${TESSARIL_WORK:-$(mktemp -d)}
mkdir -p "$work"

# The debug checks' own guard (debug_extension_check) on the trap it is for:
# debug interpreter $2 given a release build of the extension under the
# release suffix, which Debian's 3.14d imports without a word.
if [ "${1:-}" = --plant-release-extension ]; then
    . scripts/lib.sh
    py=$(tool_venv "$2" debug) || exit 2
    lib=$(cached_build "$py" release "$work/release-for-debug") || exit 2
    plain=$("$py" -c 'import sys, sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX").replace(sys.abiflags + "-", "-", 1))')
    for so in "$lib"/tessaril/model_decorator.*.so "$lib"/tessaril/fields/_bases.*.so; do
        mv "$so" "${so%%.*}$plain"
    done
    ls "$lib"/tessaril/*.so "$lib"/tessaril/fields/*.so
    debug_extension_check "$py" "$lib"
    exit
fi
status=0
only=" ${*:-leaks faults debug root asan valgrind alloc tsan dist format} "

# expect_finding NAME DESCRIPTION PATTERN COMMAND...: COMMAND must exit 1 and
# print a line matching PATTERN (the finding itself, not a setup error).
expect_finding() {
    local name=$1 what=$2 pattern=$3 log rc started=$SECONDS
    shift 3
    case "$only" in *" $name "*) ;; *) return ;; esac
    log="$work/selftest-$name-$(echo "$what" | tr -c 'a-z0-9' '-').log"
    "$@" >"$log" 2>&1
    rc=$?
    if [ "$rc" -eq 1 ] && grep -qE "$pattern" "$log"; then
        echo "ok       check_$name catches $what ($((SECONDS - started))s)"
    else
        echo "MISSED   check_$name did not catch $what (exit $rc; log $log):"
        tail -n 15 "$log" | sed 's/^/    /'
        status=1
    fi
}

failing=scripts/selftest/test_planted_failure.py
use=scripts/selftest/test_planted_use.py
expect_finding leaks "a leaked reference" "LEAK tests/test_module.py::.*references" \
    env TESSARIL_PLANT=leak bash scripts/check_leaks.sh tests/test_module.py
expect_finding faults "a swallowed exception" "[0-9]+ failed" \
    env TESSARIL_PLANT=swallow bash scripts/check_faults.sh
expect_finding faults "a failing test" "1 failed" \
    bash scripts/check_faults.sh -k planted_failure "$failing"
expect_finding debug "a stale cache entry" "tessaril: assertion failed: hit_is_right" \
    env TESSARIL_PLANT=stale-cache bash scripts/check_debug.sh tests/test_accessors.py
expect_finding debug "a dict entry taken unchecked" "tessaril: assertion failed: lookup_is_right" \
    env TESSARIL_PLANT=stale-hint bash scripts/check_debug.sh tests/test_accessors.py
expect_finding debug "a failing test" "1 failed" \
    bash scripts/check_debug.sh "$failing"
expect_finding debug "a release extension" "not the debug build of the extension" \
    bash scripts/check_selftest.sh --plant-release-extension python3.11-dbg
expect_finding root "a release extension on python3.14d" "not the debug build of the extension" \
    bash scripts/unstable_root.sh run --bind "$work" -- \
    env TESSARIL_WORK="$work" bash scripts/check_selftest.sh --plant-release-extension python3.14d
expect_finding asan "a use after free" "heap-use-after-free" \
    env TESSARIL_PLANT=use-after-free bash scripts/check_asan.sh "$use"
expect_finding asan "a failing test" "1 failed" \
    bash scripts/check_asan.sh "$failing"
expect_finding valgrind "a use after free" "valgrind errors from the extension: [1-9]" \
    env TESSARIL_PLANT=use-after-free bash scripts/check_valgrind.sh "$use"
expect_finding valgrind "a failing test" "1 failed" \
    bash scripts/check_valgrind.sh "$failing"
expect_finding alloc "a failure reported without its exception" "allocation [0-9]+: (killed|exit status)" \
    env TESSARIL_PLANT=lost-error bash scripts/check_alloc.sh decorate
expect_finding tsan "a data race" "in the extension's code: [1-9]" \
    env TESSARIL_PLANT=race bash scripts/check_tsan.sh
expect_finding tsan "a failing test" "1 failed" \
    bash scripts/check_tsan.sh "$failing"
expect_finding root "a root that cannot be made" "CPython 3.14: SKIPPED" \
    env CI=true TESSARIL_PYTHONS=3.14 TESSARIL_CACHE=/proc/no-cache-here bash scripts/test.sh

# check_format on a copy of the checkout with one C++ line and one Python
# line laid out otherwise.
planted_layout() {
    . scripts/lib.sh
    local copy="$work/format-plant"
    rm -rf "$copy" && mkdir -p "$copy" && copy_tree "$here" "$copy" || return 2
    sed -i 's/^namespace tessaril {$/namespace tessaril{/' "$copy/native/model_decorator/rules.cpp"
    sed -i 's/^import importlib$/import  importlib/' "$copy/src/tessaril/_lazy.py"
    cmp -s "$here/src/tessaril/_lazy.py" "$copy/src/tessaril/_lazy.py" && { echo "the plant did not change _lazy.py"; return 2; }
    bash scripts/check_format.sh "$copy"
}
expect_finding format "a C++ line laid out otherwise" "rules.cpp.*code should be clang-formatted" \
    planted_layout
expect_finding format "a Python line laid out otherwise" "1 file would be reformatted" \
    planted_layout

# check_dist on the sdist of a copy of the checkout with sed edits planted
# (FILE EXPRESSION pairs); the copy must differ, so that a stale edit fails
# as a setup error.  Sdists only: they build in seconds, with no compiler.
planted_sdist() {
    local copy="$work/dist-plant" file sdist
    rm -rf "$copy" && mkdir -p "$copy/tree" && copy_tree "$here" "$copy/tree" || return 2
    while [ "$#" -ge 2 ]; do
        file=$1
        sed -i "$2" "$copy/tree/$file"
        cmp -s "$here/$file" "$copy/tree/$file" && { echo "the plant did not change $file"; return 2; }
        shift 2
    done
    "$tools/bin/python" -m build --sdist --outdir "$copy" "$copy/tree" >"$copy/build.log" 2>&1 ||
        { tail -n 20 "$copy/build.log"; return 2; }
    sdist=$(ls "$copy"/tessaril-*.tar.gz) && check_dist "$tools" "$sdist" "$copy/build.log"
}
case "$only" in *" dist "*)
    . scripts/lib.sh
    tools="$work/tools"
    packaging_tools "$(newest_python)" "$tools" >/dev/null || { echo "could not install build"; status=1; }
    ;;
esac
expect_finding dist "the licence as a table" "deprecation in the build log: .*TOML table is deprecated" \
    planted_sdist pyproject.toml 's/^dynamic = \["license"\]/license = { text = "MIT" }/' setup.py '/\*\*licence,/d'
expect_finding dist "the free-text licence on new setuptools" "License-Expression None, expected \['MIT'\]" \
    planted_sdist setup.py 's/>= 77:/>= 9999:/'
expect_finding dist "no licence file" "License-File None, expected \['LICENSE'\]" \
    planted_sdist setup.py 's/license_files=\["LICENSE"\]/license_files=[]/'
exit $status
