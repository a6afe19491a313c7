/*
 * Holds the PowerShell scripts through which the program handles elevation, the user's proxy
 * settings, engine processes, tunnel leftovers and occupied ports. Values reach a script through
 * environment variables and are not pasted into its text, so paths and names need no quoting.
 * Results come back on standard output, mostly as compact JSON. Shared pieces are macros because
 * QStringLiteral needs adjacent literals that join at compile time. Enabling the proxy reports the
 * earlier settings, and disabling it takes such values back through the environment, so the caller
 * has to keep them in between.
 */
#include "services/vpn_service_windows_scripts.h"

namespace windows_scripts {

// Parts shared by several scripts.
#define VELINOR_INTERNET_SETTINGS "$key = 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings'\n"
// Programs already running do not notice a registry write by themselves, so this has to come after
// the proxy values are set. The results of the two calls are discarded: a refused notification
// does not undo or stop the change.
#define VELINOR_NOTIFY_WININET                                                                                        \
    "$signature = '[DllImport(\"wininet.dll\", SetLastError = true)] public static extern bool "                      \
    "InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);'\n"                     \
    "$wininet = Add-Type -MemberDefinition $signature -Name 'VelinorWinInet' -Namespace 'Velinor' -PassThru\n"       \
    "[void]$wininet::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0)\n"                                      \
    "[void]$wininet::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0)\n"
// Processes of known engines not started by us: their command line lacks the
// configuration path pattern (compared as plain text, ignoring case).
#define VELINOR_FOREIGN_PROCESSES                                                                                     \
    "$pattern = [string]$env:VELINOR_CONFIG_PATTERN\n"                                                               \
    "$engineNames = '^(Hiddify|Happ|sing-box|xray|v2ray|clash|clash-meta|mihomo|nekobox|nekoray|v2rayN)\\.exe$'\n"    \
    "$foreign = @(Get-CimInstance Win32_Process -ErrorAction SilentlyContinue | Where-Object {\n"                     \
    "    $_.Name -match $engineNames -and -not ($pattern.Length -gt 0 -and $_.CommandLine -and\n"                     \
    "        $_.CommandLine.IndexOf($pattern, [System.StringComparison]::OrdinalIgnoreCase) -ge 0)\n"                 \
    "} | Select-Object 'ProcessId', 'Name', 'ExecutablePath')\n"
// PowerShell writes to a pipe in the console's code page unless told
// otherwise; the runner reads UTF-8 (paths and names may be Cyrillic).
#define VELINOR_UTF8_OUTPUT "try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}\n"
// Anchored at both ends: velinor-tun-0042 and sing-box-tun match, velinor-tun-x does not. It has
// to follow the names built in _nextRuntimeTunConfig, or probe and cleanup would miss the adapter.
#define VELINOR_TUN_ADAPTERS "$adapterPattern = '^(sing-box-tun|velinor-tun-\\d+)$'\n"

// Asks about the rights of the running process, not of the account: an administrator's process
// that was not elevated under UAC gets 'false'. The answer is plain lower-case text.
const QString adminCheck = QStringLiteral(
    "# velinor:admin-check\n"
    VELINOR_UTF8_OUTPUT
    "$identity = [Security.Principal.WindowsIdentity]::GetCurrent()\n"
    "$principal = New-Object Security.Principal.WindowsPrincipal($identity)\n"
    "if ($principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) { 'true' } else { 'false' }\n");

// With 'Stop', a declined UAC prompt ends the script in an error instead of passing as success.
// Start-Process does not wait, so a normal end means only that the new process was started. It
// learns the old process from its argument: for 4242 that is --velinor-elevated-handoff=4242.
const QString elevatedRelaunch = QStringLiteral(
    "# velinor:elevated-relaunch\n"
    VELINOR_UTF8_OUTPUT
    "$ErrorActionPreference = 'Stop'\n"
    "$exe = $env:VELINOR_ELEVATE_EXE\n"
    "$dir = $env:VELINOR_ELEVATE_DIR\n"
    "$parent = [int]$env:VELINOR_ELEVATE_PARENT_PID\n"
    "$argument = '--velinor-elevated-handoff=' + $parent\n"
    "Start-Process -FilePath $exe -WorkingDirectory $dir -ArgumentList $argument -Verb RunAs | Out-Null\n");

// The port is checked before anything is written; a missing variable becomes 0 and is refused. The
// old values have to be read before the two writes. A value that did not exist is left out of
// "previous", which keeps "absent" apart from 0: with only ProxyEnable = 0 set before, it is
// {"ProxyEnable":0}. The settings are read again at the end, so the report shows what is stored
// and not what was asked for. AutoConfigURL is reported but not changed.
const QString systemProxyEnable = QStringLiteral(
    "# velinor:system-proxy-enable\n"
    VELINOR_UTF8_OUTPUT
    "$ErrorActionPreference = 'Stop'\n"
    VELINOR_INTERNET_SETTINGS
    "$port = [int]$env:VELINOR_PROXY_PORT\n"
    "if ($port -lt 1 -or $port -gt 65535) { throw 'proxy port out of range' }\n"
    "$before = Get-ItemProperty -Path $key -ErrorAction SilentlyContinue\n"
    "$previous = [ordered]@{}\n"
    "if ($before -and $null -ne $before.PSObject.Properties['ProxyEnable']) { $previous['ProxyEnable'] = $before.ProxyEnable }\n"
    "if ($before -and $null -ne $before.PSObject.Properties['ProxyServer']) { $previous['ProxyServer'] = $before.ProxyServer }\n"
    "Set-ItemProperty -Path $key -Name ProxyEnable -Value 1 -Type DWord\n"
    "Set-ItemProperty -Path $key -Name ProxyServer -Value ('127.0.0.1:' + $port) -Type String\n"
    VELINOR_NOTIFY_WININET
    "$after = Get-ItemProperty -Path $key -ErrorAction SilentlyContinue\n"
    "[ordered]@{ ProxyEnable = $after.ProxyEnable; ProxyServer = $after.ProxyServer; "
    "AutoConfigURL = $after.AutoConfigURL; previous = $previous } | ConvertTo-Json -Depth 4 -Compress\n");

const QString systemProxyDisable = QStringLiteral(
    "# velinor:system-proxy-disable\n"
    VELINOR_UTF8_OUTPUT
    "$ErrorActionPreference = 'Stop'\n"
    VELINOR_INTERNET_SETTINGS
    "$expected = [string]$env:VELINOR_PROXY_EXPECTED\n"
    "$restoreEnable = [string]$env:VELINOR_PROXY_RESTORE_ENABLE\n"
    "$restoreServer = [string]$env:VELINOR_PROXY_RESTORE_SERVER\n"
    "$current = Get-ItemProperty -Path $key -ErrorAction SilentlyContinue\n"
    "$enable = $null\n"
    "$server = $null\n"
    "if ($current) { $enable = $current.ProxyEnable; $server = $current.ProxyServer }\n"
    "if ($expected.Length -gt 0) {\n"
    "    $ours = \"$enable\" -eq '1' -and [string]::Equals([string]$server, $expected, [System.StringComparison]::Ordinal)\n"
    "} else {\n"
    "    $ours = \"$enable\" -eq '1' -and ([string]$server) -match '(127\\.0\\.0\\.1|localhost):20(8[0-9]|9[0-9])(?![0-9])'\n"
    "}\n"
    "if (-not $ours) {\n"
    "    [ordered]@{ changed = $false; reason = 'not_ours' } | ConvertTo-Json -Compress\n"
    "    exit 0\n"
    "}\n"
    "if ($restoreEnable.StartsWith('value:')) {\n"
    "    Set-ItemProperty -Path $key -Name ProxyEnable -Value ([int]$restoreEnable.Substring(6)) -Type DWord\n"
    "} elseif ($restoreEnable -eq 'absent') {\n"
    "    Remove-ItemProperty -Path $key -Name ProxyEnable -ErrorAction SilentlyContinue\n"
    "} else {\n"
    "    Set-ItemProperty -Path $key -Name ProxyEnable -Value 0 -Type DWord\n"
    "}\n"
    "if ($restoreServer.StartsWith('value:')) {\n"
    "    Set-ItemProperty -Path $key -Name ProxyServer -Value $restoreServer.Substring(6) -Type String\n"
    "} else {\n"
    "    Remove-ItemProperty -Path $key -Name ProxyServer -ErrorAction SilentlyContinue\n"
    "}\n"
    VELINOR_NOTIFY_WININET
    "[ordered]@{ changed = $true; restoredEnable = $restoreEnable.Split(':')[0]; "
    "restoredServer = $restoreServer.Split(':')[0] } | ConvertTo-Json -Compress\n");

// Reads without changing anything. A setting that does not exist comes out as null, and so do all
// three if the key cannot be read.
const QString systemProxySnapshot = QStringLiteral(
    "# velinor:system-proxy-snapshot\n"
    VELINOR_UTF8_OUTPUT
    VELINOR_INTERNET_SETTINGS
    "$current = Get-ItemProperty -Path $key -ErrorAction SilentlyContinue\n"
    "[ordered]@{ ProxyEnable = $current.ProxyEnable; ProxyServer = $current.ProxyServer; "
    "AutoConfigURL = $current.AutoConfigURL } | ConvertTo-Json -Compress\n");

// Prints nothing when no such process is found, so empty output is a normal answer. A single
// process comes out as one JSON object and several as an array; the reader has to accept both.
// With an empty pattern, or for a process whose command line cannot be read, a listed engine
// counts as foreign, our own included.
const QString foreignEngines = QStringLiteral(
    "# velinor:foreign-engines\n"
    VELINOR_UTF8_OUTPUT
    VELINOR_FOREIGN_PROCESSES
    "if ($foreign.Count -gt 0) { $foreign | ConvertTo-Json -Depth 4 -Compress }\n");

// The reverse of the foreign test, and in doubt it leaves a process alone: the command line must
// be readable and contain the pattern. The length check is essential, because IndexOf finds an
// empty string at 0 and every engine with a readable command line would be ended. Errors from
// Stop-Process are silenced, so "stopped" counts attempts.
const QString killOwnedSingBox = QStringLiteral(
    "# velinor:kill-owned-singbox\n"
    VELINOR_UTF8_OUTPUT
    "$pattern = [string]$env:VELINOR_CONFIG_PATTERN\n"
    "$stopped = 0\n"
    "if ($pattern.Length -gt 0) {\n"
    "    foreach ($engine in @(Get-CimInstance Win32_Process -Filter \"name = 'sing-box.exe'\" -ErrorAction SilentlyContinue)) {\n"
    "        if ($engine.CommandLine -and\n"
    "            $engine.CommandLine.IndexOf($pattern, [System.StringComparison]::OrdinalIgnoreCase) -ge 0) {\n"
    "            Stop-Process -Id $engine.ProcessId -Force -ErrorAction SilentlyContinue\n"
    "            $stopped++\n"
    "        }\n"
    "    }\n"
    "}\n"
    "[ordered]@{ stopped = $stopped } | ConvertTo-Json -Compress\n");

// Hidden adapters are searched too, so a leftover that is not shown normally is still found. Only
// the first match is reported. A failing query looks the same as no adapter, because its errors
// are silenced.
const QString tunProbe = QStringLiteral(
    "# velinor:tun-probe\n"
    VELINOR_UTF8_OUTPUT
    VELINOR_TUN_ADAPTERS
    "$adapter = Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -match $adapterPattern } |\n"
    "    Select-Object -First 1\n"
    "if ($adapter) {\n"
    "    [ordered]@{ found = $true; adapter = [ordered]@{ Name = $adapter.Name; "
    "InterfaceDescription = $adapter.InterfaceDescription; Status = \"$($adapter.Status)\"; ifIndex = $adapter.ifIndex } } |\n"
    "        ConvertTo-Json -Depth 4 -Compress\n"
    "} else {\n"
    "    [ordered]@{ found = $false } | ConvertTo-Json -Compress\n"
    "}\n");

// Leaves everything alone while a foreign engine runs, since a matching adapter could be in use by
// it. Our own engine does not hold it back, so it has to be stopped first or its live tunnel would
// lose routes and addresses. Each IPv4 route or address is noted, removed, and then looked up
// again; that lookup, not the outcome of the commands, decides between the removed and failed
// lists. Default routes and addresses get a second try through route.exe and netsh. The adapters
// themselves stay and are listed as they were read at the start.
const QString tunCleanup = QStringLiteral(
    "# velinor:tun-cleanup\n"
    VELINOR_UTF8_OUTPUT
    VELINOR_FOREIGN_PROCESSES
    "if ($foreign.Count -gt 0) {\n"
    "    [ordered]@{ skipped = $true; reason = 'foreign_engine_present'; activeEngines = $foreign } |\n"
    "        ConvertTo-Json -Depth 4 -Compress\n"
    "    exit 0\n"
    "}\n"
    VELINOR_TUN_ADAPTERS
    "$addressPattern = '^(172\\.19\\.|198\\.18\\.)'\n"
    "$adapters = @(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.Name -match $adapterPattern })\n"
    "$removedRoutes = @()\n"
    "$failedRoutes = @()\n"
    "$removedAddresses = @()\n"
    "$failedAddresses = @()\n"
    "foreach ($adapter in $adapters) {\n"
    "    $routes = @(Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $adapter.ifIndex -ErrorAction SilentlyContinue | Where-Object {\n"
    "        $_.DestinationPrefix -eq '0.0.0.0/0' -or $_.NextHop -match $addressPattern -or $_.InterfaceAlias -match $adapterPattern })\n"
    "    foreach ($route in $routes) {\n"
    "        $note = [ordered]@{ interfaceAlias = $route.InterfaceAlias; interfaceIndex = $route.InterfaceIndex; "
    "destinationPrefix = $route.DestinationPrefix; nextHop = $route.NextHop; routeMetric = $route.RouteMetric }\n"
    "        Remove-NetRoute -InputObject $route -Confirm:$false -ErrorAction SilentlyContinue\n"
    "        if ($route.DestinationPrefix -eq '0.0.0.0/0') {\n"
    "            & route.exe delete 0.0.0.0 mask 0.0.0.0 $route.NextHop if $route.InterfaceIndex 2>$null | Out-Null\n"
    "        }\n"
    "        $left = Get-NetRoute -AddressFamily IPv4 -InterfaceIndex $route.InterfaceIndex -DestinationPrefix $route.DestinationPrefix "
    "-NextHop $route.NextHop -ErrorAction SilentlyContinue\n"
    "        if ($left) { $failedRoutes += $note } else { $removedRoutes += $note }\n"
    "    }\n"
    "    $addresses = @(Get-NetIPAddress -AddressFamily IPv4 -InterfaceIndex $adapter.ifIndex -ErrorAction SilentlyContinue | Where-Object {\n"
    "        $_.IPAddress -match $addressPattern -or $_.InterfaceAlias -match $adapterPattern })\n"
    "    foreach ($address in $addresses) {\n"
    "        $note = [ordered]@{ interfaceAlias = $address.InterfaceAlias; interfaceIndex = $address.InterfaceIndex; "
    "ipAddress = $address.IPAddress; prefixLength = $address.PrefixLength; addressState = \"$($address.AddressState)\" }\n"
    "        Remove-NetIPAddress -InputObject $address -Confirm:$false -ErrorAction SilentlyContinue\n"
    "        & netsh interface ip delete address ('name=' + $address.InterfaceAlias) ('addr=' + $address.IPAddress) 2>$null | Out-Null\n"
    "        $left = Get-NetIPAddress -AddressFamily IPv4 -InterfaceIndex $address.InterfaceIndex -IPAddress $address.IPAddress "
    "-ErrorAction SilentlyContinue\n"
    "        if ($left) { $failedAddresses += $note } else { $removedAddresses += $note }\n"
    "    }\n"
    "}\n"
    "$adapterList = @($adapters | ForEach-Object { [ordered]@{ Name = $_.Name; InterfaceDescription = $_.InterfaceDescription; "
    "Status = \"$($_.Status)\"; ifIndex = $_.ifIndex } })\n"
    "[ordered]@{ skipped = $false; adapters = $adapterList; removedRoutes = $removedRoutes; failedRoutes = $failedRoutes; "
    "removedAddresses = $removedAddresses; failedAddresses = $failedAddresses } | ConvertTo-Json -Depth 4 -Compress\n");

const QString portSnapshot = QStringLiteral(
    "# velinor:port-snapshot\n"
    VELINOR_UTF8_OUTPUT
    "Get-NetTCPConnection -ErrorAction SilentlyContinue | Where-Object {\n"
    "    ($_.LocalAddress -eq '127.0.0.1' -or $_.LocalAddress -eq '0.0.0.0') -and (\n"
    "        ($_.LocalPort -ge 2080 -and $_.LocalPort -le 2099) -or ($_.LocalPort -ge 9090 -and $_.LocalPort -le 9099) -or\n"
    "        ($_.LocalPort -ge 19090 -and $_.LocalPort -le 19140)) } |\n"
    "    Select-Object 'LocalAddress', 'LocalPort', @{ Name = 'State'; Expression = { \"$($_.State)\" } }, 'OwningProcess' |\n"
    "    ConvertTo-Json -Depth 4 -Compress\n");

#undef VELINOR_INTERNET_SETTINGS
#undef VELINOR_NOTIFY_WININET
#undef VELINOR_FOREIGN_PROCESSES
#undef VELINOR_TUN_ADAPTERS
#undef VELINOR_UTF8_OUTPUT

// Each name repeats the marker in its script's first line, and a new script has to be added here
// by hand. Do not call this while other files' static objects are being initialised: the strings
// above may not be built yet.
QList<QPair<QString, QString>> all()
{
    return {{QStringLiteral("admin-check"), adminCheck},
            {QStringLiteral("elevated-relaunch"), elevatedRelaunch},
            {QStringLiteral("system-proxy-enable"), systemProxyEnable},
            {QStringLiteral("system-proxy-disable"), systemProxyDisable},
            {QStringLiteral("system-proxy-snapshot"), systemProxySnapshot},
            {QStringLiteral("foreign-engines"), foreignEngines},
            {QStringLiteral("kill-owned-singbox"), killOwnedSingBox},
            {QStringLiteral("tun-probe"), tunProbe},
            {QStringLiteral("tun-cleanup"), tunCleanup},
            {QStringLiteral("port-snapshot"), portSnapshot}};
}

} // namespace windows_scripts
