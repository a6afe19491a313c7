// The client of the service's HTTPS JSON backend: six clients, the route chain
// (primary, standard-https, fixed-IP fallback, legacy domain, CDN), the bearer
// token on every request, one 401 recovery with a single-flight refresh, and
// the device-session exchange. Every screen and service makes its own; the one
// the application owns keeps what they all share (the in-flight exchange and
// refresh).
#pragma once

#include "core/json.h"
#include "core/service_instance.h"
#include "models/account_models.h"
#include "platform/auth_secret_store.h"
#include "services/http_client.h"

#include <QList>
#include <stdexcept>

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <qcoro/qcorotask.h>

// A streamed reply that failed after part of its body had been delivered.
class StreamInterruptedError : public std::runtime_error {
public:
    explicit StreamInterruptedError(HttpClientError cause)
        : std::runtime_error(cause.what()), _cause(std::move(cause)) {}
    const HttpClientError &cause() const { return _cause; }

private:
    HttpClientError _cause;
};

// A sign-out that signed the user out (no user id is stored any more) but
// could not delete everything from the secure store: what stayed, in words
// for the user ("ключи входа", "сохранённый профиль").
class SignOutIncompleteError : public SecureStoreError {
public:
    SignOutIncompleteError(const QString &message, QStringList uncleared)
        : SecureStoreError(message), _uncleared(std::move(uncleared)) {}
    const QStringList &uncleared() const { return _uncleared; }

private:
    QStringList _uncleared;
};

struct ApiResponseWithRoute {
    HttpResponse response;
    QString route;
};

enum class AuthRefreshOutcome { refreshed, rejected, unavailable, transientFailure };
QString authRefreshOutcomeName(AuthRefreshOutcome outcome);

class ApiService : public ServiceInstance<ApiService> {
public:
    // Performs one request on the client it is given; called once per route.
    using RequestFunction = std::function<QCoro::Task<HttpResponse>(HttpClient &client)>;

    static constexpr const char *kAuthRecoveryKey = "velinor.authRecovery";

    // The upload, primary, standard-https, fixed-IP, legacy-domain and CDN
    // clients are made on the first request, from the endpoints of that time.
    // Requests may outlive the ApiService that started them.
    ApiService();
    ~ApiService();
    ApiService(const ApiService &) = delete;
    ApiService &operator=(const ApiService &) = delete;

    HttpClient &uploadClient();

    QCoro::Task<ApiResponseWithRoute> _requestWithRouteOnce(RequestFunction request, QString operation);
    QCoro::Task<ApiResponseWithRoute> _requestWithRoute(RequestFunction request, QString operation,
                                                        bool allowAuthRecovery = true);
    QCoro::Task<HttpResponse> _request(RequestFunction request);
    // Returns the decoded reply body.
    QCoro::Task<Json> get(QString path, Json queryParameters = Json());
    QCoro::Task<Json> post(QString path, Json body);

    // Sends one diagnostic report file; returns the backend's reply object.
    // Errors (HttpClientError, file errors, "Unexpected diagnostics response")
    // reach the caller.
    QCoro::Task<Json> uploadDiagnostics(QString filePath);
    static QString _newDiagnosticsRequestId();
    // Whether an upload failure moves on to the general route chain.
    static bool _shouldUseLegacyDiagnosticsChain(const HttpClientError &error);
    // The signed-in user's profile; after a network failure, a 5xx reply or a
    // refresh that failed transiently, the cached profile when it is at most
    // 48 hours old; otherwise nothing. Never fails.
    QCoro::Task<std::optional<UserModel>> getMe();
    // Tests: the profile request's receive limit as it runs, given the
    // product's (nothing: that one). A test whose profile comes late on
    // purpose keeps the limit out of a loaded machine's reach, so that the
    // request does not move on to the next route meanwhile.
    using ProfileLimitForTesting = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
    static void setProfileReceiveLimitForTesting(ProfileLimitForTesting limit);
    // The profile only as the backend sends it now, never the cache; nothing
    // on any failure. Never fails.
    QCoro::Task<std::optional<UserModel>> getLiveMe();
    // The cached profile (misses are logged), or nothing. Never fails.
    QCoro::Task<std::optional<UserModel>> getCachedMeForConnect();
    // Empty on any failure.
    QCoro::Task<QList<PlanModel>> getPlans();
    // The reply object, or nothing on any failure.
    QCoro::Task<std::optional<Json>> createInvoice(QString method, QString planId);
    QCoro::Task<std::optional<Json>> getReferralMe();
    // Empty on any failure.
    QCoro::Task<QList<AiModel>> getAiModels();
    // POST "/api/ai/chat": the body is handed to onChunk as it arrives, and
    // onChunk answers whether to keep reading; the task ends with the status
    // and headers when the stream ends. Failures to open the request propagate
    // as HttpClientError; a failure after data has arrived, and a stop asked
    // by onChunk, propagate as StreamInterruptedError (no other route is tried).
    QCoro::Task<HttpResponse> postStream(Json body, std::function<bool(const QByteArray &chunk)> onChunk);

    // A profile the cache may hold: a subscription with a non-empty link.
    static bool cachedUserCanConnectForTest(const UserModel &user);

    static constexpr const char *kCachedMeKey = "cached_me_v1";
    static constexpr qint64 kCachedMeMaxAgeMicros = 172'800'000'000LL;

    // Writes a connectable profile to the cache (secure store). Never fails.
    static QCoro::Task<> _cacheMe(UserModel user);
    // Never fails.
    static QCoro::Task<std::optional<UserModel>> _readCachedMe(bool logMiss = false);
    static bool _canUseCachedMeFor(const HttpClientError &error);

    // Yes when a device session is (now) stored. Never fails. Concurrent calls
    // (and profile loads) share one exchange.
    QCoro::Task<bool> ensureDeviceSession();
    // Never fails. Concurrent refreshes (and 401 recoveries) share one.
    QCoro::Task<AuthRefreshOutcome> _refreshDeviceSession();

    // Whether a device-session refresh, or exchange, of the process is running.
    static bool refreshInFlight();
    static bool exchangeInFlight();

    // Signs out: drops the managed private source, deletes the stored tokens,
    // the user id and the profile cache, logs "api.auth.cleared". Signed out
    // but with something left in the secure store: SignOutIncompleteError.
    static QCoro::Task<> clearStoredAuth(QString reason);

    static bool isRetryableNetworkError(const HttpClientError &error);

    // The update manifest for Windows (GET "/api/app/version"): first on a
    // client of its own on the primary host, then, after an HTTP failure,
    // through the route chain. Returns the decoded reply body.
    QCoro::Task<Json> getUpdateManifest();

    // The running package's version name and build-number text.
    static std::pair<QString, QString> packageVersionAndBuild();

    // The "app_version" sent with the device exchange: version name "+" build number.
    static QString appVersionForExchange();

    // Replaces the package's version and build number for this process's ApiService.
    static void setPackageInfoForTesting(std::optional<std::pair<QString, QString>> versionAndBuild);

    struct Clients;
    struct SessionFlights;
    // The flights every ApiService of the process joins, kept by the owned instance.
    static SessionFlights &sessionFlights();

private:
    const std::shared_ptr<Clients> &clients();

    std::shared_ptr<Clients> _clients;
    std::unique_ptr<SessionFlights> _sessionFlights;
    std::optional<std::pair<QString, QString>> _packageForTesting;
};
