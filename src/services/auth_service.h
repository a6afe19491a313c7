// Sign-in through the bot: login sessions that the client polls, one-time
// codes, sign-out, and recognising a session id in a pasted text or link.
#pragma once

#include "core/json.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;

struct AuthSession {
    QString sessionId;
    std::optional<QUrl> authUrl;
    std::optional<QUrl> telegramDeepLink;
    std::optional<QUrl> telegramWebLink;

    static AuthSession fromJson(const Json &json);
    bool isValid() const;
};

// A failed sign-in step, with the Russian message shown to the user.
class AuthSessionException : public std::exception {
public:
    AuthSessionException(QString code, QString message);
    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const char *what() const noexcept override { return _what.constData(); }

private:
    QString _code;
    QString _message;
    QByteArray _what;
};

// The token and user id of a completed sign-in.
struct AuthResult {
    QString token;
    Json userId;
};

class AuthService {
public:
    // Signs in through the process's backend client.
    explicit AuthService(ApiService &api);

    // A new login session, or nothing. Never fails.
    QCoro::Task<std::optional<AuthSession>> createAuthSession();
    // Nothing while pending; the stored sign-in when authorised. Throws
    // AuthSessionException when the session ended otherwise or no usable
    // answer came.
    QCoro::Task<std::optional<AuthResult>> pollAuthSession(QString sessionId);
    // Throws AuthSessionException.
    QCoro::Task<AuthResult> redeemActivationCode(QString code);
    // Signs out. What the secure store kept (it failed or did not answer), in
    // words for the user; empty when everything went. Fails only when the
    // user could not be signed out.
    QCoro::Task<QStringList> logout();
    static QCoro::Task<std::optional<qint64>> getUserId();

    static QString _authStatusMessage(const QString &code);
    static QString _activationCodeMessage(const QString &code);

private:
    ApiService &_api;
};

// "auth_" and 8 to 64 lower-case hexadecimal digits.
bool isAuthSessionId(const QString &text);
// The session id in a bare id, a velinor://auth link or a sign-in page address.
std::optional<QString> extractAuthSessionId(const QVariant &value);
