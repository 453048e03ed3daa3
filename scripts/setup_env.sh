#!/usr/bin/env bash
# Creates a virtual environment and builds and installs velmora into it with
# its pinned dependencies. PYTHON names the interpreter (a command or a path)
# and VENV the environment's folder (the Makefile sets .venv-X.Y for it); by
# default .venv, with Python 3.12 where the machine has it, else python3.
#
# The build compiles the C++ extension with CMake and Ninja: the first build
# compiles every source (about 2-3 minutes on 8 cores, longer on fewer); later
# runs recompile only what changed. One progress line per build step is shown
# ("[n/N] Building CXX object ..."); each set-up's full output is kept in
# build/logs/setup-<date>-<time>.log, and build/setup.log points to the latest.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/pythons.sh
VENV="${VENV:-.venv}"

find_python() {
    local cand="${PYTHON:-}" version
    if [ -z "$cand" ]; then
        cand="$(python_of 3.12 || echo python3)"
    fi
    version="$(python_version "$cand")" || { echo "$cand does not run: name a Python 3.11 or newer" >&2; exit 1; }
    if ! "$cand" -c 'import sys; assert sys.version_info >= (3, 11)' >/dev/null 2>&1; then
        echo "$cand is Python $version: velmora needs Python 3.11 or newer (tested on 3.11, 3.12 and 3.13)" >&2
        exit 1
    fi
    echo "$cand"
}

check_compiler() {
    local cxx="${CXX:-c++}" major
    if ! command -v "$cxx" >/dev/null 2>&1; then
        echo "no C++ compiler found ($cxx): install a C++20 compiler, g++ 10 or newer" >&2
        exit 1
    fi
    major="$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1)"
    if "$cxx" --version 2>/dev/null | grep -qi "g++\|gcc" && [ -n "$major" ] && [ "$major" -lt 10 ]; then
        echo "$cxx is g++ $major: velmora needs C++20, g++ 10 or newer (set CXX to another compiler)" >&2
        exit 1
    fi
}

# The C++ core reads the zstd-compressed day files with libzstd: its header and
# library must be there to build (Debian's libzstd-dev; installed here when we may).
check_zstd() {
    if [ -e /usr/include/zstd.h ] || [ -e /usr/local/include/zstd.h ]; then
        return
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "== Installing libzstd-dev (the zstd header and library the C++ core builds against)"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libzstd-dev >/dev/null ||
            { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libzstd-dev >/dev/null; }
    else
        echo "zstd.h not found: install the zstd development files (libzstd-dev on Debian and Ubuntu)" >&2
        exit 1
    fi
}

# Every set-up keeps its own log; build/setup.log points to the latest one. A
# log that an older set-up wrote in its place is kept under its own date.
mkdir -p build/logs
if [ -f build/setup.log ] && [ ! -L build/setup.log ]; then
    mv build/setup.log "build/logs/setup-$(date -r build/setup.log +%Y%m%d-%H%M%S).log"
fi
log="build/logs/setup-$(date +%Y%m%d-%H%M%S).log"
ln -sfn "${log#build/}" build/setup.log
start=$SECONDS

if [ ! -x "$VENV/bin/python" ]; then
    python="$(find_python)"
    echo "== Creating $VENV with $python (Python $(python_version "$python"))"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
fi
# Build requirements in the environment itself, so rebuilds are incremental.
echo "== Installing the pinned build tools and dependencies into $VENV"
"$VENV/bin/python" -m pip install -q "scikit-build-core==0.11.6" "pybind11==3.0.1" "numpy==2.3.5" "cmake>=3.24" ninja

check_compiler
check_zstd
# the build folder of this environment's interpreter (build/cp312-cp312-linux_x86_64, ...)
tag="$("$VENV/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
if compgen -G "build/$tag-*/build.ninja" >/dev/null; then
    echo "== Building velmora's C++ extension (recompiles only what changed)"
else
    echo "== Building velmora's C++ extension for the first time: it compiles every C++ source"
    echo "   with a C++20 compiler, which takes about 2-3 minutes on 8 cores (longer on fewer)."
    echo "   Later builds recompile only what changed. A first set-up also downloads the pinned"
    echo "   libraries (pandas, LightGBM, ...) before the build starts."
fi
set +e
"$VENV/bin/python" -m pip install -v --no-build-isolation ".[test]" 2>&1 | tee "$log" |
    { grep --line-buffered -E '^ +\[[0-9]+/[0-9]+\] ' | sed -u 's/^ *//' || true; }
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
    echo "== Build failed; its errors (the whole output is in $log):" >&2
    { grep -E -B2 -A6 "error:|Error:" "$log" || tail -n 40 "$log"; } | head -n 80 >&2
    exit "$status"
fi
echo "== velmora is installed in $VENV ($((SECONDS - start)) s)"
