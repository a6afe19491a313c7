#include "support/session_backend.h"

#include "services/storage_service.h"
#include "support/in_memory_secret_store.h"
#include "support/session_keys.h"

namespace {
QString bearerOf(const RecordedRequest &request)
{
    const QByteArray header = request.header("Authorization");
    return header.startsWith("Bearer ") ? QString::fromUtf8(header.mid(7)) : QString();
}
} // namespace

SessionBackend::SessionBackend(FakeBackend &server) : _server(server)
{
    server.on("POST", kExchangePath, [this](const RecordedRequest &request) {
        if (!logins.contains(bearerOf(request))) {
            FakeReply refused = FakeReply::error(401, "invalid_token");
            refused.held = holdExchanges;
            return refused;
        }
        ++_issued;
        setSession(QStringLiteral("access-x%1").arg(_issued), QStringLiteral("refresh-x%1").arg(_issued));
        FakeReply reply = FakeReply::json(
            {{"token", access.toStdString()}, {"refresh_token", refresh.toStdString()}, {"user_id", 7}});
        reply.held = holdExchanges;
        return reply;
    });
    server.on("POST", kRefreshPath, [this](const RecordedRequest &request) {
        mostRefreshesAtOnce = std::max(mostRefreshesAtOnce, _server.heldCount(kRefreshPath) + 1);
        const Json body = request.json();
        const QString sent = QString::fromStdString(body.value("refresh_token", std::string()));
        const QString replacement = QString::fromStdString(body.value("replacement_token", std::string()));
        FakeReply reply = FakeReply::error(401, "invalid_refresh_token");
        if (!refresh.isEmpty() && sent == refresh && !replacement.isEmpty()) {
            ++_issued;
            setSession(QStringLiteral("access-r%1").arg(_issued), replacement);
            reply = FakeReply::json(
                {{"token", access.toStdString()}, {"refresh_token", refresh.toStdString()}, {"user_id", 7}});
        }
        reply.held = holdRefreshes;
        return reply;
    });
    server.on("GET", kProfilePath, [this](const RecordedRequest &request) {
        const QString bearer = bearerOf(request);
        FakeReply reply = FakeReply::error(401, "unauthorized");
        if ((!access.isEmpty() && bearer == access) || logins.contains(bearer))
            reply = FakeReply::json({{"user_id", 7}});
        reply.held = holdProfiles;
        return reply;
    });
}

QString SessionBackend::issueLogin()
{
    ++_issued;
    const QString login = QStringLiteral("login-%1").arg(_issued);
    logins.insert(login);
    return login;
}

void SessionBackend::setSession(const QString &newAccess, const QString &newRefresh)
{
    access = newAccess;
    refresh = newRefresh;
}

QString storedSignInProblem(const InMemorySecretStore &store, bool signedIn)
{
    const bool access = store.values.contains(kAccess);
    const bool refresh = store.values.contains(kRefresh);
    const bool pending = store.values.contains(kPending);
    const bool user = StorageService::read(QStringLiteral("user_id")).has_value();
    const QString shape = QStringLiteral("access %1, refresh %2, pending %3, user id %4")
                              .arg(access)
                              .arg(refresh)
                              .arg(pending)
                              .arg(user);
    if (signedIn && !(access && user && (refresh || !pending)))
        return QStringLiteral("signed in, but the stored sign-in is not whole (%1)").arg(shape);
    if (!signedIn && (access || refresh || pending || user))
        return QStringLiteral("signed out, but part of a sign-in is stored (%1)").arg(shape);
    return QString();
}
