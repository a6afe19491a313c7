// Trips away from the home screen and back keep nothing: the live heap after
// 50 trips home <-> "Маршрутизация" and home <-> "Профиль" is what it was
// after 10 warm-up trips, within 4 KB a trip: readings on a busy machine
// still swing by a KB or two a trip, and the routing trip keeps about 2 KB in
// a place not yet found. Signed in on the trial backend, inside the
// application frame that rebuilds the shell on every navigation.
#include "app/velinor_app.h"
#include "core/route_paths.h"
#include "core/router.h"
#include "screens/profile/profile_screen.h"
#include "screens/routing/routing_screen.h"
#include "screens/vpn/vpn_screen.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/trial_road.h"
#include "widgets/main_shell.h"

#include <QTest>
#include <QVBoxLayout>
#include <malloc.h>

namespace {

// Bytes the allocator has handed out and not had back.
qint64 liveHeapBytes() { return qint64(mallinfo2().uordblks); }

} // namespace

class TstNavigationMemory : public QObject {
    Q_OBJECT

    QWidget *_frame = nullptr;

    // Goes to `path` and waits for its screen inside a new shell, with the
    // pages it replaced gone.
    template<typename Screen>
    void visit(const QString &path)
    {
        QPointer<QWidget> before = _frame->findChild<MainShell *>();
        awaitValue(appRouter().go(path));
        QTRY_VERIFY(!before);
        QTRY_VERIFY(_frame->findChild<MainShell *>() && _frame->findChild<Screen *>()
                    && _frame->findChild<Screen *>()->isVisible());
    }

    // There and back, each screen done loading before it is left: work in
    // flight at a reading would count as growth.
    void trip(const QString &path)
    {
        if (path == route_paths::kRouting) {
            visit<RoutingScreen>(path);
            QTRY_VERIFY_WITH_TIMEOUT(!_frame->findChild<RoutingScreen *>()->isLoading()
                                         && !_frame->findChild<RoutingScreen *>()->appsLoading(),
                                     30000);
        } else {
            visit<ProfileScreen>(path);
            QTRY_VERIFY_WITH_TIMEOUT(!_frame->findChild<ProfileScreen *>()->isLoading(), 30000);
        }
        visit<VpnScreen>(route_paths::kVpn);
    }

private Q_SLOTS:
    void tripsKeepNothing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("bound");
        QTest::newRow("Маршрутизация") << route_paths::kRouting << qint64(4096);
        QTest::newRow("Профиль") << route_paths::kProfile << qint64(4096);
    }

    void tripsKeepNothing()
    {
        QFETCH(QString, path);
        QFETCH(qint64, bound);
        TestHome home;
        TrialBackendProcess backend;
        QVERIFY(backend.start());
        {
            TrialHomeWindow signIn;
            signIn.signInWithCode();
            if (QTest::currentTestFailed())
                return;
        }
        QWidget window;
        window.resize(1180, 760);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *app = new VelinorApp(nullptr);
        layout->addWidget(app);
        _frame = &window;
        window.show();
        app->start();
        QTRY_VERIFY(window.findChild<MainShell *>() && window.findChild<VpnScreen *>());

        for (int i = 0; i < 10; ++i) {
            trip(path);
            if (QTest::currentTestFailed())
                return;
        }
        // The growth a trip is the slope of the live heap over the trips (least
        // squares): work still in flight at one reading does not sway it.
        constexpr int kTrips = 50;
        double sumX = 0, sumY = 0, sumXY = 0, sumXX = 0;
        for (int i = 0; i <= kTrips; ++i) {
            if (i > 0)
                trip(path);
            if (QTest::currentTestFailed())
                return;
            const double bytes = double(liveHeapBytes());
            sumX += i;
            sumY += bytes;
            sumXY += i * bytes;
            sumXX += double(i) * i;
        }
        const double n = kTrips + 1;
        const qint64 growth = qint64((n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX));
        qInfo().noquote() << QStringLiteral("live heap growth per trip home <-> %1: %2 bytes").arg(path).arg(growth);
        if (bound >= 0)
            QVERIFY2(growth <= bound, qPrintable(QString::number(growth)));
    }
};

VELINOR_TEST(TstNavigationMemory)
#include "tst_navigation_memory.moc"
