// The one HTTP client layer of the application: QNetworkAccessManager without a
// proxy, per-request options, separate connect / send / receive limits, reply
// bodies decoded as JSON and one failure type with the failure kinds.
#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

class QIODevice;

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

enum class HttpErrorKind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    unknown,
};

QString httpErrorKindName(HttpErrorKind kind);

// Takes a successful reply's body chunk by chunk. A function that returns bool
// answers whether to go on reading: false ends the request (kind cancel, type
// "StoppedByReader"); one that returns nothing always reads on.
class BodyChunkSink {
public:
    BodyChunkSink() = default;
    template<typename F>
        requires std::is_invocable_v<F &, const QByteArray &>
    BodyChunkSink(F take)
    {
        if constexpr (std::is_same_v<std::invoke_result_t<F &, const QByteArray &>, bool>) {
            _take = std::move(take);
        } else {
            _take = [take = std::move(take)](const QByteArray &chunk) mutable {
                take(chunk);
                return true;
            };
        }
    }

    explicit operator bool() const { return bool(_take); }
    bool operator()(const QByteArray &chunk) const { return _take(chunk); }

private:
    std::function<bool(const QByteArray &)> _take;
};

// Options of one request. Unset time limits take the client's.
struct HttpRequestOptions {
    QByteArray method = "GET";
    // Relative to the client's base address, or an absolute address.
    QString path;
    QUrlQuery query;
    HttpHeaders headers;
    std::optional<QByteArray> body;
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> sendTimeout;
    std::optional<std::chrono::milliseconds> receiveTimeout;
    // The whole exchange (every redirect hop, the last body byte included)
    // must end within this; past it the request ends as a receiveTimeout.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Free-form notes that travel with the request and its failure.
    QVariantMap extra;
    // When set, a successful reply's body is handed over as it arrives instead
    // of being kept (the response's body stays empty).
    BodyChunkSink onBodyChunk;
    // The exchange ends after the first body chunk has been taken (handed to
    // onBodyChunk, or kept as the body of a failed reply), as a stream that is
    // read once and then closed. The request then answers as if the body had
    // ended there.
    bool endAfterFirstChunk = false;
    // A body longer than this, successful or not, ends the request as soon as
    // it passes the limit (kind unknown, type "BodyTooLarge"); nothing past the
    // limit is kept or reaches a sink.
    std::optional<qint64> maxBodyBytes;
    // False: the body is kept as bytes only (the response's data stays null),
    // whatever its content type says.
    bool decodeBody = true;

    // Sets or replaces a header (names compare case-insensitively).
    void setHeader(const QByteArray &name, const QByteArray &value);
    std::optional<QByteArray> header(const QByteArray &name) const;
};

struct HttpResponse {
    int statusCode = 0;
    // The decoded body: a JSON document for JSON replies, the text otherwise,
    // null for an empty body.
    Json data;
    QByteArray body;
    HttpHeaders headers;
};

// The lower-level error under an HTTP failure.
struct HttpUnderlyingError {
    // A short type name ("SocketException", "TlsException", "FormatException", ...).
    QString type;
    int code = 0;
    QString message;
    // True for failures of the connection itself (reset, refused, unreachable).
    bool isSocketError = false;
};

class HttpClientError : public std::exception {
public:
    HttpClientError(HttpErrorKind kind, HttpRequestOptions options,
                    std::optional<HttpResponse> response = std::nullopt,
                    std::optional<HttpUnderlyingError> error = std::nullopt);

    HttpErrorKind kind() const { return _kind; }
    QString kindName() const { return httpErrorKindName(_kind); }
    const std::optional<HttpResponse> &response() const { return _response; }
    const std::optional<HttpUnderlyingError> &error() const { return _error; }
    const HttpRequestOptions &options() const { return _options; }
    HttpRequestOptions &options() { return _options; }
    // The reply's status, or nothing without a reply.
    std::optional<int> statusCode() const;
    const char *what() const noexcept override { return _what.constData(); }

private:
    HttpErrorKind _kind;
    HttpRequestOptions _options;
    std::optional<HttpResponse> _response;
    std::optional<HttpUnderlyingError> _error;
    QByteArray _what;
};

// Settings of one client.
struct HttpClientSettings {
    QUrl baseUrl;
    std::chrono::milliseconds connectTimeout{5000};
    std::optional<std::chrono::milliseconds> sendTimeout;
    std::chrono::milliseconds receiveTimeout{15000};
    HttpHeaders defaultHeaders;
    // Where the connection for a request address goes, when not to the
    // address's own host: the request keeps its URL host name for "Host", SNI
    // and the certificate check.
    std::function<std::optional<QUrl>(const QUrl &)> connectionTarget;
    // Extra certificate authorities trusted besides the system's.
    QList<QSslCertificate> extraCaCertificates;
    // By default a 3xx reply is a failure like any other non-2xx status. A
    // client that carries no credentials may instead follow redirects of GET
    // requests from https to https, at most kMaxRedirects hops; any other
    // redirect (to http, without a Location, one hop too many) stays a
    // badResponse failure with the 3xx reply.
    bool followSecureRedirects = false;
    static constexpr int kMaxRedirects = 5;
};

class HttpClient {
public:
    // Runs before every request and may change its options.
    using Interceptor = std::function<QCoro::Task<>(HttpRequestOptions &)>;

    explicit HttpClient(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    const HttpClientSettings &settings() const;
    void addInterceptor(Interceptor interceptor);

    // Sends one request. Throws HttpClientError; a status outside 200-299 is
    // the kind badResponse with the reply attached. The client may be
    // destroyed while a request runs.
    QCoro::Task<HttpResponse> request(HttpRequestOptions options);

    // Progress of a download: bytes received, and the total or a value below 1
    // while unknown.
    using ProgressCallback = std::function<void(qint64 received, qint64 total)>;
    // Sends one request and streams a successful reply's body into `sink`
    // (the returned response has no body). Failures as request(); a sink that
    // stops accepting bytes is the kind unknown with the type
    // "FileSystemException". The sink must outlive the task.
    QCoro::Task<HttpResponse> download(HttpRequestOptions options, QIODevice *sink, ProgressCallback progress = {});

    // The address a request goes to.
    QUrl resolve(const HttpRequestOptions &options) const;

    // Requests of every client not yet ended (answered, failed or dropped),
    // so that a test can tell when a late reply has been read.
    static int requestsInFlight();
    // Those requests, oldest first, each as its method and address (without
    // query or credentials).
    static QStringList requestsInFlightNames();

private:
    struct State;
    static QCoro::Task<HttpResponse> perform(std::shared_ptr<State> state, HttpRequestOptions options, QIODevice *sink,
                                             ProgressCallback progress);
    static QUrl resolveWith(const HttpClientSettings &settings, const HttpRequestOptions &options);
    std::shared_ptr<State> _state;
};

// Decodes a reply body by its content type: JSON for JSON types, text
// otherwise, null when empty. Throws FormatError for a JSON type whose body
// does not parse.
Json decodeHttpBody(const QByteArray &body, const QByteArray &contentType);
