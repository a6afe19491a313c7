/*
 * Finds out which hosts answer from the current network, and how far each connection gets. A
 * target list comes from the backend, else from the cached copy of its last usable answer, else
 * from the built-in rows. A scan drops invalid targets, adds rows for resolved addresses, then
 * probes in batches through DNS, TCP, TLS and HTTP as far as the target's kind asks. The
 * coroutines of one probe share a ProbeSocket, whose signals resume them. A failed stage becomes a
 * note in that probe's result, while a snapshot that cannot be saved makes the whole scan throw.
 */
#include "services/whitelist_probe_service.h"

#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "platform/connectivity.h"
#include "platform/host_resolver.h"
#include "services/diagnostic_log_service.h"
#include "services/fallback_route_client.h"
#include "services/probe_notes.h"
#include "services/vpn_deployment.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSslSocket>
#include <coroutine>
#include <utility>
#include <vector>

namespace {

// Replaces the built-in rows while it holds a value, even an empty list; nullopt brings the
// computed rows back. It is shared by every service object, and resetForTesting leaves it alone.
std::optional<QList<WhitelistProbeTarget>> g_builtInTargets;

// Third-party hosts of the built-in list.
constexpr const char *kCloudflareEdgeA = "104.16.132.229";
constexpr const char *kCloudflareEdgeB = "172.67.70.211";
constexpr const char *kCloudflareDns = "1.1.1.1";

// Only `label` is decoded as UTF-8; the other three are read as Latin-1, so keep them plain ASCII.
struct WellKnownHost {
    const char *id;
    const char *label;
    const char *group;
    const char *host;
};

// Rows 13-26 (their addresses are probed too), then rows 27-39.
const WellKnownHost kResolvedHosts[] = {
    {"yandex", "Yandex", "baseline-whitelist", "ya.ru"},
    {"yandex-main", "Yandex main", "baseline-whitelist", "yandex.ru"},
    {"yandex-static", "Yandex static", "frontdoor-candidate", "yastatic.net"},
    {"yandex-cdn", "Yandex CDN", "frontdoor-candidate", "yandex.net"},
    {"yandex-cloud-storage", "Yandex Cloud Storage", "frontdoor-candidate", "storage.yandexcloud.net"},
    {"gosuslugi", "Gosuslugi", "baseline-whitelist", "www.gosuslugi.ru"},
    {"gosuslugi-esia", "Gosuslugi ESIA", "baseline-whitelist", "esia.gosuslugi.ru"},
    {"vk", "VK", "baseline-whitelist", "vk.com"},
    {"vk-api", "VK API", "frontdoor-candidate", "api.vk.com"},
    {"vk-static", "VK static", "frontdoor-candidate", "st.vk.com"},
    {"vk-userapi", "VK userapi", "frontdoor-candidate", "userapi.com"},
    {"vk-me", "VK Me", "baseline-whitelist", "vk.me"},
    {"mailru", "Mail.ru", "baseline-whitelist", "mail.ru"},
    {"ok", "OK", "baseline-whitelist", "ok.ru"},
};
// These rows do not ask for address probes, so each stays one row in a scan, while a row of the
// table above can grow into several.
const WellKnownHost kPlainHosts[] = {
    {"sberbank", "Sberbank", "baseline-whitelist", "www.sberbank.ru"},
    {"sber-online", "Sber Online", "baseline-whitelist", "online.sberbank.ru"},
    {"tbank", "T-Bank", "baseline-whitelist", "www.tbank.ru"},
    {"tinkoff-api", "Tinkoff API", "frontdoor-candidate", "api.tinkoff.ru"},
    {"ozon", "Ozon", "baseline-whitelist", "www.ozon.ru"},
    {"ozon-cdn", "Ozon CDN", "frontdoor-candidate", "cdn1.ozone.ru"},
    {"wildberries", "Wildberries", "baseline-whitelist", "www.wildberries.ru"},
    {"wb-basket", "WB basket", "frontdoor-candidate", "basket-01.wbbasket.ru"},
    {"avito", "Avito", "baseline-whitelist", "www.avito.ru"},
    {"avito-static", "Avito static", "frontdoor-candidate", "static.avito.ru"},
    {"mos", "Mos.ru", "baseline-whitelist", "www.mos.ru"},
    {"2gis", "2GIS", "baseline-whitelist", "2gis.ru"},
    {"rutube", "Rutube", "baseline-whitelist", "rutube.ru"},
};

WhitelistProbeTarget makeTarget(const QString &id, const QString &label, const QString &group, const QString &host,
                                int port, WhitelistProbeKind kind)
{
    WhitelistProbeTarget target;
    target.id = id;
    target.label = label;
    target.group = group;
    target.host = host;
    target.port = port;
    target.kind = kind;
    return target;
}

// Builds a row like makeTarget and marks it as an entry candidate. Rows derived from it by address
// expansion are copies, so they would carry the mark too.
WhitelistProbeTarget entryTarget(const char *id, const QString &label, const char *group, const QString &host, int port,
                                 WhitelistProbeKind kind)
{
    WhitelistProbeTarget target =
        makeTarget(QLatin1String(id), label, QLatin1String(group), host, port, kind);
    target.entryCandidate = true;
    return target;
}

// A request field holds nothing that could end a line or a header value.
bool isCleanField(const std::optional<QString> &field)
{
    // An unset field passes because its user falls back to another value. In a set one, isSpace
    // catches CR, LF, tab and blanks, and the two categories catch what it misses, such as a
    // zero-width space (Other_Format), which would be invisible in a report.
    if (!field)
        return true;
    for (const QChar c : *field)
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    return true;
}

// The lookup's answer or its failure; a late answer after the caller gave up
// ends here quietly. Holds the resolver while it runs.
struct WhitelistLookup {
    // An empty list without a failure is possible: the lookup ended normally but gave no address.
    // Callers have to test both fields.
    QStringList addresses;
    std::optional<QString> failure;
};

// Both arguments are taken by value so that they live in the coroutine's frame; a reference could
// dangle once a caller has stopped waiting. Exceptions are turned into text here, so the timeout
// wrapper around this task has only two outcomes to report: an answer in time or none.
QCoro::Task<WhitelistLookup> whitelistLookup(std::shared_ptr<HostResolver> resolver, QString host)
{
    WhitelistLookup outcome;
    try {
        outcome.addresses = co_await resolver->lookup(host);
    } catch (...) {
        outcome.failure = exceptionText(std::current_exception());
    }
    co_return outcome;
}

// A backend answer or its failure; a late one ends here quietly.
struct WhitelistFetch {
    // Exactly one of the two is set when whitelistFetch ends, so `body` may be dereferenced once
    // `failure` is known to be empty.
    std::optional<Json> body;
    std::optional<QString> failure;
};

QCoro::Task<WhitelistFetch> whitelistFetch(QCoro::Task<Json> request)
{
    WhitelistFetch outcome;
    try {
        outcome.body = co_await std::move(request);
    } catch (...) {
        outcome.failure = exceptionText(std::current_exception());
    }
    co_return outcome;
}

void logWhitelistEvent(const char *event, const Json &data) { logEventIfOpen(event, data); }

// One probe's socket and what its signals said. Waits suspend in `waiters`
// and are resumed by every signal of the socket; the socket is deleted later,
// never inside one of its own signals.
struct ProbeSocket {
    // The deleter disconnects first because the signal handlers hold a plain pointer to this
    // ProbeSocket. Between deleteLater and the real deletion the socket could still emit, and the
    // handlers would then touch a probe that is gone.
    std::shared_ptr<QSslSocket> socket{new QSslSocket, [](QSslSocket *s) {
                                           s->disconnect();
                                           s->deleteLater();
                                       }};
    // Handles of suspended coroutines, not owned here. Each such coroutine holds a shared_ptr to
    // this probe in its frame, so it keeps the probe alive until it is resumed and finishes.
    std::vector<std::coroutine_handle<>> waiters;
    std::optional<QString> failure; // an error other than the peer closing
    bool peerClosed = false;
    bool listening = false;
    QString buffer;

    void wake()
    {
        // The list is swapped out before anything is resumed. A resumed wait that is not yet
        // satisfied pushes itself back into `waiters`; iterating over the member itself would then
        // invalidate the loop's iterators or resume the same wait over and over.
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
    bool answered() const
    {
        // A line that reaches the cap without a line break counts as an answer as well, so a peer
        // that sends no CRLF cannot hold the wait until the time limit by sending more.
        return buffer.contains(QLatin1String("\r\n")) || buffer.size() >= WhitelistProbeService::kMaxStatusLineChars;
    }
    // Never more than the cap: a peer that floods fills the line and no more.
    void readAvailable()
    {
        // While answered() is false the buffer is shorter than the cap, so the size passed to read
        // stays positive. Latin-1 turns each byte into one character, which lets the byte limit
        // and the character count be subtracted. With a cap of 100 and 30 characters held, at most
        // 70 bytes are read.
        while (listening && !answered() && socket->bytesAvailable() > 0)
            buffer += QString::fromLatin1(socket->read(WhitelistProbeService::kMaxStatusLineChars - buffer.size()));
    }
};

void watchSocket(const std::shared_ptr<ProbeSocket> &probe, bool acceptAnyCertificate)
{
    QSslSocket *socket = probe->socket.get();
    // The handlers capture a plain pointer on purpose: a shared_ptr inside them would be owned by
    // the socket, which the probe owns, and that cycle would keep both alive for good.
    ProbeSocket *raw = probe.get();
    // The socket is the context: the connections end with it, and the probe
    // outlives the socket (it holds it).
    QObject::connect(socket, &QAbstractSocket::stateChanged, socket, [raw] { raw->wake(); });
    QObject::connect(socket, &QSslSocket::encrypted, socket, [raw] { raw->wake(); });
    // A peer that closes is kept apart from real errors, because with "Connection: close" it is
    // the normal end of an answer. Of the real errors only the first is kept, so a follow-up error
    // cannot hide the cause. The flags are set before wake() since the resumed waits read them at
    // once.
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [raw](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            raw->peerClosed = true;
        else if (!raw->failure)
            raw->failure = raw->socket->errorString();
        raw->wake();
    });
    QObject::connect(socket, &QIODevice::readyRead, socket, [raw] {
        raw->readAvailable();
        raw->wake();
    });
    // Qt takes the decision to go on from within the sslErrors signal, so this must be a direct
    // call from the handler. Without the connection a certificate error ends the handshake and
    // arrives through errorOccurred.
    if (acceptAnyCertificate)
        QObject::connect(socket, &QSslSocket::sslErrors, socket, [raw] { raw->socket->ignoreSslErrors(); });
}

// Suspends until the next signal of the socket, whichever it is. Being resumed therefore proves
// nothing, and every user awaits it in a loop that tests its own condition again. The condition is
// tested before suspending too, since a signal that has already fired will not come again.
struct SocketWait {
    ProbeSocket &probe;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { probe.waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

bool socketGone(const ProbeSocket &probe)
{
    // A fresh socket is in this state as well, so the waits below make sense only after
    // connectToHost has been called; before that they would end at once as if the connection had
    // failed.
    return probe.socket->state() == QAbstractSocket::UnconnectedState;
}

// Ends once the connection is open or has failed.
QCoro::Task<> untilConnected(std::shared_ptr<ProbeSocket> probe)
{
    // Ending does not mean success: the caller has to look at the socket's state to tell an open
    // connection from a failed one. The same holds for the other two waits.
    while (probe->socket->state() != QAbstractSocket::ConnectedState && !socketGone(*probe) && !probe->failure)
        co_await SocketWait{*probe};
}

// Ends once the handshake is done or has failed.
QCoro::Task<> untilEncrypted(std::shared_ptr<ProbeSocket> probe)
{
    while (!probe->socket->isEncrypted() && !socketGone(*probe) && !probe->failure)
        co_await SocketWait{*probe};
}

// Ends once a status line is in, the peer has closed or the socket failed.
QCoro::Task<> untilStatusLine(std::shared_ptr<ProbeSocket> probe)
{
    while (!probe->answered() && !probe->peerClosed && !socketGone(*probe) && !probe->failure)
        co_await SocketWait{*probe};
}

struct StatusLineOutcome {
    // With `failure` set the line is left empty. Without it the line may still be empty or not
    // HTTP at all; parsing is left to the caller.
    QString line;
    std::optional<QString> failure;
};

// Sends the probe's GET and reads the answer's first line.
QCoro::Task<StatusLineOutcome> requestStatusLine(std::shared_ptr<ProbeSocket> probe, WhitelistProbeTarget target)
{
    // Reading is off until this point, so bytes that came earlier are still in the socket.
    // readyRead is not repeated for them, hence the direct readAvailable call, which must follow
    // the flag because it does nothing while `listening` is false.
    probe->listening = true;
    probe->buffer.clear();
    probe->readAvailable();
    // The Host header follows the most specific name given. For a target whose host is a bare
    // address but which has a tlsServerName, the header carries that name, so the server can
    // choose the right site.
    const QString host = target.httpHost ? *target.httpHost : target.tlsServerName ? *target.tlsServerName : target.host;
    // Path and host go into the request text as they are. This relies on _isValidTarget, which
    // _expandResolvedIpTargets runs on each target before it can be probed: a CR or LF in a field
    // would start a new header line.
    const QByteArray request = "GET " + target.path.value_or(QStringLiteral("/")).toUtf8() + " HTTP/1.1\r\n"
                               + "Host: " + host.toUtf8() + "\r\n" + "User-Agent: "
                               + WhitelistProbeService::kUserAgent + "\r\n" + "Connection: close\r\n\r\n";
    probe->socket->write(request);
    // Tries to send now what write only queued, instead of leaving it for the event loop.
    probe->socket->flush();
    auto wait = withTimeout(untilStatusLine(probe), WhitelistProbeService::kStatusLineLimit, u"whitelist.status_line");
    const bool inTime = co_await std::move(wait);
    // From here on later data no longer changes the buffer that is evaluated below.
    probe->listening = false;
    StatusLineOutcome outcome;
    if (!inTime) {
        outcome.failure = QStringLiteral("no status line within %1 ms").arg(WhitelistProbeService::kStatusLineLimit.count());
        co_return outcome;
    }
    // An error matters only if it came before a full answer. A connection reset right after
    // "HTTP/1.1 200 OK\r\n" still yields that line.
    if (probe->failure && !probe->answered()) {
        outcome.failure = *probe->failure;
        co_return outcome;
    }
    const qsizetype end = probe->buffer.indexOf(QLatin1String("\r\n"));
    // Without a CRLF the whole buffer is the line: either the cap was reached or the peer closed
    // early. "HTTP/1.1 204" followed by a close is thus still read as 204.
    outcome.line = end >= 0 ? probe->buffer.left(end) : probe->buffer;
    co_return outcome;
}

// The JSON document of one of the scan's own files; throws with `what` named
// when the file is no regular file, cannot be read or is not JSON.
Json readOwnJsonFile(const QString &path, const char *what)
{
    // An absent file passes this check and fails at open instead, with the system's error text.
    // The check comes first so that a folder or another special file at that path is never opened.
    if (!AppPaths::isRegularFileOrAbsent(path))
        throw std::runtime_error(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    const std::optional<Json> document = json::parse(file.readAll());
    if (!document)
        throw std::runtime_error(std::string(what) + " is not valid JSON");
    return *document;
}

} // namespace

WhitelistProbeService::WhitelistProbeService() = default;
WhitelistProbeService::~WhitelistProbeService() = default;

void WhitelistProbeService::setHostResolver(std::shared_ptr<HostResolver> resolver) { _hostResolver = std::move(resolver); }

void WhitelistProbeService::setConnectivity(std::shared_ptr<Connectivity> connectivity)
{
    _connectivity = std::move(connectivity);
}

void WhitelistProbeService::resetForTesting()
{
    _hostResolver.reset();
    _connectivity.reset();
}

std::shared_ptr<HostResolver> WhitelistProbeService::hostResolver()
{
    // The system resolver is created at first use and then kept. Setting a null resolver, or
    // resetForTesting, brings this default back at the next call; connectivity() works the same
    // way.
    if (!_hostResolver)
        _hostResolver = HostResolver::system();
    return _hostResolver;
}

std::shared_ptr<Connectivity> WhitelistProbeService::connectivity()
{
    if (!_connectivity)
        _connectivity = Connectivity::system();
    return _connectivity;
}

QString WhitelistProbeService::_shortError(const QString &error) { return ProbeNotes::shortError(error); }

// Decides whether a target may be probed at all; a refused one is dropped from the scan without a
// result. It covers catalogue data from the backend and the cache as well as the built-in rows.
bool WhitelistProbeService::_isValidTarget(const WhitelistProbeTarget &target)
{
    if (target.id.trimmed().isEmpty() || target.host.trimmed().isEmpty())
        return false;
    // _probe narrows the port to 16 bits, where 65536 would become 0, so the range has to be
    // enforced here.
    if (target.port < 1 || target.port > 65535)
        return false;
    // 253 characters is the longest DNS name in text form. A slash means that a URL or a path was
    // given in place of a host.
    if (target.host.size() > 253 || target.host.contains(QLatin1Char('/')))
        return false;
    if (!isCleanField(target.host))
        return false;
    if (!isCleanField(target.path) || !isCleanField(target.httpHost) || !isCleanField(target.tlsServerName)
        || !isCleanField(target.dnsHost))
        return false;
    // An unset path is fine and is requested as "/". An empty one is refused, since it would leave
    // the request line without a target.
    return !target.path || target.path->startsWith(QLatin1Char('/'));
}

std::optional<int> WhitelistProbeService::_parseHttpStatus(const QString &line)
{
    // Accepts versions with and without a minor part: "HTTP/1.1 200 OK" gives 200 and "HTTP/2 404"
    // gives 404, while "HTTP/1.1 20" or a line from another protocol gives nullopt. Being static,
    // the pattern is compiled once.
    static const QRegularExpression status(QStringLiteral("^HTTP/\\d(?:\\.\\d)?\\s+(\\d{3})"));
    const QRegularExpressionMatch match = status.match(line.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

QList<WhitelistProbeTarget> WhitelistProbeService::builtInTargets()
{
    return builtInTargets(QString::fromUtf8(velinor::build::kWhitelistBuiltInHost));
}

// Builds the rows anew at each call from the current endpoints and deployment, so a change of
// those shows in the next catalogue. A non-empty `onlyHost` keeps ids, ports and kinds but sends
// the rows to that host.
QList<WhitelistProbeTarget> WhitelistProbeService::builtInTargets(const QString &onlyHost)
{
    using Kind = WhitelistProbeKind;
    const BackendEndpoints &endpoints = BackendEndpoints::current();
    const VpnDeployment &deployment = VpnDeployment::current();
    const QString apiHost = endpoints.primary.host();
    const QString apiAddress = endpoints.fixedIp.host();
    const QString rootDomain = deployment.bareDomain;
    const QString ruTestServer = QString::fromUtf8(velinor::build::kRuTestServer);
    const QString rigaServer = deployment.labServer;
    const QString edgeA = QLatin1String(kCloudflareEdgeA);
    const QString edgeB = QLatin1String(kCloudflareEdgeB);

    QList<WhitelistProbeTarget> targets;
    targets << entryTarget("velinor-api-domain", QStringLiteral("Velinor API domain"), "velinor-control", apiHost, 8443,
                           Kind::tls);
    WhitelistProbeTarget direct = entryTarget("velinor-api-direct-ip", QStringLiteral("Velinor API direct IP"),
                                              "velinor-control", apiAddress, 8443, Kind::tls);
    // The connection goes to the address while the certificate is checked against the domain.
    // Without this, _probe would fall back to the address as the name to verify.
    direct.tlsServerName = apiHost;
    targets << direct;
    targets << entryTarget("cloudflare-cdn-domain", QStringLiteral("Velinor Cloudflare fallback"), "cloudflare-lab",
                           rootDomain, 8443, Kind::tls);
    for (const auto &[id, address] : {std::pair{"cloudflare-edge-a", edgeA}, std::pair{"cloudflare-edge-b", edgeB}}) {
        WhitelistProbeTarget edge = entryTarget(id, QStringLiteral("Cloudflare edge ") + address, "cloudflare-lab",
                                                address, 8443, Kind::tls);
        // These rows connect to one fixed edge address but look up and verify the root domain, so
        // they tell whether the domain can be served through that edge whatever DNS answers.
        edge.dnsHost = rootDomain;
        edge.tlsServerName = rootDomain;
        targets << edge;
    }
    WhitelistProbeTarget health = entryTarget("timeweb-health-http", QStringLiteral("Timeweb test HTTP"), "ru-lab",
                                              ruTestServer, 80, Kind::http);
    health.httpHost = ruTestServer;
    health.path = QStringLiteral("/healthz");
    targets << health;
    // The HTTPS row reuses the HTTP one, keeping its host, Host header and path. The list took a
    // copy above, so changing `health` does not touch the row already added.
    health.id = QStringLiteral("timeweb-health-https");
    health.label = QStringLiteral("Timeweb test HTTPS");
    health.port = 443;
    health.kind = Kind::https;
    // A certificate that does not verify is ignored for this row, so its tlsOk says only that the
    // handshake finished, not who answered.
    health.allowBadCertificate = true;
    targets << health;
    // The Kind::tcp rows stop after the connection: they report an open port and nothing about the
    // protocol behind it.
    targets << entryTarget("riga-reality", QStringLiteral("Riga Reality 443"), "riga-lab", rigaServer, 443, Kind::tcp);
    targets << entryTarget("riga-grpc", QStringLiteral("Riga gRPC 2083"), "riga-lab", rigaServer, 2083, Kind::tcp);
    targets << entryTarget("austria-reality", QStringLiteral("Austria Reality 443"), "stable-entry", apiAddress, 443,
                           Kind::tcp);
    targets << entryTarget("austria-grpc", QStringLiteral("Austria gRPC 2083"), "stable-entry", apiAddress, 2083,
                           Kind::tcp);
    targets << entryTarget("austria-ws", QStringLiteral("Austria WebSocket 2096"), "stable-entry", apiAddress, 2096,
                           Kind::tcp);
    for (const WellKnownHost &row : kResolvedHosts) {
        WhitelistProbeTarget target = makeTarget(QLatin1String(row.id), QString::fromUtf8(row.label),
                                                 QLatin1String(row.group), QLatin1String(row.host), 443, Kind::tls);
        // Makes _expandResolvedIpTargets add rows for the addresses this name resolves to. This
        // shows whether a host is still reachable when addressed directly, apart from the system's
        // choice of address.
        target.resolveIpProbe = true;
        targets << target;
    }
    for (const WellKnownHost &row : kPlainHosts)
        targets << makeTarget(QLatin1String(row.id), QString::fromUtf8(row.label), QLatin1String(row.group),
                              QLatin1String(row.host), 443, Kind::tls);
    targets << makeTarget(QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("blocked-control"),
                          QStringLiteral("web.telegram.org"), 443, Kind::tls);
    targets << makeTarget(QStringLiteral("youtube"), QStringLiteral("YouTube"), QStringLiteral("blocked-control"),
                          QStringLiteral("www.youtube.com"), 443, Kind::tls);
    targets << makeTarget(QStringLiteral("cloudflare-dns"), QStringLiteral("Cloudflare ") + QLatin1String(kCloudflareDns),
                          QStringLiteral("blocked-control"), QLatin1String(kCloudflareDns), 443, Kind::tcp);
    if (onlyHost.isEmpty())
        return targets;
    // The same rows, every address and name of them on the one host.
    for (WhitelistProbeTarget &target : targets) {
        target.host = onlyHost;
        // Only names that are set are replaced. An unset one falls back to `host` when probed,
        // which is already the one host, and setting it here would change which lookups and
        // headers the row describes.
        for (std::optional<QString> *name : {&target.dnsHost, &target.tlsServerName, &target.httpHost})
            if (*name)
                *name = onlyHost;
    }
    return targets;
}

void WhitelistProbeService::setBuiltInTargetsForTesting(std::optional<QList<WhitelistProbeTarget>> targets)
{
    g_builtInTargets = std::move(targets);
}

WhitelistProbeTargetCatalog WhitelistProbeService::builtInCatalog() const
{
    WhitelistProbeTargetCatalog catalog;
    catalog.source = QStringLiteral("builtin");
    catalog.version = QLatin1String(kBuiltInVersion);
    catalog.targets = g_builtInTargets ? *g_builtInTargets : builtInTargets();
    return catalog;
}

// ---- Catalogue ----

QString WhitelistProbeService::_targetCatalogJsonFile()
{
    return DiagnosticLogService::instance().diagnosticFile(QLatin1String(kCacheFileName));
}

// Tries the sources from freshest to most basic. An empty catalogue counts as missing at the first
// two steps, and their failures end as nullopt, so an unreachable backend or a damaged cache file
// leads to the next source and not to an error.
QCoro::Task<WhitelistProbeTargetCatalog> WhitelistProbeService::loadTargetCatalog()
{
    std::optional<WhitelistProbeTargetCatalog> remote = co_await _fetchRemoteTargetCatalog();
    if (remote && !remote->targets.isEmpty())
        co_return std::move(*remote);
    std::optional<WhitelistProbeTargetCatalog> cached = _loadCachedTargetCatalog();
    if (cached && !cached->targets.isEmpty())
        co_return std::move(*cached);
    co_return builtInCatalog();
}

QCoro::Task<std::optional<WhitelistProbeTargetCatalog>> WhitelistProbeService::_fetchRemoteTargetCatalog()
{
    try {
        auto request = withTimeout(whitelistFetch(_api.get(QLatin1String(kTargetsPath))), kRemoteLimit,
                                   u"whitelist.targets.remote");
        const std::optional<WhitelistFetch> fetched = co_await std::move(request);
        // Two layers of failure: an empty optional means the time ran out, while `failure` holds
        // what the request itself threw. Both are rethrown so that the handler below logs them
        // under one event.
        if (!fetched)
            throw std::runtime_error(
                QStringLiteral("no answer within %1 ms").arg(kRemoteLimit.count()).toStdString());
        if (fetched->failure)
            throw std::runtime_error(fetched->failure->toStdString());
        const Json &body = *fetched->body;
        if (!body.is_object())
            co_return std::nullopt;
        WhitelistProbeTargetCatalog catalog = WhitelistProbeTargetCatalog::fromJson(body, QStringLiteral("remote"));
        if (catalog.targets.isEmpty())
            co_return std::nullopt;
        // Saved only once the answer has proved to hold targets, so an empty or malformed answer
        // does not overwrite a usable cache. The raw body is stored, not the parsed form, because
        // the cache is read back through the same fromJson. A failed write is only logged and the
        // fetched catalogue is still used.
        _saveCachedTargetCatalog(body);
        Json data = Json::object();
        data["targetCount"] = catalog.targets.size();
        data["version"] = json::toStd(catalog.version);
        logWhitelistEvent("whitelist.targets.remote_ok", data);
        co_return catalog;
    } catch (...) {
        Json data = Json::object();
        data["error"] = json::toStd(_shortError(exceptionText(std::current_exception())));
        logWhitelistEvent("whitelist.targets.remote_failed", data);
    }
    co_return std::nullopt;
}

void WhitelistProbeService::_saveCachedTargetCatalog(const Json &map)
{
    const QString path = _targetCatalogJsonFile();
    QString error;
    if (path.isEmpty())
        error = QStringLiteral("the diagnostics folder is not available");
    else if (AppPaths::writeFileAtomically(path, json::dumpPretty(map), &error))
        return;
    Json data = Json::object();
    data["error"] = json::toStd(_shortError(error));
    logWhitelistEvent("whitelist.targets.cache_write_failed", data);
}

std::optional<WhitelistProbeTargetCatalog> WhitelistProbeService::_loadCachedTargetCatalog()
{
    const QString path = _targetCatalogJsonFile();
    // No cache file is the normal state before the first successful fetch, so it is not logged,
    // unlike a file that cannot be read or parsed.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    try {
        const Json document = readOwnJsonFile(path, "the cached catalogue");
        if (!document.is_object())
            return std::nullopt;
        return WhitelistProbeTargetCatalog::fromJson(document, QStringLiteral("cache"));
    } catch (...) {
        Json data = Json::object();
        data["error"] = json::toStd(_shortError(exceptionText(std::current_exception())));
        logWhitelistEvent("whitelist.targets.cache_failed", data);
    }
    return std::nullopt;
}

// ---- Scan ----

QCoro::Task<QStringList> WhitelistProbeService::_currentConnectivity()
{
    return ProbeNotes::connectionKinds(connectivity());
}

// Turns catalogue targets into the final list of probes. Lookups run one after another, each with
// its own limit, so slow names add up before the first probe starts. A target whose lookup fails
// keeps its own row and merely gets no address rows.
QCoro::Task<QList<WhitelistProbeTarget>> WhitelistProbeService::_expandResolvedIpTargets(QList<WhitelistProbeTarget> targets)
{
    QList<WhitelistProbeTarget> expanded;
    // The cap is applied to the catalogue before validation, so invalid entries use up places.
    // Address rows come on top of it, which is why a scan can hold more than kMaxTargets results.
    for (const WhitelistProbeTarget &target : targets.mid(0, WhitelistProbeTargetCatalog::kMaxTargets)) {
        if (!_isValidTarget(target))
            continue;
        expanded << target;
        if (!target.resolveIpProbe || target.hostIsIp())
            continue;
        const QString name = target.dnsHost.value_or(target.host);
        auto lookup = withTimeout(whitelistLookup(hostResolver(), name), kDnsLimit, u"whitelist.ip_expand");
        const std::optional<WhitelistLookup> outcome = co_await std::move(lookup);
        std::optional<QString> failure;
        if (!outcome)
            failure = QStringLiteral("lookup timed out after %1 ms").arg(kDnsLimit.count());
        else if (outcome->failure)
            failure = outcome->failure;
        if (failure) {
            Json data = Json::object();
            data["id"] = json::toStd(target.id);
            data["host"] = json::toStd(name);
            data["error"] = json::toStd(_shortError(*failure));
            logWhitelistEvent("whitelist.targets.ip_expand_failed", data);
            continue;
        }
        // A limit of zero or less means the default of 2; larger values are cut to
        // kMaxResolveIpLimit.
        const int limit = target.resolveIpLimit > 0 ? std::min(target.resolveIpLimit, kMaxResolveIpLimit) : 2;
        QStringList added;
        for (const QString &address : outcome->addresses) {
            if (added.size() >= limit)
                break;
            // Repeated addresses are skipped and do not count towards the limit. With a limit of 2
            // and the answers A, A, B, C, the rows "-ip-1" for A and "-ip-2" for B are added and C
            // is left out.
            if (added.contains(address))
                continue;
            added << address;
            const QString n = QString::number(added.size());
            // The copy keeps port, kind and path but connects to the address, with the original
            // names filled in for lookup, certificate and Host header. For the row "vk" the first
            // address gives id "vk-ip-1", label "VK IP 1" and group "baseline-whitelist-ip", still
            // verified as vk.com.
            WhitelistProbeTarget derived = target;
            derived.id = target.id + QStringLiteral("-ip-") + n;
            derived.group = target.group + QStringLiteral("-ip");
            derived.label = target.label + QStringLiteral(" IP ") + n;
            derived.host = address;
            derived.dnsHost = target.dnsHost.value_or(target.host);
            derived.tlsServerName = target.tlsServerName.value_or(target.host);
            derived.httpHost = target.httpHost.value_or(target.host);
            derived.resolveIpProbe = false;
            expanded << derived;
        }
    }
    co_return expanded;
}

// Runs one target through its stages and ends with a result whatever happens to the network. Each
// stage that fails adds a note with its prefix, and a failed TCP or TLS stage ends the probe with
// the earlier successes kept.
QCoro::Task<WhitelistProbeResult> WhitelistProbeService::_probe(WhitelistProbeTarget target)
{
    WhitelistProbeResult result;
    result.target = target;
    result.startedAtMicros = Clock::nowMicros();
    const qint64 startedMs = Clock::elapsedMs();
    QStringList notes;

    // A target that is a bare address without a dnsHost has nothing to look up; its DNS fields
    // keep their initial values and no note is added.
    std::optional<QString> name = target.dnsHost;
    if (!name && !target.hostIsIp())
        name = target.host;
    if (name) {
        auto lookup = withTimeout(whitelistLookup(hostResolver(), *name), kDnsLimit, u"whitelist.probe_dns");
        const std::optional<WhitelistLookup> outcome = co_await std::move(lookup);
        if (!outcome)
            notes << QStringLiteral("dns:") + _shortError(QStringLiteral("lookup timed out after %1 ms").arg(kDnsLimit.count()));
        else if (outcome->failure)
            notes << QStringLiteral("dns:") + _shortError(*outcome->failure);
        else {
            // The addresses are only reported. The connection below uses `target.host` and the
            // socket's own lookup, so a failed lookup here does not stop the TCP stage. An empty
            // answer leaves dnsOk unset without a note.
            result.resolvedIps = outcome->addresses.mid(0, kMaxResolvedIps);
            result.dnsOk = !result.resolvedIps.isEmpty();
        }
    }

    auto probe = std::make_shared<ProbeSocket>();
    // The handlers must be in place before connectToHost, since a state change that fires unseen
    // would not wake the wait.
    watchSocket(probe, target.allowBadCertificate);
    const bool wantsTls = target.kind == WhitelistProbeKind::tls || target.kind == WhitelistProbeKind::https;
    const bool wantsHttp = target.kind == WhitelistProbeKind::http || target.kind == WhitelistProbeKind::https;

    probe->socket->connectToHost(target.host, quint16(target.port));
    auto connecting = withTimeout(untilConnected(probe), kConnectLimit, u"whitelist.probe_tcp");
    const bool connectedInTime = co_await std::move(connecting);
    if (!connectedInTime) {
        notes << QStringLiteral("tcp:") + _shortError(QStringLiteral("connect timed out after %1 ms").arg(kConnectLimit.count()));
    } else if (probe->socket->state() != QAbstractSocket::ConnectedState) {
        notes << QStringLiteral("tcp:") + _shortError(probe->failure.value_or(probe->socket->errorString()));
    } else {
        result.tcpOk = true;
        bool goOn = true;
        if (wantsTls) {
            // The name has to be set before the handshake starts. Qt checks the certificate
            // against it and also sends it to the server as the requested host name, which matters
            // when `host` is an address.
            probe->socket->setPeerVerifyName(target.tlsServerName.value_or(target.host));
            probe->socket->startClientEncryption();
            auto handshake = withTimeout(untilEncrypted(probe), kTlsLimit, u"whitelist.probe_tls");
            const bool handshakeInTime = co_await std::move(handshake);
            // The socket's state counts, not the timer, so a handshake that finishes right at the
            // limit is still a success.
            if (probe->socket->isEncrypted()) {
                result.tlsOk = true;
            } else {
                goOn = false;
                const QString reason = handshakeInTime
                    ? probe->failure.value_or(probe->socket->errorString())
                    : QStringLiteral("handshake timed out after %1 ms").arg(kTlsLimit.count());
                notes << QStringLiteral("tls:") + _shortError(reason);
            }
        }
        if (goOn && wantsHttp) {
            auto reading = requestStatusLine(probe, target);
            const StatusLineOutcome status = co_await std::move(reading);
            if (status.failure) {
                notes << QStringLiteral("http:") + _shortError(*status.failure);
            } else {
                result.httpStatusLine = status.line;
                result.httpStatus = _parseHttpStatus(status.line);
            }
        }
    }

    probe->listening = false;
    // Closes the connection at once whatever stage it reached. The state change also wakes a wait
    // left over from a timeout: it sees the socket gone, finishes and lets go of its share of the
    // probe, which would otherwise stay suspended and hold the probe alive.
    probe->socket->abort();
    // Covers the whole probe, including the DNS lookup and any timeouts, so it is not a measure of
    // connection latency.
    result.elapsedMs = Clock::elapsedMs() - startedMs;
    // Holds one note per failed stage in stage order, for example "dns:<reason>;tcp:<reason>", and
    // is empty when no stage left a note.
    result.error = notes.join(QLatin1Char(';'));
    co_return result;
}

QString WhitelistProbeService::_latestJsonFile()
{
    return DiagnosticLogService::instance().diagnosticFile(QLatin1String(kLatestJsonName));
}

QString WhitelistProbeService::_latestReportFile()
{
    return DiagnosticLogService::instance().diagnosticFile(QLatin1String(kLatestReportName));
}

void WhitelistProbeService::_saveSnapshot(const WhitelistProbeSnapshot &snapshot)
{
    const QString jsonPath = _latestJsonFile();
    const QString reportPath = _latestReportFile();
    // Both paths are checked before the first write, so a missing folder leaves the old pair
    // untouched. The writes themselves are separate: if the second one fails, the new JSON stands
    // beside the previous report.
    if (jsonPath.isEmpty() || reportPath.isEmpty())
        throw std::runtime_error("the diagnostics folder is not available");
    QString error;
    if (!AppPaths::writeFileAtomically(jsonPath, json::dumpPretty(snapshot.toJson()), &error))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(jsonPath, error).toStdString());
    if (!AppPaths::writeFileAtomically(reportPath, snapshot.toReportText().toUtf8(), &error))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(reportPath, error).toStdString());
}

// Scans a catalogue and returns its snapshot. The caller loads the catalogue beforehand. Without
// usable targets the loop does not run, and an empty snapshot is saved and returned.
QCoro::Task<WhitelistProbeSnapshot> WhitelistProbeService::runScan(Progress progress, WhitelistProbeTargetCatalog catalog)
{
    WhitelistProbeSnapshot snapshot;
    snapshot.startedAtMicros = Clock::nowMicros();
    snapshot.connectivity = co_await _currentConnectivity();
    snapshot.targetSource = catalog.source;
    snapshot.targetCatalogVersion = catalog.version;
    const QList<WhitelistProbeTarget> targets = co_await _expandResolvedIpTargets(catalog.targets);

    Json started = Json::object();
    started["targetCount"] = targets.size();
    started["connectivity"] = json::fromStringList(snapshot.connectivity);
    started["targetSource"] = json::toStd(snapshot.targetSource);
    started["targetCatalogVersion"] = json::toStd(snapshot.targetCatalogVersion);
    logWhitelistEvent("whitelist.scan.started", started);

    for (qsizetype first = 0; first < targets.size(); first += kBatchSize) {
        // A QCoro::Task starts running when it is created, so filling this vector starts the whole
        // batch at once. Awaiting in list order then only collects, which keeps the results in
        // target order whichever probe finishes first. The next batch waits for the slowest probe
        // of this one.
        std::vector<QCoro::Task<WhitelistProbeResult>> batch;
        for (qsizetype at = first; at < std::min(first + kBatchSize, targets.size()); ++at)
            batch.push_back(_probe(targets.at(at)));
        for (auto &probe : batch) {
            WhitelistProbeResult result = co_await std::move(probe);
            snapshot.results << std::move(result);
        }
        // Reported once per batch, over the expanded list and not the catalogue. Were kBatchSize
        // 8, a list of 20 would report 8, 16 and 20 of 20.
        if (progress)
            progress(int(snapshot.results.size()), int(targets.size()));
    }

    snapshot.finishedAtMicros = Clock::nowMicros();
    // Throws when either file cannot be written; the scan then ends with that error, its results
    // do not reach the caller and no completed event is logged.
    _saveSnapshot(snapshot);

    Json completed = Json::object();
    completed["targetCount"] = snapshot.results.size();
    completed["reachableCount"] = snapshot.reachableCount();
    completed["entryReachableCount"] = snapshot.entryReachableCount();
    completed["connectivity"] = json::fromStringList(snapshot.connectivity);
    completed["targetSource"] = json::toStd(snapshot.targetSource);
    completed["targetCatalogVersion"] = json::toStd(snapshot.targetCatalogVersion);
    logWhitelistEvent("whitelist.scan.completed", completed);
    co_return snapshot;
}

QCoro::Task<std::optional<WhitelistProbeSnapshot>> WhitelistProbeService::loadLatestSnapshot()
{
    const QString path = _latestJsonFile();
    if (path.isEmpty() || !QFileInfo::exists(path))
        co_return std::nullopt;
    try {
        const Json document = readOwnJsonFile(path, "the latest scan");
        // Thrown inside the try so that a file of the wrong shape is logged like an unreadable
        // one. The caller sees nullopt in both cases, the same as when no scan has been saved yet.
        if (!document.is_object())
            throw std::runtime_error("the latest scan is not a JSON object");
        co_return WhitelistProbeSnapshot::fromJson(document);
    } catch (...) {
        Json data = Json::object();
        data["error"] = json::toStd(exceptionText(std::current_exception()));
        logWhitelistEvent("whitelist.scan.load_failed", data);
    }
    co_return std::nullopt;
}
