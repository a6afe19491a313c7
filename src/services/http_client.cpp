/*
 * Sends HTTP requests without a proxy and turns each outcome into an HttpResponse or an
 * HttpClientError. The work is done in perform(): it completes the headers, awaits the
 * interceptors, then sends one request per redirect hop while PhaseWatch times the reply and
 * BodyIntake takes its bytes. Both helpers only record why they stop a reply and queue its abort;
 * after the last hop perform() reads those marks in a fixed order and picks the error. The
 * coroutine shares ownership of the client's state, so a running request can outlast the client
 * object.
 */
#include "services/http_client.h"

#include "core/clock.h"
#include "core/format_error.h"

#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

using namespace std::chrono_literals;

QString httpErrorKindName(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::connectionTimeout: return QStringLiteral("connectionTimeout");
    case HttpErrorKind::sendTimeout: return QStringLiteral("sendTimeout");
    case HttpErrorKind::receiveTimeout: return QStringLiteral("receiveTimeout");
    case HttpErrorKind::badCertificate: return QStringLiteral("badCertificate");
    case HttpErrorKind::badResponse: return QStringLiteral("badResponse");
    case HttpErrorKind::cancel: return QStringLiteral("cancel");
    case HttpErrorKind::connectionError: return QStringLiteral("connectionError");
    case HttpErrorKind::unknown: return QStringLiteral("unknown");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("unknown");
}

void HttpRequestOptions::setHeader(const QByteArray &name, const QByteArray &value)
{
    // A match keeps its place in the list and its original spelling; only the value changes.
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

std::optional<QByteArray> HttpRequestOptions::header(const QByteArray &name) const
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return std::nullopt;
}

HttpClientError::HttpClientError(HttpErrorKind kind, HttpRequestOptions options,
                                 std::optional<HttpResponse> response,
                                 std::optional<HttpUnderlyingError> error)
    : _kind(kind), _options(std::move(options)), _response(std::move(response)), _error(std::move(error))
{
    // The parameters have been moved from, so the text is built from the members. A badResponse
    // with status 404 and no message gives "HTTP request failed: badResponse (status 404)".
    QString text = QStringLiteral("HTTP request failed: ") + httpErrorKindName(_kind);
    if (_response)
        text += QStringLiteral(" (status %1)").arg(_response->statusCode);
    if (_error && !_error->message.isEmpty())
        text += QStringLiteral(": ") + _error->message;
    _what = text.toUtf8();
}

std::optional<int> HttpClientError::statusCode() const
{
    if (!_response)
        return std::nullopt;
    return _response->statusCode;
}

Json decodeHttpBody(const QByteArray &body, const QByteArray &contentType)
{
    // Tested before the type, so an empty reply labelled as JSON gives an empty value instead of a
    // parse error.
    if (body.isEmpty())
        return Json();
    // Only the part before the first semicolon counts: "application/problem+json; charset=utf-8"
    // becomes "application/problem+json" and is taken as JSON by its suffix.
    const QByteArray type = contentType.split(';').value(0).trimmed().toLower();
    const bool isJson = type == "application/json" || type.endsWith("+json") || type == "text/json";
    if (isJson) {
        auto parsed = json::parse(body);
        if (!parsed)
            throw FormatError(QStringLiteral("Invalid JSON reply body"));
        return *parsed;
    }
    // Any other type is kept as one string; bytes that are not valid UTF-8 turn into replacement
    // characters.
    return json::toStd(QString::fromUtf8(body));
}

namespace {

// Uses deleteLater() because the owner may let go of the reply while one of the reply's own
// signals is still being delivered.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

// Watches one reply's phases and aborts it when a phase overruns its limit
// (product delays, run through the Clock).
class PhaseWatch : public QObject {
public:
    // Three single-shot timers take over from each other: connect until the connection is up, send
    // until the request is out, then receive. The receive timer restarts with every arrival, so
    // its limit bounds the silence between two pieces of data and not the length of the whole
    // reply.
    PhaseWatch(QNetworkReply *reply, std::chrono::milliseconds connectLimit,
               std::optional<std::chrono::milliseconds> sendLimit, std::chrono::milliseconds receiveLimit)
        : _reply(reply), _connectLimit(connectLimit), _sendLimit(sendLimit), _receiveLimit(receiveLimit)
    {
        for (QTimer *timer : {&_connect, &_send, &_receive})
            timer->setSingleShot(true);
        connect(&_connect, &QTimer::timeout, this, [this] { expire(HttpErrorKind::connectionTimeout); });
        connect(&_send, &QTimer::timeout, this, [this] { expire(HttpErrorKind::sendTimeout); });
        connect(&_receive, &QTimer::timeout, this, [this] { expire(HttpErrorKind::receiveTimeout); });

        // The connect limit starts afresh when the socket begins to connect. With a limit of 10 s,
        // 9 s spent waiting for a slot still leaves the full 10 s for the connection and its TLS
        // handshake.
        connect(reply, &QNetworkReply::socketStartedConnecting, this, [this] {
            _connecting = true;
            _send.stop();
            Clock::start(_connect, _connectLimit);
        });
        // For https the handshake belongs to the connect phase. Plain http has no such signal, so
        // there the phase ends with the first upload progress or with the request sent.
        connect(reply, &QNetworkReply::encrypted, this, [this] { endConnectPhase(); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            endConnectPhase();
            if (sent > 0 && !_requestSent && _sendLimit)
                Clock::start(_send, *_sendLimit); // progress restarts the send limit
        });
        connect(reply, &QNetworkReply::requestSent, this, [this] {
            endConnectPhase();
            _requestSent = true;
            _send.stop();
            Clock::start(_receive, _receiveLimit);
        });
        // The errors are recorded but not ignored, so the handshake still fails; perform() uses
        // the list to tell a bad certificate from other connection failures.
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            _sslErrors = errors;
        });
        // A server may answer before the upload is complete. Marking the request as sent here
        // keeps later upload progress from starting the send timer again.
        auto dataArrived = [this] {
            _requestSent = true;
            _connect.stop();
            _send.stop();
            Clock::start(_receive, _receiveLimit);
        };
        connect(reply, &QNetworkReply::metaDataChanged, this, dataArrived);
        connect(reply, &QNetworkReply::readyRead, this, dataArrived);
        connect(reply, &QNetworkReply::finished, this, [this] {
            _connect.stop();
            _send.stop();
            _receive.stop();
        });

        // Until a connection starts, the connect limit also bounds the wait
        // for one (host lookup, a free connection slot).
        Clock::start(_connect, _connectLimit);
    }

    std::optional<HttpErrorKind> expired() const { return _expired; }
    const QList<QSslError> &sslErrors() const { return _sslErrors; }
    bool requestSent() const { return _requestSent; }

private:
    // Several signals can end the phase, and only the first counts; otherwise each one would
    // restart the send timer. Without a send limit no timer runs between here and the request
    // being sent.
    void endConnectPhase()
    {
        if (_connectEnded)
            return;
        _connectEnded = true;
        _connect.stop();
        if (!_requestSent && _sendLimit)
            Clock::start(_send, *_sendLimit);
    }

    // The first limit to expire is the one reported. A reply that has already finished is left
    // alone, so a late timer cannot turn a complete reply into a timeout.
    void expire(HttpErrorKind kind)
    {
        if (_expired || !_reply || _reply->isFinished())
            return;
        _expired = kind;
        // Aborting finishes the reply at once, which resumes the awaiting
        // coroutine; let that happen outside this watch's own timer slot.
        QMetaObject::invokeMethod(_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }

    QPointer<QNetworkReply> _reply;
    std::chrono::milliseconds _connectLimit;
    std::optional<std::chrono::milliseconds> _sendLimit;
    std::chrono::milliseconds _receiveLimit;
    QTimer _connect, _send, _receive;
    bool _connecting = false;
    bool _connectEnded = false;
    bool _requestSent = false;
    std::optional<HttpErrorKind> _expired;
    QList<QSslError> _sslErrors;
};

// Builds the "Host" value as a client would for this address: an IPv6 host gets brackets back, and
// the port appears only when it is not the scheme's default. For https, 8443 is appended and 443
// is not.
QByteArray hostHeaderFor(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port();
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (port > 0 && port != defaultPort)
        host += ':' + QByteArray::number(port);
    return host;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// With `decode` off, `data` keeps its default. `strict` decides what malformed JSON does: it
// throws for a successful reply, while for an error reply the body falls back to text, so that the
// HTTP status is not hidden behind a parse error.
HttpResponse readResponse(QNetworkReply *reply, int status, QByteArray body, bool decode, bool strict)
{
    HttpResponse response;
    response.statusCode = status;
    response.body = std::move(body);
    response.headers = reply->rawHeaderPairs();
    if (!decode)
        return response;
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    try {
        response.data = decodeHttpBody(response.body, contentType);
    } catch (const FormatError &) {
        if (strict)
            throw;
        response.data = json::toStd(QString::fromUtf8(response.body));
    }
    return response;
}

// Takes every body byte of one reply as it arrives: a successful body goes to
// the sink or the chunk callback when there is one, any other body is kept.
// A body past the limit aborts the reply.
class BodyIntake : public QObject {
public:
    BodyIntake(QNetworkReply *reply, std::optional<qint64> limit, QIODevice *sink,
               BodyChunkSink onChunk, bool endAfterFirstChunk)
        : _reply(reply), _limit(limit), _sink(sink), _onChunk(std::move(onChunk)),
          _endAfterFirstChunk(endAfterFirstChunk)
    {
        // Once the headers are in, an announced length over the limit stops the reply before its
        // body is read.
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { checkAnnounced(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { drain(); });
        connect(reply, &QNetworkReply::finished, this, [this] { drain(); });
    }

    // Takes what the reply still holds.
    void drain()
    {
        // An aborted reply is closed and has nothing more to give.
        if (_tooLarge || _sinkFailed || _endedEarly || _stoppedByReader || !_reply->isOpen() || !checkAnnounced())
            return;
        // Reads all that is buffered, so a chunk here is whatever has arrived since the last call,
        // not a unit of the protocol.
        const QByteArray chunk = _reply->readAll();
        if (chunk.isEmpty())
            return;
        // The limit itself is still allowed: with a limit of 100 and 90 bytes received, 10 more
        // pass and 11 stop the reply. The chunk that crosses the limit is dropped whole. This
        // count is needed besides the announced length, which a reply may leave out.
        if (_limit && _received + chunk.size() > *_limit) {
            stop(_tooLarge);
            return;
        }
        _received += chunk.size();
        const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Only a 2xx body may reach the sink or the callback. The body of an error page or a
        // redirect is kept in memory instead, so it cannot end up in a downloaded file.
        const bool success = status.isValid() && isSuccess(status.toInt());
        if (success && _sink) {
            // A short write counts as a failure just like -1, since the rest of the chunk would be
            // missing from the output.
            if (_sink->write(chunk) != chunk.size())
                stop(_sinkFailed);
        } else if (success && _onChunk) {
            // Returning here leaves the early-end mark unset, so the outcome is reported as
            // stopped by the reader even when the request was to end after one chunk.
            if (!_onChunk(chunk)) {
                stop(_stoppedByReader);
                return;
            }
        } else {
            _kept += chunk;
        }
        // Empty reads have returned above, so the first chunk is the first one with data, whatever
        // the status.
        if (_endAfterFirstChunk)
            stop(_endedEarly);
    }

    bool tooLarge() const { return _tooLarge; }
    bool endedEarly() const { return _endedEarly; }
    bool sinkFailed() const { return _sinkFailed; }
    bool stoppedByReader() const { return _stoppedByReader; }
    qint64 received() const { return _received; }
    // Hands over the kept bytes and leaves the buffer empty, so a second call gets nothing.
    QByteArray takeKept() { return std::exchange(_kept, {}); }

private:
    // False once the announced length passes the limit.
    bool checkAnnounced()
    {
        if (_tooLarge || !_limit)
            return !_tooLarge;
        // A missing length passes here; the running count in drain() then enforces the limit.
        const QVariant announced = _reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > *_limit) {
            stop(_tooLarge);
            return false;
        }
        return true;
    }

    // The flag is set before the abort so that a drain() in between takes nothing more. The abort
    // is queued because QNetworkReply::abort() emits finished at once, which would re-enter this
    // object and resume the awaiting coroutine from inside the current slot.
    void stop(bool &flag)
    {
        flag = true;
        QMetaObject::invokeMethod(_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }

    QPointer<QNetworkReply> _reply;
    std::optional<qint64> _limit;
    // Not owned: the caller's device has to stay alive until the request ends.
    QIODevice *_sink;
    BodyChunkSink _onChunk;
    bool _endAfterFirstChunk = false;
    bool _stoppedByReader = false;
    qint64 _received = 0;
    bool _tooLarge = false;
    bool _endedEarly = false;
    bool _sinkFailed = false;
    QByteArray _kept;
};

// Requests not yet ended, each by its method and address without query or
// credentials, so that a test can say which one outlived it.
class RequestsInFlight {
public:
    // Ties an entry to a scope: it disappears however perform() ends, by return, by exception or
    // by destruction of the coroutine. Ids only grow and the map is sorted by id, which gives
    // names() its order.
    class Mark {
    public:
        Mark(RequestsInFlight &all, const QByteArray &method, const QUrl &url) : _all(all), _id(++all._next)
        {
            _all._running.insert(_id, QString::fromLatin1(method) + QLatin1Char(' ')
                                          + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
        }
        ~Mark() { _all._running.remove(_id); }
        Mark(const Mark &) = delete;
        Mark &operator=(const Mark &) = delete;

    private:
        RequestsInFlight &_all;
        quint64 _id;
    };

    int count() const { return int(_running.size()); }
    // Oldest first.
    QStringList names() const { return _running.values(); }

private:
    quint64 _next = 0;
    QMap<quint64, QString> _running;
};

// Shared by all clients of the process and not guarded by a lock, so requests are to be run and
// counted on one thread.
RequestsInFlight g_requestsInFlight;

} // namespace

struct HttpClient::State {
    HttpClientSettings settings;
    QList<Interceptor> interceptors;
    // Replies are children of the manager and die with it, so it has to live as long as a request
    // is running; perform() ensures this with its own pointer to the state.
    std::unique_ptr<QNetworkAccessManager> manager;
};

HttpClient::HttpClient(HttpClientSettings settings) : _state(std::make_shared<State>())
{
    _state->settings = std::move(settings);
    _state->manager = std::make_unique<QNetworkAccessManager>();
    // Never a proxy: the system proxy may point at our own engine.
    _state->manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // perform() reads status, headers and error after a reply has finished, and ReplyDeleter
    // disposes of it, so the manager must not delete it too.
    _state->manager->setAutoDeleteReplies(false);
}

HttpClient::~HttpClient() = default;

const HttpClientSettings &HttpClient::settings() const { return _state->settings; }

void HttpClient::addInterceptor(Interceptor interceptor) { _state->interceptors.append(std::move(interceptor)); }

QUrl HttpClient::resolve(const HttpRequestOptions &options) const { return resolveWith(_state->settings, options); }

int HttpClient::requestsInFlight() { return g_requestsInFlight.count(); }

QStringList HttpClient::requestsInFlightNames() { return g_requestsInFlight.names(); }

QUrl HttpClient::resolveWith(const HttpClientSettings &settings, const HttpRequestOptions &options)
{
    QUrl url;
    // A path that is itself an absolute http or https address replaces the base address
    // altogether.
    if (options.path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        || options.path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
        url = QUrl(options.path);
    } else {
        // Exactly one slash ends up between base and path: a base ending in "/v1/" and the path
        // "items" give "/v1/items". An empty path gives the base without its trailing slash.
        QString base = settings.baseUrl.toString(QUrl::FullyEncoded);
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        QString path = options.path;
        if (!path.isEmpty() && !path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        url = QUrl(base + path);
    }
    // Items are added to a query the path already has: "a=1" in the path and "b=2" in the options
    // give "a=1&b=2", and a key present in both appears twice. They are read in encoded form so
    // that an escaped "&" inside a value does not split it.
    if (!options.query.isEmpty()) {
        QUrlQuery query(url);
        for (const auto &item : options.query.queryItems(QUrl::FullyEncoded))
            query.addQueryItem(item.first, item.second);
        url.setQuery(query);
    }
    return url;
}

QCoro::Task<HttpResponse> HttpClient::request(HttpRequestOptions options)
{
    // Without a sink, a successful body is kept in the response unless the options carry a chunk
    // callback.
    return perform(_state, std::move(options), nullptr, {});
}

QCoro::Task<HttpResponse> HttpClient::download(HttpRequestOptions options, QIODevice *sink, ProgressCallback progress)
{
    return perform(_state, std::move(options), sink, std::move(progress));
}

QCoro::Task<HttpResponse> HttpClient::perform(std::shared_ptr<State> state, HttpRequestOptions options,
                                              QIODevice *sink, ProgressCallback progress)
{
    const HttpClientSettings &settings = state->settings;
    // Has to be a named variable: a temporary would drop its entry at once. The name is taken
    // before the interceptors run, so the time spent in them counts as in flight.
    const RequestsInFlight::Mark inFlight(g_requestsInFlight, options.method, resolveWith(settings, options));

    // A request's own header wins over a default of the same name, compared without regard to
    // case. This comes first so that the interceptors are given the full header list.
    for (const auto &[name, value] : settings.defaultHeaders)
        if (!options.header(name))
            options.headers.append({name, value});

    try {
        // Iterates over a copy, because an interceptor may be added to the client while one is
        // being awaited.
        const QList<Interceptor> interceptors = state->interceptors;
        for (const Interceptor &interceptor : interceptors)
            co_await interceptor(options);
    } catch (const HttpClientError &) {
        // An interceptor's own HttpClientError passes unchanged; any other standard exception is
        // wrapped below, so that callers deal with one error type.
        throw;
    } catch (const std::exception &e) {
        throw HttpClientError(HttpErrorKind::unknown, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("InterceptorError"), 0,
                                                  QString::fromUtf8(e.what()), false});
    }

    const auto connectLimit = options.connectTimeout.value_or(settings.connectTimeout);
    // When neither the request nor the client sets a send limit, this stays empty and sending is
    // not timed.
    const auto sendLimit = options.sendTimeout ? options.sendTimeout : settings.sendTimeout;
    const auto receiveLimit = options.receiveTimeout.value_or(settings.receiveTimeout);
    // Only methods without side effects are repeated at another address. A POST answered with 302
    // is not followed and ends as badResponse with that 302.
    const bool mayFollow = settings.followSecureRedirects && (options.method == "GET" || options.method == "HEAD");

    QUrl url = resolveWith(settings, options);
    // Declaration order matters: locals are destroyed in reverse, so the timer below goes before
    // the reply its handler refers to, and both observers go before the reply they watch.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    std::unique_ptr<PhaseWatch> watch;
    std::unique_ptr<BodyIntake> intake;

    // The whole exchange's deadline, across redirect hops.
    bool pastDeadline = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // Captures `reply` by reference, so it aborts the reply of the hop that is running when the
    // time is up.
    QObject::connect(&deadline, &QTimer::timeout, [&reply, &pastDeadline] {
        if (!reply || reply->isFinished())
            return;
        pastDeadline = true;
        QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
    });
    // Started after the interceptors, so their time is not part of the total limit.
    if (options.totalTimeout)
        Clock::start(deadline, *options.totalTimeout);

    for (int hop = 0;; ++hop) {
        QNetworkRequest request(url);
        // Redirects are never followed by Qt: the request's headers (the
        // bearer token among them) must not travel to another address.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : options.headers)
            request.setRawHeader(name, value);
        if (settings.connectionTarget) {
            if (const auto target = settings.connectionTarget(url)) {
                // Only the copy gets the other host and port. `url` keeps the real address,
                // against which a relative redirect is resolved later.
                QUrl connectUrl = url;
                connectUrl.setHost(target->host());
                connectUrl.setPort(target->port(url.scheme() == QLatin1String("https") ? 443 : 80));
                request.setUrl(connectUrl);
                // The request still names the host: "Host", SNI and the certificate check.
                request.setRawHeader("Host", hostHeaderFor(url));
                request.setPeerVerifyName(url.host());
                request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
            }
        }
        if (url.scheme() == QLatin1String("https")) {
            // Works on a copy of the default configuration: the extra authorities add to the usual
            // ones and apply to this request only.
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            if (!settings.extraCaCertificates.isEmpty())
                tls.addCaCertificates(settings.extraCaCertificates);
            request.setSslConfiguration(tls);
        }

        reply.reset(options.body ? state->manager->sendCustomRequest(request, options.method, *options.body)
                                 : state->manager->sendCustomRequest(request, options.method));
        // Both observers are attached before control goes back to the event loop, so they are in
        // place for the reply's signals.
        watch = std::make_unique<PhaseWatch>(reply.get(), connectLimit, sendLimit, receiveLimit);
        intake = std::make_unique<BodyIntake>(reply.get(), options.maxBodyBytes, sink, options.onBodyChunk,
                                              options.endAfterFirstChunk);

        // A download reports the progress of a successful body.
        std::unique_ptr<QObject> reporting;
        if (sink && progress) {
            // Serves only as the connection's context: destroying it after the wait disconnects
            // the callback before the reply and the intake it points to are replaced.
            reporting = std::make_unique<QObject>();
            QNetworkReply *raw = reply.get();
            BodyIntake *taken = intake.get();
            QObject::connect(raw, &QNetworkReply::downloadProgress, reporting.get(),
                             [raw, taken, progress, limit = options.maxBodyBytes](qint64 received, qint64 total) {
                                 if (taken->tooLarge() || (limit && received > *limit))
                                     return; // being cut off
                                 const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                                 if (status.isValid() && isSuccess(status.toInt()))
                                     progress(received, total);
                             });
        }

        co_await qCoro(reply.get()).waitForFinished();
        reporting.reset();
        // Picks up bytes still buffered when the reply finished; it does nothing if the intake has
        // already stopped.
        intake->drain();

        if (!mayFollow || pastDeadline || watch->expired() || intake->tooLarge()
            || reply->error() != QNetworkReply::NoError)
            break;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 300 || status > 399)
            break;
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        // The target may be relative: "/v2/x" keeps the scheme, host and port of the current
        // address.
        const QUrl next = location.isEmpty() ? QUrl() : url.resolved(location);
        // `hop` is the number of redirects already taken. With a maximum of 5, hops 0 to 4 may
        // move on and the sixth reply is final, whatever its status.
        if (hop >= HttpClientSettings::kMaxRedirects || !next.isValid()
            || next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || next.host().isEmpty())
            break; // a redirect not taken is the failure of its 3xx reply
        url = next;
    }
    deadline.stop();

    // The marks are tested before the reply's own error, because an abort by the helpers shows up
    // as OperationCanceledError and would pass for a cancellation. The sink comes first: a failed
    // write on a request that ends after one chunk sets both marks, and the failure must win.
    if (intake->sinkFailed()) {
        throw HttpClientError(HttpErrorKind::unknown, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("FileSystemException"), 0,
                                                  sink->errorString(), false});
    }
    if (intake->stoppedByReader()) {
        throw HttpClientError(HttpErrorKind::cancel, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("StoppedByReader"), 0,
                                                  QStringLiteral("the reader stopped the reply"), false});
    }
    // This mark is set only when there is a limit, so reading `maxBodyBytes` below needs no
    // further check.
    if (intake->tooLarge()) {
        throw HttpClientError(HttpErrorKind::unknown, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("BodyTooLarge"), 0,
                                                  QStringLiteral("the reply is longer than the %1 bytes expected")
                                                      .arg(*options.maxBodyBytes),
                                                  false});
    }
    // Placed before the deadline, so a first chunk that did arrive counts even if the time runs
    // out while the abort is queued. A success is not decoded, since one chunk may end in the
    // middle of a JSON value.
    if (intake->endedEarly()) {
        // Closed by us after the first chunk: the reply as far as it went.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isSuccess(status))
            co_return readResponse(reply.get(), status, intake->takeKept(), false, false);
        throw HttpClientError(HttpErrorKind::badResponse, options,
                              readResponse(reply.get(), status, intake->takeKept(), options.decodeBody, false),
                              HttpUnderlyingError{QStringLiteral("HttpStatus"), status, QString(), false});
    }
    // The overall deadline has no kind of its own and is reported as a receive timeout; the
    // message tells them apart.
    if (pastDeadline) {
        throw HttpClientError(HttpErrorKind::receiveTimeout, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("TimeoutException"), 0,
                                                  QStringLiteral("the reply did not end within %1 ms")
                                                      .arg(options.totalTimeout->count()),
                                                  false});
    }

    if (const auto expired = watch->expired()) {
        throw HttpClientError(*expired, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("TimeoutException"), 0,
                                                  httpErrorKindName(*expired), false});
    }

    const QNetworkReply::NetworkError code = reply->error();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    // Qt numbers connection and proxy errors below 200 and errors derived from an HTTP status
    // above. A 404 arrives as code 203 and is judged by its status, while a 200 whose connection
    // broke off midway has code 2 and must not pass as a success.
    const bool networkLayerError = code != QNetworkReply::NoError && int(code) < 200;

    if (status > 0 && !networkLayerError) {
        if (isSuccess(status)) {
            // Streamed bodies have gone to the sink or the callback already.
            try {
                // Decoded strictly: a 2xx reply with broken JSON is a failure of kind unknown, not
                // a response holding raw text.
                co_return readResponse(reply.get(), status, intake->takeKept(), options.decodeBody, true);
            } catch (const FormatError &e) {
                throw HttpClientError(HttpErrorKind::unknown, options, std::nullopt,
                                      HttpUnderlyingError{QStringLiteral("FormatException"), 0, e.message(), false});
            }
        }
        // The response goes along with the error, so a caller can read the status and the server's
        // explanation.
        throw HttpClientError(HttpErrorKind::badResponse, options,
                              readResponse(reply.get(), status, intake->takeKept(), options.decodeBody, false),
                              HttpUnderlyingError{QStringLiteral("HttpStatus"), status, reply->errorString(), false});
    }

    const HttpUnderlyingError socketError{QStringLiteral("SocketException"), int(code), reply->errorString(), true};
    // Checked before the code, because a rejected certificate also ends as a failed handshake,
    // which the switch below reports as a plain connection error.
    if (!watch->sslErrors().isEmpty()) {
        QStringList texts;
        for (const auto &error : watch->sslErrors())
            texts << error.errorString();
        throw HttpClientError(HttpErrorKind::badCertificate, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("TlsException"), int(code),
                                                  texts.join(QStringLiteral("; ")), false});
    }
    switch (code) {
    // The limits and stops set by this client have been dealt with above, so a cancellation seen
    // here has another cause.
    case QNetworkReply::OperationCanceledError:
        throw HttpClientError(HttpErrorKind::cancel, options, std::nullopt,
                              HttpUnderlyingError{QStringLiteral("Cancelled"), int(code), reply->errorString(), false});
    case QNetworkReply::TimeoutError:
        throw HttpClientError(HttpErrorKind::receiveTimeout, options, std::nullopt, socketError);
    case QNetworkReply::RemoteHostClosedError:
        // Closed after the request went out: the failure of an open connection.
        throw HttpClientError(watch->requestSent() ? HttpErrorKind::unknown : HttpErrorKind::connectionError,
                              options, std::nullopt, socketError);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::SslHandshakeFailedError:
        throw HttpClientError(HttpErrorKind::connectionError, options, std::nullopt, socketError);
    default:
        break;
    }
    // The proxy errors form one contiguous range of codes and count as connection failures.
    if (code >= QNetworkReply::ProxyConnectionRefusedError && code <= QNetworkReply::UnknownProxyError)
        throw HttpClientError(HttpErrorKind::connectionError, options, std::nullopt, socketError);
    throw HttpClientError(HttpErrorKind::unknown, options, std::nullopt,
                          HttpUnderlyingError{QStringLiteral("HttpException"), int(code), reply->errorString(), false});
}
