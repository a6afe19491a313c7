#!/usr/bin/env bash
# Gives the local trial client an engine to run:
#   scripts/trial-engine.sh CLIENT_DIR STAND_IN
# The client takes the sing-box beside it, else (when not run as root) the one
# on PATH. Where there is neither, this links STAND_IN (the test engine
# velinor-fake-singbox) beside the client as "sing-box", says so on standard
# error and prints the link's path on standard output; the caller removes the
# link when the client has ended.
set -euo pipefail
client_dir="$(cd "$1" && pwd)"
stand_in="$(readlink -f "$2")"
beside="$client_dir/sing-box"

# A link of an earlier run that ended without removing it is no engine.
if [ -L "$beside" ] && [ "$(readlink -f "$beside")" = "$stand_in" ]; then
  rm -f "$beside"
fi
if [ -e "$beside" ]; then
  echo "engine: $beside" >&2
  exit 0
fi
if on_path="$(command -v sing-box)" && [ "${on_path#/}" != "$on_path" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "engine: $on_path (from PATH)" >&2
    exit 0
  fi
  echo "$on_path is not used: run as root, the client takes its engine only from beside itself" >&2
fi
[ -x "$stand_in" ] || { echo "no engine and no test engine at $stand_in" >&2; exit 1; }
ln -s "$stand_in" "$beside"
cat >&2 <<MESSAGE
No sing-box beside the trial client or on PATH: the trial runs the test engine
velinor-fake-singbox in its place ($beside). It carries traffic to loopback
destinations only; README.md says how to use a real sing-box.
MESSAGE
printf '%s\n' "$beside"
