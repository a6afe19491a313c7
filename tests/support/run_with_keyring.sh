#!/bin/sh
# Runs a test program against a real gnome-keyring in a private D-Bus session,
# with HOME and the XDG folders in a fresh temporary folder.
set -eu
program="$1"
shift
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/runtime"
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/.local/share" \
       XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION
export VELINOR_PRIVATE_KEYRING=1
status=0
dbus-run-session -- sh "$(dirname "$0")/keyring_session.sh" \
    "$program" "$@" || status=$?
exit "$status"
