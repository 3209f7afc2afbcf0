#!/usr/bin/env bash
# Builds free-threaded CPython 3.13 (--disable-gil) from Debian trixie's
# python3.13 source package, once: the result is kept under the user's cache
# directory and reused while its interpreter runs.  Prints the path of the
# interpreter on its last line.
#
#   bash scripts/build_freethreaded.sh [--tsan | --debug]
#
# --tsan builds a ThreadSanitizer interpreter instead (--with-thread-sanitizer),
# --debug a debug build (--with-pydebug: reference totals and the
# interpreter's own assertions), each in a directory of its own.  Needs root for apt (the deb-src entry and the
# build dependencies); TESSARIL_CACHE overrides the cache directory.
set -euo pipefail
variant=ft
configure_extra=()
binary=python3.13t
case "${1:-}" in
    --tsan) variant=ft-tsan configure_extra=(--with-thread-sanitizer) ;;
    # make install names only python3 and python3.13 for this one.
    --debug) variant=ft-debug configure_extra=(--with-pydebug) binary=python3 ;;
    "") ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
esac
cache=${TESSARIL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaril}
prefix="$cache/python-3.13-$variant"
python="$prefix/bin/$binary"
if [ -x "$python" ] && "$python" -c 'import sys; assert not sys._is_gil_enabled()' 2>/dev/null; then
    echo "$python"
    exit 0
fi
mkdir -p "$cache"
# One build of a variant at a time: CI's checks ask for them side by side;
# a second caller waits, then finds the interpreter made.
exec 7>"$prefix.lock"
flock -x 7
if [ -x "$python" ] && "$python" -c 'import sys; assert not sys._is_gil_enabled()' 2>/dev/null; then
    echo "$python"
    exit 0
fi
started=$SECONDS
src_list=/etc/apt/sources.list.d/tessaril-trixie-src.sources
if [ ! -f "$src_list" ]; then
    # The same mirror and keyring as the machine's own entries, for sources only.
    cat >"$src_list" <<'LIST'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
fi
export DEBIAN_FRONTEND=noninteractive
# apt refuses a second run at once: the other variants' builds take turns.
exec 6>"$cache/apt.lock"
flock -x 6
apt-get update -qq
apt-get install -y -qq build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev \
    libsqlite3-dev libreadline-dev libncurses-dev uuid-dev xz-utils >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq python3.13 >/dev/null 2>&1)
exec 6>&-
tarballs=("$work"/python3.13_*.orig.tar.xz)
tarball=${tarballs[0]}
[ -f "$tarball" ] || { echo "no python3.13 source tarball from Debian" >&2; exit 2; }
tar -xf "$tarball" -C "$work"
srcdirs=("$work"/Python-3.13*)
srcdir=${srcdirs[0]}
echo "building $(basename "$srcdir") ($variant) into $prefix" >&2
(
    cd "$srcdir"
    ./configure --disable-gil --prefix="$prefix" --with-ensurepip=install "${configure_extra[@]}" \
        >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log"; exit 1; }
    make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log"; exit 1; }
    make install >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; exit 1; }
) >&2
echo "built in $((SECONDS - started))s" >&2
"$python" -c 'import sys; assert not sys._is_gil_enabled(), "the GIL is on"'
echo "$python"
