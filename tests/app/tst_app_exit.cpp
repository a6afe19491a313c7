#include "app/app_exit.h"
#include "app/app_tray.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/json.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <optional>
#include <qcoro/qcorosignal.h>

using namespace std::chrono_literals;

namespace {

// What the exit seam saw when it was called.
struct RecordedExit {
    int code = -1;
    Json lastLine;
    qint64 elapsedMs = 0;
};

// Installs an exit seam that records the code, the diagnostic log's last line
// as it is on disk at that moment and the (virtual) time since install.
struct ExitRecorder {
    QList<RecordedExit> exits;
    qint64 startMs = Clock::elapsedMs();

    explicit ExitRecorder(const TestHome &home)
    {
        AppExit::setExitForTesting([this, &home](int code) {
            const QList<QByteArray> lines = home.diagnosticLog().trimmed().split('\n');
            exits.append({code, Json::parse(lines.last().toStdString(), nullptr, false), Clock::elapsedMs() - startMs});
        });
    }
    ~ExitRecorder() { AppExit::setExitForTesting([](int) {}); }
};

// A flush that ends when the test opens it.
class FlushGate : public QObject {
    Q_OBJECT
public:
    void open() { Q_EMIT opened(); }
    QCoro::Task<> wait() { co_await qCoro(this, &FlushGate::opened); }
Q_SIGNALS:
    void opened();
};

} // namespace

class TstAppExit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The request is on disk before the process is told to end; a second
    // request does not end it again.
    void requestIsLoggedBeforeExit()
    {
        TestHome home;
        ExitRecorder recorder(home);
        detachLogged(AppExit::quit(3, QStringLiteral("test_reason")), "test.exit");
        detachLogged(AppExit::quit(0, QStringLiteral("second")), "test.exit");
        QTRY_COMPARE(recorder.exits.size(), 1);
        QCOMPARE(recorder.exits[0].code, 3);
        const Json &line = recorder.exits[0].lastLine;
        QCOMPARE(line["event"], Json("app.exit.requested"));
        QCOMPARE(line["data"]["code"], Json(3));
        QCOMPARE(line["data"]["reason"], Json("test_reason"));
        QTRY_COMPARE(recorder.exits.size(), 1);
        QCOMPARE(home.countLogEvents(QStringLiteral("app.exit.requested")), 1);
    }

    // A flush that never ends holds the exit for the limit only.
    void hangingFlushExitsAfterLimit()
    {
        TestHome home;
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.05);
        ExitRecorder recorder(home);
        FlushGate gate;
        AppExit::setFlushForTesting([&gate] { return gate.wait(); });
        detachLogged(AppExit::quit(0, QStringLiteral("test_hang")), "test.exit");
        QVERIFY(recorder.exits.isEmpty());
        QTRY_COMPARE(recorder.exits.size(), 1);
        QCOMPARE(recorder.exits[0].code, 0);
        QCOMPARE(recorder.exits[0].elapsedMs, qint64(AppExit::kFlushLimit.count()));  // the limit, not less or more
        QCOMPARE(recorder.exits[0].lastLine["event"], Json("app.exit.requested"));
        // The flush ending late changes nothing.
        gate.open();
        QCoreApplication::processEvents();
        QCOMPARE(recorder.exits.size(), 1);
        AppExit::setFlushForTesting(nullptr);
    }

    // A flush that ends in time lets the process end at once.
    void exitFollowsFlush()
    {
        TestHome home;
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(20);  // the limit a guard only
        ExitRecorder recorder(home);
        FlushGate gate;
        AppExit::setFlushForTesting([&gate] { return gate.wait(); });
        detachLogged(AppExit::quit(0, QStringLiteral("test_flush")), "test.exit");
        QCoreApplication::processEvents();
        QVERIFY2(recorder.exits.isEmpty(), "exited before the log was written");
        gate.open();
        QTRY_COMPARE(recorder.exits.size(), 1);
        QCOMPARE(recorder.exits[0].elapsedMs, qint64(0));
        AppExit::setFlushForTesting(nullptr);
    }

    // The tray's "Выйти" disconnects, closes and ends the process with 0.
    void trayQuitEndsWithZero()
    {
        TestHome home;
        ExitRecorder recorder(home);
        AppTray::instance().onTrayMenuItemClick(QStringLiteral("quit"));
        QTRY_COMPARE(recorder.exits.size(), 1);
        QCOMPARE(recorder.exits[0].code, 0);
        QCOMPARE(recorder.exits[0].lastLine["data"]["reason"], Json("tray_quit"));
        QCOMPARE(home.countLogEvents(QStringLiteral("window.close.force_quit")), 1);
        QCOMPARE(home.countLogEvents(QStringLiteral("vpn.disconnect.requested")), 1);
    }
};

VELINOR_TEST(TstAppExit)
#include "tst_app_exit.moc"
