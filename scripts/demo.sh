#!/usr/bin/env bash
# Runs the demonstration: builds and installs tessaril into a virtual
# environment and runs examples/iso_codes.py on the ISO code tables of the
# iso-codes package.  Run as root on Debian, it first installs with apt-get
# what is missing (iso-codes; for the system python3 also the venv module,
# headers and compiler); without iso-codes the example uses its own sample.
# The interpreter is the newest CPython 3.7+ that pyenv has, else python3.
# Arguments are passed on to the example, e.g. `scripts/demo.sh --data DIR`.
# The virtual environment is kept in ~/.cache/tessaril/venvs/demo
# (TESSARIL_DEMO_VENV chooses another); the package is built from a copy of
# the checkout in a temporary folder, removed afterwards, so the checkout
# gains no build files.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
cache=${TESSARIL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaril}
venv=${TESSARIL_DEMO_VENV:-$cache/venvs/demo}

python=$(newest_python)

# What a fresh Debian machine may lack: the tables, and for the system
# python3 the venv module, the C headers and a C++ compiler for the build.
missing=()
[ -d /usr/share/iso-codes/json ] || missing+=(iso-codes)
if [ -z "$python" ]; then
    command -v python3 >/dev/null || missing+=(python3)
    python3 -c 'import ensurepip' 2>/dev/null || missing+=(python3-venv)
    python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null || missing+=(python3-dev)
    command -v g++ >/dev/null || missing+=(g++)
fi
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "== apt-get install ${missing[*]}"
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; }; then
        echo "apt-get failed; without iso-codes the example uses its shipped sample" >&2
    fi
fi
if [ -z "$python" ]; then
    python=$(command -v python3) || { echo "no python3 found" >&2; exit 1; }
fi

echo "== installing tessaril with $("$python" -c 'import sys; print(sys.version.split()[0])') into $venv"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
copy_tree "$here" "$tree"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$tree"
rm -rf "$tree"

echo "== python examples/iso_codes.py $*"
"$venv/bin/python" "$here/examples/iso_codes.py" "$@"
