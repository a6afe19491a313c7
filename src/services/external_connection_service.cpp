#include "services/external_connection_service.h"

#include "core/clock.h"
#include "core/format_error.h"
#include "platform/auth_secret_store.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

namespace {

const QRegularExpression &linkPattern()
{
    static const QRegularExpression pattern(QStringLiteral("(?:vless|ss|hy2|hysteria2)://[^\\s<>\"']+"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString textOf(const Json &object, const char *key)
{
    if (!object.is_object())
        return QString();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QString();
    if (it->is_string())
        return json::toQ(it->get<std::string>());
    return json::toQ(it->dump());
}

QString isoText(const QDateTime &time)
{
    const qint64 micros = time.toMSecsSinceEpoch() * 1000;
    return time.timeSpec() == Qt::UTC ? Clock::isoUtc(micros) : Clock::isoLocal(micros);
}

std::optional<QDateTime> parseIso(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4}-\\d{2}-\\d{2})[T ](\\d{2}:\\d{2}(?::\\d{2})?)(?:[.,](\\d+))?(Z|[+-]\\d{2}:?\\d{2})?$"));
    const auto match = form.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    QString time = match.captured(2);
    if (time.size() == 5)
        time += QStringLiteral(":00");
    const QString fraction = (match.captured(3) + QStringLiteral("000")).left(3);
    QString zone = match.captured(4);
    QString normalised = match.captured(1) + QLatin1Char('T') + time + QLatin1Char('.') + fraction;
    if (!zone.isEmpty() && zone != QLatin1String("Z") && !zone.contains(QLatin1Char(':')))
        zone.insert(3, QLatin1Char(':'));
    normalised += zone;
    QDateTime parsed = QDateTime::fromString(normalised, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    if (zone == QLatin1String("Z"))
        parsed = parsed.toUTC();
    return parsed;
}

bool isValidSaved(const ExternalConnectionSource &source)
{
    return !source.id.isEmpty() && !source.id.startsWith(QLatin1String(ExternalConnectionService::kManagedIdPrefix))
        && !source.name.isEmpty() && !source.secret.isEmpty();
}

bool isHttpsWithHost(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty();
}

ExternalConnectionKind detectKind(const QString &secret)
{
    if (!secret.contains(QLatin1Char('\r')) && !secret.contains(QLatin1Char('\n'))) {
        const QUrl url(secret, QUrl::StrictMode);
        if (url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty()
            && url.userInfo().isEmpty())
            return ExternalConnectionKind::subscription;
    }
    ExternalConnectionSource probe;
    probe.kind = ExternalConnectionKind::keys;
    probe.secret = secret;
    if (!probe.bootstrapLinks().isEmpty())
        return ExternalConnectionKind::keys;
    throw FormatError(QStringLiteral("Нужна HTTPS-ссылка подписки или ключ VLESS, Shadowsocks либо Hysteria2."));
}

} // namespace

QString externalConnectionKindName(ExternalConnectionKind kind)
{
    return kind == ExternalConnectionKind::keys ? QStringLiteral("keys") : QStringLiteral("subscription");
}

Json ExternalConnectionSource::toJson() const
{
    Json object = Json::object();
    object["id"] = json::toStd(id);
    object["name"] = json::toStd(name);
    object["kind"] = json::toStd(externalConnectionKindName(kind));
    object["secret"] = json::toStd(secret);
    object["created_at"] = json::toStd(isoText(createdAt));
    return object;
}

ExternalConnectionSource ExternalConnectionSource::fromJson(const Json &object)
{
    ExternalConnectionSource source;
    source.id = textOf(object, "id").trimmed();
    source.name = textOf(object, "name").trimmed();
    source.kind = textOf(object, "kind") == QLatin1String("keys") ? ExternalConnectionKind::keys
                                                                  : ExternalConnectionKind::subscription;
    source.secret = textOf(object, "secret").trimmed();
    source.createdAt = parseIso(textOf(object, "created_at")).value_or(Clock::now());
    return source;
}

QStringList ExternalConnectionSource::bootstrapLinks() const
{
    QStringList links;
    if (kind != ExternalConnectionKind::keys)
        return links;
    auto it = linkPattern().globalMatch(secret);
    while (it.hasNext()) {
        const QString link = it.next().captured(0).trimmed();
        if (!link.isEmpty() && !links.contains(link))
            links << link;
    }
    return links;
}

QString ExternalConnectionSource::displayTarget() const
{
    if (kind == ExternalConnectionKind::keys) {
        const qsizetype count = bootstrapLinks().size();
        return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("ключ") : QStringLiteral("ключей"));
    }
    const QUrl url(secret);
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    return QStringLiteral("внешняя подписка");
}

QCoro::Task<QList<ExternalConnectionSource>> ExternalConnectionService::_readSavedSources(bool strict)
{
    QList<ExternalConnectionSource> sources;
    std::optional<QString> stored;
    try {
        const auto store = SecureStore::shared();
        stored = co_await store->read(QString::fromLatin1(kSourcesKey));
    } catch (...) {
        if (strict)
            throw;
        co_return sources;
    }
    if (!stored || stored->trimmed().isEmpty())
        co_return sources;
    const auto document = json::parse(stored->toUtf8());
    if (!document || !document->is_array())
        co_return sources;
    for (const auto &item : *document) {
        if (!item.is_object())
            continue;
        auto source = ExternalConnectionSource::fromJson(item);
        if (!isValidSaved(source))
            continue;
        sources << source;
        if (sources.size() >= kMaxSources)
            break;
    }
    co_return sources;
}

QCoro::Task<QList<ExternalConnectionSource>> ExternalConnectionService::_loadSources(bool strict)
{
    auto sources = co_await _readSavedSources(strict);
    if (_managed)
        sources << *_managed;
    co_return sources;
}

QCoro::Task<QList<ExternalConnectionSource>> ExternalConnectionService::loadSources()
{
    co_return co_await _loadSources(false);
}

QCoro::Task<> ExternalConnectionService::_writeSources(const QList<ExternalConnectionSource> &sources)
{
    Json list = Json::array();
    for (const auto &source : sources)
        if (!source.id.startsWith(QLatin1String(kManagedIdPrefix)))
            list.push_back(source.toJson());
    const auto store = SecureStore::shared();
    co_await store->write(QString::fromLatin1(kSourcesKey), QString::fromUtf8(json::dumpCompact(list)));
}

QCoro::Task<std::optional<ExternalConnectionSource>> ExternalConnectionService::loadActiveSource()
{
    auto store = SecureStore::shared();
    QString id;
    try {
        id = (co_await store->read(QString::fromLatin1(kActiveKey))).value_or(QString()).trimmed();
    } catch (...) {
        id.clear();
    }
    if (id.isEmpty()) {
        activeSource = std::nullopt;
        endpoints = QList<ExternalConnectionEndpoint>();
        co_return std::nullopt;
    }
    std::optional<ExternalConnectionSource> found;
    const QList<ExternalConnectionSource> sources = co_await loadSources();
    for (const auto &source : sources) {
        if (source.id == id) {
            found = source;
            break;
        }
    }
    if (!found && !id.startsWith(QLatin1String(kManagedIdPrefix))) {
        try {
            co_await store->remove(QString::fromLatin1(kActiveKey));
        } catch (...) {
        }
    }
    activeSource = found;
    if (!found)
        endpoints = QList<ExternalConnectionEndpoint>();
    co_return found;
}

QCoro::Task<> ExternalConnectionService::setActive(std::optional<QString> id)
{
    const QString trimmed = id.value_or(QString()).trimmed();
    auto store = SecureStore::shared();
    if (!trimmed.isEmpty()) {
        std::optional<ExternalConnectionSource> found;
        const QList<ExternalConnectionSource> sources = co_await loadSources();
        for (const auto &source : sources) {
            if (source.id == trimmed) {
                found = source;
                break;
            }
        }
        if (!found)
            throw FormatError(QStringLiteral("Источник подключения не найден."));
        co_await store->write(QString::fromLatin1(kActiveKey), trimmed);
        activeSource = found;
    } else {
        co_await store->remove(QString::fromLatin1(kActiveKey));
        activeSource = std::nullopt;
    }
    endpoints = QList<ExternalConnectionEndpoint>();
}

QCoro::Task<ExternalConnectionSource> ExternalConnectionService::add(QString name, QString text)
{
    const QString trimmedName = name.trimmed();
    const QString secret = text.trimmed();
    if (trimmedName.isEmpty() || trimmedName.size() > kMaxNameLength)
        throw FormatError(QStringLiteral("Название должно быть от 1 до 40 символов."));
    if (secret.isEmpty() || secret.size() > kMaxSecretLength)
        throw FormatError(QStringLiteral("Ссылка или ключ имеют неверный размер."));
    const ExternalConnectionKind kind = detectKind(secret);
    // Unreadable stored sources fail the addition instead of being overwritten.
    auto sources = co_await _loadSources(true);
    if (sources.size() >= kMaxSources)
        throw FormatError(QStringLiteral("Можно сохранить не больше 10 источников."));
    ExternalConnectionSource source;
    source.id = QString::number(Clock::nowMicros());
    source.name = trimmedName;
    source.kind = kind;
    source.secret = secret;
    source.createdAt = Clock::nowUtc();
    sources << source;
    co_await _writeSources(sources);
    co_await setActive(source.id);
    co_return source;
}

QCoro::Task<> ExternalConnectionService::remove(QString id)
{
    auto sources = co_await _loadSources(true);
    QList<ExternalConnectionSource> kept;
    for (const auto &source : sources)
        if (source.id != id)
            kept << source;
    co_await _writeSources(kept);
    bool wasActive = activeSource.value() && activeSource.value()->id == id;
    if (!wasActive) {
        std::optional<QString> storedActive;
        try {
            const auto store = SecureStore::shared();
            storedActive = co_await store->read(QString::fromLatin1(kActiveKey));
        } catch (...) {
        }
        wasActive = storedActive && storedActive->trimmed() == id;
    }
    if (wasActive)
        co_await setActive(std::nullopt);
}

QCoro::Task<> ExternalConnectionService::setManagedPrivateSource(std::optional<QString> userId, QString subscriptionUrl)
{
    std::optional<QString> newId;
    if (userId)
        newId = QLatin1String(kManagedIdPrefix) + *userId;
    const std::optional<QString> currentId = _managed ? std::optional<QString>(_managed->id) : std::nullopt;
    const QString currentSecret = _managed ? _managed->secret : QString();
    if (currentId == newId && currentSecret == subscriptionUrl)
        co_return;
    if (newId && !subscriptionUrl.isEmpty() && isHttpsWithHost(subscriptionUrl)) {
        ExternalConnectionSource source;
        source.id = *newId;
        source.name = QStringLiteral("Наш сервер");
        source.kind = ExternalConnectionKind::subscription;
        source.secret = subscriptionUrl;
        source.createdAt = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        _managed = source;
    } else {
        _managed.reset();
    }
    co_await loadActiveSource();
}

QCoro::Task<QList<ExternalConnectionEndpoint>> ExternalConnectionService::refreshActiveSource()
{
    // For now the endpoints as they stand; the source reader replaces this.
    co_return endpoints.value();
}
