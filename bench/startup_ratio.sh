#!/usr/bin/env bash
# Start-up of the client against a bare Qt Widgets window: interleaved cold
# runs, each in a fresh home, exec to "main.run_app" in the client's start-up
# trace and exec to a shown window for the bare one. Prints both medians and
# their ratio. Usage: bench/startup_ratio.sh [runs] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-10}"
BUILD="${2:-build/default}"
CLIENT="$BUILD/velinor"
BARE="$BUILD/bench/startup_bare_window"
for program in "$CLIENT" "$BARE"; do
  [ -x "$program" ] || { echo "missing $program: bash scripts/build.sh default" >&2; exit 2; }
done
exec python3 - "$RUNS" "$CLIENT" "$BARE" <<'PY'
import datetime, os, shutil, statistics, subprocess, sys, tempfile, time

runs, client, bare = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def environment(home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
               XDG_RUNTIME_DIR=home + "/run")
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    os.makedirs(home + "/run", mode=0o700)
    return env

def trace_time(home):
    for folder, _, files in os.walk(home):
        if "velinor-vrask-startup.log" in files:
            with open(os.path.join(folder, "velinor-vrask-startup.log"), encoding="utf-8") as log:
                for line in log:
                    if line.split()[2:3] == ["main.run_app"]:
                        stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%f")
                        return stamp.timestamp() * 1000
    return None

def run_client():
    home = tempfile.mkdtemp(prefix="velinor-startup-")
    try:
        started = time.time() * 1000
        process = subprocess.Popen([client], env=environment(home),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                reached = trace_time(home)
                if reached is not None:
                    return reached - started
                if process.poll() is not None:
                    break
                time.sleep(0.01)
            raise SystemExit("the client did not reach main.run_app")
        finally:
            process.kill()
            process.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)

def run_bare():
    home = tempfile.mkdtemp(prefix="velinor-startup-")
    try:
        started = time.time() * 1000
        out = subprocess.run([bare], env=environment(home), capture_output=True, text=True, timeout=30, check=True)
        return float(out.stdout.split()[0]) - started
    finally:
        shutil.rmtree(home, ignore_errors=True)

run_client(); run_bare()  # warm the page cache for both
clients, bares = [], []
for _ in range(runs):
    clients.append(run_client())
    bares.append(run_bare())
client_median, bare_median = statistics.median(clients), statistics.median(bares)
print(f"client exec -> main.run_app: median {client_median:.0f} ms  ({' '.join(f'{v:.0f}' for v in clients)})")
print(f"bare window exec -> shown:   median {bare_median:.0f} ms  ({' '.join(f'{v:.0f}' for v in bares)})")
print(f"ratio: {client_median / bare_median:.2f}")
PY
