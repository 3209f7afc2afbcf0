#!/usr/bin/env bash
# Release artefacts: the sdist and one binary wheel per CPython 3.7+ that
# pyenv has, each built from the unpacked sdist and repaired by auditwheel to
# the most compatible manylinux tag it satisfies, into dist/ (or $1).  The
# wheels are stripped release builds.  scripts/test.sh builds them the same
# way and runs the suite on each, installed with no compiler on PATH.
# Each artefact must pass scripts/check_dist.py (licence metadata and file,
# no deprecation warning in its build).
#
#   bash scripts/build_wheels.sh [OUTDIR]      (TESSARIL_PYTHONS="3.7 3.13" narrows)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
out=$(mkdir -p "${1:-$here/dist}" && cd "${1:-$here/dist}" && pwd)
work=${TESSARIL_WORK:-$(mktemp -d)}
mapfile -t found < <(pythons)
[ "${#found[@]}" -gt 0 ] || { echo "no CPython 3.7 or newer found through pyenv" >&2; exit 1; }
newest=$(for py in "${found[@]}"; do
    "$py" -c 'import sys; print("%d.%03d" % sys.version_info[:2], sys.argv[1])' "$py"
done | sort | tail -n 1 | cut -d' ' -f2)

packaging_tools "$newest" "$work/tools"
sdist=$(make_sdist "$here" "$work/sdist" "$work/tools")
check_dist "$work/tools" "$sdist" "$work/sdist/build.log"
cp "$sdist" "$out/"
for py in "${found[@]}"; do
    ver=$("$py" -c 'import platform; print(platform.python_version())')
    tree="$work/tree-$ver"
    rm -rf "$tree" && mkdir -p "$tree" && tar -xzf "$sdist" -C "$tree" --strip-components=1
    "$py" -m venv "$work/venv-$ver"
    "$work/venv-$ver/bin/python" -m pip install -q --upgrade pip
    wheel=$(build_wheel "$work/venv-$ver" "$tree" "$work/tools" "$out" "$work/build-$ver.log")
    check_dist "$work/tools" "$wheel" "$work/build-$ver.log"
done
ls -l "$out"
