// The share links of a connect: bootstrap links, the cache in the secure store,
// and the subscription fetch over its routes ("primary", "standard-https",
// "fallback"), with the lab and alternate forms of a subscription URL.
#include "services/vpn_service.h"

#include "core/clock.h"
#include "core/format_error.h"
#include "core/iso_date_time.h"
#include "core/proxy_link_shape.h"
#include "platform/auth_secret_store.h"
#include "services/diagnostic_log_service.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "services/vpn_deployment.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

using vless_json::str;
using namespace std::chrono_literals;

namespace vpn_subscription {

// A failed fetch. Its text never quotes the URL or the body; `transport` marks
// the failures (time-outs, sockets, TLS, HTTP client and protocol errors) that
// let a fetch try its next route.
class SubscriptionFetchError : public std::runtime_error {
public:
    SubscriptionFetchError(const QString &message, bool transport)
        : std::runtime_error(message.toStdString()), transport(transport) {}
    bool transport;
};

// Events of background work may come after the services have gone.
void note(const char *event, const Json &data) { logEventIfOpen(event, data); }

void console(const QString &line) { qDebug().noquote() << line; }

std::shared_ptr<AuthSecretStore> cacheStore()
{
    if (!SecureStore::find())
        throw SecureStoreError(QStringLiteral("The secure store is closed"));
    return SecureStore::shared();
}

QString savedAtKey(const QString &cacheKey) { return cacheKey + QStringLiteral("_saved_at"); }

QString fingerprint(const QString &text) { return VpnService::_subscriptionLinkFingerprint(text); }

// Any address in an error text ("Error transferring https://…") becomes "<url>".
QString withoutAddresses(QString text)
{
    static const QRegularExpression address(QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://\\S*"));
    return text.replace(address, QStringLiteral("<url>"));
}

SubscriptionFetchError fetchErrorFrom(const HttpClientError &error)
{
    const QString type = error.error() ? error.error()->type : QString();
    const bool bodyFailure = type == QLatin1String("BodyTooLarge") || type == QLatin1String("FormatException");
    const bool transport = error.kind() != HttpErrorKind::badResponse && !bodyFailure;
    return SubscriptionFetchError(withoutAddresses(QString::fromUtf8(error.what())), transport);
}

SubscriptionFetchError fetchErrorFrom(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SubscriptionFetchError &e) {
        return e;
    } catch (const HttpClientError &e) {
        return fetchErrorFrom(e);
    } catch (...) {
        return SubscriptionFetchError(withoutAddresses(exceptionText(std::current_exception())), false);
    }
}

// The charset parameter of a content type, lower-cased; "" without one.
QByteArray charsetOf(const HttpResponse &response)
{
    for (const auto &[name, value] : response.headers) {
        if (name.compare("content-type", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &parameter : value.split(';')) {
            const QByteArray trimmed = parameter.trimmed();
            if (trimmed.left(8).toLower() == "charset=")
                return trimmed.mid(8).trimmed().replace('"', "").replace('\'', "").toLower();
        }
    }
    return QByteArray();
}

// The body as text: in the charset its content type names, else UTF-8 when it
// is valid UTF-8, else Latin-1.
QString bodyText(const HttpResponse &response)
{
    const QByteArray charset = charsetOf(response);
    if (const auto encoding = QStringConverter::encodingForName(charset.constData()); !charset.isEmpty() && encoding) {
        QStringDecoder decoder(*encoding);
        QString text = decoder.decode(response.body);
        if (decoder.hasError())
            throw SubscriptionFetchError(QStringLiteral("The subscription body does not match its charset"), false);
        return text;
    }
    if (response.body.isValidUtf8())
        return QString::fromUtf8(response.body);
    return QString::fromLatin1(response.body);
}

// The address a subscription URL is fetched at; nothing when it is no
// http(s) address with a host.
std::optional<QUrl> requestUrl(const QString &subLink)
{
    if (!ShareLinkUri::tryParse(subLink))
        return std::nullopt;
    const QUrl url(subLink, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return std::nullopt;
    return url;
}

bool containsHost(const QStringList &hosts, const QString &host)
{
    for (const QString &candidate : hosts)
        if (candidate.compare(host, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Subscriptions carry no credentials but their own address: https redirects
// are followed, nothing else.
HttpClientSettings subscriptionClientSettings()
{
    HttpClientSettings settings;
    settings.connectTimeout = VpnService::kRouteTimeout;
    settings.receiveTimeout = VpnService::kRouteTimeout;
    settings.followSecureRedirects = true;
    return settings;
}

std::unique_ptr<HttpClient> directClient() { return createDirectHttpClient(subscriptionClientSettings()); }
std::unique_ptr<HttpClient> fallbackClient() { return createFallbackRouteHttpClient(subscriptionClientSettings()); }

QCoro::Task<> writeCacheEntry(QString cacheKey, QString body)
{
    const auto store = cacheStore();
    co_await store->write(cacheKey, body);
    co_await store->write(savedAtKey(cacheKey), Clock::isoLocal(Clock::nowMicros()));
}

// A fetch that never fails: nothing for a failure (the routes have logged it).
QCoro::Task<std::optional<QStringList>> settledFetch(QString subLink, QString cacheKey)
{
    try {
        co_return co_await VpnService::_fetchFromHttp(subLink, cacheKey);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<> refreshAfterBootstrap(QString subLink, QString cacheKey)
{
    std::exception_ptr failure;
    try {
        co_await VpnService::_fetchFromHttp(subLink, cacheKey);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        note("vpn.subscription.bootstrap.refresh_failed",
             {{"subLinkHash", str(fingerprint(subLink))},
              {"error", str(VpnService::_shortDiagnosticError(fetchErrorFrom(failure)))}});
}

QCoro::Task<> refreshQuietly(QString subLink, QString cacheKey) { co_await settledFetch(subLink, cacheKey); }

Json cacheUsed(qsizetype count, const char *refresh)
{
    return {{"count", count}, {"refresh", refresh}};
}

} // namespace vpn_subscription

using namespace vpn_subscription;

QString VpnService::_shortDiagnosticError(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return DiagnosticLogService::redactedCut(out.trimmed(), 160);
}

QString VpnService::_shortDiagnosticError(const std::exception_ptr &error)
{
    return _shortDiagnosticError(exceptionText(error));
}

QString VpnService::_shortDiagnosticError(const std::exception &error)
{
    return _shortDiagnosticError(QString::fromUtf8(error.what()));
}

// --- Forms of a subscription URL ---------------------------------------------

QString VpnService::_subscriptionLinkFingerprint(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
}

QString VpnService::_subscriptionCacheKey(const QString &subLink)
{
    return QStringLiteral("vpn_sub_links_") + _subscriptionLinkFingerprint(subLink);
}

bool VpnService::_isLabSubscriptionUri(const ShareLinkUri &uri)
{
    if (uri.path.contains(QLatin1String("/sub-lab/")))
        return true;
    const QString profile = uri.formQuery().value(u"profile").value_or(QString()).toLower();
    return profile == QLatin1String("lab") || profile == QLatin1String("protocol-lab");
}

bool VpnService::_isLabSubscriptionLink(const QString &text)
{
    const auto uri = ShareLinkUri::tryParse(text.trimmed());
    return uri && _isLabSubscriptionUri(*uri);
}

bool VpnService::_isManagedVelinorSubscriptionLink(const QString &text)
{
    const auto uri = ShareLinkUri::tryParse(text.trimmed());
    return uri && uri->scheme == QLatin1String("https")
        && containsHost(VpnDeployment::current().managedHosts(), uri->host);
}

std::optional<QString> VpnService::_stableSubscriptionLinkForLab(const QString &subLink)
{
    auto uri = ShareLinkUri::tryParse(subLink.trimmed());
    if (!uri)
        return std::nullopt;
    if (const qsizetype at = uri->path.indexOf(QLatin1String("/sub-lab/")); at >= 0) {
        uri->path.replace(at, 9, QStringLiteral("/sub/"));
        return uri->toString();
    }
    const QString profile = uri->formQuery().value(u"profile").value_or(QString()).toLower();
    if (profile != QLatin1String("lab") && profile != QLatin1String("protocol-lab"))
        return std::nullopt;
    QStringList kept;
    for (const QString &pair : uri->query.value_or(QString()).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (ShareLinkUri::percentDecode(eq < 0 ? pair : pair.left(eq), true) != QLatin1String("profile"))
            kept << pair;
    }
    if (kept.isEmpty())
        return _subscriptionUriWithoutQuery(*uri).toString();
    uri->query = kept.join(QLatin1Char('&'));
    return uri->toString();
}

std::optional<QString> VpnService::_alternateSubscriptionLink(const QString &subLink)
{
    if (auto stable = _stableSubscriptionLinkForLab(subLink); stable && !stable->isEmpty())
        return stable;
    auto uri = ShareLinkUri::tryParse(subLink.trimmed());
    if (!uri)
        return std::nullopt;
    if (const qsizetype at = uri->path.indexOf(QLatin1String("/sub/"));
        at >= 0 && !uri->path.contains(QLatin1String("/sub-lab/"))) {
        uri->path.replace(at, 5, QStringLiteral("/sub-lab/"));
        return uri->toString();
    }
    if (!uri->formQuery().value(u"profile").value_or(QString()).isEmpty())
        return std::nullopt;
    const QString query = uri->query.value_or(QString());
    uri->query = query.isEmpty() ? QStringLiteral("profile=lab") : query + QStringLiteral("&profile=lab");
    return uri->toString();
}

ShareLinkUri VpnService::_subscriptionUriWithoutQuery(const ShareLinkUri &uri)
{
    ShareLinkUri out = uri;
    out.query.reset();
    return out;
}

std::optional<QUrl> VpnService::_standardHttpsSubscriptionFallbackUri(const QUrl &url)
{
    if (url.scheme().toLower() != QLatin1String("https")
        || !containsHost(VpnDeployment::current().standardHttpsAliases(), url.host()))
        return std::nullopt;
    QUrl onUpdateHost = url;
    onUpdateHost.setScheme(QStringLiteral("https"));
    onUpdateHost.setHost(VpnDeployment::updateHost());
    const int port = VpnDeployment::updatePort();
    onUpdateHost.setPort(port == 443 ? -1 : port);
    return onUpdateHost;
}

// --- Fetch -------------------------------------------------------------------

QCoro::Task<QStringList> VpnService::_fetchFromHttpRoute(QUrl url, QString cacheKey, HttpClientFactory factory,
                                                          QString route)
{
    try {
        const std::unique_ptr<HttpClient> client = factory();
        note("vpn.subscription.http.start",
             {{"subLinkHash", str(fingerprint(url.toString(QUrl::FullyEncoded)))},
              {"cacheKey", str(cacheKey)},
              {"route", str(route)}});

        HttpRequestOptions options;
        options.path = url.toString(QUrl::FullyEncoded);
        options.totalTimeout = kRouteTimeout;
        options.maxBodyBytes = kMaxSubscriptionBodyBytes;
        options.decodeBody = false;
        HttpResponse response;
        try {
            response = co_await client->request(options);
        } catch (const HttpClientError &error) {
            if (error.kind() != HttpErrorKind::badResponse || !error.response())
                throw fetchErrorFrom(error);
            response = *error.response(); // a status other than 2xx: read on, refused below
        }

        const QString body = bodyText(response);
        note("vpn.subscription.http.response",
             {{"statusCode", response.statusCode}, {"bodyLength", body.size()}, {"route", str(route)}});
        if (response.statusCode != 200) {
            console(QStringLiteral("VPN: Sub returned %1").arg(response.statusCode));
            throw SubscriptionFetchError(QStringLiteral("bad status"), false);
        }

        const QString trimmed = body.trimmed();
        const QStringList links = _parseSubscriptionBody(trimmed);
        const std::optional<QString> decoded = links.isEmpty() ? _decodeMaybeBase64(trimmed) : std::nullopt;
        note("vpn.subscription.http.parsed",
             {{"statusCode", response.statusCode},
              {"bodyLength", trimmed.size()},
              {"decodedLength", decoded ? decoded->size() : 0},
              {"linkCount", links.size()},
              {"route", str(route)},
              {"isLab", _isLabSubscriptionLink(url.toString())},
              {"bodyHasScheme", trimmed.contains(QLatin1String("://"))},
              {"decodedHasScheme", decoded && decoded->contains(QLatin1String("://"))}});
        if (links.isEmpty())
            co_return QStringList();

        std::exception_ptr cacheFailure;
        try {
            co_await writeCacheEntry(cacheKey, trimmed);
        } catch (...) {
            cacheFailure = std::current_exception();
        }
        if (cacheFailure) {
            // The links stand; only the cache is missing.
            note("vpn.subscription.cache.error",
                 {{"source", str(route)}, {"error", str(_shortDiagnosticError(cacheFailure))}});
        } else {
            console(QStringLiteral("VPN: Cached %1 sub links").arg(links.size()));
            note("vpn.subscription.cache.saved", {{"count", links.size()}, {"route", str(route)}});
        }
        co_return links;
    } catch (...) {
        const SubscriptionFetchError failure = fetchErrorFrom(std::current_exception());
        const QString text = _shortDiagnosticError(failure);
        console(QStringLiteral("VPN: Failed to fetch subscription: ") + text + QStringLiteral(" — trying cache"));
        note("vpn.subscription.http.error", {{"route", str(route)}, {"error", str(text)}});
        throw failure;
    }
}

QCoro::Task<QStringList> VpnService::_fetchFromHttp(QString subLink, QString cacheKey)
{
    const std::optional<QUrl> url = requestUrl(subLink);
    if (!url)
        throw SubscriptionFetchError(QStringLiteral("Invalid subscription URL"), false);
    const std::string hash = str(fingerprint(subLink));

    std::exception_ptr primaryFailure;
    try {
        co_return co_await _fetchFromHttpRoute(*url, cacheKey, directClient, QStringLiteral("primary"));
    } catch (const SubscriptionFetchError &error) {
        if (!error.transport)
            throw;
        primaryFailure = std::current_exception();
    }
    const std::string primaryError = str(_shortDiagnosticError(primaryFailure));

    if (const auto onUpdateHost = _standardHttpsSubscriptionFallbackUri(*url)) {
        note("vpn.subscription.http.standard_https_attempt", {{"subLinkHash", hash}, {"error", primaryError}});
        std::exception_ptr failure;
        try {
            co_return co_await _fetchFromHttpRoute(*onUpdateHost, cacheKey, directClient,
                                                   QStringLiteral("standard-https"));
        } catch (...) {
            failure = std::current_exception();
        }
        note("vpn.subscription.http.standard_https_failed",
             {{"subLinkHash", hash}, {"error", str(_shortDiagnosticError(failure))}});
    }

    if (fallbackSocketUriFor(*url)) {
        note("vpn.subscription.http.fallback_attempt", {{"subLinkHash", hash}, {"error", primaryError}});
        std::exception_ptr failure;
        try {
            co_return co_await _fetchFromHttpRoute(*url, cacheKey, fallbackClient, QStringLiteral("fallback"));
        } catch (...) {
            failure = std::current_exception();
        }
        note("vpn.subscription.http.fallback_failed",
             {{"subLinkHash", hash}, {"error", str(_shortDiagnosticError(failure))}});
        std::rethrow_exception(failure);
    }
    std::rethrow_exception(primaryFailure);
}

QCoro::Task<QStringList> VpnService::_fetchAlternateSubscriptionLinks(QString subLink)
{
    const std::optional<QString> alternate = _alternateSubscriptionLink(subLink);
    if (!alternate)
        co_return QStringList();
    const bool fromLab = _isLabSubscriptionLink(subLink);
    const bool toLab = _isLabSubscriptionLink(*alternate);
    const std::string fromHash = str(fingerprint(subLink));
    const std::string toHash = str(fingerprint(*alternate));
    note("vpn.subscription.http.alternate_attempt",
         {{"fromHash", fromHash}, {"toHash", toHash}, {"fromLab", fromLab}, {"toLab", toLab}});
    std::exception_ptr failure;
    try {
        const QStringList links = co_await _fetchFromHttp(*alternate, _subscriptionCacheKey(*alternate));
        if (links.isEmpty())
            co_return QStringList();
        if (fromLab && !toLab) {
            const QStringList lab = _synthesizeRigaLabLinksFromStableLinks(links);
            co_return lab.isEmpty() ? links : lab;
        }
        co_return links;
    } catch (...) {
        failure = std::current_exception();
    }
    note("vpn.subscription.http.alternate_failed",
         {{"fromHash", fromHash}, {"toHash", toHash}, {"error", str(_shortDiagnosticError(fetchErrorFrom(failure)))}});
    co_return QStringList();
}

// --- Cache -------------------------------------------------------------------

QCoro::Task<QStringList> VpnService::_loadCachedLinks(QString cacheKey, CacheReadOptions options)
{
    std::exception_ptr failure;
    try {
        const auto store = cacheStore();
        const std::optional<QString> body = co_await store->read(cacheKey);
        if (!body || body->isEmpty())
            co_return QStringList();
        const std::optional<QString> savedAtText = co_await store->read(savedAtKey(cacheKey));
        const QStringList links = _parseSubscriptionBody(*body);
        std::optional<qint64> ageSeconds;
        if (savedAtText)
            if (const auto savedAt = isodate::parse(*savedAtText))
                ageSeconds = (Clock::nowMicros() / 1000 - savedAt->toMSecsSinceEpoch()) / 1000;

        if (options.maxAge) {
            const bool stale = (!ageSeconds && !options.allowMissingSavedAt)
                || (ageSeconds && *ageSeconds > options.maxAge->count());
            if (stale) {
                Json data = {{"count", links.size()}, {"hasSavedAt", ageSeconds.has_value()}};
                if (ageSeconds)
                    data["ageSeconds"] = *ageSeconds;
                data["maxAgeSeconds"] = options.maxAge->count();
                note("vpn.subscription.cache.stale", data);
                co_return QStringList();
            }
        }
        if (options.requireFullStableMatrix) {
            const QSet<QString> expected = _expectedStableVelinorEndpoints();
            const QSet<QString> stable = _stableVelinorEndpoints(links);
            if (!stable.contains(expected)) {
                Json data = {{"count", links.size()},
                             {"stableEndpointCount", stable.size()},
                             {"expectedStableEndpointCount", expected.size()}};
                if (ageSeconds)
                    data["ageSeconds"] = *ageSeconds;
                note("vpn.subscription.cache.incomplete", data);
                co_return QStringList();
            }
        }
        console(QStringLiteral("VPN: Using %1 cached sub links").arg(links.size()));
        Json data = {{"count", links.size()}};
        if (ageSeconds)
            data["ageSeconds"] = *ageSeconds;
        data["fastPath"] = options.maxAge.has_value();
        note("vpn.subscription.cache.hit", data);
        co_return links;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = exceptionText(failure);
    console(QStringLiteral("VPN: Cache read error: ") + text);
    note("vpn.subscription.cache.error", {{"error", str(text)}});
    co_return QStringList();
}

QCoro::Task<> VpnService::_saveSubscriptionLinksToCache(QString cacheKey, QStringList links)
{
    if (links.isEmpty())
        co_return;
    std::exception_ptr failure;
    try {
        co_await writeCacheEntry(cacheKey, links.join(QLatin1Char('\n')));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        note("vpn.subscription.cache.error",
             {{"source", "bootstrap"}, {"error", str(_shortDiagnosticError(failure))}});
        co_return;
    }
    note("vpn.subscription.cache.saved", {{"count", links.size()}, {"route", "bootstrap"}});
}

QCoro::Task<QStringList> VpnService::_loadSyntheticLabLinksFromStableCache(QString subLink)
{
    const std::optional<QString> stable = _stableSubscriptionLinkForLab(subLink);
    if (!stable)
        co_return QStringList();
    CacheReadOptions anyAge;
    anyAge.allowMissingSavedAt = true;
    const QStringList source = co_await _loadCachedLinks(_subscriptionCacheKey(*stable), anyAge);
    const QStringList lab = _synthesizeRigaLabLinksFromStableLinks(source);
    if (lab.isEmpty())
        co_return QStringList();
    note("vpn.subscription.lab.synthetic_cache",
         {{"sourceCount", source.size()},
          {"labCount", lab.size()},
          {"labHost", str(VpnDeployment::current().labServer)}});
    co_return lab;
}

QStringList VpnService::_parseBootstrapSubscriptionLinks(const QStringList &links)
{
    if (links.isEmpty())
        return QStringList();
    // Each is one link: one that cannot be read whole (a blank before its
    // label) is left out, never cut down to a link that was not given.
    QStringList whole;
    for (const QString &link : links)
        if (!ProxyLinkShape::blankBeforeLabel(QStringView(link).trimmed()))
            whole << link;
    return _parseSubscriptionBody(whole.join(QLatin1Char('\n')));
}

bool VpnService::_hasUsableBootstrapSubscriptionLinks(const QStringList &links) { return !links.isEmpty(); }

// --- Resolution ----------------------------------------------------------------

QCoro::Task<QStringList> VpnService::_fetchSubscriptionLinks(QString subLink, QStringList bootstrapLinks)
{
    const QString cacheKey = _subscriptionCacheKey(subLink);
    const bool includeExperimental = _isLabSubscriptionLink(subLink);
    const QStringList bootstrap = _parseBootstrapSubscriptionLinks(bootstrapLinks);
    if (subLink.trimmed().isEmpty())
        co_return bootstrap;
    const std::string hash = str(fingerprint(subLink));

    if (_hasUsableBootstrapSubscriptionLinks(bootstrap)) {
        note("vpn.subscription.bootstrap.hit",
             {{"subLinkHash", hash}, {"count", bootstrap.size()}, {"includeExperimental", includeExperimental}});
        detachLogged(_saveSubscriptionLinksToCache(cacheKey, bootstrap), "vpn.subscription.bootstrap_save");
        detachLogged(refreshAfterBootstrap(subLink, cacheKey), "vpn.subscription.bootstrap_refresh");
        co_return bootstrap;
    }

    CacheReadOptions fresh;
    fresh.maxAge = kCacheFastPathMaxAge;
    fresh.requireFullStableMatrix = true;
    QStringList cached = co_await _loadCachedLinks(cacheKey, fresh);
    if (!cached.isEmpty()) {
        note("vpn.subscription.cache.used", cacheUsed(cached.size(), "background"));
        detachLogged(refreshQuietly(subLink, cacheKey), "vpn.subscription.background_refresh");
        co_return cached;
    }
    CacheReadOptions unstamped = fresh;
    unstamped.allowMissingSavedAt = true;
    cached = co_await _loadCachedLinks(cacheKey, unstamped);
    if (!cached.isEmpty()) {
        Json data = cacheUsed(cached.size(), "background");
        data["reason"] = "missing_saved_at_full_matrix";
        note("vpn.subscription.cache.used", data);
        detachLogged(refreshQuietly(subLink, cacheKey), "vpn.subscription.background_refresh");
        co_return cached;
    }

    // The fetch starts before the unlimited cache read.
    QCoro::Task<std::optional<QStringList>> fetch = settledFetch(subLink, cacheKey);
    const QStringList anyCached = co_await _loadCachedLinks(cacheKey);
    if (!anyCached.isEmpty()) {
        const auto answer = co_await withTimeout(std::move(fetch), kCacheGrace, u"vpn.subscription.fetch");
        if (answer && *answer && !(*answer)->isEmpty())
            co_return **answer;
        const bool answeredEmpty = answer && *answer;
        Json data = cacheUsed(anyCached.size(), "in_flight");
        data["reason"] = answeredEmpty ? "http_empty" : "http_slow_or_failed";
        data["graceMs"] = qint64(kCacheGrace.count());
        note("vpn.subscription.cache.used", data);
        co_return anyCached;
    }

    const std::optional<QStringList> fetched = co_await std::move(fetch);
    if (fetched) {
        if (!fetched->isEmpty())
            co_return *fetched;
        if (_isManagedVelinorSubscriptionLink(subLink)) {
            const QStringList alternate = co_await _fetchAlternateSubscriptionLinks(subLink);
            if (!alternate.isEmpty())
                co_return alternate;
        }
    }
    if (includeExperimental) {
        const QStringList lab = co_await _loadSyntheticLabLinksFromStableCache(subLink);
        if (!lab.isEmpty())
            co_return lab;
    }
    co_return anyCached.isEmpty() ? bootstrap : anyCached;
}

QCoro::Task<QStringList> VpnService::_loadServerProbeLinks(QString subLink)
{
    if (_serverProbeLinksSubLink == subLink && !_serverProbeLinks.isEmpty() && _serverProbeLinksAtMs
        && Clock::elapsedMs() - *_serverProbeLinksAtMs <= std::chrono::milliseconds(kProbeLinksMaxAge).count())
        co_return QStringList(_serverProbeLinks); // a copy: co_return moves from a member
    if (_serverProbeLinksSubLink != subLink || !_serverProbeLinksLoad) {
        _serverProbeLinksSubLink = subLink;
        _serverProbeLinksLoad = std::make_shared<SharedTask<QStringList>>();
    }
    // Joins the load in flight, or starts it.
    const std::shared_ptr<SharedTask<QStringList>> load = _serverProbeLinksLoad;
    const QStringList bootstrap = _lastSubLink == subLink ? _lastAppConnectionLinks : QStringList();
    QCoro::Task<QStringList> joined =
        load->run([self = QPointer<VpnService>(this), subLink, bootstrap, weak = std::weak_ptr(load)] {
            return _runServerProbeLinksLoad(self, subLink, bootstrap, weak);
        });
    co_return co_await std::move(joined);
}

QCoro::Task<QStringList> VpnService::_runServerProbeLinksLoad(QPointer<VpnService> self, QString subLink,
                                                              QStringList bootstrap,
                                                              std::weak_ptr<SharedTask<QStringList>> load)
{
    QStringList links;
    try {
        links = co_await _fetchSubscriptionLinks(subLink, bootstrap);
    } catch (...) {
        // Never expected: the resolution answers every failure with no links.
    }
    if (self) {
        if (self->_serverProbeLinksSubLink == subLink) {
            self->_serverProbeLinks = links;
            self->_serverProbeLinksAtMs = Clock::elapsedMs();
        }
        if (self->_serverProbeLinksLoad == load.lock())
            self->_serverProbeLinksLoad.reset();
    }
    co_return links;
}
