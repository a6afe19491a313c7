/*
 * Prepares the process-wide state that backend tests share, namely the secure store and the
 * endpoint override, and reads the diagnostic log back as JSON. The log helpers build on
 * loggedEvents(), which flushes the log before reading it. An endpoint override stays in force
 * until BackendTestHome is destroyed or another call replaces it.
 */
#include "support/backend_fixture.h"

#include "platform/auth_secret_store.h"
#include "services/diagnostic_log_service.h"
#include "services/fallback_route_client.h"

#include <QFile>

BackendTestHome::BackendTestHome() : secrets(std::make_shared<FailingSecretStore>(0))
{
    // Clears an override that an earlier test may have left. The store is shared with the fixture,
    // so tests can fill and inspect it through `secrets`.
    BackendEndpoints::setForTesting(std::nullopt);
    SecureStore::setForTesting(secrets);
}

BackendTestHome::~BackendTestHome() { BackendEndpoints::setForTesting(std::nullopt); }

QList<Json> loggedEvents()
{
    // Without this wait, events still in the queue would be missing from the file read below.
    QCoro::waitFor(DiagnosticLogService::instance().flush());
    QList<Json> events;
    QFile file(DiagnosticLogService::instance()._logFile());
    if (!file.open(QIODevice::ReadOnly))
        return events;
    // The log holds one JSON object per line. Blank lines, such as the piece after the final
    // newline, and lines that do not parse are skipped.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (auto parsed = json::parse(line))
            events << *parsed;
    }
    return events;
}

QList<Json> loggedEvents(const QString &prefix)
{
    QList<Json> out;
    for (const Json &event : loggedEvents())
        if (json::string(event, "event").value_or(QString()).startsWith(prefix))
            out << event;
    return out;
}

QStringList loggedEventNames(const QString &prefix)
{
    QStringList names;
    for (const Json &event : loggedEvents(prefix))
        names << json::string(event, "event").value_or(QString());
    return names;
}

QList<Json> loggedEventData(const QString &name)
{
    QList<Json> data;
    // The prefix search narrows the list and the comparison makes it exact: asking for "login"
    // also finds "login_failed", which is dropped here.
    for (const Json &event : loggedEvents(name))
        if (event.value("event", std::string()) == name.toStdString())
            data << event["data"];
    return data;
}

std::unique_ptr<FakeBackend> startHttpsBackend(bool otherNameCertificate)
{
    auto backend = std::make_unique<FakeBackend>();
    // TLS has to be set up before listen(), because it applies to the sockets opened afterwards.
    backend->useTls(TestPki::shared().serverConfiguration(otherNameCertificate));
    const quint16 port = backend->listen(QHostAddress(QStringLiteral("127.0.0.1")));
    // The second address reuses the port from the first. If either bind fails, the server is
    // destroyed and the caller gets null.
    if (port == 0 || backend->listen(QHostAddress(QStringLiteral("127.0.0.2")), port) == 0)
        return nullptr;
    return backend;
}

QUrl httpsUrl(const QString &host, quint16 port)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPort(port);
    return url;
}

void pointEndpointsAt(const QUrl &primary, const QUrl &fixedIp)
{
    BackendEndpoints endpoints;
    endpoints.primary = primary;
    endpoints.fixedIp = fixedIp;
    endpoints.legacyDomain = primary;
    endpoints.cdn = primary;
    endpoints.extraCaCertificates = {TestPki::shared().ca};
    BackendEndpoints::setForTesting(endpoints);
}

RoutedBackend::RoutedBackend()
{
    // `server` is already set by its member initializer. When it is null, the endpoints stay as
    // they were.
    if (server)
        pointEndpointsAt(server->baseUrl("localhost"), server->baseUrl("127.0.0.2"));
}
