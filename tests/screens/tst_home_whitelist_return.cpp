// The home screen connected on the white-list road while the native core
// drops and comes back on its own: whatever the core does, the screen ends in
// a state its connect control takes a press in.
#include "core/clock.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_native_core.h"
#include "support/home_fixture.h"
#include "support/test_runner.h"

#include <QAbstractButton>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kWlReturnProfilePath = QStringLiteral("/wl-return/profile");

QAbstractButton *wlReturnControl(const HomeFixture &home)
{
    return home.screen()->findChild<QAbstractButton *>(QStringLiteral("home-connect-control"));
}

int wlReturnIgnoredPresses() { return int(loggedEventNames(QStringLiteral("vpn.ui.toggle.ignored_busy")).size()); }

int wlReturnConnectRequests() { return int(loggedEventNames(QStringLiteral("vpn.connect.requested")).size()); }

} // namespace

class TstHomeWhitelistReturn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    void coreDropsAndComesBack_data()
    {
        QTest::addColumn<bool>("back");       // the core reports itself up again
        QTest::addColumn<int>("routeDelay");  // what the route probes answer after that
        QTest::addColumn<QString>("status");  // where the screen ends

        QTest::newRow("down and up, the route answering") << true << 42 << "connected";
        QTest::newRow("down and up, the route failing") << true << 0 << "error";
        QTest::newRow("down and never back") << false << 42 << "disconnected";
    }
    void coreDropsAndComesBack()
    {
        QFETCH(bool, back);
        QFETCH(int, routeDelay);
        QFETCH(QString, status);

        HomeFixture home;
        QVERIFY(home.bench.api);
        // A core that stays away is let go at the end of its own wait; a
        // return keeps that wait out of reach.
        if (!back)
            VpnService::setWhitelistCoreAwayLimitForTesting(nullptr);
        const std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();
        core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))});
        core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(42)});
        // The account's white-list profile, with the entry the catalogue names.
        Json body = Json::parse(whitelistXhttpProfileBody().toStdString());
        body[0]["remarks"] = VpnServer::whitelistXhttp().profileSelector.toStdString();
        home.bench.api->script("GET", kWlReturnProfilePath,
                               {FakeReply::text(QByteArray::fromStdString(body.dump()), "application/json")});
        home.profile["subscription"]["whitelist_xhttp_profile_enabled"] = true;
        home.profile["subscription"]["whitelist_xhttp_profile_link"] =
            (home.bench.api->baseUrl().toString() + kWlReturnProfilePath).toStdString();
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QTRY_VERIFY(state._isRunningAsAdministrator.has_value());
        state._selectedServer = VpnServer::whitelistXhttp();
        VpnService &vpn = home.bench.vpn;

        // Connected on the white-list road from the control.
        QTRY_COMPARE(wlReturnControl(home)->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(wlReturnControl(home), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(state._status, VpnStatus::connected, 30000);
        QTRY_VERIFY(!state._connectActionInFlight);
        QVERIFY(vpn.whitelistRoadActive());
        // The core's own drop and return run in product time.
        Clock::setDelayScaleForTesting(0.1);
        core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(routeDelay)});

        core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
        QTRY_COMPARE(state._status, VpnStatus::disconnected);
        if (back) {
            core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
            QTRY_COMPARE(state._status, VpnStatus::connecting);
            // Busy for now: the control's action is refused.
            const int ignored = wlReturnIgnoredPresses();
            state._handlePrimaryVpnAction();
            QCOMPARE(wlReturnIgnoredPresses(), ignored + 1);
        }

        // It ends, within the core's wait, where the screen shows it.
        QTRY_VERIFY2_WITH_TIMEOUT(vpnStatusName(state._status) == status
                                      && vpn.whitelistRoadActive() == (status == QLatin1String("connected")),
                                  qPrintable(vpnStatusName(state._status)), 60000);
        QCOMPARE(vpnStatusName(vpn.currentStatus()), status);
        QCOMPARE(bool(vpn.runningConnectServer()), status == QLatin1String("connected"));

        // And the control, drawn ready, takes the next press: off when
        // connected, on again otherwise.
        QTRY_COMPARE(wlReturnControl(home)->cursor().shape(), Qt::PointingHandCursor);
        core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(42)});
        const int ignored = wlReturnIgnoredPresses();
        const int requests = wlReturnConnectRequests();
        QTest::mouseClick(wlReturnControl(home), Qt::LeftButton);
        const VpnStatus next = status == QLatin1String("connected") ? VpnStatus::disconnected : VpnStatus::connected;
        QTRY_COMPARE_WITH_TIMEOUT(state._status, next, 30000);
        QTRY_VERIFY(!state._connectActionInFlight);
        QCOMPARE(wlReturnIgnoredPresses(), ignored);
        QCOMPARE(wlReturnConnectRequests(), requests + (next == VpnStatus::connected ? 1 : 0));
        awaitValue(vpn.disconnect());
    }
};

VELINOR_TEST(TstHomeWhitelistReturn)
#include "tst_home_whitelist_return.moc"
