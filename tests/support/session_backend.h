// The backend's side of the device session on a FakeBackend: login tokens that
// stay valid, one current device session, refresh rotation that refuses any
// refresh token but the current one, and a profile for a valid token. Replies
// of the exchange, the refresh and the profile can be kept back until released.
#pragma once

#include "support/await.h"
#include "support/fake_backend.h"

#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class SessionBackend {
public:
    static constexpr const char *kExchangePath = "/api/auth/device/exchange";
    static constexpr const char *kRefreshPath = "/api/auth/device/refresh";
    static constexpr const char *kProfilePath = "/api/me";

    explicit SessionBackend(FakeBackend &server);

    // A new login token the backend accepts from now on.
    QString issueLogin();
    void setSession(const QString &access, const QString &refresh);
    // The current access token is refused from now on (the refresh token stays).
    void expireAccess() { access.clear(); }

    bool holdExchanges = false;
    bool holdRefreshes = false;
    bool holdProfiles = false;

    QString access;
    QString refresh;
    QSet<QString> logins;
    // The most refresh requests the backend held unanswered at one time.
    int mostRefreshesAtOnce = 0;

private:
    FakeBackend &_server;
    int _issued = 0;
};

class InMemorySecretStore;

// Empty when the stored sign-in is whole (access token and user id, a pending
// token only beside a refresh token) while signed in, or wholly absent once
// signed out; otherwise what is wrong, with the keys present.
QString storedSignInProblem(const InMemorySecretStore &store, bool signedIn);

// Runs a task on its own and keeps its outcome once it has ended.
template<typename T>
struct BackgroundTask {
    std::shared_ptr<std::optional<Outcome<T>>> outcome = std::make_shared<std::optional<Outcome<T>>>();

    explicit BackgroundTask(QCoro::Task<T> task)
    {
        [](QCoro::Task<T> task, std::shared_ptr<std::optional<Outcome<T>>> slot) -> QCoro::Task<> {
            *slot = co_await catching(std::move(task));
        }(std::move(task), outcome);
    }
    bool done() const { return outcome->has_value(); }
};
