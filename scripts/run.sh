#!/usr/bin/env bash
# Installs what is missing, builds and runs the client (under Xvfb without a display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh default
BIN=build/default/velinor
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24" "$BIN" "$@"
fi
exec "$BIN" "$@"
