/*
 * Checks how VpnService loads, expires and stores the proxy endpoints it holds as degraded. The
 * list tests put entries of the form host:port|expiry into PreferenceStore, or raw JSON into its
 * file, await the load, and compare the service's in-memory map with what the store then holds.
 * Both sides matter, because loading and querying can also rewrite the stored list. Expiry times
 * are taken from Clock, so a test can move time forward without waiting.
 */
#include "core/clock.h"
#include "platform/preference_store.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kKey = QString::fromLatin1(VpnService::kDegradedEndpointsKey);

// The marker entry tells a key that yields no list from one that holds an empty list; a comparison
// with QStringList() passes only for the latter.
QStringList stored() { return PreferenceStore::instance().getStringList(kKey).value_or(QStringList{QStringLiteral("<none>")}); }

QStringList keysOf(const VpnService &service)
{
    QStringList keys;
    for (const auto &[key, expiry] : service._degradedProxyEndpoints)
        keys << key;
    return keys;
}

// An expiry `seconds` from now in the stored form.
QString inSeconds(qint64 seconds) { return Clock::isoLocal(Clock::nowMicros() + seconds * 1'000'000); }

} // namespace

class TstEndpointQuarantine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The clock is shared by the whole process, so time advanced in one test would otherwise leak
    // into the next.
    void cleanup() { Clock::resetForTesting(); }

    // Of the nine entries only the first and the last survive. The others lack the separator, the
    // key or the expiry, name a host instead of an address, expired a second ago, carry an
    // unreadable time, or have no port.
    void badEntriesDroppedAtLoad()
    {
        TestHome home;
        VpnService service;
        const QString later = inSeconds(600);
        const QStringList entries = {
            QStringLiteral("203.0.113.1:443|") + later,
            QStringLiteral("203.0.113.2:443") + later,
            QStringLiteral("|") + later,
            QStringLiteral("203.0.113.3:443|"),
            QStringLiteral("edge.example:443|") + later,
            QStringLiteral("203.0.113.4:443|") + inSeconds(-1),
            QStringLiteral("203.0.113.5:443|not a time"),
            QStringLiteral("203.0.113.6|") + later,
            QStringLiteral("203.0.113.7:8443|") + later,
        };
        PreferenceStore::instance().setStringList(kKey, entries);
        awaitValue(service._loadDegradedProxyEndpoints());
        QCOMPARE(keysOf(service), QStringList({"203.0.113.1:443", "203.0.113.7:8443"}));
        // The load also writes the shortened list back, with the text of the surviving entries
        // unchanged.
        QCOMPARE(stored(), QStringList({QStringLiteral("203.0.113.1:443|") + later, QStringLiteral("203.0.113.7:8443|") + later}));
        QVERIFY(service._isProxyEndpointDegraded(QStringLiteral("203.0.113.7"), 8443));
        // The port is part of the key, so the same address on 443 is unaffected by an entry for
        // 8443.
        QVERIFY(!service._isProxyEndpointDegraded(QStringLiteral("203.0.113.7"), 443));
    }

    // The second entry reveals a rewrite: writing it out turns 03:04:05 into 03:04:05.000. Its
    // unchanged text after the load therefore shows that nothing was stored, and the explicit
    // persist afterwards shows the form a write produces.
    void cleanListIsNotRewritten()
    {
        TestHome home;
        VpnService service;
        // Microseconds survive the round trip; a whole millisecond has none.
        const QStringList entries = {QStringLiteral("203.0.113.1:443|2999-01-02T03:04:05.123456"),
                                     QStringLiteral("203.0.113.2:443|2999-01-02T03:04:05")};
        PreferenceStore::instance().setStringList(kKey, entries);
        awaitValue(service._loadDegradedProxyEndpoints());
        QCOMPARE(stored(), entries);
        awaitValue(service._persistDegradedProxyEndpoints());
        QCOMPARE(stored(), QStringList({QStringLiteral("203.0.113.1:443|2999-01-02T03:04:05.123456"),
                                        QStringLiteral("203.0.113.2:443|2999-01-02T03:04:05.000")}));
    }

    void wrongTypes_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("text") << QByteArray(R"("203.0.113.1:443|2999-01-01T00:00:00")");
        QTest::newRow("number") << QByteArray("42");
        QTest::newRow("object") << QByteArray(R"({"203.0.113.1:443":"2999-01-01T00:00:00"})");
        QTest::newRow("list of other things") << QByteArray(R"([1, null, ["x"], {"a":1}])");
    }
    void wrongTypes()
    {
        QFETCH(QByteArray, value);
        TestHome home;
        // Written into the file as another program might have left it.
        home.writeSupportFile(QString::fromLatin1(PreferenceStore::kFileName),
                              "{\"vardel." + QByteArray(VpnService::kDegradedEndpointsKey) + "\":" + value + "}");
        // The file was written without going through the store, so the store is reset before the
        // service reads from it.
        PreferenceStore::instance().resetForTesting();
        VpnService service;
        awaitValue(service._loadDegradedProxyEndpoints());
        QVERIFY(service._degradedProxyEndpoints.isEmpty());
        // An empty list, not the marker: after the load the key reads as a valid list without
        // entries.
        QCOMPARE(stored(), QStringList());
        QVERIFY(loggedEvents(QStringLiteral("vpn.endpoint.degraded.load_failed")).isEmpty());
    }

    void expiryPassesBeforeTheNextRead()
    {
        TestHome home;
        VpnService service;
        PreferenceStore::instance().setStringList(kKey, {QStringLiteral("203.0.113.1:443|") + inSeconds(10),
                                                         QStringLiteral("203.0.113.2:443|") + inSeconds(100)});
        awaitValue(service._loadDegradedProxyEndpoints());
        QVERIFY(service._isProxyEndpointDegraded(QStringLiteral("203.0.113.1"), 443));

        Clock::advanceForTesting(10s);
        // Expiry "not after now": gone at this very moment.
        QVERIFY(!service._isProxyEndpointDegraded(QStringLiteral("203.0.113.1"), 443));
        // The query did more than answer false: it removed the expired entry from the map and from
        // the stored list. The other entry, set to 100 seconds, still has about 90 left.
        QCOMPARE(keysOf(service), QStringList{QStringLiteral("203.0.113.2:443")});
        QCOMPARE(stored().size(), 1);
        QVERIFY(stored().first().startsWith(QLatin1String("203.0.113.2:443|")));
    }

    // Only the letter case of the host changes. An IPv6 address gets no brackets, so the port is
    // whatever follows the last colon: 8443 in 2001:db8::1:8443.
    void keys()
    {
        QCOMPARE(VpnService::_endpointKey(QStringLiteral("Edge.Example"), 443), QStringLiteral("edge.example:443"));
        QCOMPARE(VpnService::_endpointKey(QStringLiteral("2001:DB8::1"), 8443), QStringLiteral("2001:db8::1:8443"));
    }
};

VELINOR_TEST_GUILESS(TstEndpointQuarantine)
#include "tst_endpoint_quarantine.moc"
