/*
 * Maps request addresses on the primary API host to the backend's other routes and builds the HTTP
 * clients that use them. Each mapping first compares scheme, host and port with the current
 * endpoints and gives nothing for a foreign address. The fixed-IP route changes only where the
 * socket connects, while the legacy and CDN routes give a new request address. The endpoints come
 * from the build settings on first use, unless an override is set.
 */
#include "services/fallback_route_client.h"

#include "core/build_settings.h"

namespace {

// Port 443 is left unset in the address; effectivePortFor() turns the missing port back into 443.
QUrl baseAddress(const QString &host, int port)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    if (port != 443)
        url.setPort(port);
    return url;
}

std::optional<BackendEndpoints> &overrideSlot()
{
    static std::optional<BackendEndpoints> slot;
    return slot;
}

// Ports are compared by their effective value, so an address that spells out 443 matches a primary
// address that has no port.
bool isOnPrimaryHost(const QUrl &address)
{
    const QUrl &primary = BackendEndpoints::current().primary;
    return address.isValid() && address.scheme().toLower() == primary.scheme().toLower()
        && address.host().compare(primary.host(), Qt::CaseInsensitive) == 0
        && effectivePortFor(address) == effectivePortFor(primary);
}

std::optional<QUrl> onOtherBase(const QUrl &address, const QUrl &base)
{
    if (!isOnPrimaryHost(address))
        return std::nullopt;
    QUrl mapped;
    mapped.setScheme(base.scheme());
    mapped.setUserInfo(base.userInfo());
    mapped.setHost(base.host());
    mapped.setPort(effectivePortFor(base));
    // Path, query and fragment are copied in encoded form: an escaped slash (%2F) stays escaped
    // and does not become a path separator.
    mapped.setPath(address.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    if (address.hasQuery())
        mapped.setQuery(address.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    if (address.hasFragment())
        mapped.setFragment(address.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
    return mapped;
}

} // namespace

const BackendEndpoints &BackendEndpoints::current()
{
    if (overrideSlot())
        return *overrideSlot();
    // Built once, by the first call that finds no override; later changes to the environment
    // variable are not seen.
    static const BackendEndpoints endpoints = fromBuild(QString::fromUtf8(velinor::build::kTrustedCaEnvironment));
    return endpoints;
}

BackendEndpoints BackendEndpoints::fromBuild(const QString &caVariable)
{
    using namespace velinor::build;
    BackendEndpoints endpoints;
    const int port = kApiPort;
    // The legacy and CDN hosts serve on 8443; a build with its own API port
    // (the local trial) serves every route on that port.
    const int secondaryPort = port == 443 ? 8443 : port;
    endpoints.primary = baseAddress(QString::fromUtf8(kApiHost), port);
    endpoints.fixedIp = baseAddress(QString::fromUtf8(kFixedIp), port);
    endpoints.legacyDomain = baseAddress(QString::fromUtf8(kLegacyHost), secondaryPort);
    endpoints.cdn = baseAddress(QString::fromUtf8(kCdnHost), secondaryPort);
    const QString caFile = caVariable.isEmpty() ? QString() : qEnvironmentVariable(caVariable.toLocal8Bit().constData());
    if (!caFile.isEmpty())
        endpoints.extraCaCertificates = QSslCertificate::fromPath(caFile, QSsl::Pem);
    return endpoints;
}

void BackendEndpoints::setForTesting(std::optional<BackendEndpoints> endpoints)
{
    overrideSlot() = std::move(endpoints);
}

int effectivePortFor(const QUrl &address)
{
    const int port = address.port();
    // QUrl gives -1 when the address names no port.
    if (port >= 0)
        return port;
    const QString scheme = address.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return 0;
}

std::optional<QUrl> fallbackSocketUriFor(const QUrl &address)
{
    if (!isOnPrimaryHost(address))
        return std::nullopt;
    const QUrl &fixed = BackendEndpoints::current().fixedIp;
    // Only scheme, host and port are filled in: HttpClient takes just the host and port from this
    // and keeps the request's own path and query.
    QUrl socket;
    socket.setScheme(fixed.scheme());
    socket.setHost(fixed.host());
    socket.setPort(effectivePortFor(fixed));
    return socket;
}

std::optional<QUrl> legacyDomainFallbackUriFor(const QUrl &address)
{
    return onOtherBase(address, BackendEndpoints::current().legacyDomain);
}

std::optional<QUrl> cdnFallbackUriFor(const QUrl &address)
{
    return onOtherBase(address, BackendEndpoints::current().cdn);
}

QString directProxyFor(const QUrl &) { return QStringLiteral("DIRECT"); }

QUrl fallbackRouteConnectionTarget(const QUrl &address)
{
    return fallbackSocketUriFor(address).value_or(address);
}

std::unique_ptr<HttpClient> createDirectHttpClient(HttpClientSettings settings)
{
    // HttpClient itself never uses a proxy (the "DIRECT" rule for every address).
    settings.extraCaCertificates += BackendEndpoints::current().extraCaCertificates;
    return std::make_unique<HttpClient>(std::move(settings));
}

std::unique_ptr<HttpClient> createFallbackRouteHttpClient(HttpClientSettings settings)
{
    // Asked anew for each redirect hop, so a hop that leaves the primary host gets nothing here
    // and connects to its own address.
    settings.connectionTarget = [](const QUrl &address) -> std::optional<QUrl> {
        return fallbackSocketUriFor(address);
    };
    return createDirectHttpClient(std::move(settings));
}
