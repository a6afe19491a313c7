#!/bin/sh
# Inside a private D-Bus session: starts an unlocked gnome-keyring, waits until
# it owns its bus name, then runs the command given.
# The unlocked keyring may take its bus name only after the daemon's command
# has returned; a call before that would have the bus start a second, locked
# keyring that asks for a password nobody can give.
eval $(echo -n pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null
for i in $(seq 600); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true && break
    sleep 0.05
done
exec "$@"
