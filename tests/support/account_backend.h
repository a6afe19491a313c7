// The account side of a FakeBackend for screen tests: a signed-in user, an
// HTTPS backend the API client points at, and a profile that can change after
// a number of requests (a payment landing).
#pragma once

#include "core/json.h"
#include "support/backend_fixture.h"

#include <QDateTime>
#include <QString>
#include <memory>

// A profile reply: the subscription's active flag, expiry (ISO-8601, or empty
// for none) and days left.
Json accountProfile(bool active, const QString &expiry, qint64 daysLeft, double balance = 0, bool unlimited = false);

// The trial account's profile as the trial service sends it: an active
// subscription whose link is "<baseUrl>/sub/trial-subscription", with two
// connection links.
Json trialProfile(const QString &baseUrl, const QDateTime &expiry, qint64 daysLeft);

// Signs the test user in on `server`: stored tokens and user id, and the
// device exchange scripted.
void signInOn(BackendTestHome &home, FakeBackend &server, qint64 userId = 7);

class AccountBackend {
public:
    // Starts the backend, points the API client at it and signs the user in.
    explicit AccountBackend(BackendTestHome &home);

    bool isRunning() const { return bool(server); }
    // GET "/api/me" answers `before` for the first `calls` requests, then `after`.
    void profileChangesAfter(int calls, const Json &before, const Json &after);
    void profile(const Json &body) { profileChangesAfter(0, body, body); }
    int profileRequests() const { return server ? server->count(QStringLiteral("/api/me")) : 0; }

    std::unique_ptr<FakeBackend> server;
};
