// The fixed PowerShell scripts of the Windows engine backend. Each begins
// with the marker line "# velinor:<name>"; variable input reaches a script
// only through the environment variables it names.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace windows_scripts {
// Prints 'true' when the current identity is in the Administrators role.
extern const QString adminCheck;
// VELINOR_ELEVATE_EXE, VELINOR_ELEVATE_DIR, VELINOR_ELEVATE_PARENT_PID:
// starts the executable elevated (consent prompt); fails when refused.
extern const QString elevatedRelaunch;
// VELINOR_PROXY_PORT: points the per-user proxy at 127.0.0.1:<port> and
// prints the new values with the previous ones under "previous" (a value
// that was not set is left out).
extern const QString systemProxyEnable;
// VELINOR_PROXY_EXPECTED, VELINOR_PROXY_RESTORE_ENABLE, VELINOR_PROXY_RESTORE_SERVER:
// only while the proxy is on and set to the expected server exactly (with no
// expected server: to 127.0.0.1 or localhost on one of our ports 2080-2099),
// puts back each previous value ("value:<v>", "absent": removed, "unknown":
// off and removed).
extern const QString systemProxyDisable;
// Prints ProxyEnable, ProxyServer and AutoConfigURL.
extern const QString systemProxySnapshot;
// VELINOR_CONFIG_PATTERN: known engines whose command line lacks the pattern.
extern const QString foreignEngines;
// VELINOR_CONFIG_PATTERN: stops sing-box.exe processes whose command line
// holds the pattern; prints {"stopped": n}.
extern const QString killOwnedSingBox;
// Prints {"found": true, "adapter": ...} for a leftover engine TUN adapter.
extern const QString tunProbe;
// VELINOR_CONFIG_PATTERN: removes the routes and addresses of leftover engine
// TUN adapters unless a foreign engine runs.
extern const QString tunCleanup;
// Prints the TCP sockets on the engine's local port ranges.
extern const QString portSnapshot;

// Every script with its name, for checks over all of them.
QList<QPair<QString, QString>> all();
} // namespace windows_scripts
