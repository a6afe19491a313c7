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
# The unlocked keyring may take its bus name only after the command has
# returned; a call before that would have the bus start a second, locked one.
dbus-run-session -- sh -c 'eval $(echo -n pw | gnome-keyring-daemon --unlock --components=secrets)
    for i in $(seq 600); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true && break
        sleep 0.05
    done
    exec "$0" "$@"' \
    "$program" "$@" || status=$?
exit "$status"
