#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh default

# Win32-only layers: type-check them with the MinGW cross-compiler.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  for src in $(git ls-files 'src/**/*_win32.cpp' 2>/dev/null || true); do
    x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Isrc "$src"
  done
fi

export QT_QPA_PLATFORM=offscreen
cd build/default
ctest --output-on-failure --parallel "$(nproc)" --timeout 300
