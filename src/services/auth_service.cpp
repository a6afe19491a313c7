/*
 * Exchanges login sessions and one-time codes for a stored sign-in. createAuthSession supplies the
 * id that a caller hands to pollAuthSession, once per poll, until it gets a result or an
 * exception; redeemActivationCode reaches the same end in one request. Both go through
 * completeSignIn, so their result is returned after the token has been stored. These two turn
 * lower-level failures into AuthSessionException, whose code is for the program and whose message
 * is for the user. logout clears the stored sign-in, then the pending uploads, then updates the
 * entitlement.
 */
#include "services/auth_service.h"

#include "core/async_tasks.h"
#include "core/format_error.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/routing_service.h"

#include <QRegularExpression>
#include <QUrlQuery>

namespace {

const QRegularExpression &authSessionIdPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^auth_[a-f0-9]{8,64}$"));
    return pattern;
}

// A link that is missing, not text, blank or malformed gives nothing rather than an error, so a
// bad link does not spoil the rest of the session.
std::optional<QUrl> linkFrom(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string())
        return std::nullopt;
    const QString text = json::toQ(found->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Gives nothing for a non-object or a member that is not text. Empty text counts as present and is
// not trimmed.
std::optional<QString> textMember(const Json &json, const char *key)
{
    if (!json.is_object())
        return std::nullopt;
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string())
        return std::nullopt;
    return json::toQ(found->get<std::string>());
}

// Text is taken as it is, since dumping it would add quotes; a numeric 42 becomes "42".
QString userIdText(const Json &value)
{
    return value.is_string() ? json::toQ(value.get<std::string>()) : json::toQ(value.dump());
}

// pollAuthSession also throws this for an authorised reply without a token or user id, so the code
// does not prove a connection fault.
AuthSessionException pollNetworkError()
{
    return AuthSessionException(QStringLiteral("network"),
                                QStringLiteral("Не получилось проверить вход. Проверь интернет и попробуй ещё раз."));
}

// The last resort of redeemActivationCode, for failures that are neither an AuthSessionException
// nor an HttpClientError, such as the FormatError for a blank token.
AuthSessionException codeNetworkError()
{
    return AuthSessionException(QStringLiteral("network"),
                                QStringLiteral("Не получилось проверить код. Проверьте интернет и попробуйте ещё раз."));
}

AuthSessionException invalidResponse()
{
    return AuthSessionException(QStringLiteral("invalid_response"),
                                QStringLiteral("Сервер вернул некорректный ответ. Попробуйте ещё раз."));
}

// How long storing a sign-in may take: a secure store that waits for a prompt
// nobody sees must not keep the user waiting without end.
constexpr std::chrono::seconds kStoreLimit{15};

AuthSessionException storeFailed()
{
    return AuthSessionException(QStringLiteral("store_failed"),
                                QStringLiteral("Не удалось сохранить вход: хранилище паролей недоступно."));
}

// Stores the login token within the limit. A failure or no answer is logged
// and ends the sign-in with its own message: the backend has accepted the
// sign-in, the connection was fine. A blank token or user id is the reply's
// fault and reaches the caller as it is.
QCoro::Task<> storeWithinLimit(QString token, QString userId)
{
    QString failure;
    try {
        // Time spent queuing behind an earlier change of the stored sign-in counts towards the
        // limit too. After a timeout the write may still finish in the background, so store_failed
        // does not mean that nothing was stored.
        if (!co_await withTimeout(AuthSessionStorage::storeLoginToken(token, userId), kStoreLimit,
                                  u"auth.session.store"))
            failure = QStringLiteral("no answer from the secure store within %1 s").arg(kStoreLimit.count());
    } catch (const FormatError &) {
        throw;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure.isEmpty())
        co_return;
    DiagnosticLogService::instance().log(QStringLiteral("auth.session.store_failed"),
                                         Json{{"error", json::toStd(failure)}});
    throw storeFailed();
}

// Stores the sign-in, re-derives the entitlement and starts the device exchange.
QCoro::Task<> completeSignIn(ApiService &api, QString token, Json userId)
{
    // Storing comes first: if it throws, neither the entitlement update nor the device exchange
    // starts.
    co_await storeWithinLimit(token, userIdText(userId));
    co_await RoutingService::updateStableSplitEntitlement(std::nullopt);
    // Runs on its own; it never fails and keeps the login token on failure.
    detachLogged(api.ensureDeviceSession(), u"auth.device_exchange");
}

} // namespace

// A missing session_id leaves the id empty, which isValid then refuses; one that is not text
// throws. createAuthSession turns both into no session.
AuthSession AuthSession::fromJson(const Json &json)
{
    AuthSession session;
    if (const auto found = json.find("session_id"); found != json.end()) {
        if (!found->is_string())
            throw FormatError(QStringLiteral("Invalid session_id"));
        session.sessionId = json::toQ(found->get<std::string>());
    }
    session.authUrl = linkFrom(json, "auth_url");
    session.telegramDeepLink = linkFrom(json, "telegram_deep_link");
    session.telegramWebLink = linkFrom(json, "telegram_web_link");
    return session;
}

bool AuthSession::isValid() const { return sessionId.startsWith(QLatin1String("auth_")); }

// _what is built from the members because the parameters have been moved from by then, so it must
// stay declared after _code and _message. Keeping the UTF-8 bytes in the exception gives what() a
// pointer that lives as long as the exception does.
AuthSessionException::AuthSessionException(QString code, QString message)
    : _code(std::move(code)), _message(std::move(message)), _what((_code + QStringLiteral(": ") + _message).toUtf8())
{
}

AuthService::AuthService(ApiService &api) : _api(api) {}

QString AuthService::_authStatusMessage(const QString &code)
{
    if (code == QLatin1String("expired"))
        return QStringLiteral("Ссылка входа истекла. Начни вход заново.");
    if (code == QLatin1String("consumed"))
        return QStringLiteral("Эта ссылка входа уже использована. Начни вход заново.");
    if (code == QLatin1String("not_found"))
        return QStringLiteral("Сервер не нашёл эту сессию входа. Начни вход заново.");
    if (code == QLatin1String("auth_unavailable"))
        return QStringLiteral("Сервер входа временно не настроен. Напиши в поддержку.");
    if (code == QLatin1String("No session_id") || code == QLatin1String("no_session_id"))
        return QStringLiteral("Сессия входа не передалась. Начни вход заново.");
    return QStringLiteral("Не получилось завершить вход. Начни вход заново.");
}

// The closing text also serves the code "network", which redeemActivationCode fills in when an
// HTTP failure names no error.
QString AuthService::_activationCodeMessage(const QString &code)
{
    if (code == QLatin1String("activation_code_not_found"))
        return QStringLiteral("Код не найден. Проверьте цифры или запросите новый код у бота.");
    if (code == QLatin1String("activation_code_expired"))
        return QStringLiteral("Срок действия кода истёк. Запросите новый код у бота.");
    if (code == QLatin1String("activation_code_used"))
        return QStringLiteral("Этот код уже использован. Запросите новый код у бота.");
    if (code == QLatin1String("activation_rate_limited"))
        return QStringLiteral("Слишком много попыток. Подождите 15 минут и запросите новый код.");
    if (code == QLatin1String("auth_unavailable"))
        return QStringLiteral("Вход временно недоступен. Попробуйте позже или напишите в поддержку.");
    return QStringLiteral("Не получилось проверить код. Проверьте интернет и попробуйте ещё раз.");
}

QCoro::Task<std::optional<AuthSession>> AuthService::createAuthSession()
{
    try {
        auto pending = _api.post(QStringLiteral("/api/auth/session"), Json::object());
        const Json reply = co_await std::move(pending);
        if (!reply.is_object())
            co_return std::nullopt;
        AuthSession session = AuthSession::fromJson(reply);
        if (!session.isValid())
            co_return std::nullopt;
        co_return session;
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<AuthResult>> AuthService::pollAuthSession(QString sessionId)
{
    ApiService &api = _api; // outlives this object
    std::optional<Json> errorBody;
    try {
        auto pending = api.get(QStringLiteral("/api/auth/session"), Json{{"session_id", json::toStd(sessionId)}});
        const Json reply = co_await std::move(pending);
        const std::optional<QString> status = textMember(reply, "status");
        // A reply without a status counts as pending, so an unexpected answer keeps the poll going
        // instead of ending the sign-in.
        if (!reply.is_object() || !reply.contains("status") || status == QLatin1String("pending"))
            co_return std::nullopt;
        if (status == QLatin1String("authorized")) {
            const std::optional<QString> token = textMember(reply, "token");
            // The key must be known to exist before it is read, because operator[] on a const Json
            // object does not handle a missing one.
            if (!token || !reply.contains("user_id") || reply["user_id"].is_null())
                throw pollNetworkError();
            const Json userId = reply["user_id"];
            co_await completeSignIn(api, *token, userId);
            co_return AuthResult{*token, userId};
        }
        if (!status)
            co_return std::nullopt; // a status that is not a text: keep polling
        throw AuthSessionException(*status, _authStatusMessage(*status));
    } catch (const AuthSessionException &) {
        // Without this handler the catch-all below would swallow an ended session or store_failed
        // and report a network fault.
        throw;
    } catch (const HttpClientError &error) {
        if (error.response() && error.response()->data.is_object())
            errorBody = error.response()->data;
    } catch (...) {
    }
    // A status outranks an error: a body with status "expired" and error "gone" throws "expired".
    if (errorBody) {
        if (const auto status = textMember(*errorBody, "status"))
            throw AuthSessionException(*status, _authStatusMessage(*status));
        if (const auto code = textMember(*errorBody, "error")) {
            const auto message = textMember(*errorBody, "message");
            throw AuthSessionException(*code, message ? *message : _authStatusMessage(*code));
        }
    }
    throw pollNetworkError();
}

QCoro::Task<AuthResult> AuthService::redeemActivationCode(QString code)
{
    static const QRegularExpression separators(QStringLiteral("[\\s-]+"));
    static const QRegularExpression eightDigits(QStringLiteral("^[0-9]{8}$"));
    // "1234-56 78" becomes "12345678" here. Anything that is not exactly eight digits afterwards
    // is refused before a request is made.
    const QString normalised = QString(code).remove(separators).toUpper();
    if (!eightDigits.match(normalised).hasMatch())
        throw AuthSessionException(QStringLiteral("invalid_activation_code"),
                                   QStringLiteral("Введите 8 цифр из сообщения бота."));

    ApiService &api = _api; // outlives this object
    std::optional<QString> errorCode;
    try {
        auto pending = api.post(QStringLiteral("/api/auth/activation"), Json{{"code", json::toStd(normalised)}});
        const Json reply = co_await std::move(pending);
        const std::optional<QString> token = textMember(reply, "token");
        if (textMember(reply, "status") != QLatin1String("authorized") || !token || !reply.contains("user_id")
            || reply["user_id"].is_null())
            throw invalidResponse();
        const Json userId = reply["user_id"];
        co_await completeSignIn(api, *token, userId);
        co_return AuthResult{*token, userId};
    } catch (const AuthSessionException &) {
        throw;
    } catch (const HttpClientError &error) {
        std::optional<QString> fromReply;
        if (error.response())
            fromReply = textMember(error.response()->data, "error");
        // With no response, or no text under "error", the code falls back to "network"; an error
        // of "activation_code_used" is passed on and picks its own message.
        errorCode = fromReply.value_or(QStringLiteral("network"));
    } catch (...) {
    }
    if (errorCode)
        throw AuthSessionException(*errorCode, _activationCodeMessage(*errorCode));
    throw codeNetworkError();
}

QCoro::Task<QStringList> AuthService::logout()
{
    QStringList uncleared;
    try {
        // Tokens the secure store kept are reported in the result and the clean-up below still
        // runs. Any other exception leaves here, before the uploads and the entitlement are
        // touched.
        co_await ApiService::clearStoredAuth(QStringLiteral("manual_logout"));
    } catch (const SignOutIncompleteError &error) {
        uncleared = error.uncleared();
    }
    co_await DiagnosticUploadService::instance().clearPendingUploads();
    co_await RoutingService::updateStableSplitEntitlement(std::nullopt);
    co_return uncleared;
}

QCoro::Task<std::optional<qint64>> AuthService::getUserId()
{
    const std::optional<QString> stored = co_await AuthSessionStorage::readUserId();
    if (!stored)
        co_return std::nullopt;
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+$"));
    // completeSignIn stores the id as text whatever its JSON type was, so one that is not a whole
    // number gives nothing here.
    if (!decimal.match(*stored).hasMatch())
        co_return std::nullopt;
    bool ok = false;
    // The pattern sets no length, so 99999999999999999999 matches it; ok catches that overflow.
    const qint64 id = stored->toLongLong(&ok);
    if (!ok)
        co_return std::nullopt;
    co_return id;
}

bool isAuthSessionId(const QString &text) { return authSessionIdPattern().match(text).hasMatch(); }

std::optional<QString> extractAuthSessionId(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString().trimmed();
    if (isAuthSessionId(text))
        return text;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // Empty parts are dropped, so "/api/auth/app/auth_0123abcd" gives four segments and the id is
    // segments[3].
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QList<std::optional<QString>> candidates;
    // In this link form "auth" is the host, so the id is the first path segment or the session_id
    // parameter.
    if (url.scheme() == QLatin1String("velinor") && url.host() == QLatin1String("auth")) {
        candidates.append(segments.isEmpty() ? std::nullopt : std::optional<QString>(segments.first()));
        const QUrlQuery query(url);
        if (query.hasQueryItem(QStringLiteral("session_id")))
            candidates.append(query.queryItemValue(QStringLiteral("session_id"), QUrl::FullyDecoded));
    }
    if (segments.size() >= 4 && segments[0] == QLatin1String("api") && segments[1] == QLatin1String("auth")
        && segments[2] == QLatin1String("app"))
        candidates.append(segments[3]);
    // Candidates are chosen by position and the pattern decides. The first match wins, so a path
    // segment goes before the query parameter.
    for (const auto &candidate : candidates)
        if (candidate && isAuthSessionId(*candidate))
            return candidate;
    return std::nullopt;
}
