// The client of the service's HTTPS JSON backend: six clients, the route chain
// (primary, standard-https, fixed-IP fallback, legacy domain, CDN), the bearer
// token on every request, one 401 recovery with a single-flight refresh for
// the whole process, and the device-session exchange.
#pragma once

#include "core/json.h"
#include "services/http_client.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <qcoro/qcorotask.h>

struct ApiResponseWithRoute {
    HttpResponse response;
    QString route;
};

enum class AuthRefreshOutcome { refreshed, rejected, unavailable, transientFailure };
QString authRefreshOutcomeName(AuthRefreshOutcome outcome);

class ApiService {
public:
    // Performs one request on the client it is given; called once per route.
    using RequestFunction = std::function<QCoro::Task<HttpResponse>(HttpClient &client)>;

    static constexpr const char *kAuthRecoveryKey = "velinor.authRecovery";

    // Creates the upload, primary, standard-https, fixed-IP, legacy-domain and
    // CDN clients. Requests may outlive the ApiService that started them.
    ApiService();
    ~ApiService();

    HttpClient &uploadClient();

    QCoro::Task<ApiResponseWithRoute> _requestWithRouteOnce(RequestFunction request, QString operation);
    QCoro::Task<ApiResponseWithRoute> _requestWithRoute(RequestFunction request, QString operation,
                                                        bool allowAuthRecovery = true);
    QCoro::Task<HttpResponse> _request(RequestFunction request);
    // Returns the decoded reply body.
    QCoro::Task<Json> get(QString path, Json queryParameters = Json());
    QCoro::Task<Json> post(QString path, Json body);

    // Yes when a device session is (now) stored. Never fails.
    QCoro::Task<bool> ensureDeviceSession();
    // Never fails.
    QCoro::Task<AuthRefreshOutcome> _refreshDeviceSession();

    // Signs out: drops the managed private source, deletes the stored tokens,
    // the user id and the profile cache, logs "api.auth.cleared".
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

    static void setPackageInfoForTesting(std::optional<std::pair<QString, QString>> versionAndBuild);
    // Forgets the process-wide in-flight exchange and refresh.
    static void resetForTesting();

    struct Clients;

private:
    std::shared_ptr<Clients> _clients;
};
