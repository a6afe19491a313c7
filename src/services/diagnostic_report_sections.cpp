// Report sections: runtime, routing state, the saved scan and lab reports, and
// DNS and TCP probes of fixed hosts with the route each is expected to take.
#include "services/diagnostic_log_service.h"

#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/csv_field.h"
#include "core/text_cut.h"
#include "models/routing_models.h"
#include "platform/connectivity.h"
#include "platform/host_resolver.h"
#include "services/api_service.h"
#include "services/fallback_route_client.h"
#include "services/developer_network_lab_service.h"
#include "services/routing_service.h"
#include "services/vpn_deployment.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>
#include <QSysInfo>
#include <vector>

namespace {

// Builds plain-text sections for an exported report: each section method appends lines to a buffer
// owned by its caller, which must outlive the returned task. Caught failures become "..._error="
// lines, so later sections can still be written. Exception texts pass redaction first, and the
// routing state passes _sanitize as a whole. The probe section first reads connectivity, mode and
// preset, then starts one _probeHost task per target and writes the results as CSV rows. Probe
// targets are shared by the process, while the resolver and connectivity query belong to the
// service and are fetched on first use.
constexpr const char *kPackageName = "velinor";

// Unset means the built-in list; a set but empty list means no probes at all.
std::optional<QList<DiagnosticLogService::NetworkProbeTarget>> g_probeTargets;

// Third-party hosts of the probes, in their fixed order (the API host goes first).
const char *const kThirdPartyProbeHosts[] = {
    "ya.ru",
    "www.gosuslugi.ru",
    "www.sberbank.ru",
    "www.ozon.ru",
    "ir.ozone.ru",
    "cdn1.ozone.ru",
    "www.wildberries.ru",
    "card.wb.ru",
    "search.wb.ru",
    "static-basket-01.wb.ru",
    "web.telegram.org",
    "t.me",
    "discord.com",
    "www.tiktok.com",
    "steamcommunity.com",
    "api.steampowered.com",
    "store.steampowered.com",
    "help.steampowered.com",
    "login.steampowered.com",
    "cdn.cloudflare.steamstatic.com",
    "media.steampowered.com",
    "steamcdn-a.akamaihd.net",
    "steamuserimages-a.akamaihd.net",
    "steamstore-a.akamaihd.net",
    "public-ubiservices.ubi.com",
    "connect.ubisoft.com",
    "chatgpt.com",
    "api.openai.com",
    "cdn.oaistatic.com",
};

bool exactOrUnder(const QString &host, QLatin1String domain)
{
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

bool exactOrUnderAny(const QString &host, std::initializer_list<const char *> domains)
{
    for (const char *domain : domains)
        if (exactOrUnder(host, QLatin1String(domain)))
            return true;
    return false;
}

// Looser than exactOrUnderAny: a fragment counts anywhere in the name, which suits families spread
// over several domains, as "oaistatic" in "cdn.oaistatic.com".
bool containsAny(const QString &host, std::initializer_list<const char *> fragments)
{
    for (const char *fragment : fragments)
        if (host.contains(QLatin1String(fragment)))
            return true;
    return false;
}

QString sectionLine(const QString &text) { return text + QLatin1Char('\n'); }

// Reads a saved report as UTF-8; throws with the reason when it cannot.
QString readSavedReport(const QString &path)
{
    // Checked before the open, so a path refused here is never read and the report gives the
    // specific reason.
    if (!AppPaths::isRegularFileOrAbsent(path))
        throw std::runtime_error(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    const QByteArray bytes = file.readAll();
    // Stateless makes the decoder treat the bytes as the whole text: a sequence cut off at the end
    // of the file counts as an error instead of being held back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts lazily; storing the result in a QString runs the conversion, so hasError()
    // is meaningful only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error(QStringLiteral("%1 is not valid UTF-8").arg(path).toStdString());
    return text;
}

// `header` and `errorKey` are written only on failure; a readable report goes in without an added
// header. No folder, no file or a blank file leaves the buffer untouched.
void appendSavedReport(QString &buffer, const QString &folder, const char *fileName, const char *header,
                       const char *errorKey)
{
    if (folder.isEmpty())
        return;
    const QString path = AppPaths::join(folder, QLatin1String(fileName));
    const QFileInfo info(path);
    // exists() follows links and is false when the target is gone. The isSymLink test sends such a
    // link on to readSavedReport rather than passing over it as absent.
    if (!info.exists() && !info.isSymLink())
        return;
    try {
        const QString text = readSavedReport(path);
        if (text.trimmed().isEmpty())
            return;
        // Only the end is trimmed, so indentation at the start survives. "abc\n\n" is cut from 5
        // units to 3; the two line ends added below then leave exactly one blank line after the
        // text.
        qsizetype end = text.size();
        while (end > 0 && text.at(end - 1).isSpace())
            --end;
        buffer += sectionLine(DiagnosticLogService::_redactString(text.left(end)));
        buffer += QLatin1Char('\n');
    } catch (...) {
        // The saved text is appended only after reading and redaction have succeeded, so this
        // error block never follows half a report.
        buffer += sectionLine(QLatin1String(header));
        buffer += sectionLine(QLatin1String(errorKey) + QLatin1Char('=')
                       + DiagnosticLogService::_redactString(exceptionText(std::current_exception())));
        buffer += QLatin1Char('\n');
    }
}

} // namespace

namespace report_probes {
// The lookup's answer or its failure; a late answer after the caller gave up
// ends here quietly. Holds the resolver while it runs.
struct LookupOutcome {
    QStringList addresses;
    // Set only when the lookup threw. A lookup that answers without addresses leaves both members
    // empty, which _probeHost reports differently from a failure.
    std::optional<QString> failure;
};

// Both arguments are taken by value so that the coroutine frame owns them: after a timeout,
// _probeHost can finish and drop its own copies while this lookup is still running. Exceptions are
// turned into data, so a late failure has nobody to reach.
QCoro::Task<LookupOutcome> lookupHolding(std::shared_ptr<HostResolver> resolver, QString host)
{
    LookupOutcome outcome;
    try {
        outcome.addresses = co_await resolver->lookupIpv4(host);
    } catch (...) {
        outcome.failure = exceptionText(std::current_exception());
    }
    co_return outcome;
}
} // namespace report_probes

// Null is allowed: hostResolver() then fetches the system's resolver at its next use. Lookups
// already running keep the resolver they were started with.
void DiagnosticLogService::setHostResolver(std::shared_ptr<HostResolver> resolver) { _hostResolver = std::move(resolver); }

// Null brings back the system's query at the next use, as with the resolver.
void DiagnosticLogService::setConnectivity(std::shared_ptr<Connectivity> connectivity)
{
    _connectivity = std::move(connectivity);
}

std::shared_ptr<HostResolver> DiagnosticLogService::hostResolver()
{
    if (!_hostResolver)
        _hostResolver = HostResolver::system();
    return _hostResolver;
}

std::shared_ptr<Connectivity> DiagnosticLogService::connectivity()
{
    if (!_connectivity)
        _connectivity = Connectivity::system();
    return _connectivity;
}

// The API host is read at each call, so the list follows the current endpoint. It is probed on
// port 8443, the 29 others on 443.
QList<DiagnosticLogService::NetworkProbeTarget> DiagnosticLogService::networkProbeTargets()
{
    if (g_probeTargets)
        return *g_probeTargets;
    QList<NetworkProbeTarget> targets;
    targets << NetworkProbeTarget{BackendEndpoints::current().primary.host(), 8443};
    for (const char *host : kThirdPartyProbeHosts)
        targets << NetworkProbeTarget{QString::fromLatin1(host), 443};
    return targets;
}

// Affects later calls of networkProbeTargets() in the whole process; passing nullopt returns to
// the built-in list.
void DiagnosticLogService::setNetworkProbeTargetsForTesting(std::optional<QList<NetworkProbeTarget>> targets)
{
    g_probeTargets = std::move(targets);
}

QString DiagnosticLogService::_csv(const QString &text) { return csvField(text); }

// The limit excludes the truncation mark: a 500-unit error becomes at most 180 units plus the 14
// of "...<truncated>".
QString DiagnosticLogService::_shortError(const QString &error) { return _truncate(singleBlanks(error), 180); }

// A preset in neither list, including the "unknown" used when the preset could not be read, gives
// "steam-contextual".
QString DiagnosticLogService::_steamExpectedRoute(const QString &presetId)
{
    static const QStringList direct{QStringLiteral("smart_ru"), QStringLiteral("mobile_rescue"),
                                    QStringLiteral("work_ru"), QStringLiteral("gaming")};
    static const QStringList proxied{QStringLiteral("gaming_proxy"), QStringLiteral("full"),
                                     QStringLiteral("round_robin")};
    if (direct.contains(presetId))
        return QStringLiteral("steam-direct");
    if (proxied.contains(presetId))
        return QStringLiteral("steam-proxy");
    return QStringLiteral("steam-contextual");
}

QString DiagnosticLogService::_expectedRouteForHost(const QString &hostText, const QString &presetId)
{
    const QString host = hostText.toLower();
    const QString apiHost = BackendEndpoints::current().primary.host().toLower();
    const QString managedDomain = VpnDeployment::current().bareDomain.toLower();
    // The emptiness tests keep an unset API host or domain from matching an empty host name.
    if ((!apiHost.isEmpty() && host == apiHost) || (!managedDomain.isEmpty() && host == managedDomain))
        return QStringLiteral("api-control");
    // "strm" must be a whole label followed by a dot: "strm.example.net" and "a.strm.example.net"
    // match, "mystrm.example.net" does not. Placed below the ".ru" rule, "kinopoisk.ru" would be
    // reported as "ru-direct".
    if (exactOrUnderAny(host, {"kinopoisk.ru", "yandex-team.ru"})
        || containsAny(host, {"video.yandex", "vh.yandex", "yandex-video"})
        || host.startsWith(QLatin1String("strm.")) || host.contains(QLatin1String(".strm.")))
        return QStringLiteral("media-direct");
    if (exactOrUnderAny(host, {"ozon.ru", "ozone.ru", "ozonusercontent.com", "ozonstatic.ru", "wildberries.ru", "wb.ru"}))
        return QStringLiteral("marketplace-direct");
    // ".xn--p1ai" is the ASCII (Punycode) form of a Cyrillic top-level domain. A Cyrillic spelling
    // of the host would not match here.
    if (host == QLatin1String("ya.ru") || host == QLatin1String("www.gosuslugi.ru")
        || host == QLatin1String("www.sberbank.ru") || host.endsWith(QLatin1String(".ru"))
        || host.endsWith(QLatin1String(".su")) || host.endsWith(QLatin1String(".xn--p1ai")))
        return QStringLiteral("ru-direct");
    if (host.contains(QLatin1String("steam")))
        return _steamExpectedRoute(presetId);
    if (host.contains(QLatin1String("ubisoft")) || host.endsWith(QLatin1String(".ubi.com")))
        return QStringLiteral("game-publisher-proxy");
    if (host.contains(QLatin1String("discord")))
        return QStringLiteral("proxy");
    // Matched by domain rather than by fragment, because "t.me" also occurs inside unrelated names
    // such as "start.me".
    if (exactOrUnderAny(host, {"telegram.org", "t.me"}))
        return QStringLiteral("proxy");
    if (containsAny(host, {"tiktok", "byteoversea", "ibytedtos", "ibyteimg", "muscdn"}))
        return QStringLiteral("proxy");
    if (containsAny(host, {"openai", "chatgpt", "oaistatic", "oaiusercontent"}))
        return QStringLiteral("proxy");
    return QStringLiteral("custom");
}

QCoro::Task<> DiagnosticLogService::_appendRuntimeMetadata(QString &buffer)
{
    buffer += sectionLine(QStringLiteral("== runtime =="));
    try {
        const auto [version, build] = ApiService::packageVersionAndBuild();
        const QString app = QCoreApplication::applicationName();
        // Tested before any line is added, so the section holds either all three package lines or
        // the single error line.
        if (app.isEmpty() || version.isEmpty())
            throw std::runtime_error("the application's package information is not set");
        buffer += sectionLine(QStringLiteral("app=") + app);
        buffer += sectionLine(QStringLiteral("version=") + version + QLatin1Char('+') + build);
        buffer += sectionLine(QStringLiteral("package=") + QLatin1String(kPackageName));
    } catch (...) {
        buffer += sectionLine(QStringLiteral("package_info_error=") + _redactString(exceptionText(std::current_exception())));
    }
    // Outside the try block, so the platform lines appear even when the package information is
    // missing.
    buffer += sectionLine(QStringLiteral("platform=windows"));
    buffer += sectionLine(QStringLiteral("os_version=") + _redactString(QSysInfo::prettyProductName()));
    buffer += sectionLine(QStringLiteral("locale=") + QLocale::system().name());
    buffer += sectionLine(QStringLiteral("resolved_executable=") + _redactString(QCoreApplication::applicationFilePath()));
    buffer += QLatin1Char('\n');
    // Nothing here suspends; co_return is what makes the function a coroutine and so lets it
    // return a Task.
    co_return;
}

// The JSON is appended in one piece after all three reads have succeeded; a failure in any of them
// leaves just the heading and the error line.
QCoro::Task<> DiagnosticLogService::_appendRoutingState(QString &buffer)
{
    buffer += sectionLine(QStringLiteral("== routing state =="));
    try {
        const ConnectionMode mode = co_await RoutingService::getActiveMode();
        const RoutingPreset preset = co_await RoutingService::getActivePreset();
        const QList<CustomRoutingRule> rules = co_await RoutingService::loadRules();
        Json state = Json::object();
        state["activeMode"] = json::toStd(connectionModeName(mode));
        state["activePreset"] = preset.toJson();
        Json customRules = Json::array();
        for (const CustomRoutingRule &rule : rules)
            customRules.push_back(rule.toJson());
        state["customRules"] = std::move(customRules);
        Json builtIn = Json::array();
        for (const RoutingPreset &item : RoutingPreset::builtIn()) {
            Json entry = Json::object();
            entry["id"] = json::toStd(item.id);
            entry["name"] = json::toStd(item.name);
            entry["bypassRuDomains"] = item.bypassRuDomains;
            entry["bypassRuIPs"] = item.bypassRuIPs;
            entry["forceTelegramProxy"] = item.forceTelegramProxy;
            entry["excludeBankingApps"] = item.excludeBankingApps;
            entry["proxyDomains"] = json::fromStringList(item.proxyDomains);
            entry["directDomains"] = json::fromStringList(item.directDomains);
            entry["proxyProcesses"] = json::fromStringList(item.proxyProcesses);
            entry["directProcesses"] = json::fromStringList(item.directProcesses);
            builtIn.push_back(std::move(entry));
        }
        state["builtInPresets"] = std::move(builtIn);
        // Sanitised as a tree before dumping, so that rules about member names can still see each
        // key with its value.
        buffer += sectionLine(QString::fromUtf8(json::dumpPretty(_sanitize(state))));
    } catch (...) {
        buffer += sectionLine(QStringLiteral("routing_state_error=") + _redactString(exceptionText(std::current_exception())));
    }
    buffer += QLatin1Char('\n');
}

// Adds nothing, not even a heading, when there is no folder or no saved scan.
QCoro::Task<> DiagnosticLogService::_appendLatestWhitelistScan(QString &buffer)
{
    appendSavedReport(buffer, diagnosticDirectory(), "velinor-whitelist-scan-latest.txt",
                      "== latest whitelist scan ==", "latest_whitelist_scan_error");
    co_return;
}

QCoro::Task<> DiagnosticLogService::_appendLatestDeveloperNetworkLab(QString &buffer)
{
    appendSavedReport(buffer, diagnosticDirectory(), DeveloperNetworkLabService::kLatestTextName,
                      "== latest developer network lab ==", "latest_network_lab_error");
    co_return;
}

// The arguments are copies because the probe outlives the loop pass that starts it. Lookup and
// connection run one after the other, so the two limits bound a probe to roughly 1600 + 1800 =
// 3400 ms.
QCoro::Task<DiagnosticLogService::NetworkProbeResult> DiagnosticLogService::_probeHost(NetworkProbeTarget target,
                                                                                       QString presetId)
{
    NetworkProbeResult result;
    result.host = target.host;
    result.expectedRoute = _expectedRouteForHost(target.host, presetId);
    result.tcpPort = target.port;
    QStringList notes;
    const qint64 startedMs = Clock::elapsedMs();

    auto lookup = withTimeout(report_probes::lookupHolding(hostResolver(), target.host), kProbeDnsLimit, u"report.probe_dns");
    const std::optional<report_probes::LookupOutcome> outcome = co_await std::move(lookup);
    if (!outcome) {
        notes << QStringLiteral("dns:") + _shortError(QStringLiteral("lookup timed out after %1 ms").arg(kProbeDnsLimit.count()));
    } else if (outcome->failure) {
        notes << QStringLiteral("dns:") + _shortError(*outcome->failure);
    } else {
        // An empty answer leaves dnsOk false without adding a "dns:" note; that combination tells
        // "no addresses" from a failed or timed-out lookup.
        result.ips = outcome->addresses.mid(0, 6);
        result.dnsOk = !result.ips.isEmpty();
    }

    // Tried whatever the lookup gave, and by host name rather than with result.ips, so a row can
    // show dnsOk false beside tcpOk true.
    const std::optional<QString> tcpFailure = co_await tcpConnectFailure(target.host, target.port, kProbeTcpLimit);
    if (tcpFailure)
        notes << QStringLiteral("tcp%1:").arg(target.port) + _shortError(*tcpFailure);
    else
        result.tcpOk = true;

    // Covers the lookup and the connection attempt together, not the connection alone.
    result.ms = Clock::elapsedMs() - startedMs;
    result.error = notes.join(QLatin1Char(';'));
    co_return result;
}

QCoro::Task<> DiagnosticLogService::_appendNetworkProbes(QString &buffer)
{
    buffer += sectionLine(QStringLiteral("== app network probes =="));
    buffer += sectionLine(QStringLiteral("timestamp=") + Clock::isoLocal(Clock::nowMicros()));
    try {
        // The local shared_ptr keeps the query alive across the await even if setConnectivity
        // replaces the member meanwhile.
        std::shared_ptr<Connectivity> query = connectivity();
        const QStringList kinds = co_await query->currentKinds();
        buffer += sectionLine(QStringLiteral("connectivity=") + kinds.join(QLatin1Char(',')));
    } catch (...) {
        buffer += sectionLine(QStringLiteral("connectivity_error=") + _redactString(exceptionText(std::current_exception())));
    }

    // Kept when the preset cannot be read; the probes still run, and only the Steam hosts'
    // expected route depends on it.
    QString presetId = QStringLiteral("unknown");
    // Stays empty when the mode cannot be read; the routeProbeTrust line is then left out.
    std::optional<ConnectionMode> modeBefore;
    try {
        const ConnectionMode mode = co_await RoutingService::getActiveMode();
        modeBefore = mode;
        buffer += sectionLine(QStringLiteral("activeMode=") + connectionModeName(mode));
    } catch (...) {
        buffer += sectionLine(QStringLiteral("activeMode_error=") + _redactString(exceptionText(std::current_exception())));
    }
    try {
        const RoutingPreset preset = co_await RoutingService::getActivePreset();
        presetId = preset.id;
        buffer += sectionLine(QStringLiteral("activePreset=") + preset.id);
    } catch (...) {
        buffer += sectionLine(QStringLiteral("activePreset_error=") + _redactString(exceptionText(std::current_exception())));
    }
    if (modeBefore)
        buffer += sectionLine(QStringLiteral("routeProbeTrust=")
                       + (*modeBefore == ConnectionMode::tun ? QStringLiteral("full-tun")
                                                             : QStringLiteral("connectivity-only")));

    // The column order must match the order of `fields` below.
    buffer += sectionLine(QStringLiteral("host,expectedRoute,dnsOk,ips,tcpPort,tcpOk,ms,error"));
    // All probes run at once; rows follow the targets' order.
    std::vector<QCoro::Task<NetworkProbeResult>> probes;
    // A QCoro::Task starts when it is called, so each push_back sets a probe going. The preset is
    // read beforehand because every probe receives its own copy of the id.
    for (const NetworkProbeTarget &target : networkProbeTargets())
        probes.push_back(_probeHost(target, presetId));
    // Awaiting in list order adds no delay, since the probes already overlap: 30 probes at their
    // limits take about 3.4 s instead of 102 s.
    for (auto &probe : probes) {
        const NetworkProbeResult result = co_await std::move(probe);
        // Addresses are joined by blanks, so that the whole list stays in one CSV column.
        const QStringList fields{result.host,
                                 result.expectedRoute,
                                 result.dnsOk ? QStringLiteral("true") : QStringLiteral("false"),
                                 result.ips.join(QLatin1Char(' ')),
                                 QString::number(result.tcpPort),
                                 result.tcpOk ? QStringLiteral("true") : QStringLiteral("false"),
                                 QString::number(result.ms),
                                 result.error};
        QStringList quoted;
        for (const QString &field : fields)
            quoted << _csv(field);
        buffer += sectionLine(quoted.join(QLatin1Char(',')));
    }

    try {
        const ConnectionMode after = co_await RoutingService::getActiveMode();
        buffer += sectionLine(QStringLiteral("activeModeAfterProbes=") + connectionModeName(after));
        // Compares just the two readings: a mode switched and switched back in between gives
        // "false", and so does an unknown first mode.
        buffer += sectionLine(QStringLiteral("activeModeChangedDuringProbes=")
                       + (modeBefore && *modeBefore != after ? QStringLiteral("true") : QStringLiteral("false")));
    } catch (...) {
        buffer += sectionLine(QStringLiteral("activeModeAfterProbes_error=")
                       + _redactString(exceptionText(std::current_exception())));
    }
    buffer += QLatin1Char('\n');
}
