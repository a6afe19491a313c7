// Trips away from the home screen and back keep nothing: after 10 warm-up
// trips, the live heap grows by at most 1 KB a trip over 50 trips home <->
// "Маршрутизация" and home <-> "Профиль". Signed in on the trial backend,
// inside the application frame that rebuilds the shell on every navigation,
// with the secure store kept in memory as the application keeps the keyring:
// the trips read nothing from the store beneath (each read of the Secret
// Service leaves its reply allocated inside libsecret).
#include "app/velinor_app.h"
#include "core/route_paths.h"
#include "core/router.h"
#include "platform/kept_secret_store.h"
#include "screens/profile/profile_screen.h"
#include "screens/routing/routing_screen.h"
#include "screens/vpn/vpn_screen.h"
#include "support/await.h"
#include "support/in_memory_secret_store.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/trial_road.h"
#include "widgets/main_shell.h"

#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <malloc.h>
#include <vector>

namespace {

// Bytes the allocator has handed out and not had back.
qint64 liveHeapBytes() { return qint64(mallinfo2().uordblks); }

// The median of the slopes between every two readings (Theil-Sen): a reading
// taken while a reply or a log write was in flight, or a cache that Qt trims
// on its own timer part way through, moves only a few of the slopes.
qint64 medianSlope(const QList<qint64> &readings)
{
    std::vector<double> slopes;
    for (qsizetype i = 0; i < readings.size(); ++i)
        for (qsizetype j = i + 1; j < readings.size(); ++j)
            slopes.push_back(double(readings[j] - readings[i]) / double(j - i));
    if (slopes.empty())
        return 0;
    const auto middle = slopes.begin() + qsizetype(slopes.size() / 2);
    std::nth_element(slopes.begin(), middle, slopes.end());
    return qint64(*middle);
}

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
        QTest::newRow("Маршрутизация") << route_paths::kRouting;
        QTest::newRow("Профиль") << route_paths::kProfile;
    }

    void tripsKeepNothing()
    {
        QFETCH(QString, path);
        TestHome home;
        // The home's store beneath a kept store, as the application's keyring is.
        SecureStore::setForTesting(std::make_shared<KeptSecretStore>(SecureStore::shared()));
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
        constexpr int kTrips = 50;
        const auto readsBeneath = [&home] {
            int reads = 0;
            for (const int count : std::as_const(home.secrets().reads))
                reads += count;
            return reads;
        };
        const int readsBefore = readsBeneath();
        QList<qint64> readings{liveHeapBytes()};
        for (int i = 0; i < kTrips; ++i) {
            trip(path);
            if (QTest::currentTestFailed())
                return;
            readings << liveHeapBytes();
        }
        const qint64 growth = medianSlope(readings);
        const int reads = readsBeneath() - readsBefore;
        qInfo().noquote() << QStringLiteral("live heap growth per trip home <-> %1: %2 bytes; store reads: %3")
                                 .arg(path)
                                 .arg(growth)
                                 .arg(reads);
        QVERIFY2(growth <= 1024, qPrintable(QString::number(growth)));
        // Each navigation's sign-in check alone read the access token before.
        QVERIFY2(reads < kTrips, qPrintable(QString::number(reads)));
    }
};

VELINOR_TEST(TstNavigationMemory)
#include "tst_navigation_memory.moc"
