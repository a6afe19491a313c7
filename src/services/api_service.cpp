/*
 * Sends the app's backend calls over a fixed sequence of HTTP routes and maintains the stored
 * device session around them. A request is a function that builds and sends itself on whichever
 * client it is given, so the route chain can repeat it on the next route after a network failure,
 * and the recovery layer can repeat the chain once after a 401 and a successful token refresh.
 * Exchange and refresh run as shared tasks held by the one service instance. Coroutines hold the
 * clients through a shared pointer, so a request under way does not depend on the service object.
 */
#include "services/api_service.h"

#include "core/async_tasks.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "core/iso_date_time.h"
#include "platform/auth_secret_store.h"
#include "services/auth_session_storage.h"
#include "services/diagnostic_log_service.h"
#include "services/external_connection_service.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

using namespace std::chrono_literals;

// What the requests of one ApiService share and keep alive.
struct ApiService::Clients {
    // Carries the first try of a diagnostics upload and is what uploadClient() hands out; the
    // route chain does not use it.
    std::unique_ptr<HttpClient> upload;
    std::unique_ptr<HttpClient> primary;
    // Has the same endpoint and timeouts as the primary client but is a client of its own, so the
    // second route does not reuse the object that has just failed.
    std::unique_ptr<HttpClient> standardHttps;
    // Comes from the fallback-route factory instead of the direct one, with the primary base URL
    // and 4 s to connect where the others get 5 s.
    std::unique_ptr<HttpClient> fallback;
    std::unique_ptr<HttpClient> legacyDomain;
    std::unique_ptr<HttpClient> cdn;
};

// The device-session exchange and refresh that every caller in the process joins.
struct ApiService::SessionFlights {
    // Yields true when a refresh token is stored at the end, false when the exchange was not
    // possible or is put off.
    SharedTask<bool> exchange;
    SharedTask<AuthRefreshOutcome> refresh;
};

namespace {

// Empty in normal running. When set, getMeWith passes its 6 s receive limit through this function
// and sends the request with the result.
ApiService::ProfileLimitForTesting g_profileLimitForTesting;

using Clients = ApiService::Clients;
using RequestFunction = ApiService::RequestFunction;

// The connect timeout differs by route; the 15 s receive limit is the common default, which the
// profile call and the diagnostics upload replace with limits of their own. JSON is the default
// content type, so a request with another kind of body has to set its own header.
HttpClientSettings clientSettings(const QUrl &base, std::chrono::milliseconds connectTimeout)
{
    HttpClientSettings settings;
    settings.baseUrl = base;
    settings.connectTimeout = connectTimeout;
    settings.receiveTimeout = 15s;
    settings.defaultHeaders = {{"Content-Type", "application/json"}};
    return settings;
}

// Request functions know nothing about tokens: the header is added at sending time, which is why a
// repeat after a refresh carries the new token without being rebuilt by its caller.
void installAuthInterceptor(HttpClient &client)
{
    client.addInterceptor([](HttpRequestOptions &options) -> QCoro::Task<> {
        // Read anew for every request and every route.
        const auto token = co_await AuthSessionStorage::readAccessToken();
        // With no token stored the request still goes out, just without the header; the server
        // then decides whether to refuse it.
        if (token)
            options.setHeader("Authorization", "Bearer " + token->toUtf8());
    });
}

// Gives JSON null when the error has no HTTP status, as with a failure before any reply, so the
// log field is present either way.
Json statusJson(const HttpClientError &error)
{
    if (const auto status = error.statusCode())
        return *status;
    return Json();
}

// For an attempt event the error is the one that ended the previous route; for a failed event it
// is the error of the route just tried.
void logRouteEvent(const char *event, const QString &operation, const HttpClientError &error)
{
    Json data = Json::object();
    data["operation"] = json::toStd(operation);
    data["type"] = json::toStd(error.kindName());
    data["statusCode"] = statusJson(error);
    DiagnosticLogService::instance().log(QString::fromLatin1(event), data);
}

// Names the kind of error without its message, so the text of an exception does not get into the
// "deferred" log entries. Types not tested for here come out as "Exception".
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

// The access token a request carried, an empty text for none.
QString bearerTokenOf(const HttpRequestOptions &options)
{
    const auto header = options.header("Authorization");
    if (!header || !header->startsWith("Bearer "))
        return QString();
    // Skips the 7 characters of "Bearer ", so "Bearer abc" gives "abc". getMeWith compares the
    // result with the stored token to see whether the refused one is still in use.
    return QString::fromUtf8(header->mid(7)).trimmed();
}

// A reply or a rejection that answered a stored sign-in which has moved on
// since: it changed nothing.
void logSuperseded(const char *step)
{
    DiagnosticLogService::instance().log(QStringLiteral("api.auth.superseded"), Json{{"step", step}});
}

// Tries the routes in order and returns the first reply together with the label of its route. Only
// a retryable network error leads on to the next route. If primary times out and standard-https
// answers 503, the 503 is thrown and the remaining routes are not tried, since a server has
// answered. Exceptions other than HttpClientError leave the chain at once.
QCoro::Task<ApiResponseWithRoute> runRouteChain(std::shared_ptr<Clients> clients, RequestFunction request,
                                                QString operation)
{
    struct Route {
        // A bare pointer is enough here: the coroutine's own copy of the shared pointer keeps the
        // clients alive while a request is suspended.
        HttpClient *client;
        const char *label;
        // Null for the primary route, which is no fallback. It must stay null for whichever route
        // comes first, because the attempt event reads the previous error and there is none yet.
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

    // Holds the error of the latest failed route. It is set before any use below: the first route
    // logs no attempt, and the later uses follow a failure.
    std::optional<HttpClientError> last;
    for (const Route &route : routes) {
        if (route.attemptEvent)
            logRouteEvent(route.attemptEvent, operation, *last);
        try {
            // A coroutine lambda reads its captures through the function object, so that object
            // has to outlive the awaited task. As a by-value parameter, the request function stays
            // in this coroutine's frame until the reply is in.
            auto pending = request(*route.client);
            HttpResponse response = co_await std::move(pending);
            co_return ApiResponseWithRoute{std::move(response), QString::fromLatin1(route.label)};
        } catch (const HttpClientError &error) {
            last = error;
        }
        
        // Logged before the retry decision, so a fallback route that ends the chain with an HTTP
        // status is in the log as well.
        if (route.failedEvent)
            logRouteEvent(route.failedEvent, operation, *last);
        if (!ApiService::isRetryableNetworkError(*last))
            throw *last;
    }
    // Reached when the last route too failed with a retryable error. The caller sees that route's
    // error; the earlier ones are only in the log.
    throw *last;
}

// Declared ahead because the two call each other: a request may start a refresh, and the refresh
// is itself sent as a request, with recovery switched off.
QCoro::Task<AuthRefreshOutcome> refreshDeviceSession(std::shared_ptr<Clients> clients);

// Runs the route chain and, after a 401, refreshes the device session and runs the chain one more
// time. There is no second recovery: if the repeat fails too, its error is thrown. The outcome of
// the refresh travels to the caller inside the options of the thrown error.
QCoro::Task<ApiResponseWithRoute> requestWithRoute(std::shared_ptr<Clients> clients, RequestFunction request,
                                                   QString operation, bool allowAuthRecovery)
{
    std::optional<HttpClientError> failure;
    try {
        auto chain = runRouteChain(clients, request, operation);
        co_return co_await std::move(chain);
    } catch (const HttpClientError &error) {
        // The exchange and refresh calls pass false here. A refresh that answered its own 401 with
        // another refresh would wait on the shared task it is part of. An error without a status
        // differs from 401 as well and is rethrown unchanged.
        if (!allowAuthRecovery || error.statusCode() != 401)
            throw;
        // Copied out of the handler because C++ does not allow co_await inside a catch block, and
        // the refresh has to be awaited.
        failure = error;
    }

    auto refresh = refreshDeviceSession(clients);
    const AuthRefreshOutcome outcome = co_await std::move(refresh);
    // getMeWith and _canUseCachedMeFor read this mark to tell a sign-in that was refused from one
    // that merely could not be refreshed just now.
    failure->options().extra.insert(QString::fromLatin1(ApiService::kAuthRecoveryKey), authRefreshOutcomeName(outcome));
    // Without new tokens a repeat would get the same answer, so the original 401 is thrown, now
    // with the mark on it.
    if (outcome != AuthRefreshOutcome::refreshed)
        throw *failure;

    std::optional<HttpClientError> retryFailure;
    try {
        // Keeps the two runs apart in the log: "api.get_me" becomes "api.get_me.retry". The chain
        // starts again at the primary route.
        const QString retryOperation = operation + QStringLiteral(".retry");
        auto chain = runRouteChain(clients, request, retryOperation);
        co_return co_await std::move(chain);
    } catch (const HttpClientError &error) {
        retryFailure = error;
    }
    // The mark is "rejected" whatever ended the repeat. getMeWith signs out only if the status is
    // 401 as well, so a 503 on the repeat leaves the sign-in alone.
    retryFailure->options().extra.insert(QString::fromLatin1(ApiService::kAuthRecoveryKey),
                                         authRefreshOutcomeName(AuthRefreshOutcome::rejected));
    throw *retryFailure;
}

// The path and body are captured by value and serialized at each sending, so the returned function
// can be called again for another route or after a refresh.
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

// GET with the query parameters (text as it is, other values as JSON text);
// returns the decoded reply body.
QCoro::Task<Json> getJson(std::shared_ptr<Clients> clients, QString path, Json queryParameters)
{
    QUrlQuery query;
    if (queryParameters.is_object()) {
        for (const auto &[key, value] : queryParameters.items()) {
            // Text goes in without the quotes that JSON would put around it: {"platform":
            // "windows", "page": 2} becomes platform=windows&page=2. A parameter value that is not
            // an object adds no query at all.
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
    auto pending = requestWithRoute(std::move(clients), std::move(request), QStringLiteral("api.request"), true);
    // Hands back the decoded body whatever its JSON type; callers that need an object have to
    // check for it.
    co_return (co_await std::move(pending)).response.data;
}

// Records an exchange or refresh that failed without touching the sign-in, so that a later call
// can try again. The status is JSON null when the failure was no HTTP reply.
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

// Trades the access token from the login for a device session with a refresh token. Failures are
// logged and turned into false instead of being thrown, so a caller can go on with the access
// token it has.
QCoro::Task<bool> ensureDeviceSessionOnce(std::shared_ptr<Clients> clients)
{
    try {
        // A stored refresh token means a device session exists already; nothing is sent then.
        if (co_await AuthSessionStorage::readRefreshToken())
            co_return true;
        const auto token = co_await AuthSessionStorage::readAccessToken();
        const auto userId = co_await AuthSessionStorage::readUserId();
        // Signed out, or only half of a sign-in is stored: there is nothing to exchange, and this
        // is not logged as a failure.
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
        // Thrown to the handler below, which logs it as deferred; the stored login token stays as
        // it was.
        if (!result.response.data.is_object())
            throw FormatError(QStringLiteral("Invalid device exchange response"));
        // Only onto the login token it was sent with: not after a sign-out or another sign-in.
        const StoredSignInExpectation sentWith{QString(), *token};
        // The first field of the expectation is the refresh token, the second the access token.
        // The store can be changed by a sign-out while the request is under way, and a late reply
        // must not bring the old session back.
        if (!co_await AuthSessionStorage::storeDeviceSessionIf(result.response.data, sentWith)) {
            logSuperseded("device_exchange");
            // The reply is dropped, and the result describes what is stored now: true if the
            // sign-in that took over has a refresh token of its own.
            co_return (co_await AuthSessionStorage::readRefreshToken()).has_value();
        }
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

// Defined further down, after clearStoredAuth. Both unnamed namespace blocks are one namespace
// within this source, so the declaration and the definition match.
QCoro::Task<bool> clearStoredAuthIf(QString reason, std::optional<StoredSignInExpectation> expected);

// Signs out unless the stored sign-in has moved on; false then. A failed
// sign-out is logged and counts as done.
QCoro::Task<bool> clearBestEffort(QString reason, std::optional<StoredSignInExpectation> expected)
{
    // The result answers one question, whether another sign-in has taken over. That is why a
    // failed deletion yields true: callers read false as "superseded" and would otherwise report
    // the wrong outcome.
    try {
        // The reason is passed as a copy because the handler still needs it for the log; the
        // expectation is not used again and can be moved.
        co_return co_await clearStoredAuthIf(reason, std::move(expected));
    } catch (...) {
        Json data = Json::object();
        data["reason"] = json::toStd(reason);
        DiagnosticLogService::instance().log(QStringLiteral("api.auth.clear_failed"), data);
    }
    co_return true;
}

// The outcome of a refresh whose reply came after the stored sign-in had moved
// on: the caller repeats its request with whatever is stored now, if anything.
QCoro::Task<AuthRefreshOutcome> outcomeAfterSuperseded(const char *step)
{
    // A sign-in that took over counts as refreshed, since the repeat will read its token anew.
    // After a sign-out, or if the store cannot be read, no token is found and the outcome is
    // rejected.
    logSuperseded(step);
    std::optional<QString> access;
    try {
        access = co_await AuthSessionStorage::readAccessToken();
    } catch (...) {
    }
    co_return access ? AuthRefreshOutcome::refreshed : AuthRefreshOutcome::rejected;
}

// Swaps the stored refresh token for a replacement that is chosen on this side and sent along with
// the old one. A 401 or a malformed reply rejects the sign-in and clears it; other failures are
// transient and keep it. Callers go through refreshDeviceSession, so that one rotation runs at a
// time.
QCoro::Task<AuthRefreshOutcome> refreshDeviceSessionOnce(std::shared_ptr<Clients> clients)
{
    // Declared outside the try blocks because the old refresh token is needed again at the end, to
    // clear only the sign-in it belongs to.
    std::optional<PendingRefreshRotation> rotation;
    try {
        rotation = co_await AuthSessionStorage::prepareRefreshRotation();
    } catch (...) {
        // A store that fails to prepare the rotation says nothing about the session itself, so the
        // sign-in is kept.
        co_return AuthRefreshOutcome::transientFailure;
    }
    if (!rotation)
        co_return AuthRefreshOutcome::unavailable;

    // The handlers only set this flag. Clearing the sign-in has to be awaited, which C++ forbids
    // inside a catch block.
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
        // The server has to confirm the replacement it was sent. A reply without the field
        // compares unequal too, so both cases end as a rejection and nothing from the reply is
        // stored.
        if (json::string(reply, "refresh_token") != rotation->replacementToken)
            throw FormatError(QStringLiteral("Unexpected refresh replacement"));
        // Only onto the refresh token it rotated: not after a sign-out or another sign-in.
        const StoredSignInExpectation rotated{rotation->refreshToken, std::nullopt};
        // If the stored refresh token is no longer the one sent, the reply is discarded and the
        // outcome depends on what is stored by now.
        if (!co_await AuthSessionStorage::storeDeviceSessionIf(reply, rotated))
            co_return co_await outcomeAfterSuperseded("device_refresh");
        logSuccess("api.auth.device_refresh.success", result);
        co_return AuthRefreshOutcome::refreshed;
    } catch (const HttpClientError &error) {
        // Of the HTTP errors only 401 means that the refresh token was refused. A 500, or a
        // timeout on the last route, is logged and ends as transientFailure.
        if (error.statusCode() == 401)
            reject = true;
        else
            logDeferred("api.auth.device_refresh.deferred", error.kindName(), statusJson(error));
    } catch (const FormatError &) {
        // Thrown above for a reply that is no object or names another replacement token; unlike a
        // network failure, this ends the session.
        reject = true;
    } catch (const std::exception &error) {
        // Reached by errors such as a failing secure store: the sign-in is kept and the cause
        // logged by kind.
        logDeferred("api.auth.device_refresh.deferred", errorTypeName(error), Json());
    } catch (...) {
        logDeferred("api.auth.device_refresh.deferred", QStringLiteral("Exception"), Json());
    }
    if (!reject)
        co_return AuthRefreshOutcome::transientFailure; // the pending replacement stays
    // A rejection of a refresh token that is no longer stored signs nobody out.
    const StoredSignInExpectation rejected{rotation->refreshToken, std::nullopt};
    // False means that another sign-in was stored while the refused request was under way; it
    // stays, and the caller may repeat its request with it.
    if (!co_await clearBestEffort(QStringLiteral("device_refresh_rejected"), rejected))
        co_return co_await outcomeAfterSuperseded("device_refresh_rejected");
    co_return AuthRefreshOutcome::rejected;
}

// Requests that get a 401 at the same time share one run and its outcome. Separate runs would
// rotate the same stored token against each other.
QCoro::Task<AuthRefreshOutcome> refreshDeviceSession(std::shared_ptr<Clients> clients)
{
    // The lambda is not a coroutine itself: it passes the clients on as a by-value parameter, so
    // the running task does not depend on the lambda object.
    return ApiService::sessionFlights().refresh.run([clients] { return refreshDeviceSessionOnce(clients); });
}

// Joins an exchange already under way, in the same manner as the refresh, so that a login token is
// not exchanged twice side by side.
QCoro::Task<bool> joinDeviceSession(std::shared_ptr<Clients> clients)
{
    return ApiService::sessionFlights().exchange.run([clients] { return ensureDeviceSessionOnce(clients); });
}

} // namespace

// These names are compared as text, not just logged: getMeWith and _canUseCachedMeFor look for
// "transientFailure", and the diagnostics upload writes "rejected" as a literal. Renaming one here
// means changing it there.
QString authRefreshOutcomeName(AuthRefreshOutcome outcome)
{
    switch (outcome) {
    case AuthRefreshOutcome::refreshed: return QStringLiteral("refreshed");
    case AuthRefreshOutcome::rejected: return QStringLiteral("rejected");
    case AuthRefreshOutcome::unavailable: return QStringLiteral("unavailable");
    case AuthRefreshOutcome::transientFailure: return QStringLiteral("transientFailure");
    }
    // Covers a value outside the enumerators. The transient name is the one that does not lead to
    // a sign-out.
    return QStringLiteral("transientFailure");
}

// Constructor and destructor are defined here, where Clients and SessionFlights are complete
// types; owning pointers to them could not be destroyed where they are only declared.
ApiService::ApiService() = default;

ApiService::~ApiService() = default;

// Later calls return the same set, so a change of endpoints after the first use does not reach
// these clients. Copying the returned pointer into a coroutine parameter keeps the set alive for
// that request.
const std::shared_ptr<Clients> &ApiService::clients()
{
    if (_clients)
        return _clients;
    // Made on first use, from the endpoints as they are then.
    _clients = std::make_shared<Clients>();
    const BackendEndpoints &endpoints = BackendEndpoints::current();
    _clients->upload = createDirectHttpClient(clientSettings(endpoints.primary, 5s));
    _clients->primary = createDirectHttpClient(clientSettings(endpoints.primary, 5s));
    _clients->standardHttps = createDirectHttpClient(clientSettings(endpoints.primary, 5s));
    _clients->fallback = createFallbackRouteHttpClient(clientSettings(endpoints.primary, 4s));
    _clients->legacyDomain = createDirectHttpClient(clientSettings(endpoints.legacyDomain, 5s));
    _clients->cdn = createDirectHttpClient(clientSettings(endpoints.cdn, 5s));
    // A client added to the struct has to be added to this list too, or its requests go out
    // without the access token.
    for (HttpClient *client : {_clients->upload.get(), _clients->primary.get(), _clients->standardHttps.get(),
                               _clients->fallback.get(), _clients->legacyDomain.get(), _clients->cdn.get()})
        installAuthInterceptor(*client);
    return _clients;
}

// The reference stays valid as long as something holds the shared set, at the least while this
// service lives.
HttpClient &ApiService::uploadClient() { return *clients()->upload; }

// Decides whether another route is worth trying. The listed kinds mean that no complete reply came
// over this route; a bad response means a server did answer, and a cancelled request must not
// start again elsewhere.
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
        // An unclassified error counts only if it wraps a socket error; otherwise it ends the
        // chain.
        return error.error() && error.error()->isSocketError;
    case HttpErrorKind::badResponse:
    case HttpErrorKind::cancel:
        return false;
    }
    // Reached only for a value outside the listed kinds, which is then not repeated.
    return false;
}

std::pair<QString, QString> ApiService::packageVersionAndBuild()
{
    // find() can give null when there is no service yet; the version built into the program is
    // used then, and no service is made just to answer this.
    if (const ApiService *api = find(); api && api->_packageForTesting)
        return *api->_packageForTesting;
    return {QString::fromUtf8(velinor::build::kAppVersion), QString::fromUtf8(velinor::build::kBuildNumber)};
}

QString ApiService::appVersionForExchange()
{
    const auto [version, build] = packageVersionAndBuild();
    // Version "1.4.0" with build "27" gives "1.4.0+27". The device exchange and the diagnostics
    // form send this text.
    return version + QLatin1Char('+') + build;
}

// Asks for the manifest over a client of its own first and turns to the shared route chain, with
// its 401 recovery, if that fails. The lambda captures nothing and gets the clients as a
// parameter, so they live in the coroutine frame and the service object is not touched after the
// call.
QCoro::Task<Json> ApiService::getUpdateManifest()
{
    return [](std::shared_ptr<Clients> clients) -> QCoro::Task<Json> {
        {
            // Reads the endpoint as it is at this call, whereas the shared clients keep the one
            // from their creation. The block ends the private client's life before the chain
            // starts.
            HttpClientSettings settings = clientSettings(BackendEndpoints::current().primary, 4s);
            std::unique_ptr<HttpClient> own = createDirectHttpClient(std::move(settings));
            installAuthInterceptor(*own);
            HttpRequestOptions options;
            options.path = QStringLiteral("/api/app/version");
            options.query.addQueryItem(QStringLiteral("platform"), QStringLiteral("windows"));
            try {
                const HttpResponse response = co_await own->request(std::move(options));
                // Returned as received, without a check that it is an object. Any HttpClientError,
                // an HTTP status such as 404 included, leads on to the chain.
                co_return response.data;
            } catch (const HttpClientError &) {
                // Repeated below through the route chain.
            }
        }
        Json query = Json::object();
        query["platform"] = "windows";
        co_return co_await getJson(std::move(clients), QStringLiteral("/api/app/version"), std::move(query));
    }(clients());
}

void ApiService::setProfileReceiveLimitForTesting(ProfileLimitForTesting limit)
{
    g_profileLimitForTesting = std::move(limit);
}

void ApiService::setPackageInfoForTesting(std::optional<std::pair<QString, QString>> versionAndBuild)
{
    instance()._packageForTesting = std::move(versionAndBuild);
}

// One run of the chain without the 401 recovery; a refused token comes back as a plain error and
// leaves the stored sign-in alone.
QCoro::Task<ApiResponseWithRoute> ApiService::_requestWithRouteOnce(RequestFunction request, QString operation)
{
    return runRouteChain(clients(), std::move(request), std::move(operation));
}

QCoro::Task<ApiResponseWithRoute> ApiService::_requestWithRoute(RequestFunction request, QString operation,
                                                                bool allowAuthRecovery)
{
    return requestWithRoute(clients(), std::move(request), std::move(operation), allowAuthRecovery);
}

// The common way for calls that need no route label: they are logged as "api.request", with
// recovery after a 401 switched on.
QCoro::Task<HttpResponse> ApiService::_request(RequestFunction request)
{
    return [](std::shared_ptr<Clients> clients, RequestFunction request) -> QCoro::Task<HttpResponse> {
        const QString operation = QStringLiteral("api.request");
        auto pending = requestWithRoute(clients, std::move(request), operation, true);
        auto result = co_await std::move(pending);
        co_return std::move(result.response);
    }(clients(), std::move(request));
}

QCoro::Task<Json> ApiService::get(QString path, Json queryParameters)
{
    return getJson(clients(), std::move(path), std::move(queryParameters));
}

QCoro::Task<Json> ApiService::post(QString path, Json body)
{
    // The task is handed over as a parameter and so belongs to the coroutine frame. The request
    // itself is made outside the lambda, while the service is certain to exist.
    return [](QCoro::Task<HttpResponse> response) -> QCoro::Task<Json> {
        co_return (co_await std::move(response)).data;
    }(_request(postJson(std::move(path), std::move(body))));
}

QCoro::Task<bool> ApiService::ensureDeviceSession() { return joinDeviceSession(clients()); }

QCoro::Task<AuthRefreshOutcome> ApiService::_refreshDeviceSession() { return refreshDeviceSession(clients()); }

// The tasks belong to the one instance, not to the object a request came from. That is what makes
// a refresh shared by the whole process.
ApiService::SessionFlights &ApiService::sessionFlights()
{
    ApiService &owner = instance();
    if (!owner._sessionFlights)
        owner._sessionFlights = std::make_unique<SessionFlights>();
    return *owner._sessionFlights;
}

// Only looks: if the service or its shared tasks have not been made yet, nothing can be running,
// and the query creates neither.
bool ApiService::refreshInFlight()
{
    const ApiService *owner = find();
    return owner && owner->_sessionFlights && owner->_sessionFlights->refresh.isRunning();
}

bool ApiService::exchangeInFlight()
{
    const ApiService *owner = find();
    return owner && owner->_sessionFlights && owner->_sessionFlights->exchange.isRunning();
}

QCoro::Task<> ApiService::clearStoredAuth(QString reason)
{
    // Without an expectation the helper either returns true or throws, so its result can be
    // ignored here; a failed sign-out reaches the caller as an exception.
    co_await clearStoredAuthIf(std::move(reason), std::nullopt);
}

namespace {

// Signs out; with an expectation only while the stored sign-in is as expected
// (false, and nothing deleted, when it has moved on).
QCoro::Task<bool> clearStoredAuthIf(QString reason, std::optional<StoredSignInExpectation> expected)
{
    // An early check, so that a superseded sign-out does not drop the new sign-in's private
    // source. The store is checked again on deletion, because the sign-in can change during the
    // await in between.
    if (expected && !co_await AuthSessionStorage::signInIsAsExpected(*expected))
        co_return false;
    // Dropping the managed private source fails the sign-out before anything is deleted.
    auto dropManaged = ExternalConnectionService::instance().setManagedPrivateSource(std::nullopt, QString());
    co_await std::move(dropManaged);
    // Errors are collected from here on, so that a failure to delete the keys does not stop the
    // removal of the cached profile.
    std::exception_ptr secureError;
    QStringList uncleared;
    try {
        if (!expected) {
            co_await AuthSessionStorage::clearAuth();
        } else if (!co_await AuthSessionStorage::clearAuthIf(*expected)) {
            // Another sign-in was stored meanwhile: it keeps its profile cache.
            co_return false;
        }
    } catch (...) {
        secureError = std::current_exception();
        // The labels in this list go into SignOutIncompleteError, to name what could not be
        // deleted.
        uncleared << QStringLiteral("ключи входа");
    }
    try {
        // The profile cache holds connection links: it lives in the secure store.
        const auto store = SecureStore::shared();
        // A store that does not answer within the limit is treated like one that failed; without
        // the limit a hanging store would hold up the sign-out.
        if (!co_await withTimeout(store->remove(QString::fromLatin1(ApiService::kCachedMeKey)),
                                  AuthSessionStorage::kSecretStoreCallLimit, u"api.auth.cache_remove"))
            throw SecureStoreError(QStringLiteral("the secure store did not answer"));
    } catch (...) {
        // The first error is the one reported; a second only adds its entry to the list.
        if (!secureError)
            secureError = std::current_exception();
        uncleared << QStringLiteral("сохранённый профиль");
    }
    // A copy that older versions kept in the preferences.
    StorageService::remove(QString::fromLatin1(ApiService::kCachedMeKey));
    Json data = Json::object();
    data["reason"] = json::toStd(reason);
    // False if either deletion failed, and logged before the throw below, so an incomplete
    // sign-out leaves its entry too.
    data["secureDeleteSucceeded"] = !secureError;
    DiagnosticLogService::instance().log(QStringLiteral("api.auth.cleared"), data);
    // Separates two kinds of failure. If no user id is left, the user is signed out and
    // SignOutIncompleteError tells what stayed behind. If the id is still there, or cannot be
    // read, the first deletion error is rethrown.
    if (secureError) {
        // No user id stays: the user is signed out, with what could not go.
        std::optional<QString> userId;
        try {
            userId = co_await AuthSessionStorage::readUserId();
        } catch (...) {
            std::rethrow_exception(secureError);
        }
        if (!userId)
            throw SignOutIncompleteError(exceptionText(secureError), uncleared);
        std::rethrow_exception(secureError);
    }
    co_return true;
}

} // namespace

// ---- diagnostic report upload ------------------------------------------------

namespace {

// Both limits are set on the upload itself; the receive limit takes the place of the 15 s that
// suits short API calls.
constexpr std::chrono::seconds kDiagnosticsSendTimeout{60};
constexpr std::chrono::seconds kDiagnosticsReceiveTimeout{60};

// Builds one text part. With boundary "b", name "platform" and value "windows" it gives the line
// --b, the disposition header, an empty line and then windows. The empty line ends the part's
// headers and must stay.
QByteArray multipartField(const QByteArray &boundary, const QByteArray &name, const QByteArray &value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The report file name as a quoted-string value: no quotes or line breaks.
QByteArray safeFileName(const QString &name)
{
    QByteArray out = name.toUtf8();
    // Replaces the characters that could end or escape the quoted value, so a"b.txt is sent as
    // a_b.txt. Only the name in the form changes; the file is still opened by its real path.
    out.replace('"', '_').replace('\r', '_').replace('\n', '_').replace('\\', '_');
    return out;
}

// The request id is made by the caller and captured, so repeats over other routes or after a
// refresh carry the same X-Request-ID and Idempotency-Key and can be recognized as one upload.
ApiService::RequestFunction diagnosticsSend(QString filePath, QString fileName, QString appVersion, QString requestId)
{
    return [=](HttpClient &client) -> QCoro::Task<HttpResponse> {
        // The form is built anew for every sending.
        QFile file(filePath);
        // This is no HttpClientError, so it passes the route and recovery handlers and ends the
        // upload: another route would not make the file readable.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(
                QStringLiteral("cannot read %1: %2").arg(filePath, file.errorString()).toStdString());
        const QByteArray report = file.readAll();
        // 64 random bits in base 36 make it practically impossible for the report to contain the
        // boundary, so its text is not searched for it.
        const QByteArray boundary =
            "velinor-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        QByteArray body;
        body += multipartField(boundary, "platform", "windows");
        body += multipartField(boundary, "app_version", appVersion.toUtf8());
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"report\"; filename=\""
            + safeFileName(fileName) + "\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        body += report;
        // The line break before the marker belongs to the delimiter, not to the report, and the
        // two dashes after the boundary close the form.
        body += "\r\n--" + boundary + "--\r\n";

        HttpRequestOptions options;
        options.method = "POST";
        options.path = QStringLiteral("/api/diagnostics");
        // Takes the place of the client's JSON default. It has to name the same boundary that the
        // body was built with, or the form cannot be split into its parts.
        options.setHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        options.setHeader("X-Request-ID", requestId.toUtf8());
        options.setHeader("Idempotency-Key", requestId.toUtf8());
        options.sendTimeout = kDiagnosticsSendTimeout;
        options.receiveTimeout = kDiagnosticsReceiveTimeout;
        options.body = body;
        co_return co_await client.request(std::move(options));
    };
}

Json statusOrNull(const HttpClientError &error)
{
    const auto status = error.statusCode();
    return status ? Json(*status) : Json();
}

// Lets only the listed codes into the log. A missing code, or any other text from the reply,
// becomes "unclassified".
QString diagnosticsErrorCode(const HttpClientError &error)
{
    if (error.response() && error.response()->data.is_object()) {
        const auto code = json::string(error.response()->data, "error");
        static const QStringList known = {QStringLiteral("diagnostics_save_failed"),
                                          QStringLiteral("invalid_diagnostics_upload"),
                                          QStringLiteral("diagnostics_too_large"), QStringLiteral("unauthorized")};
        if (code && known.contains(*code))
            return *code;
    }
    return QStringLiteral("unclassified");
}

// One pass: the upload client, then the general chain for network failures and
// the statuses 404, 405, 502 and 503.
QCoro::Task<HttpResponse> diagnosticsOnce(std::shared_ptr<Clients> clients, ApiService::RequestFunction send,
                                          QString operation)
{
    // Kept for use after the handler, since the chain has to be awaited outside the catch block.
    std::optional<HttpClientError> failure;
    try {
        auto sending = send(*clients->upload);
        co_return co_await std::move(sending);
    } catch (const HttpClientError &error) {
        failure = error;
    }
    Json failed = Json::object();
    // Names the route of this first try in the log, which runs over the upload client and not over
    // the chain's standardHttps client.
    failed["route"] = "standard_https";
    failed["statusCode"] = statusOrNull(*failure);
    failed["type"] = failure->kindName().toStdString();
    failed["errorCode"] = diagnosticsErrorCode(*failure).toStdString();
    DiagnosticLogService::instance().log(QStringLiteral("diagnostics.upload.http_failure"), failed);

    // Other statuses are final for this pass: a 400 goes to the caller, and a 401 goes to the
    // refresh in diagnosticsWithStandardHttps.
    if (!ApiService::_shouldUseLegacyDiagnosticsChain(*failure))
        throw *failure;
    Json attempt = Json::object();
    attempt["operation"] = operation.toStdString();
    attempt["type"] = failure->kindName().toStdString();
    attempt["statusCode"] = statusOrNull(*failure);
    DiagnosticLogService::instance().log(QStringLiteral("api.upload_diagnostics.standard_https_fallback_attempt"),
                                         attempt);
    // Runs all routes from the primary on, without a 401 recovery of its own. The suffix tells the
    // passes apart: "api.upload_diagnostics.legacy" in the first,
    // "api.upload_diagnostics.retry.legacy" after a refresh.
    auto chain = runRouteChain(clients, std::move(send), operation + QStringLiteral(".legacy"));
    ApiResponseWithRoute result = co_await std::move(chain);
    co_return std::move(result.response);
}

// The pass with one device-session refresh and one repeat after a 401.
QCoro::Task<HttpResponse> diagnosticsWithStandardHttps(std::shared_ptr<Clients> clients,
                                                       ApiService::RequestFunction send)
{
    std::optional<HttpClientError> unauthorized;
    try {
        // Gets a copy of the request function, because the repeat after a refresh needs it again.
        auto pass = diagnosticsOnce(clients, send, QStringLiteral("api.upload_diagnostics"));
        co_return co_await std::move(pass);
    } catch (const HttpClientError &error) {
        if (error.statusCode() != 401)
            throw;
        unauthorized = error;
    }
    // Joins a refresh that another request may have started already, instead of rotating the token
    // a second time.
    auto refreshing = refreshDeviceSession(clients);
    const AuthRefreshOutcome outcome = co_await std::move(refreshing);
    // The same mark that requestWithRoute sets, so the error reads alike whichever way the request
    // was sent.
    unauthorized->options().extra.insert(QLatin1String(ApiService::kAuthRecoveryKey),
                                         authRefreshOutcomeName(outcome));
    if (outcome != AuthRefreshOutcome::refreshed)
        throw *unauthorized;
    try {
        auto retry = diagnosticsOnce(clients, send, QStringLiteral("api.upload_diagnostics.retry"));
        co_return co_await std::move(retry);
    } catch (HttpClientError &error) {
        // The error is caught by non-const reference and rethrown with a bare throw, so the very
        // object that got the mark goes on to the caller.
        error.options().extra.insert(QLatin1String(ApiService::kAuthRecoveryKey), QStringLiteral("rejected"));
        throw;
    }
}

} // namespace

// Time and random part are written in base 36: 1000000 microseconds and the number 35 give
// "diag-lfls-z". The random part keeps two ids from the same microsecond apart.
QString ApiService::_newDiagnosticsRequestId()
{
    const qint64 micros = Clock::nowMicros();
    const quint32 random = QRandomGenerator::system()->bounded(quint32(0x7fffffff));
    return QStringLiteral("diag-") + QString::number(micros, 36) + QLatin1Char('-') + QString::number(random, 36);
}

// Wider than the rule of the route chain: these four statuses also justify another try, while a
// 500 does not.
bool ApiService::_shouldUseLegacyDiagnosticsChain(const HttpClientError &error)
{
    if (isRetryableNetworkError(error))
        return true;
    const auto status = error.statusCode();
    return status && (*status == 404 || *status == 405 || *status == 502 || *status == 503);
}

// Unlike the profile and list calls, this one lets its errors through: a file that cannot be read,
// an HTTP error or a reply that is no object reaches the caller as an exception.
QCoro::Task<Json> ApiService::uploadDiagnostics(QString filePath)
{
    return [](std::shared_ptr<Clients> clients, QString filePath) -> QCoro::Task<Json> {
        QString fileName = QFileInfo(filePath).fileName();
        if (fileName.isEmpty())
            fileName = QStringLiteral("velinor-diagnostics.txt");
        const QString appVersion = appVersionForExchange();
        // Made once per upload, before any sending; made inside the request function it would
        // differ between repeats.
        const QString requestId = _newDiagnosticsRequestId();
        auto upload = diagnosticsWithStandardHttps(clients, diagnosticsSend(filePath, fileName, appVersion, requestId));
        HttpResponse response = co_await std::move(upload);
        if (!response.data.is_object())
            throw std::logic_error("Unexpected diagnostics response");
        co_return std::move(response.data);
    }(clients(), std::move(filePath));
}

namespace {

// The value argument is worked out before the call even when it is not wanted, so callers have to
// guard it themselves, as in has && sub->isActive.
Json nullable(bool present, const Json &value) { return present ? value : Json(); }

// The profile summary of the log events; short without "subscriptionDaysLeft".
void addProfileSummary(Json &data, const UserModel &user, bool withDaysLeft, bool withUserId = true)
{
    // The fields are present without a subscription too, as JSON null. Of the link only its
    // existence and source are recorded, not its text.
    const auto &sub = user.subscription;
    const bool has = sub.has_value();
    if (withUserId)
        data["userId"] = user.userId;
    data["hasSubscription"] = has;
    data["subscriptionActive"] = nullable(has, has && sub->isActive);
    data["subscriptionHasLink"] = nullable(has, has && !sub->subLink.isEmpty());
    data["subscriptionLinkSource"] = nullable(has, has ? Json(json::toStd(sub->subLinkSource)) : Json());
    if (withDaysLeft)
        data["subscriptionDaysLeft"] = nullable(has, has ? Json(sub->daysLeft) : Json());
    data["vpnUnlimited"] = user.vpnUnlimited;
}

// The extra fields are added last, so a key that is also called "reason" would replace the reason
// given.
void logCacheMiss(bool logMiss, const char *reason, Json extra = Json::object())
{
    if (!logMiss)
        return;
    Json data = Json::object();
    data["reason"] = reason;
    for (auto &[key, value] : extra.items())
        data[key] = value;
    DiagnosticLogService::instance().log(QStringLiteral("api.get_me.cache_miss"), data);
}

QString errorText(const std::exception &error)
{
    if (const auto *format = dynamic_cast<const FormatError *>(&error))
        return format->message();
    return QString::fromUtf8(error.what());
}

// Without a limit of its own the request leaves the timeout to the client's settings.
RequestFunction getRequest(QString path, std::optional<std::chrono::milliseconds> receiveTimeout = std::nullopt)
{
    return [path, receiveTimeout](HttpClient &client) -> QCoro::Task<HttpResponse> {
        HttpRequestOptions options;
        options.path = path;
        options.receiveTimeout = receiveTimeout;
        co_return co_await client.request(std::move(options));
    };
}

// Fetches the profile and turns failures into a cached profile or nothing, so callers need not
// handle request errors. Its order matters: exchange the session, ask, store the reply in the
// cache; after an HTTP error decide about the sign-out first and about the cache next. Errors of
// other kinds, such as a malformed reply, return nothing and touch neither the sign-in nor the
// cache.
QCoro::Task<std::optional<UserModel>> getMeWith(std::shared_ptr<Clients> clients, bool allowCached)
{
    DiagnosticLogService::instance().log(QStringLiteral("api.get_me.start"), Json::object());
    std::optional<HttpClientError> failure;
    try {
        auto session = joinDeviceSession(clients);
        // Awaited so that the profile request already goes out with the device session's token
        // where one can be had. The result is not looked at: with a failed exchange the login
        // token is still tried.
        co_await std::move(session);
        const auto receiveLimit = g_profileLimitForTesting ? g_profileLimitForTesting(6s) : 6s;
        auto pending = requestWithRoute(clients, getRequest(QStringLiteral("/api/me"), receiveLimit),
                                        QStringLiteral("api.get_me"), true);
        const ApiResponseWithRoute result = co_await std::move(pending);
        if (!result.response.data.is_object())
            throw FormatError(QStringLiteral("Invalid profile response"));
        const UserModel user = UserModel::fromJson(result.response.data);
        // Storage failures are caught and logged inside, so a cache that cannot be written does
        // not cost the caller the profile just received.
        co_await ApiService::_cacheMe(user);
        Json data = Json::object();
        data["route"] = json::toStd(result.route);
        data["statusCode"] = result.response.statusCode;
        addProfileSummary(data, user, true);
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.success"), data);
        co_return user;
    } catch (const HttpClientError &error) {
        // Copied out because the sign-out and the cache read below have to be awaited.
        failure = error;
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = json::toStd(errorText(error));
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.exception"), data);
        co_return std::nullopt;
    } catch (...) {
        Json data = Json::object();
        data["error"] = "Exception";
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.exception"), data);
        co_return std::nullopt;
    }

    // Set by requestWithRoute after a 401; absent when the request failed for another reason, so
    // no recovery was tried.
    const QVariant markValue = failure->options().extra.value(QString::fromLatin1(ApiService::kAuthRecoveryKey));
    const std::optional<QString> mark = markValue.isValid() ? std::optional<QString>(markValue.toString())
                                                            : std::nullopt;
    // Signs out when the server refused the token and the refresh gave no reason to wait. With
    // "unavailable", an access token without a refresh token, the sign-in is cleared here; with
    // "transientFailure" it is kept, because a later refresh may still succeed.
    if (failure->statusCode() == 401 && mark != authRefreshOutcomeName(AuthRefreshOutcome::transientFailure)) {
        // Only while the refused access token is still the stored one.
        const StoredSignInExpectation refused{std::nullopt, bearerTokenOf(failure->options())};
        if (!co_await clearBestEffort(QStringLiteral("api_get_me_401"), refused))
            logSuperseded("api_get_me_401");
    }
    // A 401 that was truly refused gives false, so a signed-out user is not shown the old profile.
    // getLiveMe switches the cache off altogether.
    const bool canUseCached = allowCached && ApiService::_canUseCachedMeFor(*failure);
    std::optional<UserModel> cached;
    if (canUseCached) {
        auto read = ApiService::_readCachedMe(true);
        cached = co_await std::move(read);
    }
    Json data = Json::object();
    data["type"] = json::toStd(failure->kindName());
    data["statusCode"] = statusJson(*failure);
    data["retryable"] = ApiService::isRetryableNetworkError(*failure);
    data["authRecovery"] = mark ? Json(json::toStd(*mark)) : Json();
    data["canUseCached"] = canUseCached;
    data["hasCached"] = cached.has_value();
    DiagnosticLogService::instance().log(QStringLiteral("api.get_me.error"), data);
    if (canUseCached && cached)
        co_return cached;
    co_return std::nullopt;
}

} // namespace

bool ApiService::cachedUserCanConnectForTest(const UserModel &user)
{
    // Used in normal running as well: _cacheMe and _readCachedMe keep and return a profile only if
    // it passes. It asks for a subscription with a link and does not look at whether the
    // subscription is active.
    return user.subscription && !user.subscription->subLink.isEmpty();
}

// Allows the cache where the failure says nothing about the user: network errors, a refresh that
// failed for the moment, and statuses from 500 up. A 403 or 404 is an answer about the request and
// gives false.
bool ApiService::_canUseCachedMeFor(const HttpClientError &error)
{
    if (isRetryableNetworkError(error))
        return true;
    if (error.options().extra.value(QString::fromLatin1(kAuthRecoveryKey)).toString()
        == authRefreshOutcomeName(AuthRefreshOutcome::transientFailure))
        return true;
    const auto status = error.statusCode();
    return status && *status >= 500;
}

QCoro::Task<> ApiService::_cacheMe(UserModel user)
{
    // A profile without a connection link is of no use for connecting, so nothing is written; the
    // store is left as it is.
    if (!cachedUserCanConnectForTest(user)) {
        Json data = Json::object();
        addProfileSummary(data, user, false);
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.cache_skip_not_connectable"), data);
        co_return;
    }
    std::optional<QString> failure;
    try {
        Json entry = Json::object();
        // _readCachedMe works out the age from this field and refuses an entry without it, so the
        // two field names and the time format have to match on both sides.
        entry["cached_at"] = json::toStd(Clock::isoLocal(Clock::nowMicros()));
        entry["user"] = user.toJson();
        const auto store = SecureStore::shared();
        co_await store->write(QString::fromLatin1(kCachedMeKey), QString::fromUtf8(json::dumpCompact(entry)));
    } catch (const std::exception &error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("Exception");
    }
    // The failure ends here as a log entry; it is not thrown on to getMeWith.
    if (failure) {
        Json data = Json::object();
        data["error"] = json::toStd(*failure);
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.cache_write_failed"), data);
    }
}

// Returns the cached profile if it can be read, is young enough and has a connection link. The
// checks run from the outside in: text, JSON object, time stamp, age, user, link. Failed checks
// are logged as misses with their reason if logMiss is set; read errors are logged regardless.
QCoro::Task<std::optional<UserModel>> ApiService::_readCachedMe(bool logMiss)
{
    std::optional<QString> stored;
    try {
        const auto store = SecureStore::shared();
        stored = co_await store->read(QString::fromLatin1(kCachedMeKey));
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = json::toStd(errorText(error));
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.cache_read_failed"), data);
        co_return std::nullopt;
    }
    try {
        if (!stored || stored->isEmpty()) {
            logCacheMiss(logMiss, "empty");
            co_return std::nullopt;
        }
        // Broken JSON is thrown to the handler at the end and logged as a read failure, while
        // valid JSON of the wrong type counts as a miss.
        const auto parsed = json::parse(stored->toUtf8());
        if (!parsed)
            throw FormatError(QStringLiteral("Invalid cached profile JSON"));
        if (!parsed->is_object()) {
            logCacheMiss(logMiss, "invalid_payload");
            co_return std::nullopt;
        }
        const Json &entry = *parsed;
        std::optional<QDateTime> cachedAt;
        if (entry.contains("cached_at") && entry["cached_at"].is_string())
            cachedAt = isodate::parse(json::toQ(entry["cached_at"].get<std::string>()));
        if (!cachedAt) {
            logCacheMiss(logMiss, "invalid_cached_at");
            co_return std::nullopt;
        }
        // The parsed time is in milliseconds, hence the factor 1000. An entry written 90 s ago has
        // an age of 90,000,000 microseconds and is logged with ageSeconds 90.
        const qint64 ageMicros = Clock::nowMicros() - cachedAt->toMSecsSinceEpoch() * 1000;
        if (ageMicros > kCachedMeMaxAgeMicros) {
            logCacheMiss(logMiss, "expired", Json{{"ageSeconds", ageMicros / 1'000'000}});
            co_return std::nullopt;
        }
        if (!entry.contains("user") || !entry["user"].is_object()) {
            logCacheMiss(logMiss, "invalid_user");
            co_return std::nullopt;
        }
        const UserModel user = UserModel::fromJson(entry["user"]);
        // Checked on reading as well as on writing, so an entry without a link is not returned
        // however it got into the store.
        if (!cachedUserCanConnectForTest(user)) {
            Json extra = Json::object();
            addProfileSummary(extra, user, false);
            logCacheMiss(logMiss, "not_connectable", extra);
            co_return std::nullopt;
        }
        Json data = Json::object();
        data["userId"] = user.userId;
        data["ageSeconds"] = ageMicros / 1'000'000;
        // The user id is set separately above, so the summary is told to leave it out.
        addProfileSummary(data, user, true, false);
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.cached"), data);
        co_return user;
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = json::toStd(errorText(error));
        DiagnosticLogService::instance().log(QStringLiteral("api.get_me.cache_read_failed"), data);
    }
    co_return std::nullopt;
}

// Prefers the live profile and falls back to the cached one where the kind of failure allows it.
QCoro::Task<std::optional<UserModel>> ApiService::getMe() { return getMeWith(clients(), true); }

// For callers that must not act on old data: after a failure they get nothing. A successful reply
// still renews the cache.
QCoro::Task<std::optional<UserModel>> ApiService::getLiveMe() { return getMeWith(clients(), false); }

// Sends nothing, so a connection can be prepared from the last stored profile without waiting for
// the server.
QCoro::Task<std::optional<UserModel>> ApiService::getCachedMeForConnect() { return _readCachedMe(true); }

// An empty list stands for any failure too, so callers cannot tell it from a server without plans.
QCoro::Task<QList<PlanModel>> ApiService::getPlans()
{
    return [](QCoro::Task<HttpResponse> pending) -> QCoro::Task<QList<PlanModel>> {
        QList<PlanModel> plans;
        try {
            const HttpResponse response = co_await std::move(pending);
            if (!response.data.is_array())
                co_return QList<PlanModel>();
            for (const Json &item : response.data) {
                // One entry of the wrong type discards the whole list, including the plans already
                // read, so a partial list is not shown.
                if (!item.is_object())
                    co_return QList<PlanModel>();
                plans.append(PlanModel::fromJson(item));
            }
        } catch (...) {
            co_return QList<PlanModel>();
        }
        co_return plans;
    }(_request(getRequest(QStringLiteral("/api/plans"))));
}

namespace {

// Nothing is returned both for a failed request and for a reply that is not an object; neither the
// cause nor the status reaches the caller.
QCoro::Task<std::optional<Json>> objectOrNothing(QCoro::Task<HttpResponse> pending)
{
    try {
        const HttpResponse response = co_await std::move(pending);
        if (response.data.is_object())
            co_return response.data;
    } catch (...) {
    }
    co_return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<Json>> ApiService::createInvoice(QString method, QString planId)
{
    Json body = Json::object();
    body["plan_id"] = json::toStd(planId);
    body["method"] = json::toStd(method);
    return objectOrNothing(_request(postJson(QStringLiteral("/api/create_invoice"), body)));
}

QCoro::Task<std::optional<Json>> ApiService::getReferralMe()
{
    return objectOrNothing(_request(getRequest(QStringLiteral("/api/referral/me"))));
}

// Works like getPlans, except that the list is expected under "models" inside an object. A
// failure, a missing field or one wrong entry gives an empty list.
QCoro::Task<QList<AiModel>> ApiService::getAiModels()
{
    return [](QCoro::Task<HttpResponse> pending) -> QCoro::Task<QList<AiModel>> {
        QList<AiModel> models;
        try {
            const HttpResponse response = co_await std::move(pending);
            if (!response.data.is_object())
                co_return QList<AiModel>();
            const auto found = response.data.find("models");
            if (found == response.data.end())
                co_return QList<AiModel>();
            if (!found->is_array())
                co_return QList<AiModel>();
            for (const Json &item : *found) {
                if (!item.is_object())
                    co_return QList<AiModel>();
                models.append(AiModel::fromJson(item));
            }
        } catch (...) {
            co_return QList<AiModel>();
        }
        co_return models;
    }(_request(getRequest(QStringLiteral("/api/ai/models"))));
}

// Sends a chat message and passes the reply on piece by piece. The usual repeats over other routes
// and after a 401 apply only until the first piece has arrived; after that a repeat would deliver
// the beginning of an answer twice.
QCoro::Task<HttpResponse> ApiService::postStream(Json body, std::function<bool(const QByteArray &)> onChunk)
{
    // Shared by pointer because the request function is copied on its way through the route chain
    // and the recovery; the copies and the chunk callback have to see the same flag.
    auto started = std::make_shared<bool>(false);
    RequestFunction request = [body, onChunk, started](HttpClient &client) -> QCoro::Task<HttpResponse> {
        HttpRequestOptions options;
        options.method = "POST";
        options.path = QStringLiteral("/api/ai/chat");
        options.body = json::dumpCompact(body);
        options.onBodyChunk = [onChunk, started](const QByteArray &chunk) {
            *started = true;
            // The receiver's answer goes back to the client unchanged.
            return onChunk(chunk);
        };
        std::optional<HttpClientError> failure;
        try {
            co_return co_await client.request(std::move(options));
        } catch (const HttpClientError &error) {
            failure = error;
        }
        // Another route would send the message again.
        if (*started)
            throw StreamInterruptedError(*failure);
        // Nothing was received yet, so the plain error goes on and the chain treats it like that
        // of any other request.
        throw *failure;
    };
    return _request(std::move(request));
}
