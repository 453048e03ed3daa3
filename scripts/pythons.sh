# Finding the interpreters of the range velmora is tested on (Python 3.11 to 3.13).
# Sourced by setup_env.sh and .ci/run.

# python_of X.Y: prints a Python X.Y that can make a virtual environment: the
# command pythonX.Y where it runs, else pyenv's latest X.Y.* release, else the
# system's; fails (printing nothing) where the machine has none.
python_of() {
    local version="$1" root cand
    local -a cands=("python$version")
    root="$(pyenv root 2>/dev/null || true)"
    for root in "$root" "${PYENV_ROOT:-$HOME/.pyenv}"; do
        if [ -n "$root" ] && [ -d "$root/versions" ]; then
            while IFS= read -r cand; do
                cands+=("$cand")
            done < <(ls -d "$root/versions/$version".*/bin/"python$version" 2>/dev/null | sort -V -r)
        fi
    done
    cands+=("/usr/local/bin/python$version" "/usr/bin/python$version")
    for cand in "${cands[@]}"; do
        if "$cand" -c "import sys, venv, ensurepip; assert '%d.%d' % sys.version_info[:2] == '$version'" \
            >/dev/null 2>&1; then
            echo "$cand"
            return 0
        fi
    done
    return 1
}

# python_version PYTHON: prints X.Y of the interpreter PYTHON (a command or a path).
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}
