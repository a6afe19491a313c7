/*
 * Builds JSON profile replies and prepares a signed-in account on an HTTPS test server. The
 * AccountBackend constructor starts the server, then points the client's endpoints at it, then
 * stores the session and scripts the token exchange. If the server cannot start, those later steps
 * are skipped and the server pointer stays null, so a test should check isRunning() first.
 */
#include "support/account_backend.h"

#include "services/auth_session_storage.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"

Json accountProfile(bool active, const QString &expiry, qint64 daysLeft, double balance, bool unlimited)
{
    Json subscription = Json::object();
    subscription["is_active"] = active;
    subscription["days_left"] = daysLeft;
    // An empty expiry leaves the key out of the object, so the reader meets a missing field and
    // not an empty date.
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

Json trialProfile(const QString &baseUrl, const QDateTime &expiry, qint64 daysLeft)
{
    const std::string base = baseUrl.toStdString();
    // One text fills both expiry_date and vpn_expiry, so the two fields cannot disagree.
    // Qt::ISODate drops milliseconds.
    const std::string expiryText = expiry.toString(Qt::ISODate).toStdString();
    Json subscription = {
        {"username", "trial"},
        {"expiry_date", expiryText},
        {"days_left", daysLeft},
        {"is_active", true},
        {"sub_link", base + "/sub/trial-subscription"},
        {"app_connection_links", Json::array({
            "vless://00000000-0000-4000-8000-000000000001@192.0.2.12:443?security=reality&sni=www.example.com&fp=chrome&pbk=trialpublickey&sid=ab12&type=tcp&flow=xtls-rprx-vision#NL%20Reality",
            "vless://00000000-0000-4000-8000-000000000001@192.0.2.13:443?security=tls&sni=de.velinor.example&type=ws&path=%2Fws#DE%20WS",
        })},
    };
    return {{"user_id", 100001}, {"balance", 150.0}, {"vpn_unlimited", false},
            {"vpn_expiry", expiryText}, {"subscription", subscription}};
}

void signInOn(BackendTestHome &home, FakeBackend &server, qint64 userId)
{
    home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, QStringLiteral("access-1"));
    home.secrets->values.insert(AuthSessionStorage::kRefreshTokenKey, QStringLiteral("refresh-1"));
    StorageService::write(QStringLiteral("user_id"), QString::number(userId));
    // The reply carries access-2 and refresh-2 while the store holds access-1 and refresh-1, so a
    // test can tell whether the exchange took place.
    server.script("POST", QStringLiteral("/api/auth/device/exchange"),
                  {FakeReply::json({{"token", "access-2"}, {"refresh_token", "refresh-2"}, {"user_id", userId}})});
}

AccountBackend::AccountBackend(BackendTestHome &home) : server(startHttpsBackend())
{
    if (!server)
        return;
    pointEndpointsAt(server->baseUrl(QStringLiteral("localhost")), server->baseUrl(QStringLiteral("127.0.0.2")));
    signInOn(home, *server);
}

void AccountBackend::profileChangesAfter(int calls, const Json &before, const Json &after)
{
    if (!server)
        return;
    // The counter sits behind a shared pointer, so copies of the handler count together. With
    // calls = 2, the first two requests see 0 and 1 and get `before`, the third sees 2 and gets
    // `after`. Calling this again installs a new handler whose count starts at zero.
    auto seen = std::make_shared<int>(0);
    server->on("GET", QStringLiteral("/api/me"), [seen, calls, before, after](const RecordedRequest &) {
        return FakeReply::json((*seen)++ < calls ? before : after);
    });
}
