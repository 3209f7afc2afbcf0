# Lists the CPython 3.7+ interpreters that pyenv has, one path a line.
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
