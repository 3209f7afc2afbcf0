#!/usr/bin/env bash
# CPython 3.14 and 3.15 come from Debian unstable's binary packages, which
# need a newer C library than this machine's, so they run in a Debian
# unstable root made by mmdebstrap and kept in the cache
# (${TESSARIL_CACHE:-~/.cache/tessaril}/unstable-root), reused while its
# interpreters run and made again when they do not.
#
#   bash scripts/unstable_root.sh ensure                  # make or check the root; prints its path
#   bash scripts/unstable_root.sh run [--bind DIR]... [--] COMMAND...
#
# `run` runs COMMAND in the root with /proc, /dev, the checkout and each
# --bind DIR mounted at their own paths.  The mounts are made in a mount
# namespace of the invocation's own (unshare), so concurrent runs never see
# or unmount each other's, and the kernel drops them when its last process
# ends, however it ends; the host's view of the root never has /dev in it.
# Inside, python3.14, python3.15 and the debug interpreters python3.14d and
# python3.15d are on PATH, and TESSARIL_CACHE is /var/cache/tessaril inside
# the root (builds and venvs made for its interpreters stay with it).
# A run holds a shared lock on the root for its whole life; only a remake
# takes it exclusively, so a root is never replaced under a running command.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${TESSARIL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaril}
root="$cache/unstable-root"
lockfile="$cache/unstable-root.lock"  # and .lock.make
interpreters="python3.14 python3.15 python3.14d python3.15d"
packages=python3.14,python3.14-dev,python3.14-venv,python3.14-dbg,python3.15,python3.15-dev,python3.15-venv,python3.15-dbg
packages+=,g++,make,git,ca-certificates

say() { echo "unstable root: $*" >&2; }

# Whether anything is mounted at or below directory $1 in this namespace.
mounted_below() {
    local dir
    dir=$(realpath -m "$1")
    awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# rm -rf of a root, refused while anything is mounted in it: with /dev bound
# there it would delete the machine's device nodes.
remove_root() {
    [ -e "$1" ] || return 0
    if mounted_below "$1"; then
        say "REFUSING to remove $1: something is mounted in it"
        return 1
    fi
    rm -rf --one-file-system "$1"
}

# Whether root $1 works: every interpreter runs, with venv and the
# compiler there, and pip is told the machine's CA bundle.
root_works() {
    local py
    [ -x "$1/usr/bin/g++" ] && grep -q '^cert = ' "$1/etc/pip.conf" 2>/dev/null || return 1
    for py in $interpreters; do
        chroot "$1" "/usr/bin/$py" -c 'import venv, ensurepip, sysconfig' >/dev/null 2>&1 || return 1
    done
}

# The URI of the machine's first Debian apt entry (Debian's own mirror on a
# machine that names none).
debian_uri() {
    local uri=
    if [ -r /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -r /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

make_root() {
    local new="$root.new" started=$SECONDS
    if ! command -v mmdebstrap >/dev/null 2>&1; then
        say "installing mmdebstrap"
        # One apt run at a time on the machine (scripts/lib.sh apt_install).
        ( flock -x 6 && apt-get update -qq >&2 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null ) 6>"$cache/apt.lock" ||
            return 1
    fi
    # (set -e does not hold here: the caller tests this function's status.)
    remove_root "$new" || return 1
    say "making $root from $(debian_uri) (about 400 MB of packages)"
    # mmdebstrap mounts /dev and /proc in the root while it installs: in a
    # namespace of its own those mounts die with it even if it is killed.
    if ! unshare --mount --propagation private mmdebstrap --mode=root --variant=apt --include="$packages" \
            --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
            --aptopt='Acquire::Check-Valid-Until "false"' \
            unstable "$new" "deb $(debian_uri) unstable main" >"$cache/unstable-root.log" 2>&1; then
        tail -n 20 "$cache/unstable-root.log" >&2
        # The failure is what counts; a root that cannot go is said so.
        remove_root "$new" || say "the unfinished root $new is left in place"
        return 1
    fi
    # pip inside goes through the machine's TLS proxy: its CA must be trusted.
    cat /etc/ssl/certs/ca-certificates.crt >>"$new/etc/ssl/certs/ca-certificates.crt" &&
        printf '[global]\ncert = /etc/ssl/certs/ca-certificates.crt\n' >"$new/etc/pip.conf" &&
        cp -L /etc/resolv.conf "$new/etc/resolv.conf" &&
        # apt inside (valgrind for the benchmarks) reads the same frozen archive.
        echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/99tessaril" || return 1
    root_works "$new" || { say "the new root does not run its interpreters"; return 1; }
    remove_root "$root" || return 1
    mv "$new" "$root" || return 1
    say "made in $((SECONDS - started))s"
}

# Holds the use lock shared on fd 9 (kept by every process the run starts);
# the check, and a remake, happen under the make lock, and a remake also
# waits for the runs that use the old root to end.
ensure_root() {
    mkdir -p "$cache" && exec 8>"$lockfile.make" && flock -x 8 || return 1
    if ! root_works "$root"; then
        exec 9>"$lockfile"
        flock -x 9
        make_root || { exec 8>&- 9>&-; return 1; }
    fi
    exec 9>"$lockfile"
    flock -s 9
    exec 8>&-
}

# Inside the new mount namespace: the mounts, COMMAND in the root, then the
# mounts undone (the namespace's end would drop them anyway).
enter() {
    local binds=() dir status=0
    while [ "$1" != -- ]; do binds+=("$1"); shift; done
    shift
    # Cleanup only: the command's status is the run's (an EXIT trap keeps it),
    # and whatever stays mounted dies with this namespace.
    undo() {
        umount -R -l "$root/proc" "$root/dev" 2>/dev/null
        for dir in "${binds[@]}"; do umount -R -l "$root$dir" 2>/dev/null; done
        return 0
    }
    trap undo EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    for dir in "${binds[@]}"; do
        mkdir -p "$root$dir"
        mount --rbind "$dir" "$root$dir"
    done
    # The machine's pip settings name its own folders, which the root has not.
    chroot "$root" /usr/bin/env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL \
        -u PYENV_ROOT -u VIRTUAL_ENV -u TMPDIR \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        TESSARIL_CACHE=/var/cache/tessaril TESSARIL_IN_ROOT=1 \
        bash -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' - "$PWD" "$@" || status=$?
    return $status
}

case "${1:-}" in
    ensure)
        ensure_root
        echo "$root"
        ;;
    run)
        shift
        binds=("$here")
        while [ "$#" -gt 0 ]; do
            case "$1" in
                --bind) binds+=("$(realpath "$2")"); shift 2 ;;
                --) shift; break ;;
                *) break ;;
            esac
        done
        [ "$#" -gt 0 ] || { echo "usage: $0 run [--bind DIR]... [--] COMMAND..." >&2; exit 2; }
        ensure_root || { say "could not be made"; exit 3; }
        exec unshare --mount --propagation private bash "$0" _enter "${binds[@]}" -- "$@"
        ;;
    _enter)
        shift
        enter "$@"
        ;;
    *)
        echo "usage: $0 ensure | run [--bind DIR]... [--] COMMAND..." >&2
        exit 2
        ;;
esac
