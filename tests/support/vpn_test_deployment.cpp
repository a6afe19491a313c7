/*
 * Installs fixed deployment values for the whole test process and builds share links as text. Both
 * draw on the same small address helpers, so a link written to one of them meets the role which
 * the deployment gives that address. Install the deployment before running code that reads the
 * current one.
 */
#include "support/vpn_test_deployment.h"

#include "services/vpn_deployment.h"

namespace vpn_test {

QString address(int n) { return QStringLiteral("198.51.100.%1").arg(n); }

void useTestDeployment()
{
    VpnDeployment deployment;
    deployment.apiHost = QStringLiteral("panel.test.example");
    deployment.bareDomain = QStringLiteral("test.example");
    deployment.secondDomain = QStringLiteral("vpn.test.example");
    for (int n = 1; n <= 10; ++n)
        deployment.stableAddresses << address(n);
    deployment.labServer = lab();
    deployment.xhttpLabSni = QStringLiteral("www.portal.example");
    deployment.primaryAddress = primary();
    deployment.usAlternateAddress = usAlternate();
    deployment.autoPreferredAddresses = {addressA(), addressB(), addressC()};
    deployment.excludedAutoAddress = excluded();
    deployment.secondaryCdnHost = secondaryCdn();
    deployment.altPortKeywordDomain = QStringLiteral("ya.example");
    deployment.dohAddress = QStringLiteral("9.9.9.9");
    deployment.dohServerName = QStringLiteral("dns.quad9.net");
    deployment.checkUrl = QStringLiteral("https://www.gstatic.com/generate_204");
    // The engine ports a bench of the fake engine gave it stay.
    deployment.mixedInboundPort = VpnDeployment::current().mixedInboundPort;
    // Both ports are read from the current deployment before the next call replaces it.
    deployment.controllerPort = VpnDeployment::current().controllerPort;
    VpnDeployment::setForTesting(deployment);
}

QString primary() { return address(1); }
QString addressA() { return address(6); }
QString addressB() { return address(7); }
QString addressC() { return address(8); }
QString usAlternate() { return address(9); }
// Numbers 20 and 30 lie outside the stable list, which ends at 10, so these two addresses never
// match a stable one.
QString excluded() { return address(20); }
QString lab() { return address(30); }
QString secondaryCdn() { return QStringLiteral("cdn2.test.example"); }

QString vless(const QString &host, int port, const QString &query, const QString &fragment)
{
    // An IPv6 address needs brackets to keep its colons apart from the port: 2001:db8::1 with port
    // 443 becomes [2001:db8::1]:443.
    const bool ipv6 = host.contains(QLatin1Char(':'));
    // The query is filled in last, so percent escapes in it, such as %2F, are not taken for
    // placeholders. Neither the query nor the fragment is encoded here, so callers pass them ready
    // for a URL.
    QString link = QStringLiteral("vless://%1@%2:%3?%4")
                       .arg(kUuid, ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host)
                       .arg(port)
                       .arg(query);
    if (!fragment.isEmpty())
        link += QLatin1Char('#') + fragment;
    return link;
}

QString reality(const QString &host, int port, const QString &fragment)
{
    return vless(host, port,
                 QStringLiteral("type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=%1&sid=6ba85179"
                                "&flow=xtls-rprx-vision")
                     .arg(kRealityKey),
                 fragment);
}

QString shadowsocks(const QString &host) { return QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@%1:8388#SS").arg(host); }

} // namespace vpn_test
