#!/usr/bin/env bash
# Regenerates src/resources/assets/logo.ico (16 to 256 px) from logo.svg.
set -euo pipefail
cd "$(dirname "$0")/.."
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
g++ -std=c++20 -O1 -fPIC scripts/logo_ico.cpp -o "$TMP/logo_ico" $(pkg-config --cflags --libs Qt6Gui Qt6Svg)
QT_QPA_PLATFORM=offscreen "$TMP/logo_ico" src/resources/assets/logo.svg src/resources/assets/logo.ico
