// Report sections of the machine's side: the Windows snapshot (proxy settings,
// engines, ports, adapters, routes, entry servers, socket pressure), the latest
// engine configurations, and the connections the running engine holds.
#include "services/diagnostic_log_service.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "models/vpn_server.h"
#include "platform/powershell_runner.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service_windows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {

using namespace std::chrono_literals;

// Builds three sections of a diagnostic report by appending lines to a text buffer that the caller
// owns and passes by reference, so it must outlive the awaited task. The first section runs a
// PowerShell script that prints JSON, and a smaller script takes over when the first yields no
// result. The second summarizes the newest engine configuration files. The third reads those files
// again for controller ports and secrets, then asks the local controllers in turn for their
// connections until one answers. Failures inside a section mostly become report lines, so a broken
// part does not cost the rest of the report.
QString reportLine(const QString &text) { return text + QLatin1Char('\n'); }

// Shared by both scripts: quiet queries, the proxy settings, the engine ports.
const QString kSnapshotCommon = QStringLiteral(R"PS(
$ErrorActionPreference = 'SilentlyContinue'
function Get-VelinorQuiet([scriptblock]$Query, $Default) { try { $value = & $Query; if ($null -eq $value) { $Default } else { $value } } catch { $Default } }
$proxy = Get-VelinorQuiet { Get-ItemProperty -Path 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Internet Settings' -ErrorAction Stop | Select-Object 'ProxyEnable', 'ProxyServer', 'AutoConfigURL' } $null
$ports = @(Get-VelinorQuiet { Get-NetTCPConnection -ErrorAction Stop | Where-Object { ($_.LocalAddress -eq '127.0.0.1' -or $_.LocalAddress -eq '0.0.0.0') -and (($_.LocalPort -ge 2080 -and $_.LocalPort -le 2099) -or ($_.LocalPort -ge 9090 -and $_.LocalPort -le 9099) -or ($_.LocalPort -ge 19090 -and $_.LocalPort -le 19140) -or $_.LocalPort -eq 12334) } | ForEach-Object { [pscustomobject]@{ LocalAddress = $_.LocalAddress; LocalPort = $_.LocalPort; State = "$($_.State)"; OwningProcess = $_.OwningProcess } } } @())
function Get-VelinorProcesses([string]$Words) { @(Get-VelinorQuiet { Get-Process -ErrorAction Stop | Where-Object { $_.ProcessName -match $Words } | ForEach-Object { $path = $null; try { $path = $_.Path } catch { }; [pscustomobject]@{ ProcessId = $_.Id; Name = $_.ProcessName + '.exe'; ExecutablePath = $path } } } @()) }
)PS");

// VELINOR_REPORT_ENDPOINTS: "<name>|<host>|<port>[,<port>...]" entries joined by ";".
const QString kSnapshotScript = QStringLiteral("# velinor:report_snapshot") + kSnapshotCommon + QStringLiteral(R"PS(
$words = 'tun|sing|wintun|velinor'
function Test-VelinorTcpEndpoint([string]$Name, [string]$HostName, [int]$Port, [int]$WaitMs = 450) {
  $client = New-Object System.Net.Sockets.TcpClient
  $watch = [System.Diagnostics.Stopwatch]::StartNew()
  $ok = $false; $err = $null
  try {
    $connect = $client.ConnectAsync($HostName, $Port)
    if ($connect.Wait($WaitMs)) { $ok = $client.Connected } else { $err = 'timeout' }
  } catch {
    $err = if ($_.Exception.InnerException) { $_.Exception.InnerException.Message } else { $_.Exception.Message }
  } finally { $client.Close() }
  [pscustomobject]@{ name = $Name; host = $HostName; port = $Port; ok = $ok; ms = [int]$watch.ElapsedMilliseconds; error = $err }
}
$endpoints = @()
foreach ($entry in ("$env:VELINOR_REPORT_ENDPOINTS" -split ';')) {
  $parts = $entry -split '\|'
  if ($parts.Count -lt 3) { continue }
  foreach ($port in ($parts[2] -split ',')) { $endpoints += [pscustomobject]@{ Name = $parts[0]; HostName = $parts[1]; Port = [int]$port } }
}
$processes = Get-VelinorProcesses 'velinor|sing-box|hiddify|xray'
$adapters = @(Get-VelinorQuiet { Get-NetAdapter -IncludeHidden -ErrorAction Stop | Where-Object { $_.Name -match $words -or $_.InterfaceDescription -match $words } | ForEach-Object { [pscustomobject]@{ Name = $_.Name; InterfaceDescription = $_.InterfaceDescription; Status = "$($_.Status)"; ifIndex = $_.ifIndex; InterfaceGuid = "$($_.InterfaceGuid)"; Hidden = $_.Hidden; MacAddress = $_.MacAddress; LinkSpeed = "$($_.LinkSpeed)" } } } @())
$addresses = @(Get-VelinorQuiet { Get-NetIPAddress -AddressFamily IPv4 -IncludeAllCompartments -ErrorAction Stop | Where-Object { $_.InterfaceAlias -match $words -or $_.IPAddress -like '172.19.*' -or $_.IPAddress -like '198.18.*' } | ForEach-Object { [pscustomobject]@{ InterfaceIndex = $_.InterfaceIndex; InterfaceAlias = $_.InterfaceAlias; IPAddress = $_.IPAddress; PrefixLength = $_.PrefixLength; AddressState = "$($_.AddressState)"; PolicyStore = $_.PolicyStore; CompartmentId = $_.CompartmentId } } } @())
$routes = @(Get-VelinorQuiet { Get-NetRoute -AddressFamily IPv4 -IncludeAllCompartments -ErrorAction Stop | Where-Object { $_.DestinationPrefix -eq '0.0.0.0/0' -or $_.InterfaceAlias -match $words -or $_.NextHop -like '172.19.*' -or $_.NextHop -like '198.18.*' } | ForEach-Object { [pscustomobject]@{ DestinationPrefix = $_.DestinationPrefix; NextHop = $_.NextHop; InterfaceAlias = $_.InterfaceAlias; InterfaceIndex = $_.InterfaceIndex; RouteMetric = $_.RouteMetric; PolicyStore = $_.PolicyStore; CompartmentId = $_.CompartmentId } } } @())
$endpointHealth = @($endpoints | ForEach-Object { Test-VelinorTcpEndpoint $_.Name $_.HostName $_.Port })
$socketPressure = Get-VelinorQuiet {
  $owners = @($processes | Where-Object { $_.Name -ieq 'velinor.exe' -or $_.Name -ieq 'sing-box.exe' } | ForEach-Object { $_.ProcessId })
  $connections = @()
  if ($owners.Count -gt 0) { $connections = @(Get-NetTCPConnection -ErrorAction Stop | Where-Object { $owners -contains $_.OwningProcess }) }
  $closeWait = @($connections | Where-Object { "$($_.State)" -eq 'CloseWait' })
  $known = @($endpoints | ForEach-Object { $_.HostName } | Select-Object -Unique)
  [pscustomobject]@{
    total = $connections.Count
    established = @($connections | Where-Object { "$($_.State)" -eq 'Established' }).Count
    closeWait = $closeWait.Count
    timeWait = @($connections | Where-Object { "$($_.State)" -eq 'TimeWait' }).Count
    warning = ($closeWait.Count -ge 32)
    closeWaitByKnownEndpoint = @($closeWait | Where-Object { $known -contains $_.RemoteAddress } | Group-Object { "$($_.RemoteAddress):$($_.RemotePort)" } | ForEach-Object { [pscustomobject]@{ Name = $_.Name; Count = $_.Count } })
  }
} $null
[pscustomobject]@{ proxy = $proxy; processes = $processes; ports = $ports; adapters = $adapters; addresses = $addresses; routes = $routes; endpointHealth = $endpointHealth; socketPressure = $socketPressure } | ConvertTo-Json -Compress -Depth 5
)PS");

// The shared part starts with a line break, which ends the "# velinor:" marker line; without it
// the first statement would be part of that comment. This script leaves out the adapter, address,
// route and endpoint queries and looks for more process names. snapshotFallback = true lets a
// reader tell its JSON from that of the full script.
const QString kSnapshotFallbackScript = QStringLiteral("# velinor:report_snapshot_fallback") + kSnapshotCommon
    + QStringLiteral(R"PS(
$processes = Get-VelinorProcesses 'velinor|sing-box|hiddify|xray|clash|nekoray|v2ray'
[pscustomobject]@{ snapshotFallback = $true; proxy = $proxy; processes = $processes; ports = $ports } | ConvertTo-Json -Compress -Depth 4
)PS");

} // namespace

QList<QPair<QString, QString>> DiagnosticLogService::_windowsSnapshotScripts()
{
    // Gives code outside this file the final script texts, each with a name, since the constants
    // themselves are local to this file.
    return {{QStringLiteral("report-snapshot"), kSnapshotScript},
            {QStringLiteral("report-snapshot-fallback"), kSnapshotFallbackScript}};
}

namespace {

// The entry servers on 443, 2083 and 2096, then the API server on 8443; given
// to the script as data.
QString snapshotEndpoints()
{
    // Builds the string the full script splits on ";", then "|", then ",". Five countries with
    // three ports each plus the API entry make 16 connection tests. They run one after another and
    // wait up to 450 ms each, so about 7.2 s in the worst case; added hosts or ports must still
    // fit in kSnapshotLimit.
    QStringList entries;
    for (const char *code : {"AT", "US", "NL", "DE", "FI"})
        entries << QStringLiteral("%1|%2|443,2083,2096").arg(QLatin1String(code), VpnServer::countryHost(QLatin1String(code)));
    entries << QStringLiteral("API|%1|8443").arg(BackendEndpoints::current().primary.host());
    return entries.join(QLatin1Char(';'));
}

QString snapshotOutput(const ProcessResult &result)
{
    // Output and error text are joined first, so one redaction pass covers both. The JSON is
    // handled as plain text and is never parsed here, so output cut short or mixed with errors
    // still reaches the report.
    return DiagnosticLogService::_redactString(result.stdoutText + result.stderrText).trimmed();
}

// Returns a copy of the member, or a Json that is not an object when the value is no object, the
// key is missing or the member has another type. Calls can therefore be nested without checks in
// between, and one is_object() test at the end is enough.
Json memberObject(const Json &value, const char *key)
{
    if (!value.is_object())
        return Json();
    const auto it = value.find(key);
    return it != value.end() && it->is_object() ? *it : Json();
}

QString readConfigText(const QString &path)
{
    QFile file(path);
    // A file can vanish between listing and reading. The exception lets each caller decide: the
    // config section reports it, while the port search skips the file.
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return QString::fromUtf8(file.readAll());
}

} // namespace

namespace report_snapshot {
// Carries a failure as a value instead of an exception. C++ forbids co_await inside a catch
// handler, so the caller needs a plain value to test before it can await the fallback script.
struct SnapshotRun {
    std::optional<ProcessResult> result;
    QString error;
};

// The script is taken by value so that the text lives in the coroutine's own frame while it is
// suspended. An exception from the run ends up in error and leaves result empty.
QCoro::Task<SnapshotRun> runSnapshotScript(QString script, std::chrono::milliseconds limit)
{
    SnapshotRun run;
    try {
        PowerShellRunner::RunOptions options;
        options.killProcessTree = true;
        QMap<QString, QString> environment;
        // Built inside the try, so a failure while collecting the hosts also becomes an error
        // text. The fallback run gets the variable too, though its script does not read it.
        environment.insert(QStringLiteral("VELINOR_REPORT_ENDPOINTS"), snapshotEndpoints());
        auto running = PowerShellRunner::run(std::move(script), limit, std::move(environment), options);
        run.result = co_await std::move(running);
    } catch (...) {
        run.error = exceptionText(std::current_exception());
    }
    co_return run;
}
} // namespace report_snapshot

// The fallback depends on whether the run gave a result, not on its exit code. A script that ended
// with exit code 1 is reported with that code and its output, and no second script starts.
QCoro::Task<> DiagnosticLogService::_appendWindowsSnapshot(QString &buffer)
{
    buffer += reportLine(QStringLiteral("== windows snapshot =="));
    auto running = report_snapshot::runSnapshotScript(kSnapshotScript, kSnapshotLimit);
    const report_snapshot::SnapshotRun run = co_await std::move(running);
    if (run.result) {
        buffer += reportLine(QStringLiteral("exit_code=") + QString::number(run.result->exitCode));
        buffer += reportLine(snapshotOutput(*run.result));
    } else {
        buffer += reportLine(QStringLiteral("snapshot_error=") + _redactString(run.error));
        co_await _appendFallbackWindowsSnapshot(buffer);
    }
    // The blank line closes the section on both paths, which is why the fallback method adds none
    // itself.
    buffer += QLatin1Char('\n');
}

// Last resort of the snapshot section: a failure here is written as a line and nothing else is
// tried. It writes no heading, because its lines belong to the section its caller has opened.
QCoro::Task<> DiagnosticLogService::_appendFallbackWindowsSnapshot(QString &buffer)
{
    auto running = report_snapshot::runSnapshotScript(kSnapshotFallbackScript, kSnapshotFallbackLimit);
    const report_snapshot::SnapshotRun run = co_await std::move(running);
    if (run.result) {
        buffer += reportLine(QStringLiteral("fallback_exit_code=") + QString::number(run.result->exitCode));
        buffer += reportLine(snapshotOutput(*run.result));
    } else {
        buffer += reportLine(QStringLiteral("snapshot_fallback_error=") + _redactString(run.error));
    }
}

QStringList DiagnosticLogService::_latestTempConfigFiles()
{
    const QString folder = VpnServiceWindows::_engineConfigDir();
    // An empty path must stop here, because QDir takes it as the current working directory and
    // would list unrelated files.
    if (folder.isEmpty())
        return {};
    QDir dir(folder);
    if (!dir.exists())
        return {};
    QStringList files;
    // QDir::Time sorts by modification time with the newest first. Both the limit of five and the
    // port search, where the first file naming a port wins, rely on this order.
    const QFileInfoList entries = dir.entryInfoList({QStringLiteral("velinor_singbox_*.json")},
                                                    QDir::Files | QDir::Hidden, QDir::Time);
    for (const QFileInfo &entry : entries) {
        // Tested before adding, so eight matching files give the five newest.
        if (files.size() == 5)
            break;
        files << entry.absoluteFilePath();
    }
    return files;
}

QCoro::Task<> DiagnosticLogService::_appendLatestTempConfigs(QString &buffer)
{
    buffer += reportLine(QStringLiteral("== latest temp configs =="));
    // One try covers the whole loop: if the second of five files cannot be read, its error line
    // follows and the remaining three are left out. What was already appended stays.
    try {
        for (const QString &path : _latestTempConfigFiles()) {
            const QFileInfo info(path);
            // The path, time and size go out before the file is read, so a later error line can be
            // matched to its file.
            buffer += reportLine(QStringLiteral("-- ") + path);
            // Milliseconds times 1000 give microseconds, the unit handed to Clock::isoLocal:
            // 1700000000123 becomes 1700000000123000.
            const qint64 modified = info.lastModified().toMSecsSinceEpoch() * 1000;
            buffer += reportLine(QStringLiteral("modified=") + Clock::isoLocal(modified) + QStringLiteral(" size=")
                           + QString::number(info.size()));
            // Only a summary of the configuration, passed through _sanitize, goes into the report,
            // not the raw file text.
            const Json summary = summarizeSingBoxConfig(readConfigText(path));
            buffer += reportLine(QString::fromUtf8(json::dumpPretty(_sanitize(summary))));
        }
    } catch (...) {
        buffer += reportLine(QStringLiteral("temp_config_error=") + _redactString(exceptionText(std::current_exception())));
    }
    buffer += QLatin1Char('\n');
    // Nothing is awaited in this method, so this statement is what makes it a coroutine and lets
    // it return a Task.
    co_return;
}

// Returns the ports in the order to try them: those from the newest configurations first, the
// standing port last. It also refills _controllerSecrets, so it has to run before
// controllerSecretFor is asked about these ports.
QCoro::Task<QList<int>> DiagnosticLogService::_windowsControllerCandidatePorts()
{
    static const QRegularExpression portPattern(QStringLiteral("(?::|^)(\\d{2,5})$"));
    QList<int> ports;
    // Drops secrets from an earlier search, so a port whose configuration is gone does not keep an
    // old one.
    _controllerSecrets.clear();
    QStringList files;
    try {
        // If listing fails, the list stays empty and the standing port is still offered.
        files = _latestTempConfigFiles();
    } catch (...) {
    }
    for (const QString &path : files) {
        try {
            // Text that does not parse becomes an empty Json, which the nested memberObject calls
            // turn into a non-object, so the file is skipped.
            const std::optional<Json> root = json::parse(readConfigText(path).toUtf8());
            const Json api = memberObject(memberObject(root.value_or(Json()), "experimental"), "clash_api");
            if (!api.is_object())
                continue;
            const QString controller = json::string(api, "external_controller").value_or(QString()).trimmed();
            const QRegularExpressionMatch match = portPattern.match(controller);
            if (!match.hasMatch())
                continue;
            const int port = match.captured(1).toInt();
            // Five digits can exceed the port range, so 70000 is dropped here. A port already
            // listed is skipped as well, which keeps the secret from the newest configuration.
            if (port < 1 || port > 65535 || ports.contains(port))
                continue;
            ports << port;
            // An entry is stored even when the secret is missing or empty. That records that this
            // port's configuration names none, and controllerSecretFor then does not look further.
            _controllerSecrets.insert(port, json::string(api, "secret").value_or(QString()));
        } catch (...) {
        }
    }
    // No secret is stored for a port added here, so controllerSecretFor turns to the running
    // service for it.
    if (const int standing = VpnDeployment::current().controllerPort; !ports.contains(standing))
        ports << standing;
    co_return ports;
}

// A secret read from a configuration file comes first, even an empty one. An empty result means
// that the request goes out without an Authorization header.
QString DiagnosticLogService::controllerSecretFor(int port) const
{
    if (_controllerSecrets.contains(port))
        return _controllerSecrets.value(port);
    // The service's own secret is used for the standing port alone, so it is not sent to other
    // ports. The service may not exist, and then the result is empty.
    const VpnServiceWindows *windows =
        port == VpnDeployment::current().controllerPort ? VpnServiceWindows::find() : nullptr;
    return windows ? windows->_controllerSecret : QString();
}

// Copies a fixed choice of fields and drops the rest, so a field newly sent by the controller does
// not appear in the report until it is added here.
Json DiagnosticLogService::_summarizeControllerConnection(const Json &connection)
{
    Json out = Json::object();
    if (!connection.is_object())
        return out;
    if (connection.contains("chains"))
        out["chains"] = _summarizeList(connection["chains"]);
    if (connection.contains("rule"))
        out["rule"] = _sanitize(connection["rule"]);
    if (connection.contains("rulePayload"))
        out["rulePayload"] = _sanitize(connection["rulePayload"]);
    // Both spellings end up under rulePayload. If a connection has both, this later write replaces
    // the first.
    if (connection.contains("rule_payload"))
        out["rulePayload"] = _sanitize(connection["rule_payload"]);
    const Json source = memberObject(connection, "metadata");
    Json metadata = Json::object();
    if (source.is_object())
        for (const char *key : {"host", "destinationIP", "destinationPort", "process", "processPath", "packageName"})
            if (source.contains(key))
                metadata[key] = _sanitize(source[key]);
    // Set even when the connection has no metadata, so readers find an object there, possibly an
    // empty one.
    out["metadata"] = std::move(metadata);
    return out;
}

// Returns nothing when the answer is valid JSON but no object. A failed request, invalid UTF-8 or
// text that is not JSON throws instead, which lets the caller write "empty" and "error" as
// different lines.
QCoro::Task<std::optional<Json>> DiagnosticLogService::_fetchControllerConnectionsSnapshot(int port)
{
    HttpClientSettings settings;
    // The loopback address is fixed; of the configured controller address only the port is used.
    settings.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    settings.connectTimeout = kControllerConnectLimit;
    settings.receiveTimeout = kControllerResponseLimit;
    const QString secret = controllerSecretFor(port);
    if (!secret.isEmpty())
        settings.defaultHeaders.append({QByteArrayLiteral("Authorization"), "Bearer " + secret.toUtf8()});
    // Never through a proxy: the system proxy may be the engine itself.
    auto client = std::make_unique<HttpClient>(std::move(settings));
    HttpRequestOptions options;
    options.path = QStringLiteral("/connections");
    // The body is taken as raw bytes, because the checks below tell bad UTF-8 from bad JSON.
    options.decodeBody = false;
    // The sum of the three phase limits bounds the whole exchange, including a body that arrives
    // slowly.
    options.totalTimeout = kControllerConnectLimit + kControllerResponseLimit + kControllerBodyLimit;
    HttpResponse response;
    try {
        auto request = client->request(std::move(options));
        response = co_await std::move(request);
    } catch (const HttpClientError &error) {
        // An answer with an HTTP status is shortened to, for example, "status=401". Errors without
        // a status, such as a refused connection, pass on unchanged.
        if (error.statusCode())
            throw std::runtime_error(QStringLiteral("status=%1").arg(*error.statusCode()).toStdString());
        throw;
    }
    client.reset();

    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call. The decoding runs when the result is converted to QString, so hasError() must be
    // asked after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(response.body);
    if (decoder.hasError())
        throw std::runtime_error("the controller's answer is not valid UTF-8");
    const std::optional<Json> root = json::parse(text.toUtf8());
    if (!root)
        throw std::runtime_error("the controller's answer is not JSON");
    if (!root->is_object())
        co_return std::nullopt;
    Json summaries = Json::array();
    qint64 count = 0;
    const auto list = root->find("connections");
    if (list != root->end() && list->is_array()) {
        // Counts the full list, before the cap below: 200 connections give connectionCount 200
        // with 80 summaries. Without a list the count stays 0 and the snapshot is still returned.
        count = qint64(list->size());
        for (const Json &item : *list) {
            // Limits the summaries kept, not the items looked at, so entries that are not objects
            // use up no place.
            if (summaries.size() >= 80)
                break;
            if (item.is_object())
                summaries.push_back(_summarizeControllerConnection(item));
        }
    }
    Json snapshot = Json::object();
    snapshot["port"] = port;
    snapshot["connectionCount"] = count;
    snapshot["connections"] = std::move(summaries);
    co_return snapshot;
}

// Tries the ports one by one and stops at the first that returns a snapshot, so the report holds
// the connections of one controller at most.
QCoro::Task<> DiagnosticLogService::_appendWindowsControllerSnapshot(QString &buffer)
{
    buffer += reportLine(QStringLiteral("== windows controller snapshot =="));
    try {
        const QList<int> ports = co_await _windowsControllerCandidatePorts();
        bool answered = false;
        // Up to five configuration files with one port each plus the standing port make six, so
        // this limit fits the longest list the search can give.
        for (int port : ports.mid(0, 6)) {
            QString failure;
            std::optional<Json> snapshot;
            try {
                auto fetch = _fetchControllerConnectionsSnapshot(port);
                snapshot = co_await std::move(fetch);
                if (!snapshot) {
                    buffer += reportLine(QStringLiteral("controller=%1 empty").arg(port));
                    // An empty answer does not count as answered, so the next port is tried, and
                    // the unavailable line still follows if none does better.
                    continue;
                }
            } catch (...) {
                failure = exceptionText(std::current_exception());
            }
            if (snapshot) {
                buffer += reportLine(QStringLiteral("controller=%1").arg(port));
                buffer += reportLine(QString::fromUtf8(json::dumpPretty(*snapshot)));
                answered = true;
                break;
            }
            buffer += reportLine(QStringLiteral("controller=%1 error=").arg(port) + _shortError(failure));
        }
        if (!answered)
            buffer += reportLine(QStringLiteral("controller_connections=unavailable"));
    } catch (...) {
        // Reached when something outside a single port's attempt fails, such as the port search;
        // errors of one port are caught inside the loop.
        buffer += reportLine(QStringLiteral("controller_snapshot_error=") + _shortError(exceptionText(std::current_exception())));
    }
    buffer += QLatin1Char('\n');
}
