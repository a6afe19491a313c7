// IP rules for the domains of the user's proxy and direct rules, so that a
// connection without a name still takes the rule's route. Looked up before
// each connect and never stored.
#include "services/vpn_service.h"

#include "platform/host_resolver.h"
#include "services/diagnostic_log_service.h"

#include <QHostAddress>

using vless_json::str;

namespace ip_hints {

// Rules that name a domain and send it somewhere (not blocked).
bool isRoutedDomainRule(const CustomRoutingRule &rule)
{
    return rule.target == CustomRoutingTarget::domain && rule.type != CustomRoutingType::block;
}

// Takes IPv4 and IPv6 text alike. _customRoutingDomainsToResolve uses it to leave out rule values
// that are already an address, as those need no lookup.
bool parsesAsAddress(const QString &text)
{
    QHostAddress address;
    return address.setAddress(text);
}

// The protocol test comes first because _isPublicInternetEndpoint also answers true for plain
// names and for many IPv6 addresses, while the "/32" that the hint builder appends fits a single
// IPv4 address only.
bool isPublicIpv4(const QString &text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol
        && VpnService::_isPublicInternetEndpoint(text);
}

// The result of one lookup: the addresses, or why there are none.
struct HintLookup {
    QStringList addresses;
    // Empty means the lookup succeeded; the caller tests this text and not the address list.
    QString error;
};

// Never throws, so a lookup given up still ends quietly.
QCoro::Task<HintLookup> lookUp(std::shared_ptr<HostResolver> resolver, QString domain)
{
    HintLookup result;
    try {
        result.addresses = co_await resolver->lookupIpv4(domain);
    } catch (const std::exception &error) {
        result.error = QString::fromUtf8(error.what());
        // A blank message would read as success to the caller, so it is replaced by a fixed text.
        if (result.error.trimmed().isEmpty())
            result.error = QStringLiteral("lookup failed");
    }
    co_return result;
}

} // namespace ip_hints

bool VpnService::_isPublicInternetEndpoint(const QString &host)
{
    const QString name = host.toLower();
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return false;
    QHostAddress address;
    if (!address.setAddress(name))
        return true;
    // Tested before the family is looked at, so it covers IPv6 as well; the ranges further down
    // are IPv4 only.
    if (address.isLoopback() || address.isLinkLocal() || address.isMulticast())
        return false;
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return true;
    for (const auto &[network, prefix] : {std::pair{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}})
        if (address.isInSubnet(QHostAddress(QLatin1String(network)), prefix))
            return false;
    return true;
}

QCoro::Task<QList<CustomRoutingRule>> VpnService::_resolveCustomRoutingIpHintRules(QList<CustomRoutingRule> rules,
                                                                                  qint64 connectAttemptId)
{
    const QStringList domains = _customRoutingDomainsToResolve(rules);
    if (domains.isEmpty())
        co_return QList<CustomRoutingRule>();

    // The resolver stays alive for lookups still running after this returns.
    const std::shared_ptr<HostResolver> resolver = _hostResolver;
    // Holds only domains that gave at least one usable address, in the order of the rules.
    QList<std::pair<QString, QStringList>> resolved;
    for (const QString &domain : domains) {
        // Lookups run one after another, each with its own limit, so three silent domains hold up
        // the connect for up to three times kIpHintLookupLimit.
        const auto lookup =
            co_await withTimeout(ip_hints::lookUp(resolver, domain), kIpHintLookupLimit, u"vpn.routing.ip_hint_lookup");
        const QString error = !lookup ? QStringLiteral("Lookup timed out after %1 ms").arg(kIpHintLookupLimit.count())
                                      : lookup->error;
        // A failed or late lookup costs only its own domain: it is logged and the loop goes on, so
        // the connect proceeds with fewer hints.
        if (!error.isEmpty()) {
            Json data = Json::object();
            data["connectAttemptId"] = connectAttemptId;
            data["domain"] = str(domain);
            data["error"] = str(_shortDiagnosticError(error));
            logEventIfOpen("vpn.routing.custom_ip_hint_failed", data);
            continue;
        }
        QStringList addresses;
        for (const QString &address : lookup->addresses) {
            // The limit counts accepted addresses, so private ones that are skipped below use up
            // no place.
            if (addresses.size() == kIpHintsPerDomain)
                break;
            if (_isPublicInternetEndpoint(address))
                addresses << address;
        }
        if (!addresses.isEmpty())
            resolved.append({domain, addresses});
    }

    // Built from the rules and not from the domain list, because several rules can share one
    // domain that was looked up once.
    const QList<CustomRoutingRule> hints = _customRoutingIpHintRulesFromResolved(rules, resolved);
    if (!hints.isEmpty()) {
        Json resolvedDomains = Json::array();
        for (const auto &[domain, addresses] : resolved)
            resolvedDomains.push_back(str(domain));
        Json summaries = Json::array();
        for (const CustomRoutingRule &hint : hints) {
            Json summary = Json::object();
            summary["value"] = str(hint.value);
            summary["type"] = str(customRoutingTypeName(hint.type));
            summary["target"] = str(customRoutingTargetName(hint.target));
            summary["label"] = str(hint.label);
            summaries.push_back(std::move(summary));
        }
        Json data = Json::object();
        data["connectAttemptId"] = connectAttemptId;
        data["count"] = hints.size();
        data["domains"] = std::move(resolvedDomains);
        data["hints"] = std::move(summaries);
        logEventIfOpen("vpn.routing.custom_ip_hints", data);
    }
    co_return hints;
}

// Returns each domain once, in rule order, in the normalized form that
// _customRoutingIpHintRulesFromResolved later searches for.
QStringList VpnService::_customRoutingDomainsToResolve(const QList<CustomRoutingRule> &rules)
{
    QStringList domains;
    for (const CustomRoutingRule &rule : rules) {
        if (!ip_hints::isRoutedDomainRule(rule))
            continue;
        const QString domain = CustomRoutingRule::normalizeDomainRuleValue(rule.value);
        // A name without a dot, such as "printer", is skipped. An IPv4 value has dots too, so it
        // needs the separate address test.
        if (domain.isEmpty() || !domain.contains(QLatin1Char('.')) || ip_hints::parsesAsAddress(domain))
            continue;
        if (!domains.contains(domain))
            domains << domain;
    }
    return domains;
}

QList<CustomRoutingRule> VpnService::_customRoutingIpHintRulesFromResolved(
    const QList<CustomRoutingRule> &rules, const QList<std::pair<QString, QStringList>> &resolved)
{
    QList<CustomRoutingRule> hints;
    QSet<QString> seen;
    for (const CustomRoutingRule &rule : rules) {
        if (!ip_hints::isRoutedDomainRule(rule))
            continue;
        const QString domain = CustomRoutingRule::normalizeDomainRuleValue(rule.value);
        // The match is by exact text, so the rule value must be normalized here just as it was
        // when the domains were collected; otherwise the rule would get no hint.
        const auto entry = std::find_if(resolved.begin(), resolved.end(),
                                        [&domain](const auto &item) { return item.first == domain; });
        if (entry == resolved.end())
            continue;
        for (const QString &address : entry->second) {
            if (!ip_hints::isPublicIpv4(address))
                continue;
            const QString range = address + QStringLiteral("/32");
            // Two domains on one address with the same type give one hint, labelled with the first
            // domain. A proxy rule and a direct rule on that address have different keys, so both
            // hints stay, in rule order.
            const QString key = customRoutingTypeName(rule.type) + QLatin1Char('|') + range;
            if (seen.contains(key))
                continue;
            seen.insert(key);
            CustomRoutingRule hint(range, rule.type, CustomRoutingTarget::ip);
            hint.label = QStringLiteral("IP ") + domain;
            hints << hint;
        }
    }
    return hints;
}
