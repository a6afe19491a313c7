// The backend's routes: address arithmetic for the fixed-IP, legacy-domain and
// CDN routes, and the HTTP clients that never use a proxy.
#pragma once

#include "services/http_client.h"

#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <memory>
#include <optional>

// The backend's four base addresses and the extra certificate authorities the
// build trusts. Taken from the build settings; tests point them at loopback.
struct BackendEndpoints {
    QUrl primary;
    QUrl fixedIp;
    QUrl legacyDomain;
    QUrl cdn;
    QList<QSslCertificate> extraCaCertificates;

    static const BackendEndpoints &current();
    // The build's endpoints, trusting the certificates of the file that the
    // environment variable `caVariable` names; an empty name reads none.
    static BackendEndpoints fromBuild(const QString &caVariable);
    // Replaces the endpoints for this process; nothing restores the build's.
    static void setForTesting(std::optional<BackendEndpoints> endpoints);
};

// The port of an address: its own, or 443 for https and 80 for http.
int effectivePortFor(const QUrl &address);
// The fixed-IP socket address for an address on the primary API host.
std::optional<QUrl> fallbackSocketUriFor(const QUrl &address);
// The same request address on the legacy-domain host.
std::optional<QUrl> legacyDomainFallbackUriFor(const QUrl &address);
// The same request address on the CDN fallback host.
std::optional<QUrl> cdnFallbackUriFor(const QUrl &address);
// The proxy rule for every address.
QString directProxyFor(const QUrl &address);

// A client that never uses a proxy and trusts the build's extra authorities.
std::unique_ptr<HttpClient> createDirectHttpClient(HttpClientSettings settings = {});
// A direct client whose connections to the primary API host go to the fixed IP
// while the request, SNI and the certificate check keep the primary host name.
std::unique_ptr<HttpClient> createFallbackRouteHttpClient(HttpClientSettings settings = {});
// Where a fixed-IP route connection for a request address goes: the fixed-IP
// socket address when the address is on the primary host, else the address.
QUrl fallbackRouteConnectionTarget(const QUrl &address);
