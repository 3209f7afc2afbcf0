# Shared shell helpers for the scripts.
#
# pythons: the CPython 3.7+ interpreters pyenv has, one path a line;
# TESSARIL_PYTHONS="3.7 3.13" narrows the list to those minor versions.
pythons() {
    local root v bin minor
    root=$(pyenv root 2>/dev/null) || root="$HOME/.pyenv"
    for v in $(pyenv versions --bare 2>/dev/null || ls "$root/versions"); do
        bin="$root/versions/$v/bin/python"
        [ -x "$bin" ] || continue
        minor=$("$bin" -c 'import sys
if sys.version_info >= (3, 7) and sys.implementation.name == "cpython":
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
        [ -n "$minor" ] || continue
        if [ -n "${TESSARIL_PYTHONS:-}" ]; then
            case " $TESSARIL_PYTHONS " in *" $minor "*) ;; *) continue ;; esac
        fi
        echo "$bin"
    done
}

# The first pyenv interpreter of a minor version ("3.11"), or nothing.
python_minor() {
    local candidate
    for candidate in $(pythons); do
        if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$1" ]; then
            echo "$candidate"
            return
        fi
    done
}

# Copies the checkout's files (tracked and untracked, not ignored) from
# directory $1 into $2: builds run from a copy, as setuptools writes into the
# tree it builds.
copy_tree() {
    (cd "$1" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$2" 2>/dev/null; true)
}

# Builds the extension with assertions on against Debian's debug interpreter
# ($py, installed with apt-get when missing) from a copy of checkout $1 in
# $2/$3-src, and lays the package out in $2/$3-lib for PYTHONPATH.
debug_build() {
    local here=$1 work=$2 name=$3 started=$SECONDS
    if ! command -v "$py" >/dev/null 2>&1 || ! "$py" -c 'import setuptools' >/dev/null 2>&1; then
        echo "installing Debian's debug interpreter"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq python3.11-dbg libpython3.11-dbg python3-setuptools >/dev/null
    fi
    "$py" -c 'import sys; assert hasattr(sys, "gettotalrefcount")' ||
        { echo "$py is not a debug build of CPython" >&2; exit 2; }
    src="$work/$name-src"
    lib="$work/$name-lib"
    rm -rf "$src" "$lib"
    mkdir -p "$src" "$lib"
    copy_tree "$here" "$src"
    echo "building against $("$py" -c 'import sys; print(sys.executable, sys.version.split()[0])') in $lib"
    if ! (cd "$src" && TESSARIL_DEBUG=1 "$py" setup.py -q build_ext -b "$lib" >"$work/$name-build.log" 2>&1); then
        tail -n 40 "$work/$name-build.log"
        echo "build FAILED (log: $work/$name-build.log)" >&2
        exit 2
    fi
    # The pure-Python part of the package goes beside the built module.
    (cd "$src/src" && find tessaril -name '*.py' -exec cp --parents -t "$lib" {} +)
    echo "built in $((SECONDS - started))s"
}
