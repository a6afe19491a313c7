// The pure rules of latency display and group choice: the median, the label
// of a value, the sweep's batches and status text, and the recommended group.
#include "screens/vpn/server_group_recommendation.h"
#include "screens/vpn/vpn_screen_state.h"
#include "support/test_runner.h"

#include <QTest>
#include <climits>

namespace {

// "TAG:value" per server, in catalogue order; an empty value leaves the
// server out of the map of last values.
struct RecommendationInput {
    QList<VpnServer> catalog;
    QHash<QString, int> lastPings;
};

RecommendationInput recommendationInput(const QStringList &servers)
{
    RecommendationInput input;
    int host = 1;
    for (const QString &entry : servers) {
        const QString tag = entry.section(QLatin1Char(':'), 0, 0);
        const QString value = entry.section(QLatin1Char(':'), 1);
        const VpnServer server(QStringLiteral("Server %1").arg(host), QStringLiteral("🇫🇮"), QStringLiteral("VLESS"), tag,
                               false, QStringLiteral("10.0.0.%1").arg(host), 443, QStringLiteral("tcp"));
        ++host;
        input.catalog << server;
        if (!value.isEmpty())
            input.lastPings.insert(server.selectionKey(), value.toInt());
    }
    return input;
}

const QSet<QString> kOrdinaryGroups = {QStringLiteral("VLESS_TCP_REALITY"), QStringLiteral("VLESS_GRPC_REALITY"),
                                       QStringLiteral("VLESS_WS")};

} // namespace

class TstGroupRecommendation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recommendation_data()
    {
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<bool>("whitelistAllowed");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("successful");
        QTest::addColumn<int>("median");

        QTest::newRow("ratio before median")
            << QStringList{"VLESS_TCP_REALITY:40", "VLESS_TCP_REALITY:60", "VLESS_TCP_REALITY:-1",
                           "VLESS_GRPC_REALITY:50", "VLESS_GRPC_REALITY:55"}
            << false << "VLESS_GRPC_REALITY" << "Устойчивый" << 2 << 53;
        QTest::newRow("medians 15 ms apart: priority")
            << QStringList{"VLESS_TCP_REALITY:80", "VLESS_TCP_REALITY:90", "VLESS_GRPC_REALITY:60",
                           "VLESS_GRPC_REALITY:80"}
            << false << "VLESS_TCP_REALITY" << "Быстрый" << 2 << 85;
        QTest::newRow("medians 16 ms apart: lower median")
            << QStringList{"VLESS_TCP_REALITY:80", "VLESS_TCP_REALITY:90", "VLESS_GRPC_REALITY:60",
                           "VLESS_GRPC_REALITY:78"}
            << false << "VLESS_GRPC_REALITY" << "Устойчивый" << 2 << 69;
        // 100 and 86 are within 15 ms, 86 and 84 too, 100 and 84 are not:
        // sorted from table order, the fast group stays first.
        QTest::newRow("medians 100/86/84: table order")
            << QStringList{"VLESS_TCP_REALITY:100", "VLESS_GRPC_REALITY:86", "VLESS_WS:84"}
            << false << "VLESS_TCP_REALITY" << "Быстрый" << 1 << 100;
        QTest::newRow("more answering servers")
            << QStringList{"VLESS_WS:300", "VLESS_WS:310", "VLESS_TCP_REALITY:40"}
            << false << "VLESS_WS" << "Запасной" << 2 << 305;
        QTest::newRow("missing value counts as failed")
            << QStringList{"VLESS_TCP_REALITY:40", "VLESS_TCP_REALITY:", "VLESS_WS:90"}
            << false << "VLESS_WS" << "Запасной" << 1 << 90;
        QTest::newRow("even count rounds the half up")
            << QStringList{"VLESS_TCP_REALITY:41", "VLESS_TCP_REALITY:44"} << false << "VLESS_TCP_REALITY" << "Быстрый"
            << 2 << 43;
        QTest::newRow("white-list only when nothing else answers")
            << QStringList{"VLESS_TCP_REALITY:-1", "WHITELIST_XHTTP:120", "WHITELIST_XHTTP:-1"}
            << true << "WHITELIST_XHTTP" << "БС" << 1 << 120;
        QTest::newRow("white-list loses to any answer")
            << QStringList{"VLESS_WS:690", "VLESS_WS:-1", "WHITELIST_XHTTP:20", "WHITELIST_XHTTP:21"}
            << true << "VLESS_WS" << "Запасной" << 1 << 690;
        QTest::newRow("white-list without a profile")
            << QStringList{"VLESS_TCP_REALITY:-1", "WHITELIST_XHTTP:120"} << false << "" << "" << 0 << 0;
        QTest::newRow("nothing answered")
            << QStringList{"VLESS_TCP_REALITY:-1", "VLESS_GRPC_REALITY:0", "VLESS_WS:"} << true << "" << "" << 0 << 0;
        QTest::newRow("automatic entry never counts")
            << QStringList{"MOBILE_RESCUE:20", "VLESS_WS:-1"} << false << "" << "" << 0 << 0;
        // Kinds share a group: a TLS-only catalogue is recommended its fast
        // group, and a group's Reality and TLS servers count together.
        QTest::newRow("TLS-only catalogue")
            << QStringList{"VLESS_TCP_TLS:40", "VLESS_TCP_TLS:42", "VLESS_GRPC_TLS:-1"} << false << "VLESS_TCP_REALITY"
            << "Быстрый" << 2 << 41;
        QTest::newRow("Reality and TLS in one group")
            << QStringList{"VLESS_TCP_REALITY:40", "VLESS_TCP_TLS:-1", "VLESS_GRPC_TLS:50", "VLESS_WS_REALITY:70"}
            << false << "VLESS_GRPC_REALITY" << "Устойчивый" << 1 << 50;
        QTest::newRow("servers without protection are never recommended")
            << QStringList{"VLESS_TCP:20", "VLESS_WS_PLAIN:25", "VLESS_GRPC:30"} << false << "" << "" << 0 << 0;
        QTest::newRow("values near INT_MAX")
            << QStringList{QStringLiteral("VLESS_TCP_REALITY:%1").arg(INT_MAX),
                           QStringLiteral("VLESS_TCP_REALITY:%1").arg(INT_MAX - 1),
                           QStringLiteral("VLESS_GRPC_REALITY:%1").arg(INT_MAX),
                           QStringLiteral("VLESS_GRPC_REALITY:%1").arg(INT_MAX - 2)}
            << false << "VLESS_TCP_REALITY" << "Быстрый" << 2 << INT_MAX;
    }
    void recommendation()
    {
        QFETCH(QStringList, servers);
        QFETCH(bool, whitelistAllowed);
        QFETCH(QString, tag);
        QFETCH(QString, label);
        QFETCH(int, successful);
        QFETCH(int, median);
        const RecommendationInput input = recommendationInput(servers);
        // What the screen allows: every group a sweep may recommend.
        const QSet<QString> allowed = recommendableGroups(whitelistAllowed);
        QCOMPARE(allowed - QSet<QString>{QStringLiteral("WHITELIST_XHTTP")}, kOrdinaryGroups);
        const std::optional<ServerGroupRecommendation> chosen =
            recommendServerGroup(allowed, input.catalog, input.lastPings);
        // The same values by catalogue index; the list ends at the last
        // server with a value, so those after it are missing from it.
        QList<int> byIndex;
        for (qsizetype i = 0; i < input.catalog.size(); ++i) {
            if (const auto found = input.lastPings.constFind(input.catalog[i].selectionKey());
                found != input.lastPings.cend()) {
                byIndex.resize(i + 1, -1);
                byIndex[i] = *found;
            }
        }
        QCOMPARE(recommendServerGroupByIndex(allowed, input.catalog, byIndex), chosen);
        if (tag.isEmpty()) {
            QVERIFY(!chosen);
            return;
        }
        QVERIFY(chosen);
        QCOMPARE(*chosen, (ServerGroupRecommendation{tag, label, successful, median}));
    }

    // A group that is not allowed takes no part, even when it is the best.
    void disallowedGroupIgnored()
    {
        const RecommendationInput input = recommendationInput({"VLESS_TCP_REALITY:20", "VLESS_WS:400"});
        const std::optional<ServerGroupRecommendation> chosen =
            recommendServerGroup({QStringLiteral("VLESS_WS")}, input.catalog, input.lastPings);
        QVERIFY(chosen);
        QCOMPARE(chosen->tag, QStringLiteral("VLESS_WS"));
    }

    void median_data()
    {
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<int>("median");
        QTest::newRow("odd") << QList<int>{40, 32, 38, 34, 36} << 36;
        QTest::newRow("last six of seven") << QList<int>{32, 34, 36, 38, 40, 42} << 37;
        QTest::newRow("half up") << QList<int>{45, 40} << 43;
        QTest::newRow("100 and 103") << QList<int>{100, 103} << 102;
        QTest::newRow("one") << QList<int>{7} << 7;
        QTest::newRow("none") << QList<int>{} << 0;
        QTest::newRow("two at INT_MAX") << QList<int>{INT_MAX, INT_MAX} << INT_MAX;
        QTest::newRow("half away from zero below 0") << QList<int>{-1, -2} << -2;
    }
    void median()
    {
        QFETCH(QList<int>, values);
        QFETCH(int, median);
        QCOMPARE(latencyMedian(values), median);
    }

    void label_data()
    {
        QTest::addColumn<int>("value"); // INT_MIN: absent
        QTest::addColumn<bool>("refreshing");
        QTest::addColumn<QString>("normal");
        QTest::addColumn<QString>("compact");
        QTest::newRow("absent") << INT_MIN << false << "-- ms" << "--";
        QTest::newRow("failed") << -1 << false << "нет ответа" << "нет";
        QTest::newRow("zero") << 0 << false << "≈0 ms" << "≈0ms";
        QTest::newRow("1 ms") << 1 << false << "≈5 ms" << "≈5ms";
        QTest::newRow("7 ms") << 7 << false << "≈5 ms" << "≈5ms";
        QTest::newRow("8 ms") << 8 << false << "≈10 ms" << "≈10ms";
        QTest::newRow("12 ms") << 12 << false << "≈10 ms" << "≈10ms";
        QTest::newRow("67 ms") << 67 << false << "≈65 ms" << "≈65ms";
        QTest::newRow("68 ms") << 68 << false << "≈70 ms" << "≈70ms";
        QTest::newRow("INT_MAX") << INT_MAX << false << "≈2147483645 ms" << "≈2147483645ms";
        QTest::newRow("refreshing") << 40 << true << "проверка" << "...";
        QTest::newRow("refreshing, absent") << INT_MIN << true << "проверка" << "...";
    }
    void label()
    {
        QFETCH(int, value);
        QFETCH(bool, refreshing);
        const std::optional<int> shown = value == INT_MIN ? std::nullopt : std::optional<int>(value);
        QFETCH(QString, normal);
        QFETCH(QString, compact);
        QCOMPARE(VpnScreenState::_latencyLabelText(shown, false, refreshing), normal);
        QCOMPARE(VpnScreenState::_latencyLabelText(shown, true, refreshing), compact);
    }

    void batches_data()
    {
        QTest::addColumn<QList<int>>("runtime");
        QTest::addColumn<QList<int>>("candidates");
        QTest::addColumn<QList<QList<int>>>("batches");
        QTest::newRow("no engine") << QList<int>{} << QList<int>{1, 2, 5} << QList<QList<int>>{{1, 2, 5}};
        QTest::newRow("engine first") << QList<int>{5, 2} << QList<int>{1, 2, 3, 5}
                                      << QList<QList<int>>{{2, 5}, {1, 3}};
        QTest::newRow("all on the engine") << QList<int>{1, 2} << QList<int>{1, 2} << QList<QList<int>>{{1, 2}};
        QTest::newRow("no candidates") << QList<int>{3} << QList<int>{} << QList<QList<int>>{};
    }
    void batches()
    {
        QFETCH(QList<int>, runtime);
        QFETCH(QList<int>, candidates);
        QFETCH(QList<QList<int>>, batches);
        QCOMPARE(VpnScreenState::planLatencySweepBatches(QSet<int>(runtime.cbegin(), runtime.cend()), candidates),
                 batches);
    }

    void statusText_data()
    {
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QString>("text");
        QTest::newRow("deadline")
            << QList<int>{3, 12, 3, 0, 9, 0, 0, 0}
            << "Последняя проверка: 3/12; таймаутов: 3, отменено: 0, не начато по лимиту: 9.";
        QTest::newRow("stopped") << QList<int>{3, 10, 0, 1, 0, 0, 0, 0}
                                 << "Последняя проверка: 3/10; таймаутов: 0, отменено: 1, не начато по лимиту: 0.";
        QTest::newRow("no answer")
            << QList<int>{10, 12, 1, 0, 2, 0, 0, 1}
            << "Последняя проверка: 10/12; таймаутов: 1, отменено: 0, не начато по лимиту: 2. нет ответа: 1.";
        QTest::newRow("every kind")
            << QList<int>{5, 5, 0, 0, 0, 1, 2, 3}
            << "Последняя проверка: 5/5; таймаутов: 0, отменено: 0, не начато по лимиту: 0. нет входа: 1, сбой "
               "проверки: 2, нет ответа: 3.";
    }
    void statusText()
    {
        QFETCH(QList<int>, counts);
        QFETCH(QString, text);
        QCOMPARE(VpnScreenState::_pingSweepStatusTextFor(counts[0], counts[1], counts[2], counts[3], counts[4],
                                                         counts[5], counts[6], counts[7]),
                 text);
    }
};

VELINOR_TEST_GUILESS(TstGroupRecommendation)
#include "tst_group_recommendation.moc"
