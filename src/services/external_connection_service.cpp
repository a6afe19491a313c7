/*
 * Keeps the user's saved connection sources, remembers which is active and turns that source's
 * text into endpoints. Saved sources form one JSON list in SecureStore, beside the active id; a
 * managed source lives in memory only and joins the list on loading. A refresh downloads a
 * subscription or takes stored keys, looks for share links in plain, Base64 and Xray JSON form,
 * drops duplicates and makes names unique. Refreshes suspend, so a generation counter and a second
 * look at the active source keep an overtaken one from publishing its result.
 */
#include "services/external_connection_service.h"

#include "core/clock.h"
#include "core/format_error.h"
#include "core/proxy_link_shape.h"
#include "core/russian_plural.h"
#include "core/share_link_scan.h"
#include "core/share_link_uri.h"
#include "platform/auth_secret_store.h"
#include "services/http_client.h"
#include "services/vpn_service.h"
#include "vardel_vless/hash_slots.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTimeZone>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <initializer_list>
#include <limits>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

namespace {

using namespace std::chrono_literals;

// The position in this table serves as the scheme's number in name groups and in the collector's
// shared scheme texts. Entries must be lower case, because endpointSchemeIndex lowers only the
// scheme it compares with them.
constexpr std::array<QLatin1StringView, 4> kEndpointSchemes = {
    QLatin1StringView("vless"), QLatin1StringView("ss"), QLatin1StringView("hy2"), QLatin1StringView("hysteria2")};

// Unlike scalarText below, it does not trim, and it turns a list or object into its JSON text. A
// missing or null member gives an empty string.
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

// Fills in what the strict Qt parser needs: "10:20" with the zone "+0300" becomes
// "10:20:00.000+03:00". A blank may stand for the T and a comma for the point. Text of another
// form, or an impossible date, gives nullopt.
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
    // Padding before cutting makes exactly three digits: "5" becomes "500", "123456" becomes "123"
    // and no fraction becomes "000".
    const QString fraction = (match.captured(3) + QStringLiteral("000")).left(3);
    QString zone = match.captured(4);
    QString normalised = match.captured(1) + QLatin1Char('T') + time + QLatin1Char('.') + fraction;
    if (!zone.isEmpty() && zone != QLatin1String("Z") && !zone.contains(QLatin1Char(':')))
        zone.insert(3, QLatin1Char(':'));
    normalised += zone;
    QDateTime parsed = QDateTime::fromString(normalised, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    // Gives the value the UTC time spec, which isoText looks at to write it back in the UTC form.
    if (zone == QLatin1String("Z"))
        parsed = parsed.toUTC();
    return parsed;
}

// The managed prefix is reserved for the source held in memory, so a stored entry that carries it
// is refused along with incomplete ones.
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

// Sorts pasted text into the two kinds or throws FormatError. A single line that is an HTTPS
// address with a host and no user information is a subscription; everything else, several lines
// included, must contain at least one share link.
ExternalConnectionKind detectKind(const QString &secret)
{
    if (!secret.contains(QLatin1Char('\r')) && !secret.contains(QLatin1Char('\n'))) {
        const QUrl url(secret, QUrl::StrictMode);
        if (url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty()
            && url.userInfo().isEmpty())
            return ExternalConnectionKind::subscription;
    }
    // A throwaway source, so that the test uses the same link extraction as a later refresh. It
    // shows only that a link was found; host and port are checked when endpoints are read.
    ExternalConnectionSource probe;
    probe.kind = ExternalConnectionKind::keys;
    probe.secret = secret;
    if (!probe.bootstrapLinks().isEmpty())
        return ExternalConnectionKind::keys;
    throw FormatError(QStringLiteral("Нужна HTTPS-ссылка подписки или ключ VLESS, Shadowsocks либо Hysteria2."));
}

} // namespace

ExternalSourceHttpError::ExternalSourceHttpError(int status)
    : std::runtime_error("HTTP " + std::to_string(status)), _status(status)
{
}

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

// Rejects nothing: missing fields come out empty, a kind other than "keys" means subscription, and
// an unreadable time becomes the present one. The caller applies isValidSaved to the result.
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
    if (kind != ExternalConnectionKind::keys)
        return QStringList();
    return ExternalConnectionService::_extractProxyLinks(secret);
}

// Shows a count of keys or the bare host, so the rest of the subscription address, which can hold
// an access token, stays out of the display.
QString ExternalConnectionSource::displayTarget() const
{
    if (kind == ExternalConnectionKind::keys) {
        const qsizetype count = bootstrapLinks().size();
        return russianCount(count, QStringLiteral("ключ"), QStringLiteral("ключа"), QStringLiteral("ключей"));
    }
    const QUrl url(secret);
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    return QStringLiteral("внешняя подписка");
}

ExternalConnectionService::ExternalConnectionService(HttpClient &http) : _http(http) {}

HttpClientSettings ExternalConnectionService::httpClientSettings()
{
    HttpClientSettings settings;
    settings.connectTimeout = 8s;
    settings.sendTimeout = 10s;
    // The head after the request, then every further chunk of the body.
    settings.receiveTimeout = 15s;
    settings.followSecureRedirects = true;
    return settings;
}

// The strict flag decides what a failing store read does: it is rethrown, or it counts as an empty
// list. Callers about to write the list back need the strict form, or they would overwrite sources
// they could not read.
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
        // Invalid entries are passed over before the count, so they take no place under the
        // kMaxSources limit.
        if (!isValidSaved(source))
            continue;
        sources << source;
        if (sources.size() >= kMaxSources)
            break;
    }
    co_return sources;
}

// The managed source comes last, so among equal ids a saved source would be found first by the
// lookups.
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
    // Lists from _loadSources include the managed source, so it is filtered out here and never
    // reaches the store.
    for (const auto &source : sources)
        if (!source.id.startsWith(QLatin1String(kManagedIdPrefix)))
            list.push_back(source.toJson());
    const auto store = SecureStore::shared();
    co_await store->write(QString::fromLatin1(kSourcesKey), QString::fromUtf8(json::dumpCompact(list)));
}

// Brings activeSource in line with the stored id and the current list of sources, and returns it.
// It leaves the refresh generation alone, since refreshActiveSource itself calls it.
QCoro::Task<std::optional<ExternalConnectionSource>> ExternalConnectionService::loadActiveSource()
{
    auto store = SecureStore::shared();
    QString id;
    try {
        id = (co_await store->read(QString::fromLatin1(kActiveKey))).value_or(QString()).trimmed();
    } catch (...) {
        // An unreadable store counts as no active source for now. The function returns before any
        // removal, so the stored id survives for the next load.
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
    // A stale id is forgotten, except a managed one: that source exists only in memory and may be
    // set after this load, and setManagedPrivateSource then loads again and finds the id still
    // stored.
    if (!found && !id.startsWith(QLatin1String(kManagedIdPrefix))) {
        try {
            co_await store->remove(QString::fromLatin1(kActiveKey));
        } catch (...) {
        }
    }
    activeSource = found;
    // The endpoints are cleared only when the source is gone; reloading one that is still there
    // keeps the list already read.
    if (!found)
        endpoints = QList<ExternalConnectionEndpoint>();
    co_return found;
}

// Makes a known source active, or none when the id is absent or blank. An unknown id throws before
// anything is changed.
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
        // The store is written first: if that throws, activeSource still names the old source.
        co_await store->write(QString::fromLatin1(kActiveKey), trimmed);
        activeSource = found;
    } else {
        co_await store->remove(QString::fromLatin1(kActiveKey));
        activeSource = std::nullopt;
    }
    // The new generation keeps a refresh still running for the previous source from publishing,
    // and that source's endpoints are dropped right away.
    ++_refreshGeneration;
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
    // The text is judged before the store is touched, so a bad link fails without reading or
    // writing anything there.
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
    // Must come before setActive, which looks the id up in the stored list and throws when it is
    // not there.
    co_await _writeSources(sources);
    co_await setActive(source.id);
    co_return source;
}

QCoro::Task<> ExternalConnectionService::remove(QString id)
{
    // Strict, so that an unreadable store stops the removal instead of being replaced by a
    // shortened list.
    auto sources = co_await _loadSources(true);
    QList<ExternalConnectionSource> kept;
    for (const auto &source : sources)
        if (source.id != id)
            kept << source;
    co_await _writeSources(kept);
    // The memory copy may not have been loaded yet, so when it does not match, the stored id is
    // asked as well. Otherwise the store could go on naming a source that was just removed.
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

// Sets, replaces or clears the managed source. It needs a user id and an HTTPS address with a
// host; anything else clears it. A call with the same id and address returns early and leaves the
// active source and its endpoints alone.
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
    // Resolves the stored active id again, so that an active managed source gets its new address,
    // or disappears when it was cleared.
    co_await loadActiveSource();
}

// Reads the active source anew and returns its endpoints, publishing them only when the result is
// still current. On an exception the endpoints already published stay as they are.
QCoro::Task<QList<ExternalConnectionEndpoint>> ExternalConnectionService::refreshActiveSource()
{
    const quint64 generation = ++_refreshGeneration;
    const std::optional<ExternalConnectionSource> source = co_await loadActiveSource();
    if (!source) {
        endpoints = QList<ExternalConnectionEndpoint>();
        co_return QList<ExternalConnectionEndpoint>();
    }
    QList<ExternalConnectionEndpoint> found;
    // Keys need no download. An empty result is no error here, unlike for a subscription.
    if (source->kind == ExternalConnectionKind::keys) {
        found = co_await _readEndpoints(source->bootstrapLinks());
    } else {
        const QByteArray body = co_await _fetchSubscription(source->secret);
        if (body.isEmpty())
            throw FormatError(QStringLiteral("Подписка вернула пустой ответ."));
        QStringDecoder decoder(QStringConverter::Utf8);
        // decode() returns a proxy that does its work when turned into a QString, so hasError()
        // tells something only after this line.
        const QString text = decoder.decode(body);
        if (decoder.hasError())
            throw FormatError(QStringLiteral("Подписка вернула текст не в кодировке UTF-8."));
        found = co_await _readSubscriptionBody(text);
        if (found.isEmpty())
            throw FormatError(QStringLiteral("В подписке не найдены поддерживаемые подключения."));
    }
    // A later refresh or another active source has taken over meanwhile.
    const auto &active = activeSource.value();
    // With generation 4 overtaken by 5, the older run still returns its list to its own caller but
    // leaves the endpoints alone. The secret is compared too, because setManagedPrivateSource can
    // change the address under the same id without a new generation.
    if (generation == _refreshGeneration && active && active->id == source->id && active->secret == source->secret)
        endpoints = found;
    co_return found;
}

QCoro::Task<QByteArray> ExternalConnectionService::_fetchSubscription(QString address)
{
    // Checked again because isValidSaved asks only that a stored secret is not empty, so an entry
    // may hold something other than an HTTPS address.
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty())
        throw FormatError(QStringLiteral("Некорректная ссылка подписки."));
    HttpRequestOptions options;
    options.path = url.toString(QUrl::FullyEncoded);
    options.setHeader("user-agent", kUserAgent);
    options.maxBodyBytes = kMaxSubscriptionBytes;
    options.decodeBody = false;
    try {
        const HttpResponse response = co_await _http.request(options);
        co_return response.body;
    } catch (const HttpClientError &error) {
        // The cap holds for every body, an error page's too.
        if (error.error() && error.error()->type == QLatin1String("BodyTooLarge"))
            throw FormatError(QStringLiteral("Подписка слишком большая."));
        // An answer with an error status is reduced to its number in ExternalSourceHttpError;
        // other failures, such as a broken connection, pass on unchanged.
        if (error.kind() == HttpErrorKind::badResponse && error.response())
            throw ExternalSourceHttpError(error.response()->statusCode);
        throw;
    }
}

// --- Reading subscription bodies ----------------------------------------------

namespace {

// The pointer leads into the given object and is good only while that document lives. A member
// holding JSON null gives a pointer to it, not nullptr, which scalarText then reads as empty.
const Json *objectMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A scalar as trimmed text; "" when absent. A list or object is no text (its
// text form could be nested past any stack).
QString scalarText(const Json *value)
{
    if (!value)
        return QString();
    if (value->is_string())
        return json::toQ(value->get<std::string>()).trimmed();
    if (value->is_number() || value->is_boolean())
        return json::toQ(value->dump()).trimmed();
    return QString();
}

// The first of the keys whose text is not blank; "" when none is.
QString firstText(const Json &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString text = scalarText(objectMember(object, key));
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

// The first element of a non-empty list member when it is an object.
const Json *firstObjectIn(const Json &object, const char *key)
{
    const Json *list = objectMember(object, key);
    if (!list || !list->is_array() || list->empty() || !list->front().is_object())
        return nullptr;
    return &list->front();
}

// Lets lookups be chained without null tests: a missing section reads as an object with no
// members. The shared empty object is static, so the returned reference stays good.
const Json &objectOr(const Json *value)
{
    static const Json empty = Json::object();
    return value && value->is_object() ? *value : empty;
}

// Accepts 443 as a number or as the text "443". Values out of range, such as 70000, and unreadable
// ones, such as 443.5, give 0, which callers treat as no port.
int portOf(const Json *value)
{
    if (value && value->is_number_integer()) {
        const qint64 port = value->get<qint64>();
        return port > 0 && port <= 65535 ? int(port) : 0;
    }
    bool ok = false;
    const int port = scalarText(value).toInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : 0;
}

// The space is kept out of the encoding and then turned into a plus, while a real plus is encoded:
// "a b+c" becomes "a+b%2Bc".
QString queryComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, " ")).replace(QLatin1Char(' '), QLatin1Char('+'));
}

constexpr char kFragmentKeeps[] = "!$&'()*+,;=:@/?";

QString fragmentComponent(const QString &text)
{
    QString out;
    ShareLinkUri::appendPercentEncoded(out, text, kFragmentKeeps);
    return out;
}

// The link before its fragment (`head`) with the fragment `name`, written in
// `scratch` and copied out at its exact size.
QString withFragment(QStringView head, QStringView name, QString &scratch)
{
    // resize(0) keeps the buffer, so one scratch string serves link after link without a new
    // allocation.
    scratch.resize(0);
    scratch += head;
    scratch += QLatin1Char('#');
    ShareLinkUri::appendPercentEncoded(scratch, name, kFragmentKeeps);
    // Built from pointer and length on purpose: returning scratch itself would share its buffer,
    // often larger than the text, and make the next use detach.
    return QString(scratch.constData(), scratch.size());
}

// The position of an accepted scheme in kEndpointSchemes, in any case, or -1.
qsizetype endpointSchemeIndex(QStringView scheme)
{
    for (qsizetype i = 0; i < qsizetype(kEndpointSchemes.size()); ++i) {
        const QLatin1StringView known = kEndpointSchemes[i];
        if (scheme.size() != known.size())
            continue;
        qsizetype at = 0;
        for (; at < scheme.size(); ++at) {
            char16_t c = scheme[at].unicode();
            if (c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            if (c != char16_t(known[at].unicode()))
                break;
        }
        if (at == scheme.size())
            return i;
    }
    return -1;
}

// What an endpoint's name must be unique within: scheme, host, port and
// transport.
struct EndpointNameGroup {
    qsizetype scheme = 0; // position in kEndpointSchemes
    QString host;
    int port = 0;
    QString type;
};

// A query parameter read as an endpoint field: decoded, trimmed and lower
// case, or the fallback when absent or blank. A source's links mostly agree
// on it, so the last reading is kept and shared.
class EndpointFieldReader {
public:
    using Reading = QString (*)(const std::optional<QString> &);
    // Starts with the reading for an absent parameter, which matches the empty _raw, so links
    // without the parameter never call the reading function again.
    explicit EndpointFieldReader(Reading reading)
        : _reading(reading)
        , _value(reading(std::nullopt))
    {
    }

    // The field for the parameter's value as written.
    QString read(const std::optional<QStringView> &raw)
    {
        if (raw.has_value() != _raw.has_value() || (raw && *raw != *_raw)) {
            _raw = raw ? std::optional<QString>(raw->toString()) : std::nullopt;
            _value = _reading(raw ? std::optional<QString>(ShareLinkUri::percentDecode(*raw, true)) : std::nullopt);
        }
        return _value;
    }

private:
    Reading _reading;
    std::optional<QString> _raw;
    QString _value;
};

// "<name> (<number>)".
QString numberedName(QStringView name, int number)
{
    // Twelve places are enough for the ten digits of a 32 bit number. The digits come out lowest
    // first, 27 as 7 then 2, and are appended in reverse below.
    char16_t digits[12];
    qsizetype count = 0;
    for (unsigned value = unsigned(number);; value /= 10) {
        digits[count++] = char16_t(u'0' + value % 10);
        if (value < 10)
            break;
    }
    QString out;
    out.reserve(name.size() + count + 3);
    out.append(name).append(u" (");
    while (count > 0)
        out.append(QChar(digits[--count]));
    out.append(u')');
    return out;
}

// Names endpoints uniquely within their groups: a name already taken gets the
// first free " (n)" after it, n from 2. Kept are the names taken as they
// stand and, for each name numbered from, the next number to try; a numbered
// name "B (k)" is taken while B's next number is past k. A run of duplicates
// is so named in linear time with a table of its distinct names only.
class EndpointNamer {
public:
    // The number of a group.
    qsizetype group(qsizetype scheme, QStringView host, int port, const QString &type)
    {
        const auto same = [&](qsizetype at) {
            const EndpointNameGroup &known = _groups[at];
            return known.scheme == scheme && known.port == port && known.host == host && known.type == type;
        };
        // The port takes the upper 32 bits and the scheme the lower ones, so neither covers the
        // other. The host is hashed with that as its seed, then the transport with the host's
        // hash.
        const size_t hash
            = HashSlots::textHash(type, HashSlots::textHash(host, _seed ^ (quint64(port) << 32 | quint64(scheme))));
        // On a miss the table remembers the size of _groups as the new element's position, so the
        // append must follow directly, or later lookups would point at the wrong group. entryFor
        // relies on the same order.
        const qsizetype found = _groupSlots.findOrInsert(hash, _groups.size(), same);
        if (found >= 0)
            return found;
        _groups.append(EndpointNameGroup{scheme, host.toString(), port, type});
        return _groups.size() - 1;
    }

    // The group's host, one copy shared by its endpoints.
    const QString &host(qsizetype group) const { return _groups[group].host; }

    // The names "A", "A", "A (2)", "A" in one group come out as "A", "A (2)", "A (2) (2)" and "A
    // (3)". The third is refused as written because A's next number is already 3, so numbering
    // starts from its own full text.
    QString name(qsizetype group, QStringView wanted)
    {
        const bool takenBefore = takenAsNumbered(group, wanted);
        const qsizetype at = entryFor(group, wanted);
        // The reference stays good through the loop below because that only looks names up; an
        // append to _entries could move them.
        Entry &entry = _entries[at];
        if (!entry.asWritten && !takenBefore) {
            entry.asWritten = true;
            return entry.name;
        }
        int next = entry.next;
        QString numbered;
        // Skips numbers that a link took in its own name: after "A (2)" and "A", another "A" tries
        // 2, finds it taken and becomes "A (3)".
        do {
            numbered = numberedName(wanted, next++);
        } while (takenAsWritten(group, numbered));
        entry.next = next;
        return numbered;
    }

private:
    struct Entry {
        qsizetype group = 0;
        QString name;
        bool asWritten = false; // taken as it stands
        int next = 2;           // the next number to try after it
    };

    size_t hashOf(qsizetype group, QStringView name) const
    {
        return HashSlots::textHash(name, _seed ^ (quint64(group) * 0x9E3779B97F4A7C15ull));
    }

    auto matching(qsizetype group, QStringView name) const
    {
        return [this, group, name](qsizetype at) {
            return _entries[at].group == group && _entries[at].name == name;
        };
    }

    // The entry of a name, added when new.
    qsizetype entryFor(qsizetype group, QStringView name)
    {
        const qsizetype found = _slots.findOrInsert(hashOf(group, name), _entries.size(), matching(group, name));
        if (found >= 0)
            return found;
        _entries.append(Entry{group, name.toString()});
        return _entries.size() - 1;
    }

    bool takenAsWritten(qsizetype group, QStringView name) const
    {
        const qsizetype found = _slots.find(hashOf(group, name), matching(group, name));
        return found >= 0 && _entries[found].asWritten;
    }

    // "B (k)" as numbered from B.
    bool takenAsNumbered(qsizetype group, QStringView name) const
    {
        // Takes the name apart only if numberedName could have written it, so "A (02)" and "A (1)"
        // are names of their own. "Berlin (3)" splits into "Berlin" and 3 and is taken when
        // Berlin's next number is above 3. At most nine digits are read, so k cannot overflow an
        // int.
        if (!name.endsWith(QLatin1Char(')')))
            return false;
        const qsizetype open = name.lastIndexOf(QLatin1String(" ("));
        if (open < 0)
            return false;
        const QStringView digits = name.sliced(open + 2, name.size() - open - 3);
        if (digits.isEmpty() || digits.size() > 9 || digits.front() == QLatin1Char('0'))
            return false;
        int k = 0;
        for (QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            k = k * 10 + (c.unicode() - '0');
        }
        if (k < 2)
            return false;
        const QStringView base = name.first(open);
        const qsizetype found = _slots.find(hashOf(group, base), matching(group, base));
        return found >= 0 && _entries[found].next > k;
    }

    size_t _seed = QHashSeed::globalSeed();
    QList<EndpointNameGroup> _groups;
    HashSlots _groupSlots;
    QList<Entry> _entries;
    HashSlots _slots;
};

} // namespace

namespace {

// Links read or matches scanned between two turns of the event loop.
constexpr qsizetype kReadSlice = 500;

// A sleep of zero length still resumes through a timer, so events already waiting get their turn
// first.
QCoro::Task<> letEventLoopRun() { co_await QCoro::sleepFor(0ms); }

// The share links of a text in order, without duplicates, read a number of
// matches at a time.
class ProxyLinkScan {
public:
    explicit ProxyLinkScan(const QString &text) : _text(text), _matches(embeddedShareLinkPattern().globalMatch(text)) {}

    // Reads up to `count` more matches; yes when the text is read to its end.
    bool read(qsizetype count)
    {
        // Counts matches, not accepted links, so a slice stays bounded even in a text full of
        // duplicates.
        for (; count > 0 && _matches.hasNext(); --count) {
            const QRegularExpressionMatch match = _matches.next();
            QString link = match.captured(0).trimmed();
            // A link whose address or query goes on after a blank is no link.
            if (link.isEmpty() || cutBeforeLabel(link, QStringView(_text).mid(match.capturedEnd(0))))
                continue;
            const auto same = [this, &link](qsizetype at) { return _links[at] == link; };
            if (_seen.findOrInsert(HashSlots::textHash(link, _seed), _links.size(), same) >= 0)
                continue;
            _links << std::move(link);
        }
        return !_matches.hasNext();
    }

    QStringList take() { return std::move(_links); }

private:
    const QString _text;
    QRegularExpressionMatchIterator _matches;
    // The links' positions by their text: no second copy of each link, and
    // nothing to free one by one at the end.
    HashSlots _seen;
    const size_t _seed = QHashSeed::globalSeed();
    QStringList _links;
};

QCoro::Task<QStringList> scanProxyLinks(QString text)
{
    ProxyLinkScan scan(text);
    while (!scan.read(kReadSlice))
        co_await letEventLoopRun();
    co_return scan.take();
}

// The vless outbounds of an Xray configuration or a list of them, each with
// the name of its configuration.
QList<std::pair<const Json *, QString>> xrayVlessOutbounds(const Json &document)
{
    // The pointers lead into the document, which must outlive the returned list.
    QList<std::pair<const Json *, QString>> found;
    auto readConfiguration = [&found](const Json &configuration) {
        if (!configuration.is_object())
            return;
        const QString name = firstText(configuration, {"remarks", "ps", "name"});
        const Json *outbounds = objectMember(configuration, "outbounds");
        if (!outbounds || !outbounds->is_array())
            return;
        for (const Json &outbound : *outbounds) {
            if (outbound.is_object() && scalarText(objectMember(outbound, "protocol")).toLower() == QLatin1String("vless"))
                found.append({&outbound, name});
        }
    };
    if (document.is_array()) {
        for (const Json &configuration : document)
            readConfiguration(configuration);
    } else if (document.is_object()) {
        readConfiguration(document);
    }
    return found;
}

} // namespace

// Tries three readings in turn and goes on only while no link was found: the text itself, its
// Base64 decoding, then Xray JSON. Finding none is no error here; the caller decides about that.
QCoro::Task<QList<ExternalConnectionEndpoint>> ExternalConnectionService::_readSubscriptionBody(QString text)
{
    QStringList links = co_await scanProxyLinks(text);
    if (links.isEmpty()) {
        // The decoded text replaces the original, so the JSON step below also reads a
        // configuration that came wrapped in Base64.
        if (std::optional<QString> decoded = VpnService::_decodeMaybeBase64(text)) {
            text = std::move(*decoded);
            links = co_await scanProxyLinks(text);
        }
    }
    if (links.isEmpty()) {
        // JSON cannot be read in slices: a pool thread decodes it and takes
        // its links, so that the document is made and freed there; only the
        // links come back. (Named steps: GCC 12 mishandles temporaries in a
        // co_await.)
        QFuture<QStringList> reading = QtConcurrent::run(&ExternalConnectionService::_extractXrayJsonLinks, text);
        links = co_await reading;
    }
    co_return co_await _readEndpoints(links);
}

// Scans the whole text in one go without suspending, for callers such as bootstrapLinks that are
// no coroutines.
QStringList ExternalConnectionService::_extractProxyLinks(const QString &text)
{
    ProxyLinkScan scan(text);
    scan.read(std::numeric_limits<qsizetype>::max());
    return scan.take();
}

// Runs on a pool thread, so it must not touch the service's state. Text that is not JSON gives an
// empty list, and an outbound lacking a required field is passed over without stopping the others.
QStringList ExternalConnectionService::_extractXrayJsonLinks(const QString &text)
{
    QStringList links;
    const std::optional<Json> document = json::parse(text.toUtf8());
    if (!document)
        return links;
    for (const auto &[outbound, name] : xrayVlessOutbounds(*document)) {
        if (std::optional<QString> link = _vlessOutboundToLink(*outbound, name))
            links << *link;
    }
    return links;
}

// Builds a share link from the first server and its first user; further ones are not read. With an
// id, an address, port 443 and no stream settings, the query holds encryption=none, security=none
// and type=tcp, in that order. A missing address, id or port gives nullopt.
std::optional<QString> ExternalConnectionService::_vlessOutboundToLink(const Json &outbound,
                                                                         const QString &configName)
{
    const Json *server = firstObjectIn(objectOr(objectMember(outbound, "settings")), "vnext");
    if (!server)
        return std::nullopt;
    const QString address = scalarText(objectMember(*server, "address"));
    const int port = portOf(objectMember(*server, "port"));
    const Json *user = firstObjectIn(*server, "users");
    const QString id = user ? scalarText(objectMember(*user, "id")) : QString();
    // A missing user leaves the id empty and so ends here, which is why user may be dereferenced
    // further down.
    if (address.isEmpty() || id.isEmpty() || port <= 0)
        return std::nullopt;

    const Json &stream = objectOr(objectMember(outbound, "streamSettings"));
    QString network = scalarText(objectMember(stream, "network")).toLower();
    if (network.isEmpty())
        network = QStringLiteral("tcp");
    QString security = scalarText(objectMember(stream, "security")).toLower();
    if (security.isEmpty())
        security = QStringLiteral("none");

    // A list, not a map, so parameters keep the order of the put calls and equal outbounds give
    // equal text, which the duplicate check can recognise. Empty values are left out.
    QList<std::pair<QString, QString>> query;
    auto put = [&query](const char *name, const QString &value) {
        if (!value.isEmpty())
            query.append({QString::fromLatin1(name), value});
    };
    const QString encryption = scalarText(objectMember(*user, "encryption"));
    put("encryption", encryption.isEmpty() ? QStringLiteral("none") : encryption);
    put("flow", scalarText(objectMember(*user, "flow")));
    put("security", security);
    put("type", network);
    if (security == QLatin1String("reality")) {
        const Json &reality = objectOr(objectMember(stream, "realitySettings"));
        QString sni = scalarText(objectMember(reality, "serverName"));
        // Falls back to the first entry of serverNames when no single serverName is given.
        if (sni.isEmpty()) {
            const Json *names = objectMember(reality, "serverNames");
            if (names && names->is_array() && !names->empty())
                sni = scalarText(&names->front());
        }
        put("sni", sni);
        put("fp", firstText(reality, {"fingerprint", "fingerPrint"}));
        put("pbk", firstText(reality, {"publicKey", "password"}));
        put("sid", firstText(reality, {"shortId", "short_id"}));
        put("spx", scalarText(objectMember(reality, "spiderX")));
    } else if (security == QLatin1String("tls")) {
        const Json &tls = objectOr(objectMember(stream, "tlsSettings"));
        put("sni", firstText(tls, {"serverName", "server_name"}));
        put("fp", firstText(tls, {"fingerprint", "fingerPrint"}));
    }
    if (network == QLatin1String("ws")) {
        const Json &ws = objectOr(objectMember(stream, "wsSettings"));
        put("path", scalarText(objectMember(ws, "path")));
        put("host", firstText(objectOr(objectMember(ws, "headers")), {"Host", "host"}));
    } else if (network == QLatin1String("grpc")) {
        const Json &grpc = objectOr(objectMember(stream, "grpcSettings"));
        put("serviceName", firstText(grpc, {"serviceName", "service_name"}));
        const Json *multi = objectMember(grpc, "multiMode");
        if (multi && multi->is_boolean() && multi->get<bool>())
            put("mode", QStringLiteral("multi"));
    } else if (network == QLatin1String("xhttp") || network == QLatin1String("splithttp")) {
        // The splithttp section is read only when there is no xhttpSettings member at all; one
        // that is not an object counts as empty settings.
        const Json *xhttp = objectMember(stream, "xhttpSettings");
        const Json &settings = objectOr(xhttp ? xhttp : objectMember(stream, "splithttpSettings"));
        put("path", scalarText(objectMember(settings, "path")));
        put("mode", scalarText(objectMember(settings, "mode")));
        put("host", scalarText(objectMember(settings, "host")));
    }

    QStringList pairs;
    for (const auto &[name, value] : query)
        pairs << queryComponent(name) + QLatin1Char('=') + queryComponent(value);
    // A colon can only mean an IPv6 address here, as the port is a separate field; "::1" is
    // written as "[::1]" so that the port can follow.
    const QString host = address.contains(QLatin1Char(':'))
        ? QLatin1Char('[') + address + QLatin1Char(']')
        : QString::fromLatin1(QUrl::toPercentEncoding(address, "!$&'()*+,;="));
    QString link = QStringLiteral("vless://%1@%2:%3?%4")
                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(id, "!$&'()*+,;=:")), host)
                       .arg(port)
                       .arg(pairs.join(QLatin1Char('&')));
    // The configuration's name wins over the outbound's tag. With neither, the link has no
    // fragment and the collector names the endpoint by host and port.
    const QString fragment = configName.isEmpty() ? scalarText(objectMember(outbound, "tag")) : configName;
    if (!fragment.isEmpty())
        link += QLatin1Char('#') + fragmentComponent(fragment);
    return link;
}

namespace {

// Turns links into endpoints, any number at a time: duplicates dropped,
// names made unique per scheme, host, port and transport.
class EndpointCollector {
public:
    // Keeps a reference to the list, so the links must outlive the collector and stay unchanged
    // while it reads; positions in the duplicate table point into them.
    explicit EndpointCollector(const QStringList &links)
        : _links(links)
        , _seenKeys(links.size())
    {
        _out.reserve(links.size());
        for (std::size_t i = 0; i < _schemes.size(); ++i)
            _schemes[i] = kEndpointSchemes[i];
    }

    // Reads the links from `from` up to `to`, in order.
    void read(qsizetype from, qsizetype to)
    {
        // Most links are their own key: each link's slot is fetched while the
        // link before it is read.
        size_t nextHash = from < to ? HashSlots::textHash(_links[from], _seed) : 0;
        // Each link's hash is worked out one step early and carried over, so looking ahead costs
        // no second hashing.
        for (qsizetype i = from; i < to; ++i) {
            const size_t linkHash = nextHash;
            if (i + 1 < to) {
                nextHash = HashSlots::textHash(_links[i + 1], _seed);
                _seenKeys.prefetch(nextHash);
            }
            readLink(i, linkHash);
        }
    }

    QList<ExternalConnectionEndpoint> take() { return std::move(_out); }

private:
    // A link's duplicate key is the link itself when it is written in its
    // normal form, else its normal form, kept in `_rewritten`; a key is found
    // by its position, the links' first, then the rewritten ones'.
    QStringView keyAt(qsizetype at) const
    {
        // With 10 links, position 3 is the fourth link and position 12 is the third rewritten one.
        return at < _links.size() ? QStringView(_links[at]) : QStringView(_rewritten[at - _links.size()]);
    }

    // Takes one link through reading, checks, duplicate search, naming and, when the name changed,
    // rewriting. Links that cannot be read, have no host or usable port, or use another scheme are
    // dropped silently, before they can enter the duplicate table.
    void readLink(qsizetype i, size_t linkHash)
    {
        const QString &link = _links[i];
        std::optional<ShareLinkUriParts> uri;
        try {
            uri = ShareLinkUri::readParts(link);
        } catch (const FormatError &) {
            return;
        }
        // A vless or Hysteria2 link without a port dials 443, as the engine reads it.
        const int port = uri->port ? *uri->port : ProxyLinkShape::defaultPort(uri->scheme).value_or(0);
        if (uri->host().isEmpty() || port <= 0)
            return;
        const qsizetype scheme = endpointSchemeIndex(uri->scheme);
        if (scheme < 0)
            return;
        QStringView key = link;
        qsizetype position = i;
        // A link not in normal form is compared by its normal form, so two spellings of one link
        // count as the same. The text is stored first because the table keeps positions, not
        // copies.
        if (!uri->normalised) {
            _rewritten.append(ShareLinkUri::parse(link).toString());
            key = _rewritten.constLast();
            position = _links.size() + _rewritten.size() - 1;
        }
        const auto sameKey = [this, key](qsizetype at) { return keyAt(at) == key; };
        const size_t keyHash = uri->normalised ? linkHash : HashSlots::textHash(key, _seed);
        if (_seenKeys.findOrInsert(keyHash, position, sameKey) >= 0) {
            // The text added for this comparison is taken back, since the table did not record its
            // position; the next rewritten link will use that place.
            if (!uri->normalised)
                _rewritten.removeLast();
            return;
        }

        // The order fixes the meaning of _fields: type at 0, security at 1.
        static constexpr std::array<QAnyStringView, 2> kFieldNames = {QAnyStringView(u"type"),
                                                                      QAnyStringView(u"security")};
        // _fields is reused from link to link, so a link without a query must clear the values
        // left by the one before.
        if (uri->query)
            ShareLinkUri::rawFormValues(*uri->query, kFieldNames, _fields);
        else
            _fields = {};
        QString type = _typeReader.read(_fields[0]);
        QString security = _securityReader.read(_fields[1]);
        QStringView fragment;
        if (uri->fragment) {
            ShareLinkUri::percentDecodeInto(_decoded, *uri->fragment, false);
            fragment = _decoded;
        }
        QStringView wanted = fragment.trimmed();
        QString hostAndPort;
        // A blank name becomes "host:port". The text lives outside this block because wanted is
        // only a view of it.
        if (wanted.isEmpty()) {
            hostAndPort = uri->host().toString() + QLatin1Char(':') + QString::number(port);
            wanted = hostAndPort;
        }
        // Security is not part of the group, so links that differ in it alone still get different
        // names.
        const qsizetype group = _namer.group(scheme, uri->host(), port, type);
        QString name = _namer.name(group, wanted);

        QString renamed;
        // Compared with the fragment before trimming, so a name that merely lost its outer blanks
        // also rewrites the link. Name and link fragment therefore agree in each endpoint.
        if (name != fragment) {
            const qsizetype head = uri->fragment ? uri->fragment->data() - link.data() - 1 : link.size();
            renamed = withFragment(QStringView(link).first(head), name, _scratch);
        }
        // A null renamed text means the link was kept, and its text is then shared with the input
        // list. Host and scheme are shared copies too.
        _out.emplaceBack(ExternalConnectionEndpoint{std::move(name), renamed.isNull() ? link : std::move(renamed),
                                                    _schemes[scheme], _namer.host(group), port, std::move(type),
                                                    std::move(security)});
    }

    const QStringList &_links;
    QStringList _rewritten;
    HashSlots _seenKeys;
    const size_t _seed = QHashSeed::globalSeed();
    EndpointNamer _namer;
    EndpointFieldReader _typeReader{&ProxyLinkShape::transportOf};
    EndpointFieldReader _securityReader{&ProxyLinkShape::securityOf};
    std::array<std::optional<QStringView>, 2> _fields;
    QString _scratch;
    QString _decoded;
    // One shared copy of each accepted scheme.
    std::array<QString, std::size(kEndpointSchemes)> _schemes;
    QList<ExternalConnectionEndpoint> _out;
};

} // namespace

QList<ExternalConnectionEndpoint> ExternalConnectionService::_endpointsFromLinks(const QStringList &links)
{
    EndpointCollector collector(links);
    collector.read(0, links.size());
    return collector.take();
}

// Does the work of _endpointsFromLinks in slices of 500, with a turn of the event loop before each
// but the first: 1200 links are read as 500, 500 and 200. The list is taken by value, so the frame
// owns what the collector refers to across suspensions.
QCoro::Task<QList<ExternalConnectionEndpoint>> ExternalConnectionService::_readEndpoints(QStringList links)
{
    EndpointCollector collector(links);
    for (qsizetype from = 0; from < links.size(); from += kReadSlice) {
        if (from > 0)
            co_await letEventLoopRun();
        collector.read(from, std::min(links.size(), from + kReadSlice));
    }
    co_return collector.take();
}
