// A real HTTP(S) server on loopback for tests and the local trial: replies
// scripted per route and per call, every request recorded.
#pragma once

#include "core/json.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <list>
#include <memory>

class QTcpSocket;

// A test certificate authority and server certificates made with openssl.
struct TestPki {
    QSslCertificate ca;
    QByteArray caPem;
    // For "localhost" and 127.0.0.1 (not 127.0.0.2).
    QSslCertificate server;
    QSslKey serverKey;
    // For another name only.
    QSslCertificate otherName;
    QSslKey otherNameKey;

    // Made once per process in a private temporary folder; empty certificates
    // when openssl failed.
    static const TestPki &shared();
    bool isValid() const { return !ca.isNull() && !server.isNull() && !otherName.isNull(); }

    QSslConfiguration serverConfiguration(bool otherNameCertificate = false) const;
};

struct FakeReply {
    enum class Action { respond, hang, close, truncate, drip, stream };

    Action action = Action::respond;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<std::pair<QByteArray, QByteArray>> headers;
    // The parts of a streamed body.
    QList<QByteArray> parts;
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Kept back until FakeBackend::releaseHeld (a plain answer only).
    bool held = false;
    // A stream sends each part from this one on only once `streamGoes` says
    // so for its index.
    qsizetype streamHeldFrom = -1;
    std::function<bool(qsizetype)> streamGoes;

    static FakeReply json(const Json &body, int status = 200);
    static FakeReply text(const QByteArray &body, const QByteArray &contentType, int status = 200);
    static FakeReply html(int status, const QByteArray &page = QByteArray());
    static FakeReply error(int status, const QByteArray &code = "error");
    // Never answers (the connection stays open).
    static FakeReply hang();
    // Drops the connection without an answer.
    static FakeReply close();
    // Announces the whole body, sends its first half and drops the connection.
    static FakeReply truncated(const QByteArray &body, const QByteArray &contentType);
    // Announces the whole body and sends it one byte per interval.
    static FakeReply dripping(const QByteArray &body, std::chrono::milliseconds interval);
    // Answers at once with chunked transfer encoding, then sends each part as
    // one chunk `gap` after the one before (the first `gap` after the head)
    // and ends the body after the last.
    static FakeReply stream(const QList<QByteArray> &parts, std::chrono::milliseconds gap,
                            const QByteArray &contentType = "text/event-stream", int status = 200);
};
Q_DECLARE_METATYPE(FakeReply)

struct RecordedRequest {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress localAddress;
    quint16 localPort = 0;
    quint16 peerPort = 0; // the client's end: one port, one connection

    QByteArray header(const QByteArray &name) const;
    Json json() const;
};

class FakeBackend : public QAbstractHttpServer {
    Q_OBJECT

public:
    using Handler = std::function<FakeReply(const RecordedRequest &)>;

    explicit FakeBackend(QObject *parent = nullptr);
    ~FakeBackend() override;

    // HTTPS with this configuration for listeners opened afterwards.
    void useTls(const QSslConfiguration &configuration);
    // Listens on a loopback address; 0 picks a free port. Returns the port, 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port = 0);
    quint16 port() const { return _port; }
    // https://host:port (or http without TLS).
    QUrl baseUrl(const QString &host = QStringLiteral("localhost")) const;

    // Every call of method and path is answered by handler.
    void on(const QByteArray &method, const QString &path, Handler handler);
    // Every call of method and a path that starts with prefix (and that no
    // exact route knows) is answered by handler.
    void onPrefix(const QByteArray &method, const QString &prefix, Handler handler);
    // Calls are answered in order; the last reply repeats.
    void script(const QByteArray &method, const QString &path, QList<FakeReply> replies);
    // The answer to requests no route knows (default: 404 with a JSON error).
    void setFallback(Handler handler);

    QList<RecordedRequest> requests() const { return _requests; }
    QList<RecordedRequest> requests(const QString &path) const;
    int count(const QString &path) const { return int(requests(path).size()); }
    void clearRequests() { _requests.clear(); }

    // Answers kept back (FakeReply::held) whose connection is still open, by path.
    int heldCount(const QString &path = QString()) const;
    // Sends the answers kept back, in the order they came; returns how many.
    int releaseHeld();
    // Sends the answers kept back, again whenever more are kept, until `done`
    // holds (true) or `limit` passes: a client that gave up waiting and asked
    // again is answered too.
    bool releaseHeldUntil(const std::function<bool()> &done,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Plain answers (FakeReply::respond) written whole to a connection still
    // open, by path; a delayed or held answer counts once it is sent.
    int answeredCount(const QString &path = QString()) const;

Q_SIGNALS:
    void requestReceived(const QString &path);
    void answered(const QString &path);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Route {
        Handler handler;
        QList<FakeReply> script;
        int calls = 0;
    };
    // announcedLength -1: the body's own length; -2: chunked, no length.
    // False when the connection was gone.
    static bool answer(QPointer<QTcpSocket> socket, const FakeReply &reply, qint64 announcedLength = -1);
    void answerWhole(QPointer<QTcpSocket> socket, const FakeReply &reply, const QString &path);

    bool _tls = false;
    quint16 _port = 0;
    QMap<QString, Route> _routes;
    QList<std::pair<QString, Handler>> _prefixRoutes;
    Handler _fallback;
    QList<RecordedRequest> _requests;
    struct Held {
        QPointer<QTcpSocket> socket;
        QString path;
        FakeReply reply;
    };
    QList<Held> _held;
    QMap<QString, int> _answered;
};

// Accepts TCP connections and never says a word (a server that hangs before TLS).
class SilentServer : public QTcpServer {
    Q_OBJECT

public:
    explicit SilentServer(QObject *parent = nullptr);
    quint16 listenOn(const QHostAddress &address, quint16 port = 0);
    int accepted() const { return _accepted; }

private:
    int _accepted = 0;
};
