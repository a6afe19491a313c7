#!/usr/bin/env bash
# Configures and builds with the given CMake preset (default: "default"), with
# CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one a core.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${1:-default}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velinor-ccache}"
export CCACHE_BASEDIR="$PWD"
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
