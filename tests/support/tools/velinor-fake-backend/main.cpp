// velinor-fake-backend: the service's API on loopback for a local trial.
//   --port N       HTTPS on 127.0.0.1 and 127.0.0.2 at port N (0 picks a free port)
//   --ca-out FILE  writes the test CA certificate there
//   --offer-update VERSION   the version manifest offers VERSION with a
//                  downloadable file (and --corrupt-update a file whose digest
//                  does not match)
// AI chat answers stream as events cut mid-line and mid-character; a question
// with "нарисуй" gets a picture (three per run), one with "ошибка" an error.
// An invoice is "paid" after three more profile requests: the trial
// subscription then runs the plan's days longer. Subscription bodies are
// served under /sub/ and /sub-lab/ (see support/subscription_bodies.h); the
// account's own subscription and bootstrap links name the servers on loopback
// at the backend's port, where it answers too, so that the client's probes of
// the server it connected to find a peer.
//   --check-port N plain HTTP on 127.0.0.1 at port N (0 picks a free port)
//                  that answers GET /generate_204 with 204 after 48 ms: the
//                  trial's delay-test address, as far away as a server abroad
//                  (the client takes a delay under 35 ms for an answer that
//                  never left the machine)
// /api/app/whitelist-targets lists loopback targets only (the backend by name
// and by address, the check port, the servers' addresses and a closed port),
// so the trial's white-list scan probes nothing beyond this machine.
//   --serve FILE   serves a given profile and subscription instead of the
//                  trial's (off by default). FILE is a JSON object:
//                    "profile": members merged over the trial profile (objects
//                      member by member, anything else replaced), e.g.
//                      {"subscription": {"app_connection_links": [...]}};
//                    "subscription": the links the profile's sub_link serves.
//                  "{port}" in a link reads as the backend's port; the backend
//                  also answers on each 127.x address a link names, at that
//                  port and at the link's own (443 when it has none) where it
//                  may listen.
// Once listening it prints "listening https://127.0.0.1:N", then
// "checks http://127.0.0.1:M/generate_204".

#include "core/app_paths.h"
#include "core/json.h"
#include "core/proxy_link_shape.h"
#include "support/account_backend.h"
#include "support/ai_chat_stream.h"
#include "support/fake_backend.h"
#include "support/subscription_bodies.h"
#include "support/update_fixture.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <cstdio>

using namespace std::chrono_literals;

namespace {

constexpr int kUserId = 100001;
const char *kActivationCode = "12345678";
const char *kTrialSubscriptionPath = "/sub/trial-subscription";


QByteArray randomHex(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    for (char &c : data)
        c = char(QRandomGenerator::global()->bounded(256));
    return data.toHex();
}

// A profile and subscription given on the command line (--serve).
struct ServedAccount {
    Json profile = Json::object();
    std::optional<QStringList> subscription;
};

// Merges `over` into `base`: objects member by member, anything else replaced.
void mergeOver(Json &base, const Json &over)
{
    if (!base.is_object() || !over.is_object()) {
        base = over;
        return;
    }
    for (const auto &[key, value] : over.items())
        mergeOver(base[key], value);
}

std::optional<ServedAccount> readServedAccount(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return std::nullopt;
    }
    const std::optional<Json> document = json::parse(file.readAll());
    if (!document || !document->is_object()) {
        error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    ServedAccount served;
    if (document->contains("profile")) {
        served.profile = document->at("profile");
        if (!served.profile.is_object()) {
            error = QStringLiteral("\"profile\" is not an object");
            return std::nullopt;
        }
    }
    if (document->contains("subscription")) {
        const Json &links = document->at("subscription");
        if (!links.is_array()) {
            error = QStringLiteral("\"subscription\" is not a list of links");
            return std::nullopt;
        }
        served.subscription = QStringList();
        for (const Json &link : links) {
            if (!link.is_string()) {
                error = QStringLiteral("\"subscription\" is not a list of links");
                return std::nullopt;
            }
            served.subscription->append(QString::fromStdString(link.get<std::string>()));
        }
    }
    return served;
}

// Replaces "{port}" in every string of the document.
void putPort(Json &value, quint16 port)
{
    if (value.is_string())
        value = QString::fromStdString(value.get<std::string>())
                    .replace(QLatin1String("{port}"), QString::number(port))
                    .toStdString();
    else if (value.is_structured())
        for (Json &item : value)
            putPort(item, port);
}

// The accounts side of the trial service: sessions and tokens in memory.
class TrialService {
public:
    explicit TrialService(FakeBackend &backend) : _backend(backend) {}

    QString offeredVersion;
    bool corruptUpdate = false;
    std::optional<ServedAccount> served;
    const QByteArray updateFile = FakeUpdate::payload();

    // Puts the servers on loopback at `port`; the loopback addresses the links
    // name, for the backend to listen on.
    QSet<QString> serveServersAt(quint16 port)
    {
        _serverLinks.clear();
        for (const QString &link : subscription_bodies::servedLinks())
            _serverLinks << subscription_bodies::onLoopback(link, port);
        _bootstrapLinks.clear();
        const Json bootstrap = trialProfile(QString(), _expiry, _daysLeft)["subscription"]["app_connection_links"];
        for (const Json &link : bootstrap)
            _bootstrapLinks << subscription_bodies::onLoopback(QString::fromStdString(link.get<std::string>()), port);
        QSet<QString> addresses;
        for (const QString &link : _serverLinks + _bootstrapLinks)
            if (const QString address = subscription_bodies::loopbackAddress(link); !address.isEmpty())
                addresses.insert(address);
        if (served)
            addresses += serveGivenAt(port);
        return addresses;
    }

    // The loopback endpoints ("127.x.y.z:port") the given links name, other
    // than the backend's own port.
    QSet<QString> ownEndpoints(quint16 port) const
    {
        QSet<QString> endpoints;
        for (const QString &link : _servedLinks) {
            const auto shape = ProxyLinkShape::read(link.trimmed());
            if (shape && shape->host.startsWith(QLatin1String("127.")) && shape->port > 0 && shape->port != port)
                endpoints.insert(shape->host + QLatin1Char(':') + QString::number(shape->port));
        }
        return endpoints;
    }

    // The white-list scan's targets, on loopback.
    Json whitelistTargets(quint16 apiPort, quint16 checkPort) const
    {
        const auto target = [](const char *id, const char *group, const char *label, const QString &host, int port,
                               const char *kind) {
            return Json{{"id", id}, {"group", group}, {"label", label}, {"host", host.toStdString()}, {"port", port},
                        {"kind", kind}};
        };
        Json targets = Json::array();
        // The trial's CA is not among the system's, which the scan trusts.
        Json byName = target("trial-api-domain", "velinor-control", "Velinor trial API", QStringLiteral("localhost"),
                             apiPort, "tls");
        byName["allowBadCertificate"] = true;
        byName["entryCandidate"] = true;
        targets.push_back(byName);
        Json byAddress = target("trial-api-direct-ip", "velinor-control", "Velinor trial API direct IP",
                                QStringLiteral("127.0.0.2"), apiPort, "tls");
        byAddress["tlsServerName"] = "localhost";
        byAddress["allowBadCertificate"] = true;
        byAddress["entryCandidate"] = true;
        targets.push_back(byAddress);
        Json check = target("trial-check-http", "trial-lab", "Trial check HTTP", QStringLiteral("127.0.0.1"), checkPort,
                            "http");
        check["path"] = "/generate_204";
        targets.push_back(check);
        QStringList addresses;
        for (const QString &link : _serverLinks + _bootstrapLinks)
            if (const QString address = subscription_bodies::loopbackAddress(link);
                !address.isEmpty() && !addresses.contains(address))
                addresses << address;
        addresses.sort();
        for (const QString &address : addresses) {
            const std::string id = "trial-server-" + address.toStdString();
            Json server = target("", "stable-entry", "", address, apiPort, "tcp");
            server["id"] = id;
            server["label"] = "Trial server " + address.toStdString();
            server["entryCandidate"] = true;
            targets.push_back(server);
        }
        // Nothing listens there: a row that fails.
        targets.push_back(target("trial-closed-port", "blocked-control", "Closed port", QStringLiteral("127.0.0.1"), 1,
                                 "tcp"));
        return Json{{"version", "trial-loopback-1"}, {"updated_at", "2026-01-01T00:00:00Z"}, {"targets", targets}};
    }

    void install(quint16 checkPort)
    {
        _backend.on("POST", "/api/auth/session", [this](const RecordedRequest &) {
            const QString id = QStringLiteral("auth_") + QString::fromLatin1(randomHex(8));
            _sessions.insert(id, 0);
            const QString base = _backend.baseUrl().toString();
            return FakeReply::json({{"session_id", id.toStdString()},
                                    {"auth_url", (base + "/auth/" + id).toStdString()},
                                    {"telegram_deep_link", ("tg://resolve?domain=velinor_example_bot&start=" + id).toStdString()},
                                    {"telegram_web_link", (base + "/bot?start=" + id).toStdString()}});
        });
        _backend.on("GET", "/api/auth/session", [this](const RecordedRequest &request) {
            const QString id = request.query.queryItemValue(QStringLiteral("session_id"));
            if (!_sessions.contains(id))
                return FakeReply::json({{"status", "not_found"}}, 404);
            // The bot "authorises" the session on the third poll.
            if (++_sessions[id] < 3)
                return FakeReply::json({{"status", "pending"}});
            _sessions.remove(id);
            return FakeReply::json({{"status", "authorized"}, {"token", issueAccess()}, {"user_id", kUserId}});
        });
        _backend.on("POST", "/api/auth/activation", [this](const RecordedRequest &request) {
            const Json body = request.json();
            if (!body.is_object() || body.value("code", std::string()) != kActivationCode)
                return FakeReply::json({{"error", "activation_code_not_found"}}, 404);
            return FakeReply::json({{"status", "authorized"}, {"token", issueAccess()}, {"user_id", kUserId}});
        });
        _backend.on("POST", "/api/auth/device/exchange", [this](const RecordedRequest &request) {
            if (!authorised(request))
                return FakeReply::error(401, "unauthorized");
            return deviceSession(issueRefresh());
        });
        _backend.on("POST", "/api/auth/device/refresh", [this](const RecordedRequest &request) {
            const Json body = request.json();
            const std::string current = body.is_object() ? body.value("refresh_token", std::string()) : std::string();
            const std::string replacement = body.is_object() ? body.value("replacement_token", std::string()) : std::string();
            if (!_refreshTokens.contains(QString::fromStdString(current)) || replacement.empty())
                return FakeReply::error(401, "invalid_refresh_token");
            _refreshTokens.remove(QString::fromStdString(current));
            _refreshTokens.insert(QString::fromStdString(replacement));
            return deviceSession(replacement);
        });
        authed("GET", "/api/me", [this](const RecordedRequest &) {
            settlePayment();
            return FakeReply::json(profile());
        });
        authed("GET", "/api/plans", [](const RecordedRequest &) {
            return FakeReply::json(Json::array({
                {{"id", "m1"}, {"name", "1 месяц"}, {"days", 30}, {"price_rub", 199}, {"price_usdt", 2.5}, {"badge", ""}, {"best", false}},
                {{"id", "m3"}, {"name", "3 месяца"}, {"days", 90}, {"price_rub", 499}, {"price_usdt", 6}, {"badge", "-15%"}, {"best", true}},
                {{"id", "m12"}, {"name", "12 месяцев"}, {"days", 365}, {"price_rub", 1690}, {"price_usdt", 20}, {"badge", "-30%"}, {"best", false}},
            }));
        });
        authed("POST", "/api/create_invoice", [this](const RecordedRequest &request) {
            const Json body = request.json();
            const std::string planId = body.is_object() ? body.value("plan_id", std::string()) : std::string();
            const QMap<std::string, int> days{{"m1", 30}, {"m3", 90}, {"m12", 365}};
            const QString id = QStringLiteral("inv_") + QString::fromLatin1(randomHex(4));
            _paidDays = days.value(planId, 30);
            _pollsUntilPaid = 3;
            return FakeReply::json({{"payment_url", (_backend.baseUrl().toString() + "/pay?invoice=" + id).toStdString()},
                                    {"invoice_id", id.toStdString()}});
        });
        _backend.on("GET", "/pay", [](const RecordedRequest &) {
            return FakeReply::text("<!doctype html><meta charset=\"utf-8\"><title>Velinor</title>"
                                   "<p>Тестовая оплата: счёт будет оплачен через несколько проверок.</p>",
                                   "text/html; charset=utf-8");
        });
        authed("GET", "/api/referral/me", [](const RecordedRequest &) {
            return FakeReply::json({{"referral_count", 3}, {"balance_rub", 150},
                                    {"referral_link", "https://velinor.example/r/100001"}});
        });
        authed("GET", "/api/ai/models", [](const RecordedRequest &) {
            return FakeReply::json({{"models", Json::array({
                {{"id", "velinor-mini"}, {"name", "Velinor Mini"}, {"description", "Быстрые ответы"}, {"default", true}, {"tier", "free"}},
                {{"id", "velinor-pro"}, {"name", "Velinor Pro"}, {"description", "Подробные ответы"}, {"default", false}, {"tier", "pro"}},
            })}});
        });
        // Answers stream in parts that cut lines and characters.
        authed("POST", "/api/ai/chat", [this](const RecordedRequest &request) {
            const QString question = ai_chat_stream::lastUserText(request.json());
            if (question.contains(QStringLiteral("нарисуй"), Qt::CaseInsensitive) && _imagesLeft > 0)
                --_imagesLeft;
            return FakeReply::stream(ai_chat_stream::cutEvery(ai_chat_stream::answerEvents(question, _imagesLeft), 23),
                                     40ms);
        });
        _backend.on("GET", "/api/app/version", [this](const RecordedRequest &request) {
            if (!offeredVersion.isEmpty()) {
                const QString host = QString::fromUtf8(request.header("Host"));
                const char *file = corruptUpdate ? FakeUpdate::kCorruptFilePath : FakeUpdate::kFilePath;
                return FakeReply::json(FakeUpdate::manifest(
                    offeredVersion, QStringLiteral("https://") + host + QLatin1String(file), updateFile));
            }
            return FakeReply::json({{"version", QCoreApplication::applicationVersion().toStdString()},
                                    {"platform_build_numbers", {{"windows", 1}}},
                                    {"build_number", 1},
                                    {"downloads", Json::object()},
                                    {"force_update", false},
                                    {"changelog", ""}});
        });
        FakeUpdate::serveFiles(_backend, updateFile);
        _backend.on("GET", QString::fromLatin1(kTrialSubscriptionPath), [this](const RecordedRequest &) {
            return FakeReply::text(subscription_bodies::body(QStringLiteral("base64"), _serverLinks),
                                   "text/plain; charset=utf-8");
        });
        subscription_bodies::serve(_backend);
        _backend.on("GET", QStringLiteral("/api/app/whitelist-targets"), [this, checkPort](const RecordedRequest &) {
            return FakeReply::json(whitelistTargets(_backend.port(), checkPort));
        });
        authed("POST", "/api/diagnostics", [](const RecordedRequest &request) {
            return FakeReply::json({{"id", ("diag-" + randomHex(4)).toStdString()}, {"size", request.body.size()}});
        });
    }

private:
    void authed(const QByteArray &method, const QString &path, FakeBackend::Handler handler)
    {
        _backend.on(method, path, [this, handler](const RecordedRequest &request) {
            if (!authorised(request))
                return FakeReply::error(401, "unauthorized");
            return handler(request);
        });
    }

    bool authorised(const RecordedRequest &request) const
    {
        const QByteArray header = request.header("Authorization");
        return header.startsWith("Bearer ") && _accessTokens.contains(QString::fromLatin1(header.mid(7)));
    }

    std::string issueAccess()
    {
        const QString token = QStringLiteral("trial-access-") + QString::fromLatin1(randomHex(16));
        _accessTokens.insert(token);
        return token.toStdString();
    }

    std::string issueRefresh()
    {
        const QString token = QStringLiteral("trial-refresh-") + QString::fromLatin1(randomHex(16));
        _refreshTokens.insert(token);
        return token.toStdString();
    }

    FakeReply deviceSession(const std::string &refreshToken)
    {
        return FakeReply::json({{"token", issueAccess()}, {"refresh_token", refreshToken}, {"user_id", kUserId}});
    }

    // Counts the profile requests after an invoice; the third one finds it paid.
    void settlePayment()
    {
        if (_pollsUntilPaid <= 0 || --_pollsUntilPaid > 0)
            return;
        _expiry = _expiry.addDays(_paidDays);
        _daysLeft += _paidDays;
    }

    Json profile() const
    {
        Json out = trialProfile(_backend.baseUrl().toString(), _expiry, _daysLeft);
        Json &subscription = out["subscription"];
        subscription["sub_link"] = (_backend.baseUrl().toString() + QLatin1String(kTrialSubscriptionPath)).toStdString();
        if (!_bootstrapLinks.isEmpty())
            subscription["app_connection_links"] = json::fromStringList(_bootstrapLinks);
        if (served)
            mergeOver(out, _servedProfile);
        return out;
    }

    // The given profile and links with the backend's port put in (what is not
    // given stays the trial's); the loopback addresses they name.
    QSet<QString> serveGivenAt(quint16 port)
    {
        _servedProfile = served->profile;
        putPort(_servedProfile, port);
        if (served->subscription) {
            _serverLinks.clear();
            for (const QString &link : *served->subscription)
                _serverLinks << QString(link).replace(QLatin1String("{port}"), QString::number(port));
            _servedLinks = _serverLinks;
        }
        const Json *links = _servedProfile.contains("subscription") && _servedProfile["subscription"].is_object()
            ? &_servedProfile["subscription"]
            : nullptr;
        if (links && links->contains("app_connection_links") && links->at("app_connection_links").is_array())
            for (const Json &link : links->at("app_connection_links"))
                if (link.is_string())
                    _servedLinks << QString::fromStdString(link.get<std::string>());
        QSet<QString> addresses;
        for (const QString &link : std::as_const(_servedLinks)) {
            const auto shape = ProxyLinkShape::read(link.trimmed());
            if (shape && shape->host.startsWith(QLatin1String("127.")))
                addresses.insert(shape->host);
        }
        return addresses;
    }

    FakeBackend &_backend;
    QDateTime _expiry = QDateTime(QDate(2027, 12, 31), QTime(0, 0), Qt::UTC);
    int _daysLeft = 365;
    int _paidDays = 0;
    int _pollsUntilPaid = 0;
    int _imagesLeft = 3;
    QStringList _serverLinks;
    QStringList _bootstrapLinks;
    Json _servedProfile = Json::object();
    QStringList _servedLinks; // every link given with --serve, port put in
    QMap<QString, int> _sessions;
    QSet<QString> _accessTokens;
    QSet<QString> _refreshTokens;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velinor-fake-backend"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("HTTPS port (0 picks one)"),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption caOption(QStringLiteral("ca-out"), QStringLiteral("Where to write the CA certificate"),
                                      QStringLiteral("FILE"));
    const QCommandLineOption offerOption(QStringLiteral("offer-update"),
                                         QStringLiteral("Version the update manifest offers"), QStringLiteral("VERSION"));
    const QCommandLineOption corruptOption(QStringLiteral("corrupt-update"),
                                           QStringLiteral("Offer a file whose digest does not match"));
    const QCommandLineOption checkOption(QStringLiteral("check-port"),
                                         QStringLiteral("Plain HTTP port of the delay-test address (0 picks one)"),
                                         QStringLiteral("N"), QStringLiteral("0"));
    parser.addOption(portOption);
    parser.addOption(checkOption);
    parser.addOption(caOption);
    parser.addOption(offerOption);
    const QCommandLineOption serveOption(QStringLiteral("serve"),
                                         QStringLiteral("Serve the profile and subscription in this JSON file"),
                                         QStringLiteral("FILE"));
    parser.addOption(corruptOption);
    parser.addOption(serveOption);
    parser.process(app);
    std::optional<ServedAccount> served;
    if (parser.isSet(serveOption)) {
        QString error;
        served = readServedAccount(parser.value(serveOption), error);
        if (!served) {
            std::fprintf(stderr, "velinor-fake-backend: cannot read --serve %s: %s\n",
                         qPrintable(parser.value(serveOption)), qPrintable(error));
            return 2;
        }
    }

    bool portOk = false;
    const uint requestedPort = parser.value(portOption).toUInt(&portOk);
    if (!portOk || requestedPort > 65535) {
        std::fprintf(stderr, "velinor-fake-backend: bad --port\n");
        return 2;
    }
    const uint requestedCheckPort = parser.value(checkOption).toUInt(&portOk);
    if (!portOk || requestedCheckPort > 65535) {
        std::fprintf(stderr, "velinor-fake-backend: bad --check-port\n");
        return 2;
    }
    const TestPki &pki = TestPki::shared();
    if (!pki.isValid()) {
        std::fprintf(stderr, "velinor-fake-backend: could not make the test certificates (openssl)\n");
        return 1;
    }
    if (parser.isSet(caOption)) {
        const QString path = QFileInfo(parser.value(caOption)).absoluteFilePath();
        QString error;
        if (!AppPaths::ensureDir(QFileInfo(path).absolutePath())
            || !AppPaths::writeFileAtomically(path, pki.caPem, &error)) {
            std::fprintf(stderr, "velinor-fake-backend: cannot write %s %s\n", qPrintable(path), qPrintable(error));
            return 1;
        }
    }

    FakeBackend backend;
    backend.useTls(pki.serverConfiguration());
    const quint16 port = backend.listen(QHostAddress(QStringLiteral("127.0.0.1")), quint16(requestedPort));
    if (port == 0 || backend.listen(QHostAddress(QStringLiteral("127.0.0.2")), port) == 0) {
        std::fprintf(stderr, "velinor-fake-backend: cannot listen on port %u\n", requestedPort);
        return 1;
    }
    TrialService service(backend);
    service.served = std::move(served);
    for (const QString &address : service.serveServersAt(port)) {
        if (address == QLatin1String("127.0.0.1") || address == QLatin1String("127.0.0.2"))
            continue;
        if (backend.listen(QHostAddress(address), port) == 0) {
            std::fprintf(stderr, "velinor-fake-backend: cannot listen on %s:%u\n", qPrintable(address), unsigned(port));
            return 1;
        }
    }
    // A given link's own endpoint answers where this user may listen there.
    for (const QString &endpoint : service.ownEndpoints(port)) {
        const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
        if (backend.listen(QHostAddress(endpoint.left(colon)), quint16(endpoint.mid(colon + 1).toUInt())) == 0)
            std::fprintf(stderr, "velinor-fake-backend: nothing answers at %s (cannot listen there)\n",
                         qPrintable(endpoint));
    }
    // The delay test's address: what the engine fetches through a server.
    FakeBackend checks;
    checks.on("GET", QStringLiteral("/generate_204"), [](const RecordedRequest &) {
        FakeReply reply = FakeReply::text(QByteArray(), "text/plain", 204);
        reply.delay = 48ms;
        return reply;
    });
    const quint16 checkPort = checks.listen(QHostAddress(QStringLiteral("127.0.0.1")), quint16(requestedCheckPort));
    if (checkPort == 0) {
        std::fprintf(stderr, "velinor-fake-backend: cannot listen on check port %u\n", requestedCheckPort);
        return 1;
    }
    service.offeredVersion = parser.value(offerOption).trimmed();
    service.corruptUpdate = parser.isSet(corruptOption);
    service.install(checkPort);

    std::printf("listening https://127.0.0.1:%u\nchecks http://127.0.0.1:%u/generate_204\n", unsigned(port),
                unsigned(checkPort));
    std::fflush(stdout);
    return app.exec();
}
