#!/usr/bin/env bash
# Installs what is missing, builds the local trial and runs the client against
# velinor-fake-backend on loopback (under Xvfb without a display). The backend
# is stopped when the client exits. Without a sing-box beside the client or on
# PATH the client runs the test engine velinor-fake-singbox in its place
# (scripts/trial-engine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velinor-ccache}"
export CCACHE_BASEDIR="$PWD"
cmake --preset trial >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one a core (as scripts/build.sh).
cmake --build --preset trial --target velinor velinor-fake-backend velinor-fake-singbox \
  --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

BIN=build/trial/velinor
FAKE_BACKEND=build/trial/tests/support/tools/velinor-fake-backend
STAND_IN_ENGINE=build/trial/tests/support/tools/velinor-fake-singbox
# The same ports as the "trial" preset (its delay-test addresses are the
# backend's plain HTTP check port).
PORT=18443
CHECK_PORT=18444

RUN_DIR="$(mktemp -d)"
# The backend's CA for this run; the trial build trusts the file that this
# variable (the preset's VELINOR_TRUSTED_CA_ENV) names.
CA_FILE="$RUN_DIR/velinor-trial-ca.pem"
export VELINOR_TRIAL_CA_FILE="$CA_FILE"
# Extra backend options, e.g. VELINOR_TRIAL_BACKEND_ARGS="--offer-update 1.0.1"
# (add --corrupt-update for a file that fails its check).
read -r -a EXTRA_BACKEND_ARGS <<<"${VELINOR_TRIAL_BACKEND_ARGS:-}"
"$FAKE_BACKEND" --port "$PORT" --check-port "$CHECK_PORT" --ca-out "$CA_FILE" "${EXTRA_BACKEND_ARGS[@]}" >"$RUN_DIR/backend.log" 2>&1 &
BACKEND_PID=$!
KEYRING_PID=""
BUS_PID=""
ENGINE_LINK=""
cleanup() {
  kill "$BACKEND_PID" 2>/dev/null || true
  wait "$BACKEND_PID" 2>/dev/null || true
  [ -n "$ENGINE_LINK" ] && [ -L "$ENGINE_LINK" ] && rm -f "$ENGINE_LINK" || true
  # Only what this script started, by process id.
  [ -n "$KEYRING_PID" ] && kill "$KEYRING_PID" 2>/dev/null || true
  [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null || true
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT INT TERM

# On Linux the client keeps the sign-in in the Secret Service. Without one on
# the session bus (a bare Xvfb or SSH session) storing it would wait for a
# keyring prompt nobody sees, so this run gets a private session bus with a
# keyring of its own: unlocked with a random password, kept in the run's
# folder and gone when the client exits (sign in again on the next run).
secret_service_running() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
if ! secret_service_running; then
  mkdir -m 700 "$RUN_DIR/keyring" "$RUN_DIR/runtime"
  { read -r bus_address; read -r BUS_PID; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS="$bus_address"
  head -c 32 /dev/urandom | base64 | tr -d '\n' |
    XDG_DATA_HOME="$RUN_DIR/keyring" XDG_RUNTIME_DIR="$RUN_DIR/runtime" \
      gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon takes its bus name a moment after it returns: wait for it (at
  # most 10 s), and let no failed lookup end the script.
  for _ in $(seq 1 100); do
    secret_service_running && break
    sleep 0.1
  done
  KEYRING_PID="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }' || true)"
  if [ -z "$KEYRING_PID" ]; then
    echo "the private keyring did not start; signing in will fail" >&2
  fi
fi

for _ in $(seq 1 300); do
  grep -q '^listening ' "$RUN_DIR/backend.log" && break
  if ! kill -0 "$BACKEND_PID" 2>/dev/null; then
    cat "$RUN_DIR/backend.log" >&2
    echo "velinor-fake-backend did not start" >&2
    exit 1
  fi
  sleep 0.1
done
grep -m1 '^listening ' "$RUN_DIR/backend.log" || { echo "velinor-fake-backend is not listening" >&2; exit 1; }

ENGINE_LINK="$(bash scripts/trial-engine.sh "$(dirname "$BIN")" "$STAND_IN_ENGINE")"

status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x900x24" "$BIN" "$@" || status=$?
else
  "$BIN" "$@" || status=$?
fi
exit "$status"
