#!/usr/bin/env bash
# The layout and lint of the sources: the C++ of native/ as clang-format 14
# (Debian's clang-format package, installed with apt-get when missing) lays it
# out by .clang-format, and the Python as ruff lays it out and lints it by
# pyproject.toml's [tool.ruff] (ruff pinned here, in a cached venv).  Fails,
# naming the files, when anything differs; fixes nothing.
#
#   bash scripts/check_format.sh [DIR]   (default: the checkout)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$here}
. "$here/scripts/lib.sh"
ruff_version=0.17.8

if ! command -v clang-format >/dev/null 2>&1; then
    echo "installing Debian's clang-format"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq clang-format >/dev/null || { echo "no clang-format" >&2; exit 2; }
fi
cache=${TESSARIL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaril}
venv="$cache/venvs/ruff-$ruff_version"
if [ ! -x "$venv/bin/ruff" ]; then
    rm -rf "$venv"
    "$(newest_python)" -m venv "$venv" && "$venv/bin/python" -m pip install -q "ruff==$ruff_version" ||
        { echo "could not install ruff" >&2; exit 2; }
fi

status=0
cd "$tree" || exit 2
mapfile -t cpp < <(ls native/*/*.cpp native/*/*.hpp)
if ! clang-format --dry-run --Werror "${cpp[@]}"; then
    echo "C++ layout differs from clang-format's (clang-format -i native/*/*.cpp native/*/*.hpp)"
    status=1
fi
"$venv/bin/ruff" format --check . || { echo "Python layout differs from ruff's (ruff format .)"; status=1; }
"$venv/bin/ruff" check . || { echo "ruff's lint finds the above (ruff check .)"; status=1; }
[ "$status" -eq 0 ] && echo "sources laid out and linted: $(clang-format --version | head -n 1), ruff $ruff_version"
exit $status
