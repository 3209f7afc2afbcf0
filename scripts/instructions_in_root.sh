#!/usr/bin/env bash
# benchmarks/instructions.py on CPython 3.14 or 3.15 inside the Debian
# unstable root (scripts/unstable_root.sh): valgrind installed there with
# apt when missing, the peers (msgspec, attrs, pydantic) from the package
# index in a venv kept in the root, and the release build of this checkout.
#
#   bash scripts/instructions_in_root.sh 3.14 [instructions.py options, e.g. --only tessaril,msgspec]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
minor=${1:?usage: $0 3.14|3.15 [options]}
shift
if [ -z "${TESSARIL_IN_ROOT:-}" ]; then
    exec bash "$here/scripts/unstable_root.sh" run -- bash "$here/scripts/instructions_in_root.sh" "$minor" "$@"
fi
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; }
venv="$TESSARIL_CACHE/bench-$minor"
if [ ! -x "$venv/bin/python" ]; then
    "python$minor" -m venv "$venv"
    "$venv/bin/python" -m pip install -q setuptools wheel attrs pydantic msgspec ||
        "$venv/bin/python" -m pip install -q setuptools wheel attrs  # peers without wheels for this version are left out
fi
lib=$(python3 "$here/scripts/build.py" --python "$venv/bin/python" --out "/tmp/bench-lib-$minor")
cd "$here"
PYTHONPATH="$lib" "$venv/bin/python" -m benchmarks.instructions "$@"
