#!/usr/bin/env bash
# Installs what is missing, builds everything with the "ci" preset (-O1, in
# build/ci; what ships is the default Release build) and runs every test
# headless, with the MinGW type-check of the Win32 layers beside the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh ci
BUILD=build/ci

# Win32-only layers: type-check them with the MinGW cross-compiler. Files that
# include only system headers and other *_win32.h headers are checked bare (they
# must stay Qt-free); the others see the Qt, QCoro and JSON headers of this machine.
mingw_check() {
  local status=0
  QT_INC="$(pkg-config --variable=includedir Qt6Core 2>/dev/null || echo /usr/include/x86_64-linux-gnu/qt6)"
  SHIM="$BUILD/mingw-shim"
  mkdir -p "$SHIM"
  ln -sfn /usr/include/nlohmann "$SHIM/nlohmann"
  QT_FLAGS=(-isystem "$QT_INC" -isystem "$QT_INC/QtCore" -isystem /usr/include/qcoro6
            -isystem /usr/include/qcoro6/qcoro -isystem "$SHIM" "-I$BUILD/generated")
  for src in $(git ls-files 'src/**/*_win32.cpp' 2>/dev/null || true); do
    if grep -E '^#include "' "$src" | grep -qv '_win32\.h"'; then
      x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Isrc "${QT_FLAGS[@]}" "$src" || status=1
    else
      x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Isrc "$src" || status=1
    fi
  done
  return "$status"
}

MINGW_PID=""
MINGW_LOG="$(mktemp)"
trap 'rm -f "$MINGW_LOG"' EXIT
if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  mingw_check >"$MINGW_LOG" 2>&1 &
  MINGW_PID=$!
fi

test_status=0
(
  export QT_QPA_PLATFORM=offscreen
  cd "$BUILD"
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300
) || test_status=$?

mingw_status=0
if [ -n "$MINGW_PID" ]; then
  wait "$MINGW_PID" || mingw_status=$?
  cat "$MINGW_LOG"
  [ "$mingw_status" -eq 0 ] || echo "MinGW type-check of the Win32 layers failed" >&2
fi
[ "$test_status" -eq 0 ] && [ "$mingw_status" -eq 0 ]
