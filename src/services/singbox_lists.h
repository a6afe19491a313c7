// The built-in lists of the engine document's routing: Russian domains and
// networks that go direct, the messenger's networks that go through the
// tunnel, US streaming domains, the game store's content hosts, and the
// service's own endpoints that must never loop through the tunnel.
#pragma once

#include <QString>
#include <QStringList>

namespace singbox_lists {

// 61 suffixes: the four Russian country-code domains, then 57 domains of
// major Russian online services.
const QStringList &russianDomainSuffixes();
// 12 brand words of major Russian services (DNS rules only).
const QStringList &russianDomainKeywords();
// 38 IPv4 ranges of Russian networks.
const QStringList &russianIpv4Cidrs();
// 11 IPv4 ranges and 3 domain suffixes of the messenger.
const QStringList &telegramIpv4Cidrs();
const QStringList &telegramDomainSuffixes();
// 15 domain suffixes of US video and music streaming services.
const QStringList &usStreamingDomainSuffixes();
// 3 content delivery hosts of the game store.
const QStringList &steamCdnHosts();
// The game store's primary domain: in a preset's domain list it brings the
// content hosts along.
QString steamTriggerDomain();
// Any path with a folder "steamapps" holding a folder "common", either slash.
QString steamLibraryPathPattern();
// 12 ranges: the ten stable server addresses and the excluded automatic
// address as /32, then 127.0.0.1/32.
QStringList endpointDirectCidrs();

} // namespace singbox_lists
