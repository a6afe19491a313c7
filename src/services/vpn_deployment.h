// Where the VPN service's own subscriptions and servers live: the hosts that
// serve subscriptions and the fixed server addresses. Taken from the build
// settings; tests point them elsewhere.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

struct VpnDeployment {
    // With the update host (the backend's primary host), the four hosts whose
    // subscriptions are the service's own.
    QString apiHost;
    QString bareDomain;
    QString secondDomain;
    // Two server addresses whose subscriptions the update host also serves.
    QStringList subscriptionAddresses;
    // The ten stable server addresses: the catalogue's five country hosts first.
    QStringList stableAddresses;
    QString labServer;
    // The server name the XHTTP lab link presents.
    QString xhttpLabSni;

    // Roles in the automatic choice. Among the stable addresses: the primary
    // address, the US alternate address and the preferred addresses A, B, C.
    QString primaryAddress;
    QString usAlternateAddress;
    QStringList autoPreferredAddresses; // A, B, C
    // Outside the stable set: an address never chosen automatically, and a
    // second host name of the CDN front.
    QString excludedAutoAddress;
    QString secondaryCdnHost;
    // A short domain that, in a link's label, marks an alternate-port link.
    QString altPortKeywordDomain;

    // The engine document's DNS-over-HTTPS resolver (IPv4 address, TLS name)
    // and the connectivity-check URL of its latency-tested group.
    QString dohAddress;
    QString dohServerName;
    QString checkUrl;
    // Connectivity checks of delay probes (answer 204): the first is the one
    // the engine's controller measures a proxy's delay with and is always
    // tried first; the second is the white-list probes' fallback.
    QString delayTestUrl;
    QString fallbackDelayTestUrl;

    // Hosts of the readiness probes after a connect, by role (the API host
    // is apiHost): a major Russian portal; five marketplace hosts; three
    // video-service hosts; ten Steam hosts; the web host of a foreign chat
    // service; the API and static-asset hosts of a foreign AI service.
    QString readinessPortalHost;
    QStringList readinessMarketplaceHosts;
    QStringList readinessMediaHosts;
    QStringList readinessSteamHosts;
    QString readinessChatHost;
    QStringList readinessAiHosts;
    // Their ports: the API host's, and every other fixed target's.
    int readinessApiPort = 8443;
    int readinessWebPort = 443;

    // The engine's own loopback ports as the generated document asks for
    // them: the mixed inbound's and the controller's.
    int mixedInboundPort = 2080;
    int controllerPort = 9090;

    // The developer network lab's seven addresses, fetched through each entry
    // in this order: the CDN's 204 check, the service's current and new API
    // (version path), the AI chat site, the voice chat's gateway API, the
    // messenger's site, the video site's 204 check.
    QStringList networkLabUrls;

    // The update host: the backend's primary host.
    static QString updateHost();
    // The update host's port: the primary's effective port (443 in release).
    static int updatePort();
    // The API host, the update host, the bare domain and the second domain.
    QStringList managedHosts() const;
    // The five hosts served again on the update host: the API host, the bare
    // domain, the second domain and the two subscription addresses.
    QStringList standardHttpsAliases() const;

    static const VpnDeployment &current();
    // Replaces the deployment for this process; nothing restores the build's.
    static void setForTesting(std::optional<VpnDeployment> deployment);
};
