// Every place that cuts outside text short and logs it hides credentials in
// the whole text first: a link whose user part straddles the cut leaves no
// piece of its credentials in the log or in the exported report.
#include "core/clock.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"
#include "services/sing_box_output.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_probe_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_connectivity.h"
#include "support/fake_singbox.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace redacted_cuts {

enum class CutSite {
    diagnostic,        // the engine's problem text
    startupSample,     // the start-up line
    chainFailure,      // the reason of a broken proxy chain
    engineShortError,  // short error texts of the engine's service
    serviceShortError, // ... of the connection service
    probeShortError,   // ... of the white-list probes
    labShortError,     // ... of the network lab
    reportShortError,  // ... of the report's sections
    scanConnectivity,  // a failed connectivity query, as the scan notes it
    labConnectivity,   // ... as the network lab notes it
    logMessage,        // a logged text
    logMember,         // a logged data value
};

const QString kUuid = QStringLiteral("d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b");

// A link whose UUID the cut at `limit` splits after 18 of its 36 characters,
// when `lead` starts the text that is cut.
QString straddlingText(const QString &lead, int limit)
{
    const QString link = QStringLiteral("vless://") + kUuid + QStringLiteral("@h.example:443?security=reality#n");
    const qsizetype linkAt = limit - 18 - 8; // the UUID starts 8 units into the link
    return lead + QString(linkAt - lead.size() - 1, QLatin1Char('x')) + QLatin1Char(' ') + link
        + QStringLiteral(" and after it");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first piece of at least 8 UUID characters found in `text`, or none.
QString uuidPieceIn(const QByteArray &text)
{
    for (qsizetype at = 0; at + 8 <= kUuid.size(); ++at) {
        if (text.contains(kUuid.mid(at, 8).toLatin1()))
            return kUuid.mid(at, 8);
    }
    return QString();
}

} // namespace redacted_cuts

Q_DECLARE_METATYPE(redacted_cuts::CutSite)

class TstRedactedCuts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { Clock::resetForTesting(); }

    void credentialsAcrossTheCut_data()
    {
        using Site = redacted_cuts::CutSite;
        QTest::addColumn<Site>("site");
        QTest::addColumn<QString>("lead"); // starts the text that is cut
        QTest::addColumn<int>("limit");
        QTest::newRow("diagnostic, 900") << Site::diagnostic << QStringLiteral("FATAL[0001] ") << 900;
        QTest::newRow("start-up sample, 240") << Site::startupSample << QStringLiteral("INFO[0000] sing-box started ") << 240;
        QTest::newRow("chain failure reason, 160") << Site::chainFailure << QStringLiteral("i/o timeout ") << 160;
        QTest::newRow("engine short error, 180") << Site::engineShortError << QStringLiteral("dial: ") << 180;
        QTest::newRow("service short error, 160") << Site::serviceShortError << QStringLiteral("dial: ") << 160;
        QTest::newRow("probe short error, 177") << Site::probeShortError << QStringLiteral("dial: ") << 177;
        QTest::newRow("network lab short error, 177") << Site::labShortError << QStringLiteral("dial: ") << 177;
        QTest::newRow("report short error, 180") << Site::reportShortError << QStringLiteral("dial: ") << 180;
        QTest::newRow("scan connectivity, 177") << Site::scanConnectivity << QStringLiteral("no backend: ") << 177;
        QTest::newRow("network lab connectivity, 177") << Site::labConnectivity << QStringLiteral("no backend: ") << 177;
        QTest::newRow("logged text, 2000") << Site::logMessage << QStringLiteral("failed: ") << 2000;
        QTest::newRow("logged value, 2000") << Site::logMember << QStringLiteral("failed: ") << 2000;
    }
    void credentialsAcrossTheCut()
    {
        using Site = redacted_cuts::CutSite;
        QFETCH(Site, site);
        QFETCH(QString, lead);
        QFETCH(int, limit);
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        const QString text = redacted_cuts::straddlingText(lead, limit);
        // Cut as it stands, the text keeps half the UUID, too little for any rule.
        QVERIFY(text.left(limit).endsWith(redacted_cuts::kUuid.left(18)));
        QCOMPARE(redacted_cuts::uuidPieceIn(log._redactString(text.left(limit)).toUtf8()), redacted_cuts::kUuid.left(8));

        const auto logError = [&log](const QString &error) {
            log.log(QStringLiteral("test.cut"), Json{{"error", error.toStdString()}});
        };
        switch (site) {
        case Site::diagnostic: {
            VpnServiceWindows windows;
            QStringList shown;
            connect(&windows, &VpnServiceWindows::diagnosticChanged, [&shown](const QString &s) { shown << s; });
            windows._setDiagnostic(QStringLiteral("  ") + text);
            QCOMPARE(shown.size(), 1);
            QVERIFY(shown[0].size() <= limit);
            QVERIFY(redacted_cuts::uuidPieceIn(shown[0].toUtf8()).isEmpty());
            QCOMPARE(windows._lastDiagnostic, std::optional<QString>(shown[0]));
            break;
        }
        case Site::startupSample: {
            Clock::setDelayScaleForTesting(0.5);
            FakeEngineBench bench;
            // Ahead of the engine's own start-up lines, so that it is the one sampled.
            const Json line{{"atStart", true}, {"stream", "stderr"}, {"text", (text + u'\n').toStdString()}};
            bench.engine.script({{"runs", Json::array({Json{{"lines", Json::array({line})}}})}});
            QVERIFY(awaitValue(bench.windows.connect(bench.document(false, false, QStringLiteral("info")), 12,
                                                     ConnectionMode::proxy, WindowsEngineCallbacks{}, std::nullopt)));
            QTRY_COMPARE_WITH_TIMEOUT(home.countLogEvents(QStringLiteral("windows.startup_signal.seen")), 1, 30000);
            awaitValue(bench.windows.disconnect());
            QString sample;
            for (const QByteArray &logged : home.diagnosticLog().split('\n'))
                if (const auto event = json::parse(logged); event && (*event)["event"] == "windows.startup_signal.seen")
                    sample = json::text((*event)["data"]["sample"]);
            QVERIFY2(sample.startsWith(lead), qPrintable(sample));
            QVERIFY(sample.size() <= limit);
            break;
        }
        case Site::chainFailure: {
            const QString line = QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to a:443 using "
                                                "outbound/vless[proxy-1]: dial tcp 1.2.3.4:443: ")
                + text;
            const auto failure = SingBoxOutput::_proxyChainFailureFromOutput(line, {QStringLiteral("1.2.3.4:443")});
            QVERIFY(failure);
            QVERIFY(failure->reason.startsWith(lead));
            log.log(QStringLiteral("test.cut"), failure->toJson());
            break;
        }
        case Site::engineShortError:
            logError(SingBoxOutput::_shortDiagnosticError(text));
            break;
        case Site::serviceShortError:
            logError(VpnService::_shortDiagnosticError(text));
            break;
        case Site::probeShortError:
            logError(WhitelistProbeService::_shortError(text));
            break;
        case Site::labShortError:
            logError(DeveloperNetworkLabService::_shortError(text));
            break;
        case Site::reportShortError:
            logError(DiagnosticLogService::_shortError(text));
            break;
        case Site::scanConnectivity:
        case Site::labConnectivity: {
            auto query = std::make_shared<FakeConnectivity>();
            query->failure = text;
            QStringList kinds;
            if (site == Site::scanConnectivity) {
                WhitelistProbeService::instance().setConnectivity(query);
                kinds = awaitValue(WhitelistProbeService::instance()._currentConnectivity());
                WhitelistProbeService::instance().resetForTesting();
            } else {
                DeveloperNetworkLabService::instance().setConnectivity(query);
                kinds = awaitValue(DeveloperNetworkLabService::instance()._currentConnectivity());
                DeveloperNetworkLabService::instance().setConnectivity(nullptr);
            }
            QCOMPARE(kinds.size(), 1);
            QVERIFY(kinds[0].startsWith(QStringLiteral("error:") + lead));
            QVERIFY(kinds[0].endsWith(QLatin1String("...")));
            logError(kinds[0]);
            break;
        }
        case Site::logMessage:
            log.logText(QStringLiteral("test.cut"), text);
            break;
        case Site::logMember:
            logError(text);
            break;
        }

        // The link was logged, its credentials hidden.
        const QByteArray logged = home.diagnosticLog();
        QVERIFY2(logged.contains("vless://<credentials>@"), logged.constData());
        QVERIFY2(redacted_cuts::uuidPieceIn(logged).isEmpty(), logged.constData());
        const QByteArray report = redacted_cuts::readAll(QCoro::waitFor(log.exportReport()));
        QVERIFY(report.contains("vless://<credentials>@"));
        QVERIFY2(redacted_cuts::uuidPieceIn(report).isEmpty(), qPrintable(redacted_cuts::uuidPieceIn(report)));
    }
};

VELINOR_TEST_GUILESS(TstRedactedCuts)
#include "tst_redacted_cuts.moc"
