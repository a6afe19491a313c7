#include "services/api_service.h"

#include "core/build_settings.h"
#include "core/format_error.h"
#include "platform/auth_secret_store.h"
#include "services/auth_session_storage.h"
#include "services/diagnostic_log_service.h"
#include "services/external_connection_service.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

using namespace std::chrono_literals;

struct ApiService::Clients {
    std::unique_ptr<HttpClient> upload;
    std::unique_ptr<HttpClient> primary;
    std::unique_ptr<HttpClient> standardHttps;
    std::unique_ptr<HttpClient> fallback;
    std::unique_ptr<HttpClient> legacyDomain;
    std::unique_ptr<HttpClient> cdn;
};

namespace {

using Clients = ApiService::Clients;
using RequestFunction = ApiService::RequestFunction;

// Process-wide in-flight device-session exchange and refresh.
std::optional<QFuture<bool>> g_exchange;
quint64 g_exchangeGeneration = 0;
std::optional<QFuture<AuthRefreshOutcome>> g_refresh;
quint64 g_refreshGeneration = 0;

std::optional<std::pair<QString, QString>> g_packageForTesting;

HttpClientSettings clientSettings(const QUrl &base, std::chrono::milliseconds connectTimeout)
{
    HttpClientSettings settings;
    settings.baseUrl = base;
    settings.connectTimeout = connectTimeout;
    settings.receiveTimeout = 15s;
    settings.defaultHeaders = {{"Content-Type", "application/json"}};
    return settings;
}

void installAuthInterceptor(HttpClient &client)
{
    client.addInterceptor([](HttpRequestOptions &options) -> QCoro::Task<> {
        // Read anew for every request and every route.
        const auto token = co_await AuthSessionStorage::readAccessToken();
        if (token)
            options.setHeader("Authorization", "Bearer " + token->toUtf8());
    });
}

Json statusJson(const HttpClientError &error)
{
    if (const auto status = error.statusCode())
        return *status;
    return Json();
}

void logRouteEvent(const char *event, const QString &operation, const HttpClientError &error)
{
    Json data = Json::object();
    data["operation"] = json::toStd(operation);
    data["type"] = json::toStd(error.kindName());
    data["statusCode"] = statusJson(error);
    DiagnosticLogService::instance().log(QString::fromLatin1(event), data);
}

QString errorTypeName(const std::exception &error)
{
    if (dynamic_cast<const FormatError *>(&error))
        return QStringLiteral("FormatError");
    if (dynamic_cast<const SecureStoreError *>(&error))
        return QStringLiteral("SecureStoreError");
    if (dynamic_cast<const HttpClientError *>(&error))
        return QStringLiteral("HttpClientError");
    return QStringLiteral("Exception");
}

QCoro::Task<ApiResponseWithRoute> runRouteChain(std::shared_ptr<Clients> clients, RequestFunction request,
                                                QString operation)
{
    struct Route {
        HttpClient *client;
        const char *label;
        const char *attemptEvent;
        const char *failedEvent;
    };
    const Route routes[] = {
        {clients->primary.get(), "primary", nullptr, nullptr},
        {clients->standardHttps.get(), "standard-https", "api.request.standard_https_fallback_attempt",
         "api.request.standard_https_fallback_failed"},
        {clients->fallback.get(), "fallback", "api.request.fallback_attempt", "api.request.fallback_failed"},
        {clients->legacyDomain.get(), "legacy-domain", "api.request.legacy_domain_fallback_attempt",
         "api.request.legacy_domain_fallback_failed"},
        {clients->cdn.get(), "cdn", "api.request.cdn_fallback_attempt", "api.request.cdn_fallback_failed"},
    };

    std::optional<HttpClientError> last;
    for (const Route &route : routes) {
        if (route.attemptEvent)
            logRouteEvent(route.attemptEvent, operation, *last);
        try {
            auto pending = request(*route.client);
            HttpResponse response = co_await std::move(pending);
            co_return ApiResponseWithRoute{std::move(response), QString::fromLatin1(route.label)};
        } catch (const HttpClientError &error) {
            last = error;
        }
        
        if (route.failedEvent)
            logRouteEvent(route.failedEvent, operation, *last);
        if (!ApiService::isRetryableNetworkError(*last))
            throw *last;
    }
    throw *last;
}

QCoro::Task<AuthRefreshOutcome> refreshDeviceSession(std::shared_ptr<Clients> clients);

QCoro::Task<ApiResponseWithRoute> requestWithRoute(std::shared_ptr<Clients> clients, RequestFunction request,
                                                   QString operation, bool allowAuthRecovery)
{
    std::optional<HttpClientError> failure;
    try {
        auto chain = runRouteChain(clients, request, operation);
        co_return co_await std::move(chain);
    } catch (const HttpClientError &error) {
        if (!allowAuthRecovery || error.statusCode() != 401)
            throw;
        failure = error;
    }

    auto refresh = refreshDeviceSession(clients);
    const AuthRefreshOutcome outcome = co_await std::move(refresh);
    failure->options().extra.insert(QString::fromLatin1(ApiService::kAuthRecoveryKey), authRefreshOutcomeName(outcome));
    if (outcome != AuthRefreshOutcome::refreshed)
        throw *failure;

    std::optional<HttpClientError> retryFailure;
    try {
        const QString retryOperation = operation + QStringLiteral(".retry");
        auto chain = runRouteChain(clients, request, retryOperation);
        co_return co_await std::move(chain);
    } catch (const HttpClientError &error) {
        retryFailure = error;
    }
    retryFailure->options().extra.insert(QString::fromLatin1(ApiService::kAuthRecoveryKey),
                                         authRefreshOutcomeName(AuthRefreshOutcome::rejected));
    throw *retryFailure;
}

RequestFunction postJson(QString path, Json body)
{
    return [path, body](HttpClient &client) -> QCoro::Task<HttpResponse> {
        HttpRequestOptions options;
        options.method = "POST";
        options.path = path;
        options.body = json::dumpCompact(body);
        co_return co_await client.request(std::move(options));
    };
}

void logDeferred(const char *event, const QString &type, const Json &statusCode)
{
    Json data = Json::object();
    data["type"] = json::toStd(type);
    data["statusCode"] = statusCode;
    DiagnosticLogService::instance().log(QString::fromLatin1(event), data);
}

void logSuccess(const char *event, const ApiResponseWithRoute &result)
{
    Json data = Json::object();
    data["route"] = json::toStd(result.route);
    data["statusCode"] = result.response.statusCode;
    DiagnosticLogService::instance().log(QString::fromLatin1(event), data);
}

QCoro::Task<bool> ensureDeviceSessionOnce(std::shared_ptr<Clients> clients)
{
    try {
        if (co_await AuthSessionStorage::readRefreshToken())
            co_return true;
        const auto token = co_await AuthSessionStorage::readAccessToken();
        const auto userId = co_await AuthSessionStorage::readUserId();
        if (!token || !userId)
            co_return false;
        const QString appVersion = ApiService::appVersionForExchange();
        const QString deviceId = co_await AuthSessionStorage::getOrCreateDeviceId();
        Json body = Json::object();
        body["device_id"] = json::toStd(deviceId);
        body["platform"] = "windows";
        body["app_version"] = json::toStd(appVersion);
        auto exchange = requestWithRoute(clients, postJson(QStringLiteral("/api/auth/device/exchange"), body),
                                         QStringLiteral("api.auth.device_exchange"), false);
        const ApiResponseWithRoute result = co_await std::move(exchange);
        if (!result.response.data.is_object())
            throw FormatError(QStringLiteral("Invalid device exchange response"));
        co_await AuthSessionStorage::storeDeviceSession(result.response.data);
        logSuccess("api.auth.device_exchange.success", result);
        co_return true;
    } catch (const HttpClientError &error) {
        logDeferred("api.auth.device_exchange.deferred", error.kindName(), statusJson(error));
    } catch (const std::exception &error) {
        logDeferred("api.auth.device_exchange.deferred", errorTypeName(error), Json());
    } catch (...) {
        logDeferred("api.auth.device_exchange.deferred", QStringLiteral("Exception"), Json());
    }
    co_return false;
}

QCoro::Task<> clearRejectedRefreshBestEffort()
{
    const QString reason = QStringLiteral("device_refresh_rejected");
    try {
        auto clear = ApiService::clearStoredAuth(reason);
        co_await std::move(clear);
    } catch (...) {
        Json data = Json::object();
        data["reason"] = json::toStd(reason);
        DiagnosticLogService::instance().log(QStringLiteral("api.auth.clear_failed"), data);
    }
}

QCoro::Task<AuthRefreshOutcome> refreshDeviceSessionOnce(std::shared_ptr<Clients> clients)
{
    std::optional<PendingRefreshRotation> rotation;
    try {
        rotation = co_await AuthSessionStorage::prepareRefreshRotation();
    } catch (...) {
        co_return AuthRefreshOutcome::transientFailure;
    }
    if (!rotation)
        co_return AuthRefreshOutcome::unavailable;

    bool reject = false;
    try {
        Json body = Json::object();
        body["refresh_token"] = json::toStd(rotation->refreshToken);
        body["replacement_token"] = json::toStd(rotation->replacementToken);
        auto refresh = requestWithRoute(clients, postJson(QStringLiteral("/api/auth/device/refresh"), body),
                                        QStringLiteral("api.auth.device_refresh"), false);
        const ApiResponseWithRoute result = co_await std::move(refresh);
        const Json &reply = result.response.data;
        if (!reply.is_object())
            throw FormatError(QStringLiteral("Invalid device refresh response"));
        if (json::string(reply, "refresh_token") != rotation->replacementToken)
            throw FormatError(QStringLiteral("Unexpected refresh replacement"));
        co_await AuthSessionStorage::storeDeviceSession(reply);
        logSuccess("api.auth.device_refresh.success", result);
        co_return AuthRefreshOutcome::refreshed;
    } catch (const HttpClientError &error) {
        if (error.statusCode() == 401)
            reject = true;
        else
            logDeferred("api.auth.device_refresh.deferred", error.kindName(), statusJson(error));
    } catch (const FormatError &) {
        reject = true;
    } catch (const std::exception &error) {
        logDeferred("api.auth.device_refresh.deferred", errorTypeName(error), Json());
    } catch (...) {
        logDeferred("api.auth.device_refresh.deferred", QStringLiteral("Exception"), Json());
    }
    if (!reject)
        co_return AuthRefreshOutcome::transientFailure; // the pending replacement stays
    co_await clearRejectedRefreshBestEffort();
    co_return AuthRefreshOutcome::rejected;
}

// One operation for every concurrent caller; the slot empties when it ends.
template <typename T, typename Start>
QCoro::Task<T> singleFlight(std::optional<QFuture<T>> &slot, quint64 &generation, Start start)
{
    QFuture<T> future;
    if (slot) {
        future = *slot;
    } else {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        future = promise->future();
        slot = future;
        const quint64 mine = ++generation;
        [](std::shared_ptr<QPromise<T>> promise, QCoro::Task<T> work, std::optional<QFuture<T>> *slot,
           quint64 *generation, quint64 mine) -> QCoro::Task<> {
            try {
                promise->addResult(co_await std::move(work));
            } catch (...) {
                promise->setException(std::current_exception());
            }
            if (*generation == mine)
                slot->reset();
            promise->finish();
        }(promise, start(), &slot, &generation, mine);
    }
    co_return co_await future;
}

QCoro::Task<AuthRefreshOutcome> refreshDeviceSession(std::shared_ptr<Clients> clients)
{
    auto flight = singleFlight<AuthRefreshOutcome>(g_refresh, g_refreshGeneration,
                                                   [clients] { return refreshDeviceSessionOnce(clients); });
    co_return co_await std::move(flight);
}

} // namespace

QString authRefreshOutcomeName(AuthRefreshOutcome outcome)
{
    switch (outcome) {
    case AuthRefreshOutcome::refreshed: return QStringLiteral("refreshed");
    case AuthRefreshOutcome::rejected: return QStringLiteral("rejected");
    case AuthRefreshOutcome::unavailable: return QStringLiteral("unavailable");
    case AuthRefreshOutcome::transientFailure: return QStringLiteral("transientFailure");
    }
    return QStringLiteral("transientFailure");
}

ApiService::ApiService() : _clients(std::make_shared<Clients>())
{
    const BackendEndpoints &endpoints = BackendEndpoints::current();
    _clients->upload = createDirectHttpClient(clientSettings(endpoints.primary, 5s));
    _clients->primary = createDirectHttpClient(clientSettings(endpoints.primary, 5s));
    _clients->standardHttps = createDirectHttpClient(clientSettings(endpoints.primary, 5s));
    _clients->fallback = createFallbackRouteHttpClient(clientSettings(endpoints.primary, 4s));
    _clients->legacyDomain = createDirectHttpClient(clientSettings(endpoints.legacyDomain, 5s));
    _clients->cdn = createDirectHttpClient(clientSettings(endpoints.cdn, 5s));
    for (HttpClient *client : {_clients->upload.get(), _clients->primary.get(), _clients->standardHttps.get(),
                               _clients->fallback.get(), _clients->legacyDomain.get(), _clients->cdn.get()})
        installAuthInterceptor(*client);
}

ApiService::~ApiService() = default;

HttpClient &ApiService::uploadClient() { return *_clients->upload; }

bool ApiService::isRetryableNetworkError(const HttpClientError &error)
{
    switch (error.kind()) {
    case HttpErrorKind::connectionTimeout:
    case HttpErrorKind::sendTimeout:
    case HttpErrorKind::receiveTimeout:
    case HttpErrorKind::connectionError:
    case HttpErrorKind::badCertificate:
        return true;
    case HttpErrorKind::unknown:
        return error.error() && error.error()->isSocketError;
    case HttpErrorKind::badResponse:
    case HttpErrorKind::cancel:
        return false;
    }
    return false;
}

std::pair<QString, QString> ApiService::packageVersionAndBuild()
{
    if (g_packageForTesting)
        return *g_packageForTesting;
    return {QString::fromUtf8(velinor::build::kAppVersion), QString::fromUtf8(velinor::build::kBuildNumber)};
}

QString ApiService::appVersionForExchange()
{
    const auto [version, build] = packageVersionAndBuild();
    return version + QLatin1Char('+') + build;
}

QCoro::Task<Json> ApiService::getUpdateManifest()
{
    Json query = Json::object();
    query["platform"] = "windows";
    {
        HttpClientSettings settings = clientSettings(BackendEndpoints::current().primary, 4s);
        std::unique_ptr<HttpClient> own = createDirectHttpClient(std::move(settings));
        installAuthInterceptor(*own);
        HttpRequestOptions options;
        options.path = QStringLiteral("/api/app/version");
        options.query.addQueryItem(QStringLiteral("platform"), QStringLiteral("windows"));
        try {
            const HttpResponse response = co_await own->request(std::move(options));
            co_return response.data;
        } catch (const HttpClientError &) {
            // Repeated below through the route chain.
        }
    }
    co_return co_await get(QStringLiteral("/api/app/version"), query);
}

void ApiService::setPackageInfoForTesting(std::optional<std::pair<QString, QString>> versionAndBuild)
{
    g_packageForTesting = std::move(versionAndBuild);
}

void ApiService::resetForTesting()
{
    g_exchange.reset();
    ++g_exchangeGeneration;
    g_refresh.reset();
    ++g_refreshGeneration;
    g_packageForTesting.reset();
}

QCoro::Task<ApiResponseWithRoute> ApiService::_requestWithRouteOnce(RequestFunction request, QString operation)
{
    return runRouteChain(_clients, std::move(request), std::move(operation));
}

QCoro::Task<ApiResponseWithRoute> ApiService::_requestWithRoute(RequestFunction request, QString operation,
                                                                bool allowAuthRecovery)
{
    return requestWithRoute(_clients, std::move(request), std::move(operation), allowAuthRecovery);
}

QCoro::Task<HttpResponse> ApiService::_request(RequestFunction request)
{
    return [](std::shared_ptr<Clients> clients, RequestFunction request) -> QCoro::Task<HttpResponse> {
        const QString operation = QStringLiteral("api.request");
        auto pending = requestWithRoute(clients, std::move(request), operation, true);
        auto result = co_await std::move(pending);
        co_return std::move(result.response);
    }(_clients, std::move(request));
}

QCoro::Task<Json> ApiService::get(QString path, Json queryParameters)
{
    QUrlQuery query;
    if (queryParameters.is_object()) {
        for (const auto &[key, value] : queryParameters.items()) {
            const QString text = value.is_string() ? json::toQ(value.get<std::string>()) : json::toQ(value.dump());
            query.addQueryItem(json::toQ(key), text);
        }
    }
    RequestFunction request = [path, query](HttpClient &client) -> QCoro::Task<HttpResponse> {
        HttpRequestOptions options;
        options.path = path;
        options.query = query;
        co_return co_await client.request(std::move(options));
    };
    return [](QCoro::Task<HttpResponse> response) -> QCoro::Task<Json> {
        co_return (co_await std::move(response)).data;
    }(_request(std::move(request)));
}

QCoro::Task<Json> ApiService::post(QString path, Json body)
{
    return [](QCoro::Task<HttpResponse> response) -> QCoro::Task<Json> {
        co_return (co_await std::move(response)).data;
    }(_request(postJson(std::move(path), std::move(body))));
}

QCoro::Task<bool> ApiService::ensureDeviceSession()
{
    return singleFlight<bool>(g_exchange, g_exchangeGeneration,
                              [clients = _clients] { return ensureDeviceSessionOnce(clients); });
}

QCoro::Task<AuthRefreshOutcome> ApiService::_refreshDeviceSession() { return refreshDeviceSession(_clients); }

QCoro::Task<> ApiService::clearStoredAuth(QString reason)
{
    // Dropping the managed private source fails the sign-out before anything is deleted.
    auto dropManaged = ExternalConnectionService::instance().setManagedPrivateSource(std::nullopt, QString());
    co_await std::move(dropManaged);
    std::exception_ptr secureError;
    try {
        co_await AuthSessionStorage::clearAuth();
    } catch (...) {
        secureError = std::current_exception();
    }
    StorageService::remove(QStringLiteral("cached_me_v1"));
    Json data = Json::object();
    data["reason"] = json::toStd(reason);
    data["secureDeleteSucceeded"] = !secureError;
    DiagnosticLogService::instance().log(QStringLiteral("api.auth.cleared"), data);
    if (secureError)
        std::rethrow_exception(secureError);
}
