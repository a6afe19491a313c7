#!/usr/bin/env bash
# Memory through navigation on the user's path: bench/navigation_memory_window
# (the client's own start-up and window) on xcb under Xvfb, with a real
# keyring in a private D-Bus session and a fresh home, signed in on the trial
# backend, clicked 10 warm-up and 50 measured trips between home and
# "Маршрутизация" and between home and "Профиль", not connected and connected
# through the test engine. Prints the live heap's growth a trip for each and
# exits non-zero when one is over 1 KB.
# Usage: bench/navigation_memory.sh [build dir] [extra options of the program]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/default}"
shift || true
PROGRAM="$BUILD/bench/navigation_memory_window"
BACKEND="$BUILD/tests/support/tools/velinor-fake-backend"
STAND_IN="$BUILD/tests/support/tools/velinor-fake-singbox"
for program in "$PROGRAM" "$BACKEND" "$STAND_IN"; do
  [ -x "$program" ] || { echo "missing $program: bash scripts/build.sh default" >&2; exit 2; }
done
for tool in xvfb-run gnome-keyring-daemon dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "missing $tool: bash scripts/deps.sh" >&2; exit 2; }
done

# The engine as scripts/run.sh gives it to the trial client: beside the program.
ENGINE_LINK="$(bash scripts/trial-engine.sh "$(dirname "$PROGRAM")" "$STAND_IN" 2>/dev/null)"
cleanup() { [ -n "$ENGINE_LINK" ] && [ -L "$ENGINE_LINK" ] && rm -f "$ENGINE_LINK" || true; }
trap cleanup EXIT INT TERM

status=0
for connected in "" "--connected"; do
  for route in /routing /profile; do
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
      sh tests/support/run_with_keyring.sh "$PWD/$PROGRAM" --backend "$PWD/$BACKEND" --route "$route" \
      ${connected:+"$connected"} "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=1
  done
done
exit "$status"
