#include "support/account_backend.h"

#include "services/auth_session_storage.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"

Json accountProfile(bool active, const QString &expiry, qint64 daysLeft, double balance, bool unlimited)
{
    Json subscription = Json::object();
    subscription["is_active"] = active;
    subscription["days_left"] = daysLeft;
    if (!expiry.isEmpty())
        subscription["expiry_date"] = expiry.toStdString();
    subscription["sub_link"] = "https://sub.example/sub/abc";
    Json profile = Json::object();
    profile["user_id"] = 7;
    profile["balance"] = balance;
    profile["vpn_unlimited"] = unlimited;
    profile["subscription"] = subscription;
    return profile;
}

AccountBackend::AccountBackend(BackendTestHome &home) : server(startHttpsBackend())
{
    if (!server)
        return;
    pointEndpointsAt(server->baseUrl(QStringLiteral("localhost")), server->baseUrl(QStringLiteral("127.0.0.2")));

    home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, QStringLiteral("access-1"));
    home.secrets->values.insert(AuthSessionStorage::kRefreshTokenKey, QStringLiteral("refresh-1"));
    StorageService::write(QStringLiteral("user_id"), QStringLiteral("7"));
    server->script("POST", QStringLiteral("/api/auth/device/exchange"),
                   {FakeReply::json({{"token", "access-2"}, {"refresh_token", "refresh-2"}, {"user_id", 7}})});
}

void AccountBackend::profileChangesAfter(int calls, const Json &before, const Json &after)
{
    if (!server)
        return;
    auto seen = std::make_shared<int>(0);
    server->on("GET", QStringLiteral("/api/me"), [seen, calls, before, after](const RecordedRequest &) {
        return FakeReply::json((*seen)++ < calls ? before : after);
    });
}
