#!/usr/bin/env bash
# Installs what is missing, builds everything with the "ci" preset (-O1, in
# build/ci; what ships is the default Release build) and runs every test
# headless, with the MinGW type-check of the Windows code beside the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh ci
BUILD=build/ci

# Windows code: the Win32-only layers (*_win32.cpp, never built here) and every
# other file with a Windows branch (*_windows.cpp, Q_OS_WIN, _WIN32), whose
# Windows side this build never compiles. Each is type-checked with the MinGW
# cross-compiler and listed. Files that include only system headers and other
# *_win32.h headers are checked bare (they must stay Qt-free); the others see the
# Qt, QCoro and JSON headers of this machine and the build's generated headers.
windows_sources() {
  {
    find src -name '*_win32.cpp' -o -name '*_windows.cpp'
    grep -rlE --include='*.cpp' 'Q_OS_WIN|_WIN32' src || true
  } | sort -u
}

mingw_check() {
  local status=0 checked=0 failed=0
  QT_INC="$(pkg-config --variable=includedir Qt6Core 2>/dev/null || echo /usr/include/x86_64-linux-gnu/qt6)"
  SHIM="$BUILD/mingw-shim"
  mkdir -p "$SHIM"
  ln -sfn /usr/include/nlohmann "$SHIM/nlohmann"
  ln -sfn /usr/include/yaml-cpp "$SHIM/yaml-cpp"
  QT_FLAGS=(-isystem "$QT_INC")
  for module in QtCore QtGui QtWidgets QtNetwork QtSvg; do
    QT_FLAGS+=(-isystem "$QT_INC/$module")
  done
  QT_FLAGS+=(-isystem /usr/include/qcoro6 -isystem /usr/include/qcoro6/qcoro -isystem "$SHIM"
             "-I$BUILD/generated" "-I$BUILD/src/velinor_core_autogen/include")
  local sources
  sources="$(windows_sources)"
  if [ -z "$sources" ]; then
    echo "mingw: no Windows source found under src/" >&2
    return 1
  fi
  for src in $sources; do
    local flags=()
    if grep -E '^#include "' "$src" | grep -qv '_win32\.h"'; then
      flags=("${QT_FLAGS[@]}")
    fi
    if x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Isrc "${flags[@]}" "$src"; then
      echo "mingw: checked $src"
    else
      echo "mingw: FAILED $src"
      failed=$((failed + 1))
      status=1
    fi
    checked=$((checked + 1))
  done
  echo "mingw: $checked Windows files type-checked, $failed failed"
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
  [ "$mingw_status" -eq 0 ] || echo "MinGW type-check of the Windows code failed" >&2
fi
[ "$test_status" -eq 0 ] && [ "$mingw_status" -eq 0 ]
