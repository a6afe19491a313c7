/*
 * Runs a scriptable HTTP or HTTPS server on loopback addresses. handleRequest() records a request,
 * picks a reply from an exact route, then a prefix route, then the fallback, and writes raw HTTP
 * to the socket, so a reply can be delayed, held, cut short or sent in pieces. Whole answers pass
 * through answerWhole(), which counts and announces them; the other reply actions are not counted.
 * The certificates come from the openssl command line tool and are generated once per process.
 * SilentServer accepts connections and sends nothing.
 */
#include "support/fake_backend.h"

#include <QDir>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace {

// Blocks for up to 60 seconds. A missing openssl program ends up here as a failure too, because
// waitForFinished() returns false for a process that never started.
bool runOpenssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    // openssl reports errors on stderr; merging the channels puts that text into the warning
    // below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                 process.readAll().constData());
        return false;
    }
    return true;
}

// An unreadable file gives empty bytes, from which the certificate and key classes make null
// objects.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates a key and a signing request, then signs it with the CA. ca.crt and ca.key must already
// be in `dir`, where the relative file names resolve. `name` serves as both the file stem and the
// common name.
bool makeServerCertificate(const QString &dir, const QString &name, const QString &subjectAltNames)
{
    QFile ext(dir + QLatin1Char('/') + name + QStringLiteral(".ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // The alternative names matter more than the common name, since TLS clients match the host
    // against them.
    ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=" + subjectAltNames.toUtf8() + "\n");
    // Closing writes the buffered text out before openssl reads the file.
    ext.close();
    return runOpenssl(dir, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                            QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                            QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                            QStringLiteral("/CN=") + name})
        && runOpenssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                            name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                            QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                            QStringLiteral("-days"), QStringLiteral("3650"), QStringLiteral("-sha256"),
                            QStringLiteral("-extfile"), name + QStringLiteral(".ext"), QStringLiteral("-out"),
                            name + QStringLiteral(".crt")});
}

TestPki generatePki()
{
    TestPki pki;
    // The directory and its files vanish when this function returns, so the certificates and keys
    // have to be loaded into memory before that.
    QTemporaryDir dir;
    if (!dir.isValid())
        return pki;
    const QString path = dir.path();
    const bool ok =
        runOpenssl(path, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                          QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                          QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                          QStringLiteral("ca.crt"), QStringLiteral("-days"), QStringLiteral("3650"),
                          QStringLiteral("-subj"), QStringLiteral("/CN=Velinor Test CA"), QStringLiteral("-addext"),
                          QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                          QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && makeServerCertificate(path, QStringLiteral("localhost"), QStringLiteral("DNS:localhost,IP:127.0.0.1"))
        && makeServerCertificate(path, QStringLiteral("other.invalid"), QStringLiteral("DNS:other.invalid"));
    // On failure the certificates and keys stay null, and a failed openssl run leaves its reason
    // in the log.
    if (!ok)
        return pki;
    pki.caPem = readAll(path + QStringLiteral("/ca.crt"));
    pki.ca = QSslCertificate(pki.caPem, QSsl::Pem);
    pki.server = QSslCertificate(readAll(path + QStringLiteral("/localhost.crt")), QSsl::Pem);
    // The algorithm given here must match the elliptic curve keys requested above, or the key
    // loads as null.
    pki.serverKey = QSslKey(readAll(path + QStringLiteral("/localhost.key")), QSsl::Ec, QSsl::Pem);
    pki.otherName = QSslCertificate(readAll(path + QStringLiteral("/other.invalid.crt")), QSsl::Pem);
    pki.otherNameKey = QSslKey(readAll(path + QStringLiteral("/other.invalid.key")), QSsl::Ec, QSsl::Pem);
    return pki;
}

// Turns the enum key into the wire form, such as Get into GET. A value with no key of its own
// becomes UNKNOWN.
QByteArray methodName(QHttpServerRequest::Method method)
{
    const char *key = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method));
    return key ? QByteArray(key).toUpper() : QByteArray("UNKNOWN");
}

// Builds keys like "GET /api/me". The method is upper-cased, so "get" and "GET" name the same
// route, while the path keeps its case.
QString routeKey(const QByteArray &method, const QString &path)
{
    return QString::fromLatin1(method.toUpper()) + QLatin1Char(' ') + path;
}

} // namespace

const TestPki &TestPki::shared()
{
    // The first caller pays for the openssl runs. A failed result is kept as well and is not tried
    // again.
    static const TestPki pki = generatePki();
    return pki;
}

// Both certificates come from the same CA, so the other-name one fails a client's check by its
// host name and not by its issuer. Certificate and key must be chosen by the same flag, or the
// handshake cannot work.
QSslConfiguration TestPki::serverConfiguration(bool otherNameCertificate) const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(otherNameCertificate ? otherName : server);
    configuration.setPrivateKey(otherNameCertificate ? otherNameKey : serverKey);
    // The server asks the client for no certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

FakeReply FakeReply::json(const Json &body, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.body = json::dumpCompact(body);
    return reply;
}

FakeReply FakeReply::text(const QByteArray &body, const QByteArray &contentType, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

FakeReply FakeReply::html(int status, const QByteArray &page)
{
    // With no page given, the status appears in the title and the heading: 502 gives "Error 502".
    const QByteArray body = page.isEmpty()
        ? QByteArray("<!DOCTYPE html><html><head><title>") + QByteArray::number(status)
            + "</title></head><body><h1>Error " + QByteArray::number(status) + "</h1></body></html>"
        : page;
    return text(body, "text/html; charset=utf-8", status);
}

FakeReply FakeReply::error(int status, const QByteArray &code) { return json(Json::object({{"error", code.toStdString()}}), status); }

FakeReply FakeReply::hang()
{
    FakeReply reply;
    reply.action = Action::hang;
    return reply;
}

// Keeps the full body here; handleRequest() needs its size for the announced length and cuts it in
// half when sending.
FakeReply FakeReply::truncated(const QByteArray &body, const QByteArray &contentType)
{
    FakeReply reply = text(body, contentType);
    reply.action = Action::truncate;
    return reply;
}

FakeReply FakeReply::dripping(const QByteArray &body, std::chrono::milliseconds interval)
{
    FakeReply reply = text(body, "text/plain");
    reply.action = Action::drip;
    // For this action `delay` is the time between single bytes, not a wait before the answer.
    reply.delay = interval;
    return reply;
}

FakeReply FakeReply::stream(const QList<QByteArray> &parts, std::chrono::milliseconds gap,
                            const QByteArray &contentType, int status)
{
    FakeReply reply = text(QByteArray(), contentType, status);
    reply.action = Action::stream;
    reply.parts = parts;
    // Here `delay` is the gap between parts, and the first part waits for one gap too. The content
    // travels in `parts`, so the body stays empty.
    reply.delay = gap;
    return reply;
}

FakeReply FakeReply::close()
{
    FakeReply reply;
    reply.action = Action::close;
    return reply;
}

// The first header with a matching name wins, whatever its case. A missing header and an empty one
// both give empty bytes.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return QByteArray();
}

// A body that is not valid JSON yields a null value and not an exception.
Json RecordedRequest::json() const { return json::parse(body).value_or(Json()); }

FakeBackend::FakeBackend(QObject *parent) : QAbstractHttpServer(parent)
{
    // Until setFallback() is called, an unknown route answers 404 with a JSON error.
    _fallback = [](const RecordedRequest &) {
        return FakeReply::json(Json::object({{"error", "not_found"}}), 404);
    };
}

FakeBackend::~FakeBackend() = default;

void FakeBackend::useTls(const QSslConfiguration &configuration)
{
    // The flag makes baseUrl() return https, so it has to change together with sslSetup().
    _tls = true;
    sslSetup(configuration);
}

quint16 FakeBackend::listen(const QHostAddress &address, quint16 port)
{
    // Keeps the test server off the network; the check is active in builds with assertions.
    Q_ASSERT(address.isLoopback());
    const quint16 bound = QAbstractHttpServer::listen(address, port);
    // The first port bound is the one baseUrl() reports. Listening on further addresses does not
    // change it.
    if (bound != 0 && _port == 0)
        _port = bound;
    return bound;
}

QUrl FakeBackend::baseUrl(const QString &host) const
{
    QUrl url;
    url.setScheme(_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host);
    url.setPort(_port);
    return url;
}

// Replaces an earlier handler or script for the same method and path, and begins with a fresh call
// count.
void FakeBackend::on(const QByteArray &method, const QString &path, Handler handler)
{
    Route route;
    route.handler = std::move(handler);
    _routes.insert(routeKey(method, path), std::move(route));
}

void FakeBackend::onPrefix(const QByteArray &method, const QString &prefix, Handler handler)
{
    // Prefix routes add up and are tried in order of registration, so a longer prefix must be
    // registered before a shorter one that also matches.
    _prefixRoutes.append({routeKey(method, prefix), std::move(handler)});
}

// Replies are used in order, one per request, and the last one repeats once the list runs out.
void FakeBackend::script(const QByteArray &method, const QString &path, QList<FakeReply> replies)
{
    Route route;
    route.script = std::move(replies);
    _routes.insert(routeKey(method, path), std::move(route));
}

void FakeBackend::setFallback(Handler handler) { _fallback = std::move(handler); }

QList<RecordedRequest> FakeBackend::requests(const QString &path) const
{
    QList<RecordedRequest> out;
    for (const auto &request : _requests)
        if (request.path == path)
            out << request;
    return out;
}

// Returns true on each path, which tells QAbstractHttpServer that the request is taken care of and
// keeps missingHandler() out of play.
bool FakeBackend::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    RecordedRequest recorded;
    recorded.method = methodName(request.method());
    recorded.path = request.url().path();
    recorded.query = request.query();
    for (const auto &header : request.headers())
        recorded.headers.append({header.first, header.second});
    recorded.body = request.body();
    // The addresses and ports let a test see which listener was reached and, by an equal peer
    // port, that two requests shared a connection.
    recorded.localAddress = socket->localAddress();
    recorded.localPort = socket->localPort();
    recorded.peerPort = socket->peerPort();
    // Stored before the reply is chosen, so a handler that looks at the recorded requests finds
    // the current one among them.
    _requests << recorded;

    FakeReply reply;
    auto it = _routes.find(routeKey(recorded.method, recorded.path));
    if (it == _routes.end()) {
        const QString key = routeKey(recorded.method, recorded.path);
        // The key includes the method, so a prefix registered for GET does not catch a POST to the
        // same path.
        auto prefixed = std::find_if(_prefixRoutes.cbegin(), _prefixRoutes.cend(),
                                     [&key](const auto &route) { return key.startsWith(route.first); });
        reply = prefixed != _prefixRoutes.cend() ? prefixed->second(recorded) : _fallback(recorded);
    } else if (it->handler) {
        reply = it->handler(recorded);
    } else if (!it->script.isEmpty()) {
        // With two replies, calls 0, 1, 2 and 3 pick entries 0, 1, 1 and 1.
        reply = it->script.at(qMin(it->calls, int(it->script.size()) - 1));
    }
    if (it != _routes.end())
        ++it->calls;
    // Emitted before anything is written, so a slot connected directly runs while the client is
    // still waiting.
    Q_EMIT requestReceived(recorded.path);

    // Answers are written to the socket directly, so that a late answer
    // does not depend on the request object, which ends with this call.
    QPointer<QTcpSocket> target(socket);
    // Holding applies to plain answers; the other actions ignore the flag. Once released, a held
    // reply goes out without its `delay`.
    if (reply.held && reply.action == FakeReply::Action::respond) {
        _held.append(Held{target, recorded.path, reply});
        return true;
    }
    switch (reply.action) {
    case FakeReply::Action::close:
        // Drops the connection at once, without a status line.
        socket->abort();
        return true;
    case FakeReply::Action::hang:
        return true;
    case FakeReply::Action::truncate: {
        // Announces the full length but sends half: a body of 100 bytes goes out as 50 under
        // Content-Length 100.
        FakeReply half = reply;
        half.body.truncate(reply.body.size() / 2);
        answer(target, half, reply.body.size());
        // The short wait lets the half body leave first. The client then sees the connection end
        // before the promised length.
        QTimer::singleShot(50, this, [target] {
            if (target)
                target->disconnectFromHost();
        });
        return true;
    }
    case FakeReply::Action::drip: {
        FakeReply head = reply;
        head.body.clear();
        // The head announces the whole body, so the client keeps waiting while the bytes arrive
        // one by one.
        answer(target, head, reply.body.size());
        // As a child of the socket, the timer is deleted with it and cannot outlive the
        // connection.
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, timer, [target, timer, body = reply.body, sent = qsizetype(0)]() mutable {
            if (!target || sent >= body.size()) {
                timer->stop();
                return;
            }
            // A body of 5 bytes at 100 ms is complete after 500 ms; the sixth tick stops the
            // timer.
            target->write(body.mid(sent++, 1));
        });
        timer->start(reply.delay);
        return true;
    }
    case FakeReply::Action::stream: {
        FakeReply head = reply;
        head.headers.append(std::pair<QByteArray, QByteArray>("Transfer-Encoding", "chunked"));
        // -2 leaves out Content-Length, which must not be sent beside chunked encoding.
        answer(target, head, -2);
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, timer, [target, timer, parts = reply.parts, heldFrom = reply.streamHeldFrom,
                                                 goes = reply.streamGoes, sent = qsizetype(0)]() mutable {
            if (!target || target->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            // From part `heldFrom` on, the gate is asked before each part. With 2, parts 0 and 1
            // go out freely; while the gate says no, the tick does nothing and the next one asks
            // again. A negative index or a missing gate holds nothing.
            if (heldFrom >= 0 && sent >= heldFrom && goes && !goes(sent))
                return;
            if (sent < parts.size()) {
                const QByteArray &part = parts.at(sent++);
                // The chunk size is written in hexadecimal: 26 bytes are announced as 1a.
                if (!part.isEmpty()) // an empty chunk would end the body
                    target->write(QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n");
            }
            // The closing chunk follows in the same tick as the last part, and an empty list ends
            // on the first tick.
            if (sent >= parts.size()) {
                target->write("0\r\n\r\n");
                timer->stop();
            }
            // Pushes the part out now, so that parts are less likely to reach the client joined
            // together.
            target->flush();
        });
        timer->start(reply.delay);
        return true;
    }
    case FakeReply::Action::respond:
        break;
    }
    if (reply.delay.count() > 0) {
        // With `this` as context, a pending answer is dropped when the server is destroyed first.
        QTimer::singleShot(reply.delay, this,
                           [this, target, reply, path = recorded.path] { answerWhole(target, reply, path); });
        return true;
    }
    answerWhole(target, reply, recorded.path);
    return true;
}

void FakeBackend::answerWhole(QPointer<QTcpSocket> socket, const FakeReply &reply, const QString &path)
{
    // An answer whose client has gone is neither counted nor announced.
    if (!answer(socket, reply))
        return;
    ++_answered[path];
    Q_EMIT answered(path);
}

int FakeBackend::answeredCount(const QString &path) const
{
    // An empty path means the sum over all paths; an unknown path gives 0.
    if (!path.isEmpty())
        return _answered.value(path);
    int all = 0;
    for (const int count : _answered)
        all += count;
    return all;
}

int FakeBackend::heldCount(const QString &path) const
{
    // Counts replies whose client is still connected, whereas releaseHeld() returns the number of
    // entries it took, including those whose client has left.
    return int(std::count_if(_held.cbegin(), _held.cend(), [&path](const Held &held) {
        return held.socket && held.socket->state() == QAbstractSocket::ConnectedState
            && (path.isEmpty() || held.path == path);
    }));
}

int FakeBackend::releaseHeld()
{
    // The list is emptied before the answers go out, so a request held while the signals run joins
    // the new list and waits for the next release.
    const QList<Held> held = std::exchange(_held, {});
    for (const Held &one : held)
        answerWhole(one.socket, one.reply, one.path);
    return int(held.size());
}

bool FakeBackend::releaseHeldUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    // qWaitFor() processes events between checks, and each check releases what has arrived since.
    // This carries a client through a chain of held requests, where one answer triggers the next
    // request.
    return QTest::qWaitFor(
        [this, &done] {
            releaseHeld();
            return done();
        },
        int(limit.count()));
}

// Writes the head and body by hand. An `announcedLength` of 0 or more is sent as given, -2 sends
// no length, and another negative value means the real body size. True means the bytes were handed
// to the socket, not that the client has read them.
bool FakeBackend::answer(QPointer<QTcpSocket> socket, const FakeReply &reply, qint64 announcedLength)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    static const QMap<int, QByteArray> reasons = {
        {200, "OK"}, {201, "Created"}, {204, "No Content"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {409, "Conflict"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    // A status outside the table gets a placeholder reason: 418 becomes "HTTP/1.1 418 Status".
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasons.value(reply.status, "Status") + "\r\n";
    if (!reply.contentType.isEmpty())
        head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (announcedLength != -2)
        head += "Content-Length: " + QByteArray::number(announcedLength >= 0 ? announcedLength : reply.body.size())
            + "\r\n";
    head += "\r\n";
    socket->write(head + reply.body);
    return true;
}

// The base class requires this override; it answers a plain 404.
void FakeBackend::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

SilentServer::SilentServer(QObject *parent) : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the loop takes them until none
        // is left.
        while (QTcpSocket *socket = nextPendingConnection()) {
            // The sockets belong to the server and stay open, unanswered, until the client leaves
            // or the server is destroyed.
            socket->setParent(this);
            ++_accepted;
        }
    });
}

quint16 SilentServer::listenOn(const QHostAddress &address, quint16 port)
{
    Q_ASSERT(address.isLoopback());
    // Returns the bound port, or 0 when listening fails, just as FakeBackend::listen() does.
    return QTcpServer::listen(address, port) ? serverPort() : 0;
}
