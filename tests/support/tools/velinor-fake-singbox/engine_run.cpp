/*
 * Plays a proxy engine on one Qt event loop: it relays client connections to loopback
 * destinations, answers a controller over HTTP, and follows a scripted scenario given as JSON.
 * acceptMixed creates a Relay for each client, which works through a SOCKS5 or HTTP handshake,
 * dials, and then adds the bytes it passes on to the shared Engine. The controller functions read
 * those counters and connections through g_engine, after giving scripted answers their turn.
 * runEngine starts the clock, sets g_engine, schedules the script and opens the listeners, in that
 * order, before entering the loop. Sockets and timers are handled on that one thread, so the
 * shared state has no locks.
 */
#include "engine_run.h"
#include "host_port.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

#include <cctype>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

namespace fake_singbox {
namespace {

using nlohmann::json;

// The order matters: logLine compares levels with <, so they run from the most detailed to the
// most severe.
enum class Level { trace, debug, info, warn, error, fatal, panic };

// The started clock gives the seconds printed in log lines and has to be running before the first
// one; runEngine starts it before anything else.
struct LogSettings {
    bool disabled = false;
    Level level = Level::info;
    bool timestamp = false;
    QElapsedTimer started;
};
LogSettings g_log;

const char *levelName(Level level)
{
    switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::fatal: return "FATAL";
    case Level::panic: return "PANIC";
    }
    return "INFO";
}

// Names are matched exactly. A name not in the table gives info.
Level levelFrom(const std::string &name)
{
    const std::pair<const char *, Level> levels[] = {{"trace", Level::trace}, {"debug", Level::debug},
                                                     {"info", Level::info},   {"warn", Level::warn},
                                                     {"error", Level::error}, {"fatal", Level::fatal},
                                                     {"panic", Level::panic}};
    for (const auto &[text, level] : levels)
        if (name == text)
            return level;
    return Level::info;
}

void writeBytes(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Flushing after each write matters because the process often ends through _exit or _Exit,
    // which do not promise to write out buffered stdio data.
    std::fflush(stream);
}

// One engine log line on standard error, as the engine formats it.
void logLine(Level level, const QString &text)
{
    // With the level set to warn, an info line is dropped because info comes before warn in the
    // enum.
    if (g_log.disabled || level < g_log.level)
        return;
    QByteArray line;
    if (g_log.timestamp) {
        // The time is taken in UTC, which is what makes the fixed "+0000" in the format correct.
        line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("+0000 yyyy-MM-dd HH:mm:ss ")).toUtf8()
            + levelName(level) + ' ';
    } else {
        // Whole seconds since start, padded to four digits: 12345 ms gives "INFO[0012] ".
        line = QByteArray(levelName(level)) + '['
            + QByteArray::number(g_log.started.elapsed() / 1000).rightJustified(4, '0') + "] ";
    }
    writeBytes(stderr, line + text.toUtf8() + '\n');
}

// The fallback covers a missing key and a value that is not a string; an empty string that is
// present is returned as it is. On a null json find gives end(), so a failed outboundByTag result
// can be passed in.
std::string stringOr(const json &object, const char *key, const std::string &fallback = {})
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

QString q(const std::string &text) { return QString::fromStdString(text); }

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QHostAddress addressOf(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(host);
}

// A host with a colon is taken as IPv6 and put in brackets, so "::1" and 80 give "[::1]:80".
QString joinHostPort(const QString &host, int port)
{
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':')
        + QString::number(port);
}


QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Scripted answers may carry a status that is not listed, and the status line still gets a
    // phrase.
    default: return "Status";
    }
}

// The engine's state that the controller shows.
struct Engine {
    json config;
    json run;
    QString controllerSecret;
    // Owns the mixed and controller listeners. Their signal handlers use raw pointers, which stay
    // valid because moving a unique_ptr does not move the server.
    std::vector<std::unique_ptr<QTcpServer>> servers;

    // Bytes relayed: totals, and those of the last full second.
    qint64 up = 0, down = 0;
    // The totals as they stood at the last one-second tick. With up at 1500 and markUp at 1000,
    // the next tick sets lastSecondUp to 500.
    qint64 markUp = 0, markDown = 0;
    qint64 lastSecondUp = 0, lastSecondDown = 0;
    // Borrowed pointers. Each socket is taken out when it is destroyed, which keeps the one-second
    // timer from writing to a dead one.
    QList<QTcpSocket *> trafficStreams;

    struct Connection {
        json metadata;
        qint64 upload = 0;
        qint64 download = 0;
        std::string start;
        std::string chain;
    };
    // Keyed by the relay's id, which also gives /connections its ascending order. dial adds an
    // entry and Relay::close erases it; a refused destination does not get one.
    std::map<quint32, Connection> connections;
    quint32 nextId = 3823153400u;

    // Returns a copy of the first outbound with this tag, or a null json if there is none.
    json outboundByTag(const std::string &tag) const
    {
        if (const auto list = config.find("outbounds"); list != config.end() && list->is_array())
            for (const json &outbound : *list)
                if (outbound.is_object() && stringOr(outbound, "tag") == tag)
                    return outbound;
        return nullptr;
    }
};

// Points at the Engine that lives in runEngine. It is set before the listeners open, so the
// handlers below use it without a null check.
Engine *g_engine = nullptr;

// ---- Mixed inbound ----

// Closes once pending bytes are written, then goes.
void closeSocket(QTcpSocket *socket)
{
    // A socket that is already unconnected will not emit disconnected again, so waiting for that
    // signal would leave it undeleted.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // Connected before the disconnect is requested, because with nothing left to write the signal
    // can come from within that call.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

// One accepted client: the handshake, then bytes both ways.
struct Relay : std::enable_shared_from_this<Relay> {
    QString inboundTag;
    QTcpSocket *client = nullptr;
    QTcpSocket *upstream = nullptr;
    // Client bytes not yet used. The handshake removes what it parses, and the rest waits here
    // until the upstream connection is open.
    QByteArray buffer;
    // The rewritten head of a plain HTTP request, held until the upstream connects. For a client
    // that is not SOCKS, an empty value at that moment means the request was CONNECT.
    QByteArray firstUpstreamBytes;
    // Goes from start to socksGreeting and socksRequest, or to http, then through dialing to
    // relaying. closed can follow any of them and is final.
    enum class Phase { start, socksGreeting, socksRequest, http, dialing, relaying, closed } phase = Phase::start;
    bool socks = false;
    quint32 id = 0;
    QElapsedTimer age;

    QString prefix() const
    {
        return QStringLiteral("[%1 %2ms] inbound/mixed[%3]: ").arg(id).arg(age.elapsed()).arg(inboundTag);
    }

    // Ends both sides and drops the record. Closing a socket can bring its disconnected or error
    // handler back here, so the phase is changed first and a second call does nothing.
    void close()
    {
        if (phase == Phase::closed)
            return;
        phase = Phase::closed;
        g_engine->connections.erase(id);
        if (client)
            closeSocket(client);
        if (upstream)
            closeSocket(upstream);
    }

    // Answers in the protocol the client speaks. It runs before an upstream socket exists, so
    // close has only the client to end.
    void refuse(const QString &destination)
    {
        logLine(Level::error, prefix() + QStringLiteral("process connection from %1: destination %2 is not a loopback address")
                                  .arg(joinHostPort(client->peerAddress().toString(), client->peerPort()), destination));
        if (socks)
            client->write(QByteArray::fromHex("05020001000000000000"));
        else
            client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close();
    }

    // One read can carry several handshake parts, so step is repeated until neither the phase nor
    // the buffer size changes. If a SOCKS greeting and request arrive together, one call goes from
    // start through socksGreeting and socksRequest to dialing.
    void onClientData()
    {
        buffer += client->readAll();
        for (;;) {
            const Phase before = phase;
            const qsizetype size = buffer.size();
            step();
            if (phase == Phase::closed || (phase == before && buffer.size() == size))
                return;
        }
    }

    // Performs at most one transition. When a message is incomplete it returns with phase and
    // buffer untouched, which ends the loop in onClientData until more bytes come.
    void step()
    {
        switch (phase) {
        case Phase::start:
            if (buffer.isEmpty())
                return;
            // A SOCKS5 client begins with its version byte, 5. Anything else is read as HTTP. The
            // byte stays in the buffer for the next phase to parse.
            socks = buffer.at(0) == 0x05;
            phase = socks ? Phase::socksGreeting : Phase::http;
            return;
        case Phase::socksGreeting: {
            // The greeting is a version, a count and that many method bytes: 05 01 00 has a count
            // of 1 and is complete at 3 bytes. The quint8 cast keeps a count above 127 from
            // turning negative.
            if (buffer.size() < 2 || buffer.size() < 2 + quint8(buffer.at(1)))
                return;
            buffer.remove(0, 2 + quint8(buffer.at(1)));
            // Selects "no authentication" without looking at the methods the client offered.
            client->write(QByteArray::fromHex("0500"));
            phase = Phase::socksRequest;
            return;
        }
        case Phase::socksRequest: {
            // The address type is at index 3 and, for a domain name, its length is at index 4, so
            // five bytes are needed before either can be read.
            if (buffer.size() < 5)
                return;
            const quint8 command = quint8(buffer.at(1));
            const quint8 type = quint8(buffer.at(3));
            qsizetype addressEnd = 0;
            QString host;
            if (type == 1) {
                // addressEnd is the index just past the address. Two port bytes follow it in each
                // address form, hence the check for addressEnd + 2.
                addressEnd = 4 + 4;
                if (buffer.size() < addressEnd + 2)
                    return;
                host = QHostAddress(qFromBigEndian<quint32>(buffer.constData() + 4)).toString();
            } else if (type == 3) {
                // A domain name has its length in front. "localhost" has 9 characters, so
                // addressEnd is 14 and the whole request takes 16 bytes.
                addressEnd = 5 + quint8(buffer.at(4));
                if (buffer.size() < addressEnd + 2)
                    return;
                host = QString::fromLatin1(buffer.mid(5, addressEnd - 5));
            } else if (type == 4) {
                addressEnd = 4 + 16;
                if (buffer.size() < addressEnd + 2)
                    return;
                Q_IPV6ADDR v6;
                memcpy(v6.c, buffer.constData() + 4, 16);
                host = QHostAddress(v6).toString();
            } else {
                client->write(QByteArray::fromHex("05080001000000000000"));
                close();
                return;
            }
            // The port comes high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080. Without the
            // unsigned casts a byte above 0x7F would be sign-extended.
            const int port = (quint8(buffer.at(addressEnd)) << 8) | quint8(buffer.at(addressEnd + 1));
            // Only the request is removed. Bytes a client sent early stay in the buffer and go
            // upstream once relaying begins.
            buffer.remove(0, addressEnd + 2);
            // 1 is CONNECT. Another command gets a SOCKS error reply and the connection is closed.
            if (command != 1) {
                client->write(QByteArray::fromHex("05070001000000000000"));
                close();
                return;
            }
            dial(host, port);
            return;
        }
        case Phase::http: {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                // Stops the buffer from growing without end for a client that does not finish its
                // request head.
                if (buffer.size() > 65536)
                    close();
                return;
            }
            const QByteArray head = buffer.left(end + 4);
            buffer.remove(0, end + 4);
            // Splitting at '\n' leaves a '\r' on each line, which is why the lines are trimmed
            // before use.
            QList<QByteArray> lines = head.split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            if (requestLine.size() != 3) {
                client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                close();
                return;
            }
            QString host;
            int port = 0;
            if (requestLine[0] == "CONNECT") {
                // CONNECT names a bare host and port instead of a URL. What follows the head is
                // tunnel data and remains in the buffer.
                if (!splitHostPort(QString::fromLatin1(requestLine[1]), host, port)) {
                    client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    close();
                    return;
                }
                dial(host, port);
                return;
            }
            // Other methods need an absolute http URL, as clients send to a proxy, because the
            // destination is taken from it.
            const QUrl url(QString::fromLatin1(requestLine[1]));
            if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
                client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                close();
                return;
            }
            // Origin form towards the server; the proxy's own headers stay here.
            QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            if (target.isEmpty())
                target = "/";
            QByteArray rewritten = requestLine[0] + ' ' + target + ' ' + requestLine[2] + "\r\n";
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                if (line.isEmpty())
                    continue;
                if (line.toLower().startsWith("proxy-"))
                    continue;
                rewritten += line + "\r\n";
            }
            rewritten += "\r\n";
            // Has to be set before dial, since the connected handler reads it. Body bytes already
            // received stay in the buffer and follow the head.
            firstUpstreamBytes = rewritten;
            dial(url.host(), url.port(80));
            return;
        }
        // Client data keeps collecting in the buffer; the connected handler calls step to send it
        // on.
        case Phase::dialing:
            return;
        case Phase::relaying:
            if (!buffer.isEmpty())
                forwardUp(std::exchange(buffer, {}));
            return;
        case Phase::closed:
            return;
        }
    }

    // Counts bytes when they are handed to the socket, including a rewritten request head. The
    // record is looked up each time and skipped if it is gone, while the total still grows.
    void forwardUp(const QByteArray &bytes)
    {
        upstream->write(bytes);
        g_engine->up += bytes.size();
        if (auto found = g_engine->connections.find(id); found != g_engine->connections.end())
            found->second.upload += bytes.size();
    }

    void forwardDown()
    {
        // After close the client socket may already be waiting for deletion, so late upstream data
        // is dropped.
        if (phase == Phase::closed)
            return;
        const QByteArray bytes = upstream->readAll();
        if (bytes.isEmpty())
            return;
        client->write(bytes);
        g_engine->down += bytes.size();
        if (auto found = g_engine->connections.find(id); found != g_engine->connections.end())
            found->second.download += bytes.size();
    }

    // Called once per relay, when the handshake has given a destination. The loopback test comes
    // before a record or an upstream socket is made, so a refused request leaves neither.
    void dial(const QString &host, int port)
    {
        const QString destination = joinHostPort(host, port);
        logLine(Level::info, prefix() + QStringLiteral("inbound connection to ") + destination);
        if (!isLoopbackHost(host)) {
            refuse(destination);
            return;
        }
        phase = Phase::dialing;
        Engine::Connection record;
        record.metadata = {{"network", "tcp"},
                           {"type", "mixed/" + inboundTag.toStdString()},
                           {"sourceIP", client->peerAddress().toString().toStdString()},
                           {"sourcePort", std::to_string(client->peerPort())},
                           {"destinationIP", addressOf(host).toString().toStdString()},
                           {"destinationPort", std::to_string(port)},
                           {"host", QHostAddress(host).isNull() ? host.toStdString() : std::string()},
                           {"processPath", ""}};
        record.start = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        record.chain = "direct";
        // Entered before connecting, so /connections also lists a dial that is still in progress.
        g_engine->connections[id] = record;

        upstream = new QTcpSocket;
        // The handlers hold this shared pointer, as those on the client socket do. The relay
        // therefore lives until the sockets that can call it are deleted.
        auto self = shared_from_this();
        QObject::connect(upstream, &QTcpSocket::connected, upstream, [self, destination] {
            logLine(Level::info, QStringLiteral("[%1 %2ms] outbound/direct[direct]: outbound connection to %3")
                                     .arg(self->id).arg(self->age.elapsed()).arg(destination));
            // The order below matters. The client gets its success reply before relayed data, and
            // the stored request head goes upstream before the bytes step takes from the buffer. A
            // plain HTTP request gets no reply here; the server's own answer is passed on.
            self->phase = Phase::relaying;
            if (self->socks)
                self->client->write(QByteArray::fromHex("05000001000000000000"));
            else if (self->firstUpstreamBytes.isEmpty())
                self->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!self->firstUpstreamBytes.isEmpty())
                self->forwardUp(std::exchange(self->firstUpstreamBytes, {}));
            self->step();
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, upstream, [self] { self->forwardDown(); });
        QObject::connect(upstream, &QTcpSocket::errorOccurred, upstream, [self, destination](QAbstractSocket::SocketError error) {
            // Only a failed dial is answered. Once relaying has begun, a proxy reply would end up
            // in the middle of the server's data.
            if (self->phase == Phase::dialing) {
                logLine(Level::error, self->prefix()
                                          + QStringLiteral("process connection: dial tcp %1: %2")
                                                .arg(destination, error == QAbstractSocket::ConnectionRefusedError
                                                                      ? QStringLiteral("connect: connection refused")
                                                                      : self->upstream->errorString()));
                if (self->socks)
                    self->client->write(QByteArray::fromHex("05050001000000000000"));
                else
                    self->client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
            self->close();
        });
        // If the relay is still open, bytes left in the upstream read buffer are passed to the
        // client before both sides are closed.
        QObject::connect(upstream, &QTcpSocket::disconnected, upstream, [self] {
            self->forwardDown();
            self->close();
        });
        // Started after the handlers are connected, so no outcome of the dial can be missed.
        upstream->connectToHost(addressOf(host), quint16(port));
    }
};

// One newConnection signal can stand for several waiting clients, so the queue is drained. The
// handlers on each socket share ownership of its relay, which has no other owner after this loop.
void acceptMixed(QTcpServer *server, const QString &tag)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        auto relay = std::make_shared<Relay>();
        relay->inboundTag = tag;
        relay->client = socket;
        relay->id = g_engine->nextId++;
        relay->age.start();
        logLine(Level::info, relay->prefix() + QStringLiteral("inbound connection from ")
                                 + joinHostPort(socket->peerAddress().toString(), socket->peerPort()));
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [relay] { relay->onClientData(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [relay] {
            // Bytes the client sent before it left are queued upstream first, and close lets
            // pending writes finish. In earlier phases there is no open upstream to take them.
            if (relay->upstream && relay->phase == Relay::Phase::relaying)
                relay->upstream->write(std::exchange(relay->buffer, {}));
            relay->close();
        });
    }
}

// ---- Controller ----

// The request a controller connection carries, kept on its socket.
constexpr char kRequestMethod[] = "velinorRequestMethod";
constexpr char kRequestPath[] = "velinorRequestPath";

// Notes an answer written whole as one line of "<record>.controller".
void recordAnswer(QTcpSocket *socket, int status)
{
    // Recording is off unless the variable names a base path.
    const QByteArray record = qgetenv("VELINOR_FAKE_SINGBOX_RECORD");
    if (record.isEmpty())
        return;
    QFile file(QFile::decodeName(record + ".controller"));
    // The file is opened in append mode and closed again for each answer, so earlier lines are
    // kept and a reader can follow it during the run.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // A request line that could not be parsed is answered before the properties are set, so its
    // record has an empty method and path.
    const json line = {{"method", socket->property(kRequestMethod).toString().toStdString()},
                       {"path", socket->property(kRequestPath).toString().toStdString()},
                       {"status", status}};
    file.write(QByteArray::fromStdString(line.dump()) + '\n');
}

// Sends a complete answer and ends the connection, so each controller connection serves one
// request. The answer is recorded after the flush, and the socket is deleted by the disconnected
// handler that acceptController installed.
void respond(QTcpSocket *socket, int status, const QByteArray &body,
             const QByteArray &contentType = "application/json")
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
    socket->write(out);
    socket->flush();
    recordAnswer(socket, status);
    socket->disconnectFromHost();
}

void respondJson(QTcpSocket *socket, int status, const json &body)
{
    respond(socket, status, QByteArray::fromStdString(body.dump()));
}

// The size is in hexadecimal: 20 bytes of data start with "14". Empty data would produce the
// zero-length chunk that ends a chunked body, so an open stream must not send it.
QByteArray chunk(const QByteArray &data) { return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n"; }

QByteArray trafficLine()
{
    return QByteArray::fromStdString(json{{"up", g_engine->lastSecondUp}, {"down", g_engine->lastSecondDown}}.dump())
        + '\n';
}

// Answers {status, body (text as it is, else JSON) | bodyBase64 (raw bytes),
// contentType, silent (the head, then nothing ever)}.
void answerScripted(QTcpSocket *socket, const json &answer)
{
    // The status defaults to 200.
    const int status = answer.value("status", 200);
    // No body, no end and no recorded answer: the socket stays open until the client closes it,
    // which lets a client's own timeout run out.
    if (answer.value("silent", false)) {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                      + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
        return;
    }
    // A string is sent as its bare text and other JSON is serialized. Without a body the answer is
    // empty.
    const json body = answer.value("body", json(""));
    QByteArray bytes = QByteArray::fromStdString(body.is_string() ? body.get<std::string>() : body.dump());
    // Replaces whatever "body" gave, for content that cannot be written as JSON text.
    if (answer.contains("bodyBase64"))
        bytes = QByteArray::fromBase64(QByteArray::fromStdString(answer.value("bodyBase64", std::string())));
    respond(socket, status, bytes,
            QByteArray::fromStdString(answer.value("contentType", std::string("application/json"))));
}

// A scripted answer for the path.
bool scriptedAnswer(QTcpSocket *socket, const std::string &path)
{
    // The key is the decoded path without its query, for example "/configs". The request method
    // plays no part, so one entry answers GET and PUT alike.
    const auto scripted = g_engine->run.find("controller");
    if (scripted == g_engine->run.end() || !scripted->is_object() || !scripted->contains(path))
        return false;
    answerScripted(socket, (*scripted)[path]);
    return true;
}

// A scripted answer of a delay test for its exact (decoded) address.
bool scriptedDelayAnswer(QTcpSocket *socket, const std::string &address)
{
    const auto scripted = g_engine->run.find("delayReplies");
    if (scripted == g_engine->run.end() || !scripted->is_object() || !scripted->contains(address))
        return false;
    answerScripted(socket, (*scripted)[address]);
    return true;
}

// How long a group waits for one member's server to accept a connection.
constexpr int kMemberAnswerLimitMs = 200;

// Whether the server of an outbound accepts a TCP connection. Only loopback
// is tried: a server elsewhere never answers here.
bool memberAnswers(const json &outbound)
{
    const QString host = q(stringOr(outbound, "server"));
    const auto port = outbound.find("server_port");
    // The port is tested before it is converted, since get<int> throws on a value that is not a
    // number. An outbound that was not found arrives as null, has no port and gives false.
    if (port == outbound.end() || !port->is_number_integer() || *port <= 0 || *port > 65535 || !isLoopbackHost(host))
        return false;
    QTcpSocket probe;
    probe.connectToHost(addressOf(host), quint16(port->get<int>()));
    // This blocks the event loop for up to the limit, so relays and other requests wait meanwhile.
    // A refused connection returns without using up the limit.
    const bool answers = probe.waitForConnected(kMemberAnswerLimitMs);
    probe.abort();
    return answers;
}

// The member a latency-tested group runs: the first, in the group's order,
// whose server answers now; else the first.
json answeringMember(const json &members)
{
    // Members that are not strings are passed over. The list must not be empty, because the
    // fallback reads its first entry; proxyInfo checks that.
    for (const json &member : members)
        if (member.is_string() && memberAnswers(g_engine->outboundByTag(member.get<std::string>())))
            return member;
    return members[0];
}

// The tag the scenario's "nowFile" holds, while it holds one.
std::optional<std::string> switchedMember()
{
    // The file is read again on each call, so a test can switch the member while the engine runs.
    // A missing, unreadable or blank file means no switch, and the caller goes on to its next
    // choice.
    const auto nowFile = g_engine->run.find("nowFile");
    if (nowFile == g_engine->run.end() || !nowFile->is_string())
        return std::nullopt;
    QFile file(QString::fromStdString(nowFile->get<std::string>()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray tag = file.readAll().trimmed();
    return tag.isEmpty() ? std::nullopt : std::optional<std::string>(tag.toStdString());
}

// Builds the controller's view of one outbound. A "now" in the scenario is added to any outbound,
// while the file switch and the choice among members apply to groups only. For a urltest group
// that choice probes servers and can take time.
json proxyInfo(const json &outbound)
{
    const std::string type = stringOr(outbound, "type");
    const bool group = type == "urltest" || type == "selector";
    json info = {{"name", stringOr(outbound, "tag")}, {"udp", true}, {"history", json::array()}};
    const json members = group ? outbound.value("outbounds", json::array()) : json::array();
    if (group) {
        info["type"] = type == "urltest" ? "URLTest" : "Selector";
        info["all"] = members;
    } else {
        std::string name = type;
        // "vless" becomes "VLESS". The unsigned cast is needed because toupper is undefined for
        // negative char values.
        for (char &c : name)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        info["type"] = name;
    }
    // A member the scenario names wins: the one a test switches to, else "now".
    if (const std::optional<std::string> switched = group ? switchedMember() : std::nullopt)
        info["now"] = *switched;
    else if (g_engine->run.contains("now"))
        info["now"] = g_engine->run["now"];
    else if (members.is_array() && !members.empty())
        info["now"] = type == "urltest" ? answeringMember(members) : members[0];
    return info;
}

// A real GET of a loopback http:// address, timed.
void measureDelay(QTcpSocket *socket, const QUrl &target, int timeoutMs)
{
    // A target that is not http or not on loopback gets the timeout answer at once, without a
    // connection attempt.
    if (target.scheme() != QLatin1String("http") || !isLoopbackHost(target.host())) {
        respondJson(socket, 504, {{"message", "Timeout"}});
        return;
    }
    // The probe is a child of the controller socket and the timer a child of the probe. If the
    // client leaves early, deleting its socket removes both along with their handlers.
    auto *probe = new QTcpSocket(socket);
    auto *timer = new QTimer(probe);
    auto timing = std::make_shared<QElapsedTimer>();
    timing->start();
    // Timeout, error and data can each reach finish, and more data can follow the first. The
    // shared flag lets only the first outcome answer.
    auto done = std::make_shared<bool>(false);
    auto finish = [socket, probe, done](int status, const json &body) {
        if (*done)
            return;
        *done = true;
        respondJson(socket, status, body);
        probe->abort();
    };
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, probe, [finish] { finish(504, {{"message", "Timeout"}}); });
    QObject::connect(probe, &QTcpSocket::connected, probe, [probe, target] {
        const QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        probe->write("GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: "
                     + target.authority().toUtf8() + "\r\nConnection: close\r\n\r\n");
    });
    // Any HTTP status counts as reachable, since only the leading "HTTP/" is examined. For the
    // delay, 300000 ns gives (300000 + 999999) / 1000000 = 1 ms and 1200000 ns gives 2 ms.
    QObject::connect(probe, &QTcpSocket::readyRead, probe, [probe, finish, timing] {
        // Whole milliseconds rounded up: a loopback answer takes well under one.
        if (probe->peek(5) == "HTTP/")
            finish(200, {{"delay", (timing->nsecsElapsed() + 999999) / 1000000}});
        else
            finish(504, {{"message", "Timeout"}});
    });
    QObject::connect(probe, &QTcpSocket::errorOccurred, probe, [finish] { finish(504, {{"message", "Timeout"}}); });
    // A missing or unreadable timeout arrives as 0 and gets 5000 ms.
    timer->start(timeoutMs > 0 ? timeoutMs : 5000);
    probe->connectToHost(addressOf(target.host()), quint16(target.port(80)));
}

// Checks come in a fixed order: request line, secret, scripted answer, method, then the built-in
// paths. A scripted path therefore still needs the secret, and it can answer methods the built-in
// paths do not take.
void handleControllerRequest(QTcpSocket *socket, const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        respondJson(socket, 400, {{"message", "Body invalid"}});
        return;
    }
    // The request carries only a path and query. Putting a fixed scheme and host in front gives
    // QUrl a whole address to split and decode.
    const QUrl url(QStringLiteral("http://controller") + QString::fromLatin1(requestLine[1]));
    // Set before the secret is checked, so that a 401 is recorded with its method and path too.
    socket->setProperty(kRequestMethod, QString::fromLatin1(requestLine[0]));
    socket->setProperty(kRequestPath, url.path(QUrl::FullyDecoded));
    QByteArray authorization;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // The header name is matched in any case, but the value is compared exactly with "Bearer "
        // and the secret. If the header is repeated, the last one counts.
        if (line.toLower().startsWith("authorization:"))
            authorization = line.mid(int(sizeof("authorization:") - 1)).trimmed();
    }
    // With no secret configured, requests are accepted without the header.
    if (!g_engine->controllerSecret.isEmpty()
        && authorization != "Bearer " + g_engine->controllerSecret.toUtf8()) {
        respondJson(socket, 401, {{"message", "Unauthorized"}});
        return;
    }
    const std::string path = url.path(QUrl::FullyDecoded).toStdString();
    if (scriptedAnswer(socket, path))
        return;
    if (requestLine[0] != "GET") {
        respondJson(socket, 404, {{"message", "Resource not found"}});
        return;
    }

    if (path == "/configs") {
        respondJson(socket, 200,
                    {{"port", 0}, {"socks-port", 0}, {"redir-port", 0}, {"tproxy-port", 0}, {"mixed-port", 0},
                     {"allow-lan", false}, {"bind-address", "*"}, {"mode", "rule"}, {"mode-list", {"rule"}},
                     {"log-level", levelName(g_log.level)}, {"ipv6", false}, {"tun", nullptr}});
        return;
    }
    // Sends the latest figures at once and leaves the response open; the one-second timer in
    // runEngine adds a chunk on each tick until the client disconnects.
    if (path == "/traffic") {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + chunk(trafficLine()));
        g_engine->trafficStreams << socket;
        // The socket is partly destroyed by then, so the handler uses its address only to remove
        // it from the list.
        QObject::connect(socket, &QObject::destroyed, [socket] { g_engine->trafficStreams.removeAll(socket); });
        return;
    }
    if (path == "/connections") {
        json list = json::array();
        for (const auto &[id, connection] : g_engine->connections) {
            list.push_back({{"id", std::to_string(id)},
                            {"metadata", connection.metadata},
                            {"upload", connection.upload},
                            {"download", connection.download},
                            {"start", connection.start},
                            {"chains", {connection.chain}},
                            {"rule", "final"},
                            {"rulePayload", ""}});
        }
        // Scripted entries come after the live ones and are not added to the two totals.
        if (const auto scripted = g_engine->run.find("connections"); scripted != g_engine->run.end() && scripted->is_array())
            for (const json &item : *scripted)
                list.push_back(item);
        respondJson(socket, 200, {{"downloadTotal", g_engine->down}, {"uploadTotal", g_engine->up},
                                  {"connections", list}, {"memory", 0}});
        return;
    }
    if (path.rfind("/proxies/", 0) == 0) {
        std::string rest = path.substr(9);
        // For "/proxies/a/delay" rest is "a/delay", 7 characters, so the suffix is found and "a"
        // remains. With > 6, a rest that is just "/delay" is taken as a tag. A tag may contain
        // slashes, because the path was decoded and only the ends are cut.
        const bool delay = rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/delay") == 0;
        if (delay)
            rest.resize(rest.size() - 6);
        const json outbound = g_engine->outboundByTag(rest);
        // An unknown tag is answered with 404 before the scripted delays are looked at, so those
        // work only for outbounds in the configuration.
        if (outbound.is_null()) {
            respondJson(socket, 404, {{"message", "Resource not found"}});
            return;
        }
        if (!delay) {
            respondJson(socket, 200, proxyInfo(outbound));
            return;
        }
        const QUrlQuery delayQuery(url);
        const QString address = delayQuery.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
        // A reply scripted for the tested address comes first, then a fixed delay for the
        // outbound's tag, then a real measurement.
        if (scriptedDelayAnswer(socket, address.toStdString()))
            return;
        if (const auto delays = g_engine->run.find("delays");
            delays != g_engine->run.end() && delays->is_object() && delays->contains(rest)) {
            respondJson(socket, 200, {{"delay", (*delays)[rest]}});
            return;
        }
        measureDelay(socket, QUrl(address), delayQuery.queryItemValue(QStringLiteral("timeout")).toInt());
        return;
    }
    respondJson(socket, 404, {{"message", "Resource not found"}});
}

void acceptController(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // Shared by the handler's calls, because a request head can arrive in several reads.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) {
                // An oversized head gets no answer; the connection is cut.
                if (buffer->size() > 65536)
                    socket->abort();
                return;
            }
            const QByteArray head = buffer->left(end);
            *buffer = QByteArray();
            // One request per connection: later bytes, such as a request body, are not read, and a
            // second head cannot start another answer.
            QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
            handleControllerRequest(socket, head);
        });
    }
}

// ---- Start-up ----

[[noreturn]] void fatal(const QString &text)
{
    // Fatal lines are printed at every level.
    writeBytes(stderr, QByteArray("FATAL[") + QByteArray::number(g_log.started.elapsed() / 1000).rightJustified(4, '0')
                           + "] " + text.toUtf8() + '\n');
    // Ends at once with status 1, without destructors or the event loop. The message is already
    // out because writeBytes flushes.
    std::_Exit(1);
}

// Scripted lines not written yet; an exit on a file waits for them.
int g_linesPending = 0;

// A run that never opens its controller, never ends by itself and prints no
// fatal line is one the client's start-up wait gives up on: once its lines
// are out it notes its pid in "<record>.held", so that a test lets the
// client's own limit apply to it (and to no engine that is merely slow).
bool g_heldRun = false;

bool heldRun(const json &run)
{
    if (run.value("listenController", true) || run.contains("exitAfterMs") || run.contains("exitWhenFile"))
        return false;
    if (const auto lines = run.find("lines"); lines != run.end() && lines->is_array()) {
        for (const json &line : *lines) {
            if (!line.is_object())
                continue;
            // The text is decoded before the search, so a fatal line given in base64 is found as
            // well.
            const QByteArray bytes = line.contains("base64")
                ? QByteArray::fromBase64(QByteArray::fromStdString(line.value("base64", std::string())))
                : QByteArray::fromStdString(line.value("text", std::string()));
            if (bytes.contains("FATAL"))
                return false;
        }
    }
    return true;
}

void noteHeldOnceSettled()
{
    // Called after each scripted line and once more at the end of start-up. It does nothing while
    // lines are still counted as pending, and clearing the flag below keeps the pid from being
    // noted twice.
    if (!g_heldRun || g_linesPending > 0)
        return;
    g_heldRun = false;
    std::fflush(stdout);
    std::fflush(stderr);
    const QByteArray record = qgetenv("VELINOR_FAKE_SINGBOX_RECORD");
    if (record.isEmpty())
        return;
    QFile file(QFile::decodeName(record + ".held"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QByteArray::number(qint64(getpid())) + '\n');
}

void scheduleScript(const json &run)
{
    // Decided before the lines are scheduled, because an atStart line is written inside the loop
    // and its write already consults the flag.
    g_heldRun = heldRun(run);
    if (const auto lines = run.find("lines"); lines != run.end() && lines->is_array()) {
        for (const json &line : *lines) {
            if (!line.is_object())
                continue;
            const bool toStdout = line.value("stream", std::string("stderr")) == "stdout";
            QByteArray bytes = line.contains("base64")
                ? QByteArray::fromBase64(QByteArray::fromStdString(line.value("base64", std::string())))
                : QByteArray::fromStdString(line.value("text", std::string()));
            // Zero or a negative count still writes the line once.
            const int repeat = std::max(1, line.value("repeat", 1));
            // Raised when a line is scheduled and lowered by write, however long the line waits
            // for its time or its file.
            ++g_linesPending;
            const int afterMs = line.value("afterMs", 0);
            // The bytes go out exactly as scripted, with no newline added, so a line may be
            // partial or hold invalid text.
            auto write = [toStdout, bytes, repeat] {
                for (int i = 0; i < repeat; ++i)
                    writeBytes(toStdout ? stdout : stderr, bytes);
                --g_linesPending;
                noteHeldOnceSettled();
            };
            const std::string go = line.value("whenFile", std::string());
            // Written before the listeners open. A line with afterMs 0 but without atStart has to
            // wait for the event loop, so it comes after the start-up log. If whenFile is given,
            // atStart has no effect.
            if (go.empty() && line.value("atStart", false)) {
                write();
                continue;
            }
            if (go.empty()) {
                QTimer::singleShot(afterMs, write);
                continue;
            }
            // Written afterMs after the file appears.
            auto *poll = new QTimer(QCoreApplication::instance());
            QObject::connect(poll, &QTimer::timeout, [poll, go, afterMs, write] {
                if (!QFile::exists(QString::fromStdString(go)))
                    return;
                // Stopped before the delay begins; otherwise each further poll would schedule the
                // line again.
                poll->stop();
                QTimer::singleShot(afterMs, write);
            });
            poll->start(10);
        }
    }
    if (const std::string go = run.value("exitWhenFile", std::string()); !go.empty()) {
        const int code = run.value("exitCode", 0);
        auto *poll = new QTimer(QCoreApplication::instance());
        QObject::connect(poll, &QTimer::timeout, [go, code] {
            // The file alone is not enough: the exit also waits until the scripted lines have been
            // written.
            if (g_linesPending > 0 || !QFile::exists(QString::fromStdString(go)))
                return;
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        });
        poll->start(10);
    }
    if (run.contains("exitAfterMs")) {
        const int code = run.value("exitCode", 0);
        // This exit does not wait for pending lines, so one scheduled later than exitAfterMs is
        // not written.
        QTimer::singleShot(run.value("exitAfterMs", 0), [code] {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        });
    }
}

} // namespace

// Runs the engine on the event loop. The order matters: the clock before any log line, signal
// handling before start-up, and the application object before timers and sockets. The script goes
// ahead of the listeners, so its atStart lines precede theirs.
int runEngine(int argc, char **argv, const json &config, const json &run)
{
    g_log.started.start();
    const json log = config.value("log", json::object());
    if (log.is_object()) {
        g_log.disabled = log.value("disabled", false);
        g_log.level = levelFrom(stringOr(log, "level", "info"));
        g_log.timestamp = log.value("timestamp", false);
    }

    // When SIGTERM is honoured, the handler calls only _exit, which may be used in a signal
    // handler, and the process ends with status 0.
    if (run.value("ignoreTerm", false))
        std::signal(SIGTERM, SIG_IGN);
    else
        std::signal(SIGTERM, [](int) { _exit(0); });

    QCoreApplication app(argc, argv);
    Engine engine;
    engine.config = config;
    engine.run = run;
    g_engine = &engine;

    // Ends with the client that started it, even when it ignores SIGTERM.
    const pid_t parent = getppid();
    QTimer parentWatch;
    // When the parent ends, the system gives this process another one, so a changed parent id
    // means the client is gone. It is checked every 300 ms.
    QObject::connect(&parentWatch, &QTimer::timeout, [parent] {
        if (getppid() != parent)
            std::_Exit(0);
    });
    parentWatch.start(300);

    scheduleScript(run);

    if (const auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
        for (const json &inbound : *inbounds) {
            const std::string type = stringOr(inbound, "type");
            // An inbound without a tag is named after its type in the log.
            const QString tag = q(stringOr(inbound, "tag", type));
            if (type == "tun") {
                // No device here: the inbound only says it started.
                logLine(Level::info, QStringLiteral("inbound/tun[%1]: started at %2")
                                         .arg(tag, q(stringOr(inbound, "interface_name", "tun0"))));
                continue;
            }
            if (type != "mixed")
                continue;
            const QString listen = q(stringOr(inbound, "listen", "127.0.0.1"));
            const int port = inbound.value("listen_port", 0);
            auto server = std::make_unique<QTcpServer>();
            // Port 0 lets the system pick a free port, which is why the log line below prints
            // serverPort() instead of the configured number.
            if (!server->listen(QHostAddress(listen), quint16(port)))
                fatal(QStringLiteral("start service: start inbound/mixed[%1]: listen tcp %2: bind: address already in use")
                          .arg(tag, joinHostPort(listen, port)));
            QTcpServer *raw = server.get();
            QObject::connect(raw, &QTcpServer::newConnection, raw, [raw, tag] { acceptMixed(raw, tag); });
            logLine(Level::info, QStringLiteral("inbound/mixed[%1]: tcp server started at %2")
                                     .arg(tag, joinHostPort(listen, raw->serverPort())));
            engine.servers.push_back(std::move(server));
        }
    }

    const json experimental = config.value("experimental", json::object());
    const json api = experimental.is_object() ? experimental.value("clash_api", json()) : json();
    // A scenario can set listenController to false to keep the controller closed even though the
    // configuration asks for it.
    if (api.is_object() && run.value("listenController", true)) {
        engine.controllerSecret = q(stringOr(api, "secret"));
        QString host;
        int port = 0;
        const QString address = q(stringOr(api, "external_controller"));
        // If the address cannot be split into host and port, no controller is opened and start-up
        // goes on.
        if (splitHostPort(address, host, port)) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress(host), quint16(port)))
                fatal(QStringLiteral("start service: start clash-api: listen tcp %1: bind: address already in use")
                          .arg(address));
            QTcpServer *raw = server.get();
            QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] { acceptController(raw); });
            logLine(Level::info, QStringLiteral("clash-api: restful api listening at ") + address);
            engine.servers.push_back(std::move(server));
        }
    }

    // Traffic of the last full second, to every open /traffic stream.
    QTimer second;
    // The differences are taken before the marks move up to the totals, and the line is built last
    // because trafficLine reads the new figures. It runs without open streams too, so a later
    // first line is current.
    QObject::connect(&second, &QTimer::timeout, [&engine] {
        engine.lastSecondUp = engine.up - engine.markUp;
        engine.lastSecondDown = engine.down - engine.markDown;
        engine.markUp = engine.up;
        engine.markDown = engine.down;
        const QByteArray line = chunk(trafficLine());
        for (QTcpSocket *stream : std::as_const(engine.trafficStreams))
            stream->write(line);
    });
    second.start(1000);

    // Logged after the listeners are open, so a client that waits for this line can connect to
    // them at once.
    logLine(Level::info, QStringLiteral("sing-box started (%1s)").arg(double(g_log.started.elapsed()) / 1000.0, 0, 'f', 2));
    // Covers a held scenario without any lines, for which no write would make this call.
    noteHeldOnceSettled();
    return app.exec();
}

} // namespace fake_singbox
