/*
 * Gathers the build's host names, addresses, ports and check URLs into one record and hands it out
 * through current(). The record is built on first use and kept for the process, but an override
 * set for tests goes before it. The update host and port are not part of the record: they are read
 * from the current backend endpoints at each call.
 */
#include "services/vpn_deployment.h"

#include "core/build_settings.h"
#include "models/vpn_server.h"
#include "services/fallback_route_client.h"

namespace {

// Splits at semicolons, trims the items and drops blank ones, keeping the order: " a ; ;b;" gives
// "a" and "b".
QStringList settingList(const char *text)
{
    QStringList out;
    for (const QString &item : QString::fromUtf8(text).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!item.trimmed().isEmpty())
            out << item.trimmed();
    return out;
}

VpnDeployment buildDeployment()
{
    using namespace velinor::build;
    // The mixed inbound and controller ports are not assigned below and keep the defaults of the
    // struct.
    VpnDeployment deployment;
    deployment.apiHost = QString::fromUtf8(kServiceApiHost);
    deployment.bareDomain = QString::fromUtf8(kBareDomain);
    deployment.secondDomain = QString::fromUtf8(kSecondDomain);
    deployment.subscriptionAddresses = settingList(kSubscriptionAddresses);
    for (const char *code : {"AT", "NL", "DE", "FI", "US"})
        deployment.stableAddresses << VpnServer::countryHost(QLatin1String(code));
    deployment.stableAddresses << settingList(kExtraStableAddresses);
    deployment.labServer = QString::fromUtf8(kLabServer);
    deployment.xhttpLabSni = QString::fromUtf8(kXhttpLabSni);
    deployment.primaryAddress = QString::fromUtf8(kPrimaryAddress);
    deployment.usAlternateAddress = QString::fromUtf8(kUsAlternateAddress);
    deployment.autoPreferredAddresses = settingList(kAutoPreferredAddresses);
    deployment.excludedAutoAddress = QString::fromUtf8(kExcludedAutoAddress);
    deployment.secondaryCdnHost = QString::fromUtf8(kSecondaryCdnHost);
    deployment.altPortKeywordDomain = QString::fromUtf8(kAltPortKeywordDomain);
    deployment.dohAddress = QString::fromUtf8(kDohAddress);
    deployment.dohServerName = QString::fromUtf8(kDohServerName);
    deployment.checkUrl = QString::fromUtf8(kCheckUrl);
    deployment.delayTestUrl = QString::fromUtf8(kDelayTestUrl);
    deployment.fallbackDelayTestUrl = QString::fromUtf8(kFallbackDelayTestUrl);
    deployment.readinessPortalHost = QString::fromUtf8(kReadinessPortalHost);
    deployment.readinessMarketplaceHosts = settingList(kReadinessMarketplaceHosts);
    deployment.readinessMediaHosts = settingList(kReadinessMediaHosts);
    deployment.readinessSteamHosts = settingList(kReadinessSteamHosts);
    deployment.readinessChatHost = QString::fromUtf8(kReadinessChatHost);
    deployment.readinessAiHosts = settingList(kReadinessAiHosts);
    deployment.readinessApiPort = kReadinessApiPort;
    deployment.readinessWebPort = kReadinessWebPort;
    deployment.networkLabUrls = settingList(kNetworkLabUrls);
    return deployment;
}

// The one slot that current() reads and setForTesting() writes. Being local to the function, it
// exists from the first call on, whatever the order of static initialization.
std::optional<VpnDeployment> &deploymentOverride()
{
    static std::optional<VpnDeployment> slot;
    return slot;
}

} // namespace

QString VpnDeployment::updateHost() { return BackendEndpoints::current().primary.host(); }

int VpnDeployment::updatePort() { return effectivePortFor(BackendEndpoints::current().primary); }

QStringList VpnDeployment::managedHosts() const { return {apiHost, updateHost(), bareDomain, secondDomain}; }

// Unlike managedHosts(), this leaves out the update host itself.
QStringList VpnDeployment::standardHttpsAliases() const
{
    return QStringList{apiHost, bareDomain, secondDomain} + subscriptionAddresses;
}

// The returned reference should not be kept across setForTesting(), which may change or end the
// object behind it.
const VpnDeployment &VpnDeployment::current()
{
    if (deploymentOverride())
        return *deploymentOverride();
    static const VpnDeployment deployment = buildDeployment();
    return deployment;
}

// An empty optional clears the override, and current() then returns the build's record again.
void VpnDeployment::setForTesting(std::optional<VpnDeployment> deployment)
{
    deploymentOverride() = std::move(deployment);
}
