#!/usr/bin/env bash
# Creates .venv (Python 3.12 where the machine has it, else python3) and
# builds and installs velmora into it with its pinned dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
    local cand
    for cand in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)/versions/3.12"*/bin/python3.12 python3; do
        if [ -n "$cand" ] && "$cand" -c 'import sys; assert sys.version_info >= (3, 11)' >/dev/null 2>&1; then
            echo "$cand"
            return
        fi
    done
    echo "no Python 3.11 or newer found" >&2
    exit 1
}

if [ ! -x .venv/bin/python ]; then
    "$(find_python)" -m venv .venv
    .venv/bin/python -m pip install -q --upgrade pip
fi
# Build requirements in the environment itself, so rebuilds are incremental.
.venv/bin/python -m pip install -q "scikit-build-core==0.11.6" "pybind11==3.0.1" "numpy==2.3.5" "cmake>=3.24" ninja
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
