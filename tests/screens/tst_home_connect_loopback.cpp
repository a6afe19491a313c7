/*
 * Starts a backend process, chooses proxy mode, signs in and then drives the home window by mouse
 * clicks. The connect is checked in the title label, in the logged vpn events and in what
 * OrchestratorBench reports of live engines and config files. The disconnect is checked in the
 * title and the bench. The backend has to run before the sign-in, and the mode is set before the
 * window exists.
 */
#include "core/router.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/routing_service.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"
#include "support/trial_road.h"
#include "widgets/velinor_dialog.h"

#include <QAbstractButton>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QLabel>
#include <QTest>

class TstHomeConnectLoopback : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Signed in with the one-time code on the trial backend, the home screen
    // connects through the fake engine and disconnects again.
    void signInConnectDisconnect()
    {
        OrchestratorBench bench;
        TrialBackendProcess backend;
        QVERIFY(backend.start());
        awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));

        TrialHomeWindow home;
        home.signInWithCode();
        // A failed check inside signInWithCode() returns from that helper alone, so the test has
        // to stop here itself before it uses the window.
        if (QTest::currentTestFailed())
            return;
        QLabel *title = home.title;
        QAbstractButton *control = home.control;

        QTest::mouseClick(control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(title->text().startsWith(QStringLiteral("Подключено · 00:00:0")), 30000);
        QStringList phases;
        for (const Json &data : loggedEventData(QStringLiteral("vpn.ui.connect.phase")))
            phases << QString::fromStdString(data.value("phase", std::string()));
        QCOMPARE(phases, (QStringList{"start_pressed", "profile_ready_for_connect", "preset_loaded", "server_ready",
                                      "connect_returned"}));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.connect.phase")).last()["connected"], Json(true));
        const QList<Json> requested = loggedEventData(QStringLiteral("vpn.connect.requested"));
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested[0]["server"]["tag"], Json("MOBILE_RESCUE"));
        QCOMPARE(requested[0]["requestedMode"], Json("proxy"));
        QVERIFY(bench.anyEngineAlive());
        QVERIFY(!OrchestratorBench::configFiles().isEmpty());

        // The session clock runs on.
        const QString first = title->text();
        // Comparing the titles as text works because the clock is padded with zeros: "00:00:07"
        // sorts after "00:00:05".
        QTRY_VERIFY_WITH_TIMEOUT(title->text() != first && title->text() > first, 5000);

        QTest::mouseClick(control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(title->text() == QStringLiteral("Нажми для подключения"), 20000);
        QTRY_VERIFY(!bench.anyEngineAlive());
        // The config files present while connected must be gone once the engine has stopped.
        QVERIFY(OrchestratorBench::configFiles().isEmpty());
    }
};

VELINOR_TEST(TstHomeConnectLoopback)
#include "tst_home_connect_loopback.moc"
