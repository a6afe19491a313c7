/*
 * Runs domain routing rules through VpnService's address lookup and checks the address rules, the
 * lookups made and the events logged. A test scripts the fake resolver first, then hands rules to
 * Fixture::resolve, which waits for the coroutine to end, and reads the results after that. The
 * resolver is shared between test and service, so its lookup list shows what was asked. Two tests
 * do without the fixture: the static check for public endpoints and the system resolver asked for
 * localhost. The clock is reset after each test, as one of them shrinks delays.
 */
#include "core/clock.h"
#include "platform/host_resolver.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_host_resolver.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QTest>

using namespace std::chrono_literals;

// Lets QTest carry lists of this type in a data column, through addColumn and QFETCH.
Q_DECLARE_METATYPE(CustomRoutingRule)

namespace {

CustomRoutingRule domainRule(const QString &value, CustomRoutingType type = CustomRoutingType::proxy)
{
    return CustomRoutingRule(value, type, CustomRoutingTarget::domain);
}

// "value type target label" of each hint (path and icon stay empty).
QStringList summary(const QList<CustomRoutingRule> &hints)
{
    QStringList out;
    // Path and icon are joined straight onto the label, so a hint that filled either of them would
    // fail the comparison without a column of its own.
    for (const CustomRoutingRule &hint : hints)
        out << QStringLiteral("%1 %2 %3 %4%5")
                   .arg(hint.value, customRoutingTypeName(hint.type), customRoutingTargetName(hint.target), hint.label,
                        hint.path + hint.iconBase64);
    return out;
}

QStringList publicAddresses(int count)
{
    QStringList out;
    for (int n = 1; n <= count; ++n)
        out << QStringLiteral("93.184.216.%1").arg(n);
    return out;
}

// Members are built top down and destroyed in reverse, so the test home exists before the service
// and outlives it. The test keeps its own share of the resolver to script answers and read the
// lookups.
struct Fixture {
    TestHome home;
    std::shared_ptr<FakeHostResolver> resolver = std::make_shared<FakeHostResolver>();
    VpnService service{resolver};

    QList<CustomRoutingRule> resolve(const QList<CustomRoutingRule> &rules)
    {
        // The 42 is the connect attempt's id; it comes back as "connectAttemptId" in the events
        // checked below.
        return awaitValue(service._resolveCustomRoutingIpHintRules(rules, 42));
    }
};

} // namespace

class TstIpHints : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test and each data row, even when a failed check has left the test early,
    // which a reset at the end of the test body would miss.
    void cleanup() { Clock::resetForTesting(); }

    void nothingToLookUp_data()
    {
        QTest::addColumn<QList<CustomRoutingRule>>("rules");
        QTest::newRow("no rules") << QList<CustomRoutingRule>();
        // The second rule's value looks like a domain, but its target is ip: the target decides
        // whether a rule is looked up, not the text.
        QTest::newRow("process and ip rules")
            << QList<CustomRoutingRule>{CustomRoutingRule(QStringLiteral("game.exe"), CustomRoutingType::proxy, CustomRoutingTarget::process),
                                        CustomRoutingRule(QStringLiteral("chat.example.org"), CustomRoutingType::proxy, CustomRoutingTarget::ip)};
        QTest::newRow("block rules") << QList<CustomRoutingRule>{domainRule(QStringLiteral("ads.example.net"), CustomRoutingType::block)};
        // Values that leave no domain with a dot in it: literal addresses of both families, a bare
        // label, and a wildcard and a scheme with nothing behind them.
        QTest::newRow("addresses and single labels")
            << QList<CustomRoutingRule>{domainRule(QStringLiteral("93.184.216.34")), domainRule(QStringLiteral("[2001:db8::1]")),
                                        domainRule(QStringLiteral("intranet")), domainRule(QStringLiteral("*.")),
                                        domainRule(QStringLiteral("http://"))};
    }
    void nothingToLookUp()
    {
        QFETCH(QList<CustomRoutingRule>, rules);
        Fixture f;
        QVERIFY(f.resolve(rules).isEmpty());
        QVERIFY(f.resolver->lookups.isEmpty());
        QVERIFY(loggedEvents(QStringLiteral("vpn.routing.custom_ip_hint")).isEmpty());
    }

    void hintsFollowTheirRules()
    {
        Fixture f;
        f.resolver->answer(QStringLiteral("chat.example.org"), {QStringLiteral("93.184.216.34"), QStringLiteral("10.1.2.3")});
        f.resolver->answer(QStringLiteral("mirror.example.org"), {QStringLiteral("93.184.216.34"), QStringLiteral("93.184.216.40")});
        const QList<CustomRoutingRule> hints = f.resolve({
            domainRule(QStringLiteral("https://Chat.Example.org/path")),
            domainRule(QStringLiteral("*.chat.example.org")),
            domainRule(QStringLiteral("chat.example.org"), CustomRoutingType::direct),
            domainRule(QStringLiteral("mirror.example.org")),
        });
        // One lookup per domain; both types for the same domain; an address
        // already hinted for the type keeps the first domain's label.
        QCOMPARE(f.resolver->lookups, QStringList({"chat.example.org", "mirror.example.org"}));
        QCOMPARE(summary(hints), QStringList({"93.184.216.34/32 proxy ip IP chat.example.org",
                                              "93.184.216.34/32 direct ip IP chat.example.org",
                                              "93.184.216.40/32 proxy ip IP mirror.example.org"}));
        const QList<Json> events = loggedEvents(QStringLiteral("vpn.routing.custom_ip_hints"));
        QCOMPARE(events.size(), 1);
        // The dump is compared as text, so a change in key order fails here as well as a change in
        // a value.
        QCOMPARE(QString::fromStdString(events[0]["data"].dump()),
                 QStringLiteral(R"({"connectAttemptId":42,"count":3,"domains":["chat.example.org","mirror.example.org"],)"
                                R"("hints":[{"value":"93.184.216.34/32","type":"proxy","target":"ip","label":"IP chat.example.org"},)"
                                R"({"value":"93.184.216.34/32","type":"direct","target":"ip","label":"IP chat.example.org"},)"
                                R"({"value":"93.184.216.40/32","type":"proxy","target":"ip","label":"IP mirror.example.org"}]})"));
    }

    void resolverAnswers_data()
    {
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<int>("hints");
        QTest::newRow("private only") << QStringList({"10.0.0.1", "172.16.5.5", "192.168.1.1", "127.0.0.1", "169.254.0.9"}) << 0;
        // One domain gives at most six hints: eight public addresses are cut to 6, and so are
        // fifty.
        QTest::newRow("eight public") << publicAddresses(8) << 6;
        QTest::newRow("fifty public") << publicAddresses(50) << 6;
        QTest::newRow("IPv6 only") << QStringList({"2001:db8::1", "2606:4700::1111"}) << 0;
        QTest::newRow("garbage") << QStringList({"", "not an address", "999.1.1.1", "1.2.3.4/24", "\"\\\x01"}) << 0;
        QTest::newRow("nothing") << QStringList() << 0;
        QTest::newRow("mixed") << QStringList({"fe80::1", "10.9.9.9", "93.184.216.1", "garbage", "93.184.216.1", "93.184.216.2"}) << 2;
    }
    void resolverAnswers()
    {
        QFETCH(QStringList, answer);
        QFETCH(int, hints);
        Fixture f;
        f.resolver->answer(QStringLiteral("chat.example.org"), answer);
        const QList<CustomRoutingRule> made = f.resolve({domainRule(QStringLiteral("chat.example.org"))});
        QCOMPARE(made.size(), hints);
        for (const CustomRoutingRule &hint : made)
            QVERIFY(hint.value.startsWith(QLatin1String("93.184.216.")));
        QCOMPARE(loggedEvents(QStringLiteral("vpn.routing.custom_ip_hints")).size(), hints > 0 ? 1 : 0);
        // A lookup that answers without one usable address is not a failed lookup, so no failure
        // is logged even in the rows that give 0 hints.
        QVERIFY(loggedEvents(QStringLiteral("vpn.routing.custom_ip_hint_failed")).isEmpty());
    }

    void slowAndFailedLookups()
    {
        Fixture f;
        // Cuts delays to a hundredth so the test ends quickly. The error text still names the
        // unscaled limit of 900 ms, which the 5000 ms answer exceeds and the 100 ms answer meets.
        Clock::setDelayScaleForTesting(0.01);
        f.resolver->answer(QStringLiteral("slow.example.org"), {QStringLiteral("93.184.216.7")}, 5000ms);
        // The line break in this message must come out as a space in the logged error, which keeps
        // the text on one line.
        f.resolver->fail(QStringLiteral("gone.example.org"), QStringLiteral("Host not found:\nNXDOMAIN"));
        f.resolver->answer(QStringLiteral("fast.example.org"), {QStringLiteral("93.184.216.8")}, 100ms);
        const QList<CustomRoutingRule> hints = f.resolve({domainRule(QStringLiteral("slow.example.org")),
                                                          domainRule(QStringLiteral("gone.example.org")),
                                                          domainRule(QStringLiteral("fast.example.org"))});
        // A lookup that times out or fails doesn't keep the later domains from being asked.
        QCOMPARE(f.resolver->lookups, QStringList({"slow.example.org", "gone.example.org", "fast.example.org"}));
        QCOMPARE(summary(hints), QStringList{QStringLiteral("93.184.216.8/32 proxy ip IP fast.example.org")});
        const QList<Json> failed = loggedEvents(QStringLiteral("vpn.routing.custom_ip_hint_failed"));
        QCOMPARE(failed.size(), 2);
        QCOMPARE(QString::fromStdString(failed[0]["data"].dump()),
                 QStringLiteral(R"({"connectAttemptId":42,"domain":"slow.example.org","error":"Lookup timed out after 900 ms"})"));
        QCOMPARE(QString::fromStdString(failed[1]["data"].dump()),
                 QStringLiteral(R"({"connectAttemptId":42,"domain":"gone.example.org","error":"Host not found: NXDOMAIN"})"));
        // The lookup given up ends on its own, quietly.
        QVERIFY(QTest::qWaitFor([&] { return f.resolver->finished == 3; }, 5000));
        QVERIFY(loggedEvents(QStringLiteral("app.task_failed")).isEmpty());
    }

    void publicEndpoints_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("isPublic");
        QTest::newRow("localhost") << QStringLiteral("LocalHost") << false;
        QTest::newRow("a .localhost name") << QStringLiteral("app.localhost") << false;
        QTest::newRow("a name") << QStringLiteral("example.com") << true;
        QTest::newRow("loopback") << QStringLiteral("127.8.0.1") << false;
        QTest::newRow("link-local") << QStringLiteral("169.254.10.1") << false;
        QTest::newRow("multicast") << QStringLiteral("224.0.0.251") << false;
        QTest::newRow("10/8") << QStringLiteral("10.200.0.1") << false;
        QTest::newRow("172.16/12") << QStringLiteral("172.31.255.255") << false;
        QTest::newRow("172.32 is outside") << QStringLiteral("172.32.0.1") << true;
        QTest::newRow("192.168/16") << QStringLiteral("192.168.0.1") << false;
        QTest::newRow("public IPv4") << QStringLiteral("93.184.216.34") << true;
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << false;
        QTest::newRow("IPv6 link-local") << QStringLiteral("FE80::1") << false;
        QTest::newRow("IPv6 multicast") << QStringLiteral("ff02::1") << false;
        QTest::newRow("IPv6 unique local counts as public") << QStringLiteral("fd00::1") << true;
        QTest::newRow("public IPv6") << QStringLiteral("2606:4700::1111") << true;
    }
    void publicEndpoints()
    {
        QFETCH(QString, host);
        QFETCH(bool, isPublic);
        QCOMPARE(VpnService::_isPublicInternetEndpoint(host), isPublic);
    }

    void systemResolverOnLocalhost()
    {
        const QStringList addresses = awaitValue(HostResolver::system()->lookupIpv4(QStringLiteral("localhost")));
        QVERIFY2(addresses.contains(QStringLiteral("127.0.0.1")), qPrintable(addresses.join(QLatin1Char(','))));
        for (const QString &address : addresses)
            QVERIFY(!address.contains(QLatin1Char(':')));
    }
};

VELINOR_TEST_GUILESS(TstIpHints)
#include "tst_ip_hints.moc"
