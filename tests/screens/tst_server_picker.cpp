/*
 * Exercises the server picker of the VPN screen: its sizing functions, ping-all indicator and
 * button, grouped sheet, multi-server sweep, and the separate sheet for external sources. A widget
 * test builds a HomeFixture, adjusts its profile before showing it, then writes VpnScreenState
 * fields or clicks widgets found by object name. A selection key or group tag at the end of a name
 * ties a widget to its catalogue entry. Probes go to loopback listeners kept open by the test, or
 * through measurePingForTesting, where a gate object's destruction releases the answer. Clock,
 * motion, text scale and haptics are process-wide overrides that cleanup() resets.
 */
#include "core/clock.h"
#include "core/signal_wait.h"
#include "platform/text_scale.h"
#include "support/await.h"
#include "platform/reduce_motion.h"
#include "screens/vpn/server_picker_sheet.h"
#include "screens/vpn/server_ping_all_indicator.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/external_connection_service.h"
#include "support/fake_haptics.h"
#include "support/home_fixture.h"
#include "support/readiness_peers.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"
#include "widgets/bottom_sheet.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QTest>

namespace {

// The groups the built-in catalogue fills, and every group the picker knows.
const QStringList kPickerGroupTags = {"VLESS_TCP_REALITY", "VLESS_GRPC_REALITY", "VLESS_WS", "WHITELIST_XHTTP"};
// Every section key: the groups, the one without protection included.
const QStringList kAllGroupTags = kPickerGroupTags + QStringList{"VLESS_TCP"};

// The environment variable wins over the folder beside the test binary.
QString pickerShotsDir()
{
    const QString dir = qEnvironmentVariable("VELINOR_TEST_SHOTS",
                                             QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots"));
    // Saving an image does not create missing folders, so the path is made here. mkpath also
    // succeeds when the folder exists, so repeated calls are fine.
    QDir().mkpath(dir);
    return dir;
}

// Filters by visibility as well as by name, because tests dismiss a sheet and open another under
// the same name, and the old one is deleted later. Returns nullptr when none is shown; the window
// keeps ownership of the result.
BottomSheet *pickerOpenSheet(const HomeFixture &home, const QString &name)
{
    const QList<BottomSheet *> sheets = home.window->findChildren<BottomSheet *>(name);
    for (BottomSheet *sheet : sheets) {
        if (sheet->isVisible())
            return sheet;
    }
    return nullptr;
}

// Port and type are written both to the fields and to the URI, so the two views of the endpoint
// agree. Host, scheme and security are fixed.
ExternalConnectionEndpoint pickerEndpoint(const QString &name, const QString &type, int port)
{
    ExternalConnectionEndpoint endpoint;
    endpoint.name = name;
    endpoint.scheme = QStringLiteral("vless");
    endpoint.host = QStringLiteral("127.0.0.1");
    endpoint.port = port;
    endpoint.type = type;
    endpoint.security = QStringLiteral("reality");
    // The fragment is a constant "n" whatever the name is, so long or marked-up names reach the
    // picker through the name field alone.
    endpoint.uri = QStringLiteral("vless://x@127.0.0.1:%1?type=%2&security=reality#n").arg(port).arg(type);
    return endpoint;
}

// Shows the home screen in a window of the given size.
bool pickerShow(HomeFixture &home, int width, int height)
{
    // The bench is checked first: without its API the screen is not shown at all and the caller's
    // QVERIFY fails here.
    if (!home.bench.api || !home.show())
        return false;
    // Keeps the event loop running for up to 20 seconds until the user load ends. A timeout gives
    // false, so that no test goes on with a half-loaded screen.
    if (!QTest::qWaitFor([&home] { return !home.state()->_userLoading; }, 20000))
        return false;
    // The sheet is what is measured: the screen under it may be squeezed.
    home.window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // Both the layout's constraint and the window's own minimum have to go. With either left, a
    // resize to 200 could be held at a larger width and the check at the end would fail.
    home.window->setMinimumSize(0, 0);
    home.window->resize(width, height);
    // Lets the resize and the layout work it queues be delivered before a caller measures
    // anything.
    QCoreApplication::processEvents();
    // Tells the caller whether the width was really reached, since the column, group and sheet
    // rules depend on it. The height is not part of the result.
    return home.window->width() == width;
}

// A catalogue on loopback listeners: three fast servers and two stable ones
// that answer, two backup ones of which one port is closed.
struct PickerLoopbackCatalog {
    // Held for the life of the catalogue: destroying a QTcpServer closes its port, and the servers
    // meant to answer would then refuse.
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    // Kept in the order of the add() calls. The tests rely on it: with the automatic entry at
    // index 0 of the screen's catalogue, the sixth link is server 6.
    QStringList links;

    PickerLoopbackCatalog()
    {
        // Adds one link, and for an open server also the listener behind it. A closed one keeps
        // the port from closedLoopbackPort(), where a connection is refused.
        const auto add = [this](const QString &name, const QString &query, bool open) {
            int port = closedLoopbackPort();
            if (open) {
                auto listener = std::make_unique<QTcpServer>();
                // Port 0 lets the system pick a free port, so runs do not collide. The number is
                // known only after listen(), which is why serverPort() is read next. No handler is
                // attached to the listener: the accepted connection is itself the answer a TCP
                // probe needs.
                listener->listen(QHostAddress::LocalHost, 0);
                port = listener->serverPort();
                listeners.push_back(std::move(listener));
            }
            // The name is percent-encoded because it holds a space and a "#", which would
            // otherwise end up raw in the fragment. Query and name go in through one two-argument
            // arg() call: it replaces both in a single pass, whereas chained calls would take the
            // "%2" of "path=%2Fws" for a placeholder.
            links << QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.1:%1?%2#%3")
                         .arg(port)
                         .arg(query, QString::fromLatin1(QUrl::toPercentEncoding(name)));
        };
        // Ends in "type=" on purpose, so that a caller appends the transport and any further
        // parameters, as in "grpc&serviceName=g".
        const QString reality = QStringLiteral("security=reality&sni=www.example.com&fp=chrome&pbk=k&sid=ab12&type=");
        add(QStringLiteral("Нидерланды #1"), reality + QStringLiteral("tcp"), true);
        add(QStringLiteral("Германия #1"), reality + QStringLiteral("tcp"), true);
        add(QStringLiteral("Финляндия #1"), reality + QStringLiteral("tcp"), true);
        add(QStringLiteral("Австрия #2"), reality + QStringLiteral("grpc&serviceName=g"), true);
        add(QStringLiteral("США #2"), reality + QStringLiteral("grpc&serviceName=g"), true);
        add(QStringLiteral("Нидерланды #3"), QStringLiteral("security=tls&sni=nl.example&type=ws&path=%2Fws"), true);
        // The one server without a listener. Its group still has an answering server, so the sweep
        // can show "нет ответа" on a tile while the group reports a best latency.
        add(QStringLiteral("Германия #3"), QStringLiteral("security=tls&sni=de.example&type=ws&path=%2Fws"), false);
    }

    // The profile without a subscription link: probes take the plain TCP road.
    Json profile(Json base) const
    {
        // The local array hides the member of the same name, hence this->links in the loop.
        Json links = Json::array();
        for (const QString &link : this->links)
            links.push_back(link.toStdString());
        // Replaces the whole list, so none of the fixture's own links stay in the catalogue. The
        // profile was taken by value; the caller has to assign the result back before the screen
        // is shown.
        base["subscription"]["app_connection_links"] = links;
        base["subscription"].erase("sub_link");
        return base;
    }
};

// The home screen over the loopback catalogue, 800 x 700, with the grouped picker open.
struct PickerOverLoopback {
    // The catalogue is complete, with its ports listening, as soon as this struct is constructed.
    // open() then only has to hand over the links.
    HomeFixture home;
    PickerLoopbackCatalog catalog;
    // Owned by the window and null until open() succeeds. It dangles once the sheet is closed and
    // deleted, so tests that close it watch it through a QPointer.
    BottomSheet *sheet = nullptr;

    bool open()
    {
        // Has to come before pickerShow(), which shows the screen and waits for the profile to
        // load. A later change would not be in the catalogue the picker opens with.
        home.profile = catalog.profile(home.profile);
        if (!pickerShow(home, 800, 700))
            return false;
        home.state()->_openServerPicker();
        sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        return sheet != nullptr;
    }
};

// A probe that answers `value` once `gate` is gone (at once without one).
QCoro::Task<ServerPingMeasurement> pickerHeldProbe(QPointer<QObject> gate, int value)
{
    // QPointer turns null when the gate dies, so a probe started after that skips the wait and
    // answers at once. Gate and value are parameters by value and therefore live in the
    // coroutine's frame across the suspension.
    if (gate)
        co_await waitForSignal(gate.data(), &QObject::destroyed);
    co_return ServerPingMeasurement::success(value);
}

} // namespace

// A slot ending in _data fills the table for the slot with the same name before the ending, which
// then runs once for each row. QFETCH finds a column by its name and type, so a renamed column has
// to change in both slots.
class TstServerPicker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. When it fails, Qt Test skips the class's tests, which gives one
    // clear message in place of a failure per fixture.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    // Runs after each test function and each data row, also after one that failed and returned
    // early. Tests may therefore set the scale, the motion flag or the haptics without undoing it
    // themselves.
    void cleanup()
    {
        Clock::resetForTesting();
        ReduceMotion::setForTesting(std::nullopt);
        TextScale::setForTesting(std::nullopt);
        Haptics::setForTesting(nullptr);
    }

    // --- Sizing rules -----------------------------------------------------------------

    void gridColumns_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("servers");
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("columns");
        // Neighbouring widths pin the breakpoints: two columns begin at 296, three at 500 and five
        // at 760. Moving a limit by one pixel breaks a row.
        QTest::newRow("295") << 295 << 5 << 1.0 << 1;
        QTest::newRow("296") << 296 << 5 << 1.0 << 2;
        QTest::newRow("400 with 5") << 400 << 5 << 1.0 << 2;
        QTest::newRow("499 with 5") << 499 << 5 << 1.0 << 2;
        QTest::newRow("500 with 5") << 500 << 5 << 1.0 << 3;
        // The server count caps the columns: 600 has room for three, but two servers give two. In
        // the same way 800 with a single server gives one column, not five.
        QTest::newRow("600 with 2") << 600 << 2 << 1.0 << 2;
        QTest::newRow("759 with 7") << 759 << 7 << 1.0 << 3;
        QTest::newRow("760 with 7") << 760 << 7 << 1.0 << 5;
        QTest::newRow("800 with 7") << 800 << 7 << 1.0 << 5;
        QTest::newRow("800 with 1") << 800 << 1 << 1.0 << 1;
        // An empty group still counts as one column, so the tile width is not divided by zero.
        QTest::newRow("800 without servers") << 800 << 0 << 1.0 << 1;
        QTest::newRow("scale 1.29") << 800 << 7 << 1.29 << 5;
        // From a text scale of 1.3 the grid is one column however wide the sheet is: 800 drops
        // from five to one, and even 3000 at scale 2 gives one.
        QTest::newRow("scale 1.3") << 800 << 7 << 1.3 << 1;
        QTest::newRow("scale 2") << 3000 << 7 << 2.0 << 1;
    }
    void gridColumns()
    {
        QFETCH(int, width);
        QFETCH(int, servers);
        QFETCH(double, scale);
        QFETCH(int, columns);
        QCOMPARE(server_picker::gridColumns(width, servers, scale), columns);
    }

    // Columns, gaps and the group's 24 of padding fill the width exactly; a
    // width below the padding gives no negative tile.
    void tileWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("tile");
        // The gap between columns is 7. For 400 and two columns, 400 - 24 - 7 = 369, halved 184.5;
        // for 800 and five, 800 - 24 - 4 * 7 = 748, and a fifth of that is 149.6.
        QTest::newRow("400, 2") << 400 << 2 << 184.5;
        QTest::newRow("800, 5") << 800 << 5 << 149.6;
        QTest::newRow("295, 1") << 295 << 1 << 271.0;
        QTest::newRow("10, 1") << 10 << 1 << 0.0;
    }
    void tileWidth()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        QFETCH(double, tile);
        // An absolute tolerance is used because values such as 149.6 have no exact binary form,
        // and because the relative comparison QCOMPARE makes for doubles does not suit the row
        // that expects 0.
        QVERIFY(qAbs(server_picker::tileWidth(width, columns) - tile) < 1e-9);
    }

    // Checks four rules of the sheet's form on the same widths, so that the table shows how they
    // overlap: 330, for example, is stacked, compact and narrow at once.
    void headerAndForm_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("stacked");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<bool>("narrow");
        QTest::addColumn<bool>("headerIcon");
        QTest::newRow("419") << 419 << 1.0 << true << false << false << false;
        QTest::newRow("420") << 420 << 1.0 << false << false << false << false;
        // The header icon does not simply follow the width. It is there at 440, gone at 420 and
        // 331, and back at 330, where the form is compact.
        QTest::newRow("440") << 440 << 1.0 << false << false << false << true;
        // A text scale of 1.2 alone makes a 420 wide sheet stacked and compact, and brings the
        // icon with it; 1.19 changes nothing.
        QTest::newRow("420 at 1.2") << 420 << 1.2 << true << true << false << true;
        QTest::newRow("420 at 1.19") << 420 << 1.19 << false << false << false << false;
        QTest::newRow("361") << 361 << 1.0 << true << false << false << false;
        // Narrow depends on the width alone, as isNarrow() takes no scale: 360 is narrow, 361 is
        // not.
        QTest::newRow("360") << 360 << 1.0 << true << false << true << false;
        QTest::newRow("331") << 331 << 1.0 << true << false << true << false;
        QTest::newRow("330") << 330 << 1.0 << true << true << true << true;
        QTest::newRow("200 at 2") << 200 << 2.0 << true << true << true << true;
    }
    void headerAndForm()
    {
        QFETCH(int, width);
        QFETCH(double, scale);
        QFETCH(bool, stacked);
        QFETCH(bool, compact);
        QFETCH(bool, narrow);
        QFETCH(bool, headerIcon);
        QCOMPARE(server_picker::stackedGroupHeader(width, scale), stacked);
        QCOMPARE(server_picker::isCompact(width, scale), compact);
        QCOMPARE(server_picker::isNarrow(width), narrow);
        QCOMPARE(server_picker::showsHeaderIcon(width, scale), headerIcon);
    }

    // Height and width limits are checked together because the window's width also changes the
    // share of its height that the sheet may take.
    void sheetSize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("topInset");
        QTest::addColumn<int>("maxHeight");
        QTest::addColumn<int>("maxWidth");
        // From a width of 700 the sheet takes 94 % of both sides: 752 of 800 and 658 of 700. One
        // pixel less gives the full width of 699 and 86 % of the height, which is 688.
        QTest::newRow("wide 700") << 700 << 800 << 0 << 752 << 658;
        QTest::newRow("699 wide") << 699 << 800 << 0 << 688 << 699;
        QTest::newRow("height 700") << 400 << 700 << 0 << 602 << 400;
        // Below a height of 700 the share rises to 88 %: 699 gives 615 after rounding down, more
        // than the 602 that a height of 700 allows.
        QTest::newRow("height 699") << 400 << 699 << 0 << 615 << 400;
        // The share of 120 would be 105, but the inset leaves 100 and 16 more are kept free, so 84
        // wins. With a height of 10 the same sum is -6 and is clamped to 0 in the next row.
        QTest::newRow("inset decides") << 400 << 120 << 20 << 84 << 400;
        QTest::newRow("no room") << 400 << 10 << 0 << 0 << 400;
    }
    void sheetSize()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, topInset);
        QFETCH(int, maxHeight);
        QFETCH(int, maxWidth);
        QCOMPARE(server_picker::sheetMaxHeight(width, height, topInset), maxHeight);
        QCOMPARE(server_picker::sheetMaxWidth(width), maxWidth);
    }

    // --- The ping-all indicator -------------------------------------------------------

    void indicatorFrames_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("reduceMotion");
        QTest::addColumn<int>("ms");
        QTest::addColumn<double>("sparkle"); // -1: between 0 and 1, exclusive
        QTest::addColumn<bool>("fistsAtRest");
        // The running rows walk through one period of 840 ms. The fists leave rest after 0, the
        // sparkle is visible strictly between 235 and 315 with its peak at 270, and the fists are
        // back at rest from 460 on.
        QTest::newRow("start") << true << false << 0 << 0.0 << true;
        QTest::newRow("drawing back") << true << false << 60 << 0.0 << false;
        QTest::newRow("234") << true << false << 234 << 0.0 << false;
        QTest::newRow("235") << true << false << 235 << 0.0 << false;
        QTest::newRow("250") << true << false << 250 << -1.0 << false;
        QTest::newRow("270") << true << false << 270 << 1.0 << false;
        QTest::newRow("300") << true << false << 300 << -1.0 << false;
        QTest::newRow("315") << true << false << 315 << 0.0 << false;
        QTest::newRow("316") << true << false << 316 << 0.0 << false;
        QTest::newRow("459") << true << false << 459 << 0.0 << false;
        QTest::newRow("460") << true << false << 460 << 0.0 << true;
        QTest::newRow("700") << true << false << 700 << 0.0 << true;
        QTest::newRow("end") << true << false << 840 << 0.0 << true;
        // A stopped indicator and reduced motion both give the resting frame, tested at moments
        // where a running one shows the sparkle.
        QTest::newRow("not running at 270") << false << false << 270 << 0.0 << true;
        QTest::newRow("reduced at 270") << true << true << 270 << 0.0 << true;
        QTest::newRow("reduced at 250") << true << true << 250 << 0.0 << true;
    }
    void indicatorFrames()
    {
        QFETCH(bool, running);
        QFETCH(bool, reduceMotion);
        QFETCH(int, ms);
        QFETCH(double, sparkle);
        QFETCH(bool, fistsAtRest);
        // The frame comes from a static function of the phase, so no widget or timer takes part
        // and the result does not depend on timing. The cast keeps the division fractional: 270 of
        // 840 is about 0.32.
        const ServerPingAllFrame frame =
            ServerPingAllIndicator::debugFrameAt(running, reduceMotion, ms / double(ServerPingAllIndicator::kPeriodMs));
        if (sparkle < 0)
            QVERIFY2(frame.sparkleOpacity > 0 && frame.sparkleOpacity < 1, qPrintable(QString::number(frame.sparkleOpacity)));
        else
            QCOMPARE(frame.sparkleOpacity, sparkle);
        // Rest means offsets of exactly 0. Comparing two booleans lets one line check the resting
        // rows and the moving ones alike.
        QCOMPARE(frame.leftOffset == 0 && frame.rightOffset == 0, fistsAtRest);
    }

    // The bump: back, together, apart, settled; the two fists move alike.
    void indicatorBump()
    {
        const auto at = [](int ms) {
            return ServerPingAllIndicator::debugFrameAt(true, false, ms / double(ServerPingAllIndicator::kPeriodMs));
        };
        // A negative offset is a fist drawn back, and kMeetShift is the furthest forward. The
        // three checks catch the wind-up, the contact and the rebound.
        QVERIFY(at(90).leftOffset < 0);
        QCOMPARE(at(250).leftOffset, ServerPingAllIndicator::kMeetShift);
        QVERIFY(at(300).leftOffset < 0);
        // Samples 57 frames, 0 and 840 included, so the equal movement and the upper limit are
        // also checked between the moments named above.
        for (int ms = 0; ms <= 840; ms += 15) {
            QCOMPARE(at(ms).leftOffset, at(ms).rightOffset);
            QVERIFY(at(ms).leftOffset <= ServerPingAllIndicator::kMeetShift);
        }
    }

    void indicatorAccessibility_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("completed");
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("value");
        QTest::newRow("running") << true << 3 << 7 << "Проверка серверов, 3 из 7" << "3/7";
        // Without candidates the label drops its counts rather than saying "0 из 0", and the value
        // is empty.
        QTest::newRow("running without candidates") << true << 0 << 0 << "Проверка серверов" << "";
        // The counts of a finished sweep stay in the state, so the texts have to ignore them when
        // nothing runs.
        QTest::newRow("idle after a sweep") << false << 7 << 7 << "Проверить все серверы" << "";
    }
    void indicatorAccessibility()
    {
        QFETCH(bool, running);
        QFETCH(int, completed);
        QFETCH(int, total);
        QFETCH(QString, label);
        QFETCH(QString, value);
        QCOMPARE(ServerPingAllIndicator::accessibleLabel(running, completed, total), label);
        QCOMPARE(ServerPingAllIndicator::accessibleValue(running, completed, total), value);
    }

    // The button follows the sweep fields when built and decides its action
    // when pressed: the stop action while a sweep runs, else the start.
    void pingAllButton()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 900, 700));
        VpnScreenState &state = *home.state();
        int starts = 0;
        // Builds the button straight from the state, without a sheet around it. It has no parent,
        // so the unique_ptr owns it; starts counts the calls of the start action.
        const auto build = [&state, &starts] {
            return std::unique_ptr<QWidget>(state._buildServerPingAllButton(Qt::cyan, [&starts] { ++starts; }));
        };

        std::unique_ptr<QWidget> idle = build();
        auto *button = qobject_cast<QAbstractButton *>(idle.get());
        QVERIFY(button);
        QCOMPARE(button->objectName(), QStringLiteral("server-ping-all"));
        QCOMPARE(button->text(), QStringLiteral("Проверить все"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Проверить все серверы"));
        button->click();
        QCOMPARE(starts, 1);

        // The sweep is faked by its fields alone and no probe runs, so the counts stay still while
        // the button is read.
        state._pingSweepRunning = true;
        state._pingSweepCompleted = 2;
        state._pingSweepTotal = 5;
        // The test keeps a share of the cancellation object, so it can read the flag whatever the
        // state does with its own pointer after the click.
        auto cancellation = std::make_shared<LatencySweepCancellation>();
        state._pingSweepCancellation = cancellation;
        std::unique_ptr<QWidget> running = build();
        button = qobject_cast<QAbstractButton *>(running.get());
        QCOMPARE(button->text(), QStringLiteral("Стоп 2/5"));
        QCOMPARE(button->accessibleName(), QStringLiteral("Проверка серверов, 2 из 5"));
        button->click();
        // The press went to the stop action: the flag is set, and the start count below is still
        // the 1 from the idle button.
        QVERIFY(cancellation->cancelled);
        QCOMPARE(starts, 1);

        // A sweep that has no candidates yet keeps the start label; "Стоп 0/0" is not shown.
        state._pingSweepTotal = 0;
        state._pingSweepCompleted = 0;
        std::unique_ptr<QWidget> empty = build();
        QCOMPARE(qobject_cast<QAbstractButton *>(empty.get())->text(), QStringLiteral("Проверить все"));
        // Puts the screen back to idle before the fixture is torn down.
        state._pingSweepRunning = false;
        state._pingSweepCancellation.reset();
    }

    // --- Opening ----------------------------------------------------------------------

    // Wide windows open every group; narrower ones only the shown server's,
    // none for an unconfirmed automatic entry. Opened groups stay open.
    void openingGroups_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("selected"); // a tag, or empty for the automatic entry
        QTest::addColumn<QStringList>("expanded");
        // 700 and 699 lie on the two sides of the limit at which the sheet itself changes its
        // width rule. The wide row expects the group without protection too, though the built-in
        // catalogue does not fill it.
        QTest::newRow("700, auto") << 700 << QString() << kAllGroupTags;
        QTest::newRow("699, auto") << 699 << QString() << QStringList();
        QTest::newRow("699, ws") << 699 << QStringLiteral("VLESS_WS") << QStringList{"VLESS_WS"};
        QTest::newRow("699, tcp") << 699 << QStringLiteral("VLESS_TCP_REALITY") << QStringList{"VLESS_TCP_REALITY"};
    }
    void openingGroups()
    {
        QFETCH(int, width);
        QFETCH(QString, selected);
        QFETCH(QStringList, expanded);
        HomeFixture home;
        QVERIFY(pickerShow(home, width, 700));
        VpnScreenState &state = *home.state();
        if (!selected.isEmpty()) {
            // Takes the first catalogue entry with the tag. The selection has to be in place
            // before _openServerPicker(), which decides there which groups start open.
            for (const VpnServer &server : state._serverCatalog()) {
                if (server.serverTag == selected) {
                    state._selectedServer = server;
                    break;
                }
            }
        }
        state._openServerPicker();
        // Compared as sets, since the order in which groups were opened means nothing.
        QCOMPARE(state._expandedServerGroups, QSet<QString>(expanded.begin(), expanded.end()));
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        const int most = server_picker::sheetMaxWidth(width);
        // Retried because the panel reaches its final width some event loop turns after it opens.
        QTRY_VERIFY(sheet->panel()->width() <= most);
        // Screen readers are told which groups are open.
        for (const QString &tag : {QStringLiteral("VLESS_TCP_REALITY"), QStringLiteral("VLESS_WS")}) {
            auto *header = sheet->findChild<QWidget *>(QStringLiteral("server-group-header-") + tag);
            auto *group = sheet->findChild<QWidget *>(QStringLiteral("server-group-") + tag);
            QVERIFY(header && group);
            // The same phrase is expected as the group's description and at the end of the
            // header's name, so the two cannot drift apart. In the row "699, ws" one of the two
            // groups is open and the other closed.
            const QString heard = expanded.contains(tag) ? QStringLiteral("группа развёрнута")
                                                         : QStringLiteral("группа свёрнута");
            QCOMPARE(group->accessibleDescription(), heard);
            QVERIFY2(header->accessibleName().endsWith(QStringLiteral(", ") + heard),
                     qPrintable(header->accessibleName()));
        }

        // Closed by hand and opened again: the group opened by hand stays open.
        sheet->dismiss();
        // In the row "699, auto" the opening rule would not list this group. Finding it afterwards
        // shows that opening adds to the set and does not replace it.
        state._expandedServerGroups.insert(QStringLiteral("VLESS_WS"));
        state._openServerPicker();
        QVERIFY(state._expandedServerGroups.contains(QStringLiteral("VLESS_WS")));
    }

    // A group is drawn only where it is painted: a band across its middle
    // has the whole's edges, with no corners at the band's ends.
    void groupSurfaceBands()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        home.state()->_openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        auto *group = sheet->findChild<QWidget *>(QStringLiteral("server-group-VLESS_TCP_REALITY"));
        QVERIFY(group);
        // Waits until the group has grown enough for its middle third to lie clear of the rounded
        // corners: at a height of 121 the band is 40 rows high and starts at row 40.
        QTRY_VERIFY(group->height() > 120);
        QImage whole(group->size(), QImage::Format_ARGB32_Premultiplied);
        // Both images start transparent, so pixels that were not painted compare as equal and only
        // real paint can differ.
        whole.fill(Qt::transparent);
        group->render(&whole);
        const QRect band(0, group->height() / 3, group->width(), group->height() / 3);
        QImage part(group->size(), QImage::Format_ARGB32_Premultiplied);
        part.fill(Qt::transparent);
        // What the band's paint gives lands at the image's top. The group's
        // own edges (its children keep clear of them) match the whole's.
        group->render(&part, QPoint(), QRegion(band));
        const int edge = 4;
        // Compares the leftmost and rightmost four columns, for a width of 300 those from 0 and
        // from 296. A corner drawn at the band's end would change pixels there.
        for (const int x : {0, group->width() - edge})
            QCOMPARE(part.copy(QRect(x, 0, edge, band.height())), whole.copy(QRect(x, band.top(), edge, band.height())));
        // The whole keeps its corners: its first row's edge is not its side's.
        QVERIFY(whole.pixel(0, 0) != whole.pixel(0, band.top()));
    }

    // A confirmed automatic route opens the group of the server it resolved to.
    void openingConfirmedAuto()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 500, 700));
        VpnScreenState &state = *home.state();
        std::optional<VpnServer> found;
        for (const VpnServer &server : state._serverCatalog()) {
            // There is no break, so the last entry with this tag is the one used.
            if (server.serverTag == QLatin1String(VpnServer::kTagWs))
                found = server;
        }
        // The host is optional in VpnServer, and the address below is built from it.
        QVERIFY(found && found->host);
        const VpnServer ws = *found;
        VpnActiveEndpoint endpoint;
        endpoint.tag = QStringLiteral("proxy");
        // The report names the server as "host:port", the form that has to match a catalogue entry
        // for the automatic route to resolve to it.
        endpoint.activeEndpoint = *ws.host + QLatin1Char(':') + QString::number(*ws.port);
        endpoint.observedAt = Clock::now();
        decideAutomaticOnCatalog(state);
        // Set after decideAutomaticOnCatalog(), so nothing that call does to the state can replace
        // the report.
        state._activeEndpoint = endpoint;
        // Proves the premise before the sheet opens: the automatic entry already resolves to the
        // WS server. A failure further down is then about the groups and not about the matching.
        QVERIFY(VpnScreenState::_sameServer(state._displayServerFor(*state._selectedServer), ws));
        state._openServerPicker();
        QCOMPARE(state._expandedServerGroups, QSet<QString>{QStringLiteral("VLESS_WS")});
    }

    // "БС" without a white-list profile is shown but stays closed, even when
    // listed open, and does not react; the private source shows no "БС" group.
    void whitelistGroup()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        // The rest rests on this: the fixture's profile has no white-list entry, so the group is
        // the unavailable one.
        QVERIFY(!state._hasWhitelistXhttpProfile());
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        auto *group = sheet->findChild<QWidget *>(QStringLiteral("server-group-WHITELIST_XHTTP"));
        QVERIFY(group);
        QCOMPARE(group->accessibleName(), QStringLiteral("БС, XHTTP, Недоступно для аккаунта, недоступно"));
        // Listed open but unavailable: heard as closed.
        QCOMPARE(group->accessibleDescription(), QStringLiteral("группа свёрнута"));
        // At a width of 800 the group counts as open in the state, yet no tile may be built for
        // it.
        for (const VpnServer &server : VpnServer::whitelistXhttpServers())
            QVERIFY(!sheet->findChild<QWidget *>(QStringLiteral("protocol-country-") + server.selectionKey()));
        auto *header = sheet->findChild<QAbstractButton *>(QStringLiteral("server-group-header-WHITELIST_XHTTP"));
        QVERIFY(header);
        header->click();
        // A working toggle would have removed the tag from the set. It is still there, so the
        // click was ignored.
        QVERIFY(state._expandedServerGroups.contains(QStringLiteral("WHITELIST_XHTTP")));
        sheet->dismiss();

        ExternalConnectionSource source;
        // The managed prefix is what makes this source use the grouped sheet. Sources with a plain
        // numeric id open "external-server-picker-sheet" instead, as later tests show.
        source.id = QString::fromLatin1(ExternalConnectionService::kManagedIdPrefix) + QStringLiteral("1");
        source.name = QStringLiteral("Private");
        state._externalSource = source;
        // A single tcp endpoint: its group is built, while a group that gets no server is left out
        // altogether for such a source.
        state._externalEndpoints = {pickerEndpoint(QStringLiteral("Нидерланды #1"), QStringLiteral("tcp"), 4431)};
        state._openServerPicker();
        sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        QVERIFY(!sheet->findChild<QWidget *>(QStringLiteral("server-group-WHITELIST_XHTTP")));
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("server-group-VLESS_TCP_REALITY")));
        QVERIFY(!sheet->findChild<QWidget *>(QStringLiteral("server-group-VLESS_WS")));
    }

    // A group header toggles its group in place; the rebuilt sheet keeps its
    // scroll position, and a rebuild after the sheet closed touches nothing.
    void groupToggle()
    {
        HomeFixture home;
        // A height of 400 makes the list longer than its view, so that there is a scroll position
        // to keep.
        QVERIFY(pickerShow(home, 800, 400));
        VpnScreenState &state = *home.state();
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        QVERIFY(state._expandedServerGroups.contains(QStringLiteral("VLESS_WS")));
        // The last catalogue entry is a WS server and index 1, right after the automatic entry, a
        // TCP one. Their tiles tell whether each group's content is there.
        const QString wsTile = QStringLiteral("protocol-country-") + state._serverCatalog().last().selectionKey();
        QVERIFY(sheet->findChild<QWidget *>(wsTile));

        auto *list = sheet->findChild<QScrollArea *>(QStringLiteral("grouped-protocol-picker"));
        QVERIFY(list);
        const QString tcpTile = QStringLiteral("protocol-country-") + state._serverCatalog().at(1).selectionKey();
        auto *header = sheet->findChild<QAbstractButton *>(QStringLiteral("server-group-header-VLESS_TCP_REALITY"));
        QVERIFY(header);
        header->click();
        // The set changes within the click, while the widgets follow on later turns of the event
        // loop; hence a plain check here and a retried one for the tile.
        QVERIFY(!state._expandedServerGroups.contains(QStringLiteral("VLESS_TCP_REALITY")));
        QTRY_VERIFY(!sheet->findChild<QWidget *>(tcpTile));
        // Closing the group shortened the list. Without at least 30 of range, setValue(30) would
        // be clamped and the comparison below would test another position.
        QTRY_VERIFY(list->verticalScrollBar()->maximum() >= 30);
        list->verticalScrollBar()->setValue(30);
        // Opened again further down: the list stays where it was.
        sheet->findChild<QAbstractButton *>(QStringLiteral("server-group-header-VLESS_TCP_REALITY"))->click();
        QTRY_VERIFY(sheet->findChild<QWidget *>(tcpTile));
        QVERIFY(settleForShot(sheet)); // the group has grown in and the sheet stands still
        // Read only after the sheet has settled, because a jump could also come while the group is
        // still growing in.
        QCOMPARE(list->verticalScrollBar()->value(), 30);

        header = sheet->findChild<QAbstractButton *>(QStringLiteral("server-group-header-VLESS_WS"));
        QVERIFY(header);
        header->click();
        QVERIFY(!state._expandedServerGroups.contains(QStringLiteral("VLESS_WS")));
        // A closed group's tile may be hidden or already deleted, and either counts as closed.
        QTRY_VERIFY(!sheet->findChild<QWidget *>(wsTile) || !sheet->findChild<QWidget *>(wsTile)->isVisible());
        // Looked up again, since the rebuild may have replaced the header that was clicked before.
        header = sheet->findChild<QAbstractButton *>(QStringLiteral("server-group-header-VLESS_WS"));
        QVERIFY(header && header->isVisible());
        header->click();
        QTRY_VERIFY(sheet->findChild<QWidget *>(wsTile) && sheet->findChild<QWidget *>(wsTile)->isVisible());
    }

    // The control panel's server figure opens the picker.
    void serverFigureOpensPicker()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 900, 700));
        auto *figure = home.screen()->findChild<QAbstractButton *>(QStringLiteral("home-metric-server"));
        QVERIFY(figure);
        // A real mouse click in the middle, so the figure has to receive it through normal event
        // delivery; a call to click() would not show that.
        QTest::mouseClick(figure, Qt::LeftButton, {}, figure->rect().center());
        QTRY_VERIFY(pickerOpenSheet(home, QStringLiteral("server-picker-sheet")));
    }

    // Choosing a tile or the shortcut selects it and closes the sheet.
    void choosingClosesSheet()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        const VpnServer ws = state._serverCatalog().last();
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        // Closing ends in deletion, so the pointer turning null is the proof that the sheet is
        // gone and not merely hidden.
        QPointer<BottomSheet> watched(sheet);
        auto *tile = sheet->findChild<QAbstractButton *>(QStringLiteral("protocol-country-") + ws.selectionKey());
        QVERIFY(tile);
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(20, tile->height() / 2));
        QTRY_VERIFY(!watched);
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, ws));

        state._openServerPicker();
        sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        auto *shortcut = sheet->findChild<QAbstractButton *>(QStringLiteral("server-auto-shortcut"));
        QVERIFY(shortcut);
        // The WS server chosen above is still selected, so the automatic entry must not be marked.
        QVERIFY(!shortcut->property("selected").toBool());
        // After "из" the count takes the genitive: "из 2 входов", "из 1 входа".
        QCOMPARE(state._autoEligibleServers().size(), 2);
        QCOMPARE(shortcut->accessibleName(), QStringLiteral("Автовыбор. Подберёт лучший из 2 входов"));
        // Points the watch at the second sheet; after the first one closed it was null.
        watched = sheet;
        shortcut->click();
        QTRY_VERIFY(!watched);
        // The automatic entry carries this tag, so the shortcut has replaced the WS choice.
        QCOMPARE(state._selectedServer->serverTag, QString::fromLatin1(VpnServer::kTagMobileRescue));
    }

    // An imported link's tile sits in the group of its security, under that
    // group's badge: a TLS or a plain link is never shown as Reality.
    void groupsFollowSecurity()
    {
        HomeFixture home;
        // Ends in the middle of the address: each link adds its own last number, which keeps the
        // three servers apart although they share the port.
        const QString head = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.");
        home.profile["subscription"]["app_connection_links"] = Json::array(
            {(head + QStringLiteral("41:4431?security=reality&pbk=k&sid=ab&type=tcp#Austria")).toStdString(),
             (head + QStringLiteral("42:4431?security=tls&sni=de.example&type=tcp#Germany")).toStdString(),
             (head + QStringLiteral("43:4431?security=none&type=tcp#Finland")).toStdString()});
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        // Leaves out the automatic entry at index 0, so the three imported links stand at 0 to 2
        // in the order of the profile.
        const QList<VpnServer> imported = state._serverCatalog().mid(1);
        QCOMPARE(imported.size(), 3);
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        QStringList placed; // name | group | the group's badge
        for (const VpnServer &server : imported) {
            const QString key = QStringLiteral("protocol-country-") + server.selectionKey();
            QTRY_VERIFY(sheet->findChild<QWidget *>(key));
            QWidget *group = sheet->findChild<QWidget *>(key);
            // Climbs from the tile to the section around it. Header names also start with
            // "server-group-", so they have to be ruled out; the climb ends with null if there is
            // no section.
            while (group && !(group->objectName().startsWith(QStringLiteral("server-group-"))
                              && !group->objectName().startsWith(QStringLiteral("server-group-header-"))))
                group = group->parentWidget();
            QVERIFY2(group, qPrintable(key));
            // What follows the prefix is the group's tag: "server-group-VLESS_TCP" gives
            // "VLESS_TCP", which also names the header.
            const QString tag = group->objectName().mid(QStringLiteral("server-group-").size());
            auto *header = group->findChild<QWidget *>(QStringLiteral("server-group-header-") + tag);
            QVERIFY(header);
            auto *badge = header->findChild<QLabel *>(QStringLiteral("homeServerBadge"));
            QVERIFY(badge);
            // The badge is read from its tooltip, and the three parts are joined so that a failure
            // prints the server, its section and the badge together.
            placed << QStringList{server.name, tag, badge->toolTip()}.join(QLatin1Char('|'));
        }
        // One "Быстрый" section for the Reality and the TLS link, whose badge names both.
        QCOMPARE(placed, QStringList({"Austria|VLESS_TCP_REALITY|TCP Reality / TCP TLS",
                                      "Germany|VLESS_TCP_REALITY|TCP Reality / TCP TLS", "Finland|VLESS_TCP|TCP без TLS"}));
        // The title is the part of the header's accessible name before the first comma; a second
        // section with the same title would raise the count to 2.
        QStringList titles;
        for (QWidget *header : sheet->findChildren<QWidget *>())
            if (header->objectName().startsWith(QStringLiteral("server-group-header-")))
                titles << header->accessibleName().section(QLatin1Char(','), 0, 0);
        QCOMPARE(titles.count(QStringLiteral("Быстрый")), 1);
        // Its tiles name each server's kind; a group of one kind does not.
        const auto tileTexts = [sheet](const VpnServer &server) {
            // Stays empty when the tile is missing, so the checks below fail with a message
            // instead of using a null pointer.
            QStringList texts;
            if (auto *tile = sheet->findChild<QWidget *>(QStringLiteral("protocol-country-") + server.selectionKey()))
                for (const QLabel *label : tile->findChildren<QLabel *>())
                    texts << label->text();
            return texts;
        };
        QVERIFY2(tileTexts(imported[1]).contains(QStringLiteral("Германия · TCP TLS")), qPrintable(tileTexts(imported[1]).join('|')));
        QVERIFY(tileTexts(imported[0]).contains(QStringLiteral("Австрия · TCP Reality")));
        QVERIFY2(tileTexts(imported[2]).contains(QStringLiteral("Финляндия")), qPrintable(tileTexts(imported[2]).join('|')));
    }

    // A tile whose server is not in the ping catalogue shows neither latency
    // nor progress, even while a sweep runs.
    void tileWithoutIndex()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        // Host and port match nothing in the catalogue; the index of -1 checked next is the
        // premise of the test.
        const VpnServer stranger(QStringLiteral("Elsewhere"), QStringLiteral("🇩🇪"), QStringLiteral("VLESS Reality"),
                                 QString::fromLatin1(VpnServer::kTagTcpReality), false, QStringLiteral("127.0.0.77"),
                                 4999, QStringLiteral("tcp"));
        QCOMPARE(state._serverIndex(stranger), -1);
        state._pingSweepRunning = true;
        std::unique_ptr<QWidget> tile(state._buildProtocolCountryTile(stranger, [] {}, 200));
        // Taken back before the checks, because a failing QVERIFY leaves the function at once and
        // would leave the screen with a sweep that nobody runs.
        state._pingSweepRunning = false;
        QVERIFY(!tile->property("inProbe").toBool());
        QCOMPARE(tile->property("latencyText").toString(), QString());
        QVERIFY(!tile->findChild<QWidget *>(QStringLiteral("server-ping-progress-") + stranger.selectionKey()));
        // The ping control itself is still built; only the latency text and the progress are
        // missing.
        QVERIFY(tile->findChild<QWidget *>(QStringLiteral("server-ping-") + stranger.selectionKey()));
    }

    // Hostile endpoint names stay literal, cut to their lines, inside the
    // sheet at any width; 300 external servers make one long list.
    void hostileNamesAndSizes_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("scale");
        QTest::newRow("200") << 200 << 1.0;
        QTest::newRow("400") << 400 << 1.0;
        QTest::newRow("400 at scale 2") << 400 << 2.0;
        QTest::newRow("1200") << 1200 << 1.0;
    }
    void hostileNamesAndSizes()
    {
        QFETCH(int, width);
        QFETCH(double, scale);
        // Set before the fixture is built, so its widgets are created at this scale.
        TextScale::setForTesting(scale);
        HomeFixture home;
        // Puts several troubles into one name: markup, a right-to-left override, an emoji, a line
        // break and 2000 letters without a place to wrap.
        const QString hostile = QStringLiteral("<img src=\"/etc/hostname\"><b>\u202Eмаршрут\u202C</b> 🛰️\nline ")
            + QString(2000, QLatin1Char('x'));
        // The encoding keeps the name's quotes, spaces and line break inside one link, and the
        // parser has to bring them back.
        const QString link = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.1:4431?security="
                                            "reality&pbk=k&sid=ab&type=tcp#")
            + QString::fromLatin1(QUrl::toPercentEncoding(hostile));
        home.profile["subscription"]["app_connection_links"] = Json::array({link.toStdString()});
        QVERIFY(pickerShow(home, width, 700));
        VpnScreenState &state = *home.state();
        const VpnServer named = state._serverCatalog().last();
        QVERIFY(named.name.startsWith(QStringLiteral("<img")));
        // Selected so that the name appears twice, on its tile and in the sheet's line for the
        // current server.
        state._selectedServer = named;
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->findChild<QWidget *>(QStringLiteral("protocol-country-") + named.selectionKey()));
        const LiteralTextCheck literal = checkShownLiterally(sheet, QStringLiteral("<img"));
        QVERIFY(literal.labels >= 2); // the tile and "Сейчас: "
        QCOMPARE(literal.renderedAsMarkup, QStringList());
        // Comparing with an empty list makes a failure name the parts that stick out.
        QCOMPARE(partsOutside(sheet->panel()), QStringList());
        // For a height of 700 the limit is 602 in the narrower rows, so the long name may not push
        // the panel past it.
        QVERIFY(sheet->panel()->height() <= server_picker::sheetMaxHeight(width, 700, 0));
        QTRY_VERIFY(sheetAtRest(sheet));
        // Pictures are kept for the tightest cases only: the row at 200 and the one at scale 2,
        // which is saved as "picker_hostile_400_2.png".
        if (width == 200 || scale > 1)
            QVERIFY(home.window->grab().save(pickerShotsDir()
                                             + QStringLiteral("/picker_hostile_%1_%2.png").arg(width).arg(scale)));
        sheet->dismiss();

        ExternalConnectionSource source;
        // Without the managed prefix the source opens the flat external list, not the grouped
        // sheet.
        source.id = QStringLiteral("1700000000000003");
        source.name = hostile;
        state._externalSource = source;
        QList<ExternalConnectionEndpoint> endpoints;
        // Name and port both take the index, so the 300 endpoints stay distinct. Those with an
        // index divisible by 7, 43 in all, are xhttp.
        for (int i = 0; i < 300; ++i)
            endpoints << pickerEndpoint(hostile + QString::number(i), i % 7 ? QStringLiteral("tcp") : QStringLiteral("xhttp"),
                                        5000 + i);
        state._externalEndpoints = endpoints;
        state._openServerPicker();
        sheet = pickerOpenSheet(home, QStringLiteral("external-server-picker-sheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-list")));
        auto *list = sheet->findChild<QWidget *>(QStringLiteral("external-server-list"));
        QVERIFY(list);
        // Counts direct children by prefix. The row for more servers is called
        // "external-servers-more" and does not match, because the prefix has a hyphen where that
        // name has an "s".
        const auto countTiles = [list] {
            int tiles = 0;
            for (QObject *child : list->children())
                tiles += child->objectName().startsWith(QStringLiteral("external-server-")) ? 1 : 0;
            return tiles;
        };
        // A page of tiles, a slice a turn, then the rest through the row
        // under them, hidden while a page comes in.
        QVERIFY(countTiles() >= 1 + server_picker::kExternalTilesPerSlice);
        // Checked right after opening: at least one slice is there, but not yet the full page. The
        // extra 1 in these sums is the tile of the automatic entry.
        QVERIFY(countTiles() < 1 + server_picker::kExternalTilesPerPage);
        QTRY_COMPARE(countTiles(), 1 + server_picker::kExternalTilesPerPage);
        // Goes on until 301 tiles exist, the 300 endpoints and the automatic entry. The number of
        // clicks follows from kExternalTilesPerPage, so a new page size needs no change here.
        for (int page = 2; countTiles() < 301; ++page) {
            auto *more = list->findChild<QAbstractButton *>(QStringLiteral("external-servers-more"));
            QVERIFY(more && more->isVisible());
            more->click();
            // The row is hidden within the click itself, so a second press cannot ask for the same
            // page again.
            QVERIFY(!more->isVisible());
            // The last page may be shorter than the others, hence the cap at 300.
            QTRY_COMPARE(countTiles(), 1 + std::min(300, page * server_picker::kExternalTilesPerPage));
        }
        QTRY_VERIFY(!list->findChild<QAbstractButton *>(QStringLiteral("external-servers-more")));
        // The last endpoint's tile is also the last button, so the pages were appended in order
        // and nothing is left below them.
        QCOMPARE(list->findChildren<QAbstractButton *>().last()->objectName(),
                 QStringLiteral("external-server-") + state._externalServer(endpoints.last()).selectionKey());
        QCOMPARE(checkShownLiterally(sheet, QStringLiteral("<img")).renderedAsMarkup, QStringList());
        QCOMPARE(partsOutside(sheet->panel()), QStringList());
        // A list this long fills the panel to its cap, 82 % of the window's 700 or 574, and
        // scrolls inside it.
        QCOMPARE(sheet->panel()->height(), int(700 * 0.82));
    }

    // --- Pictures -------------------------------------------------------------------------

    // The grouped sheet at 800 and 400 after a sweep over loopback listeners.
    void groupedPictures()
    {
        HomeFixture home;
        // Has to outlive the sweep, since its listeners are what the probes connect to.
        const PickerLoopbackCatalog catalog;
        home.profile = catalog.profile(home.profile);
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        // The seven links and the automatic entry in front of them.
        QCOMPARE(state._serverCatalog().size(), 8);
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        auto *pingAll = sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"));
        QVERIFY(pingAll);
        pingAll->click();
        QTRY_VERIFY_WITH_TIMEOUT(!state._pingSweepRunning, 20000);
        QVERIFY(settleForShot(home.window.get()));
        QVERIFY(home.window->grab().save(pickerShotsDir() + QStringLiteral("/picker_grouped_800.png")));

        // Every key resolves; answered tiles read "≈…ms", the closed port "нет ответа".
        const QList<VpnServer> servers = state._serverCatalog();
        QStringList keys = {"server-picker-sheet", "grouped-protocol-picker", "server-auto-shortcut",
                            "server-group-recommendation", "server-ping-all"};
        // Uses the groups that hold servers here; the one without protection has none in this
        // catalogue.
        for (const QString &tag : kPickerGroupTags)
            keys << QStringLiteral("server-group-") + tag << QStringLiteral("server-group-status-") + tag;
        for (const VpnServer &server : servers.mid(1))
            keys << QStringLiteral("protocol-country-") + server.selectionKey()
                 << QStringLiteral("server-ping-") + server.selectionKey();
        // findChild() looks at descendants only, so the sheet's own name is compared separately.
        for (const QString &key : std::as_const(keys))
            QVERIFY2(key == sheet->objectName() || sheet->findChild<QWidget *>(key), qPrintable(key));
        for (const VpnServer &server : servers.mid(1)) {
            const QString text = sheet->findChild<QWidget *>(QStringLiteral("protocol-country-") + server.selectionKey())
                                     ->property("latencyText")
                                     .toString();
            if (server.name == QStringLiteral("Германия #3"))
                QCOMPARE(text, QStringLiteral("нет ответа"));
            else
                QVERIFY2(text.startsWith(QStringLiteral("≈")) && text.endsWith(QStringLiteral("ms")),
                         qPrintable(text + QLatin1Char(' ') + server.name + QLatin1Char(' ') + server.selectionKey()));
        }
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("server-group-recommendation"))->text(),
                 QStringLiteral("Лучше: Быстрый"));
        // The refused connection counts as completed and is listed as "нет ответа", not as a
        // timeout, so the total still reads 7/7.
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("server-picker-sweep-status"))->text(),
                 QStringLiteral("Последняя проверка: 7/7; таймаутов: 0, отменено: 0, не начато по лимиту: 0. "
                                "нет ответа: 1."));
        // Index 6 is "Нидерланды #3", the only WS server that answers, so its latency has to be
        // the group's best.
        QCOMPARE(sheet->findChild<QWidget *>(QStringLiteral("server-group-status-VLESS_WS"))->property("statusText"),
                 QVariant(QStringLiteral("лучший ") + state._latencyDisplayLabel(state._displayPingAt(6, servers[6]), true)));

        // Narrows the window with the sheet still open, so the same sheet has to lay itself out
        // again and keep its parts inside the panel.
        home.window->resize(400, 700);
        QVERIFY(settleForShot(home.window.get()));
        QVERIFY(home.window->grab().save(pickerShotsDir() + QStringLiteral("/picker_grouped_400.png")));
        QCOMPARE(partsOutside(sheet->panel()), QStringList());
    }

    // --- The ping-all sweep -----------------------------------------------------------------

    // A click runs a real sweep over loopback listeners. At every result the
    // rebuilt button reads "Стоп c/t" with the counts in its accessible name;
    // the controller runs during the sweep and rests at 0 afterwards.
    void pingAllSweep()
    {
        PickerOverLoopback picker;
        QVERIFY(picker.open());
        VpnScreenState &state = *picker.home.state();
        BottomSheet *sheet = picker.sheet;

        const std::shared_ptr<FakeHaptics> haptics = FakeHaptics::install();
        QStringList mismatches;
        int runningChecks = 0;
        bool controllerRan = false;
        QTimer watch;
        // An interval of 0 fires whenever the event loop is otherwise idle, so the button is
        // looked at again and again between results.
        watch.setInterval(0);
        connect(&watch, &QTimer::timeout, this, [&] {
            controllerRan |= state._serverPingRefreshController.state() == QAbstractAnimation::Running;
            // While the total is 0 the button still shows the start label, so there is nothing to
            // compare yet.
            if (!state._pingSweepRunning || state._pingSweepTotal == 0)
                return;
            // Found anew on each tick, and a tick without a button is skipped, so a rebuild in
            // progress does no harm.
            auto *button = sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"));
            if (!button)
                return;
            ++runningChecks;
            const QString text = QStringLiteral("Стоп %1/%2").arg(state._pingSweepCompleted).arg(state._pingSweepTotal);
            const QString name = QStringLiteral("Проверка серверов, %1 из %2")
                                     .arg(state._pingSweepCompleted)
                                     .arg(state._pingSweepTotal);
            // Mismatches are collected, because a QCOMPARE inside the lambda would leave only the
            // lambda and the test would go on.
            if (button->text() != text || button->accessibleName() != name)
                mismatches << button->text() + QLatin1Char('|') + button->accessibleName() + QLatin1String(" vs ") + text;
        });
        watch.start();
        sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"))->click();
        // The flag is up as soon as click() returns; otherwise the wait below could pass before
        // the sweep had begun.
        QVERIFY(state._pingSweepRunning);
        QTRY_VERIFY_WITH_TIMEOUT(!state._pingSweepRunning, 30000);
        watch.stop();
        QCOMPARE(mismatches, QStringList());
        // Guards against an empty pass: without a single comparison the list of mismatches would
        // be empty as well.
        QVERIFY(runningChecks > 0);
        QVERIFY(controllerRan);
        // The controller may come to rest a little after the sweep's flag drops, so its state is
        // retried before the time is read.
        QTRY_COMPARE(state._serverPingRefreshController.state(), QAbstractAnimation::Stopped);
        QCOMPARE(state._serverPingRefreshController.currentTime(), 0);
        // The automatic entry is not probed, which leaves seven of the eight catalogue entries.
        // The closed port counts as completed.
        QCOMPARE(state._pingSweepCompleted, 7);
        QCOMPARE(state._pingSweepTotal, 7);
        QTRY_COMPARE(sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"))->text(),
                     QStringLiteral("Проверить все"));
        // A medium cue at the start, a selection click at the end.
        QCOMPARE(haptics->performed.first(), HapticFeedback::mediumImpact);
        QCOMPARE(haptics->performed.last(), HapticFeedback::selectionClick);
    }

    // A click on the stop button mid-sweep starts no further probe; the
    // status line tells how far it got. With reduced motion the controller
    // never starts.
    void pingAllStop()
    {
        HomeFixture home;
        const PickerLoopbackCatalog catalog;
        home.profile = catalog.profile(home.profile);
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        // Set before the picker opens and the sweep starts, so the controller has no chance to
        // run.
        ReduceMotion::setForTesting(true);
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        auto gate = std::make_unique<QObject>();
        int probes = 0;
        // The first two probes answer at once with 21 and 22, and the third waits for the gate.
        // That freezes the sweep at a known point.
        state.measurePingForTesting = [&](VpnServer, bool) {
            ++probes;
            return pickerHeldProbe(probes == 3 ? gate.get() : nullptr, 20 + probes);
        };
        bool controllerRan = false;
        QTimer watch;
        watch.setInterval(0);
        connect(&watch, &QTimer::timeout, this, [&] {
            controllerRan |= state._serverPingRefreshController.state() == QAbstractAnimation::Running;
        });
        watch.start();
        sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"))->click();
        // Probes run one after another, so a third start means that two results are in, which is
        // the "2/7" read next.
        QTRY_COMPARE(probes, 3);
        auto *stop = sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"));
        QCOMPARE(stop->text(), QStringLiteral("Стоп 2/7"));
        stop->click();
        // Released after the stop, so the third result reaches a sweep that is already cancelled.
        gate.reset();
        QTRY_VERIFY(!state._pingSweepRunning);
        watch.stop();
        QCOMPARE(probes, 3);
        QVERIFY(!controllerRan);
        // The probe that was under way still counts as completed, and the status line reports the
        // same one as cancelled: 3/7 with one cancelled.
        QCOMPARE(state._pingSweepCompleted, 3);
        QCOMPARE(state._pingSweepTotal, 7);
        auto *status = sheet->findChild<QLabel *>(QStringLiteral("server-picker-sweep-status"));
        QTRY_VERIFY(status && status->isVisible()
                    && status->text().startsWith(QStringLiteral(
                        "Последняя проверка: 3/7; таймаутов: 0, отменено: 1, не начато по лимиту: 0.")));
        // A sweep that was cut short recommends no group, even though two servers answered.
        QVERIFY(!sheet->findChild<QWidget *>(QStringLiteral("server-group-recommendation")));
        QCOMPARE(sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"))->text(),
                 QStringLiteral("Проверить все"));
        QCOMPARE(state._serverPingRefreshController.currentTime(), 0);
    }

    // Results that arrive after the sheet closed, or after it was opened
    // again, touch no sheet; the controller still comes to rest.
    void sweepOutlivesSheet()
    {
        HomeFixture home;
        const PickerLoopbackCatalog catalog;
        home.profile = catalog.profile(home.profile);
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        auto gate = std::make_unique<QObject>();
        // One gate holds the sweep at its first probe. The lambda reads it at each call, so probes
        // started after the release get a null gate and answer at once.
        state.measurePingForTesting = [&](VpnServer, bool) { return pickerHeldProbe(gate.get(), 25); };
        sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"))->click();
        QVERIFY(state._pingSweepRunning);
        // The first sheet has to be deleted, not just dismissed, before the second opens, so that
        // the sweep truly outlives it.
        QPointer<BottomSheet> first(sheet);
        sheet->dismiss();
        QTRY_VERIFY(!first);
        state._openServerPicker();
        BottomSheet *second = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(second);
        QTRY_VERIFY(sheetAtRest(second)); // slid in and laid out at its width
        auto *list = second->findChild<QScrollArea *>(QStringLiteral("grouped-protocol-picker"));
        // Watches the list's inner widget: a rebuild would replace it and turn this pointer null.
        // It is taken only now, as the sheet may still build parts while it slides in.
        QPointer<QWidget> shown(list->widget());
        // unique_ptr clears its pointer before it deletes the object, so a probe started during
        // the release already sees no gate.
        gate.reset();
        QTRY_VERIFY(!state._pingSweepRunning);
        // The count reaches 7 with the first sheet gone: the sweep belongs to the state and not to
        // the sheet that started it.
        QCOMPARE(state._pingSweepCompleted, 7);
        // The sweep's summary is logged turns after its end was handled.
        QTRY_VERIFY(!loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).isEmpty());
        QVERIFY(shown); // the second sheet was not rebuilt by the first one's sweep
        QTRY_COMPARE(state._serverPingRefreshController.state(), QAbstractAnimation::Stopped);
        QCOMPARE(state._serverPingRefreshController.currentTime(), 0);
    }

    // A press on the stop button or on a tile that a probe's result arrives
    // under still acts when released: the result changes what they show, not
    // the widgets themselves.
    void pressSpansResult_data()
    {
        QTest::addColumn<bool>("onTile");
        QTest::newRow("stop") << false;
        QTest::newRow("tile of the measured server") << true;
    }
    void pressSpansResult()
    {
        QFETCH(bool, onTile);
        PickerOverLoopback picker;
        QVERIFY(picker.open());
        VpnScreenState &state = *picker.home.state();
        BottomSheet *sheet = picker.sheet;
        std::vector<std::unique_ptr<QObject>> gates;
        // A gate of its own for each probe lets the test release results one at a time; the eight
        // cover the seven candidates.
        for (int i = 0; i < 8; ++i)
            gates.push_back(std::make_unique<QObject>());
        int probes = 0;
        state.measurePingForTesting = [&](VpnServer, bool) {
            ++probes;
            return pickerHeldProbe(gates.at(probes - 1).get(), 30 + probes);
        };
        sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"))->click();
        QTRY_COMPARE(probes, 1);

        // Index 0 is the automatic entry, which is not probed.
        const VpnServer first = state._pingCatalog().at(1); // the first candidate
        // A QPointer, so that a widget replaced during the press shows up as null in the checks
        // below and is not used after its deletion.
        QPointer<QAbstractButton> target = onTile
            ? sheet->findChild<QAbstractButton *>(QStringLiteral("protocol-country-") + first.selectionKey())
            : sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"));
        QVERIFY(target);
        QTRY_VERIFY(target->isVisible());
        // The tile is pressed near its left edge at half height, the stop button in its middle.
        // The release uses the same point, so it still lands on the widget.
        const QPoint at = onTile ? QPoint(20, target->height() / 2) : target->rect().center();
        QTest::mousePress(target, Qt::LeftButton, {}, at);
        QVERIFY(target->isDown());

        // The first result arrives and is shown while the button is held.
        gates.at(0).reset();
        QTRY_COMPARE(state._pingSweepCompleted, 1);
        if (onTile) {
            QTRY_VERIFY(target && target->property("latencyText").toString().startsWith(QStringLiteral("≈")));
        } else {
            QTRY_VERIFY(target && target->text() == QStringLiteral("Стоп 1/7"));
        }
        // The same widget, still pressed, has taken the new text. A rebuild would have lost the
        // press, and the release would do nothing.
        QVERIFY(target && target->isVisible() && target->isDown());
        QPointer<BottomSheet> watched(sheet);
        QTest::mouseRelease(target, Qt::LeftButton, {}, at);

        if (onTile) {
            // The selection changes within the release, while the sheet's deletion is awaited on
            // the next line.
            QVERIFY(VpnScreenState::_sameServer(state._selectedServer, first));
            QTRY_VERIFY(!watched);
        } else {
            QVERIFY(state._pingSweepCancellation && state._pingSweepCancellation->cancelled);
        }
        gates.clear();
        QTRY_VERIFY(!state._pingSweepRunning);
        if (!onTile) {
            QCOMPARE(probes, 2); // the one running when stopped, nothing after it
            QCOMPARE(state._pingSweepCancelled, 1);
        }
    }

    // Assistive technology hears which tile is chosen and which groups are
    // open, and a press through it chooses a tile.
    void accessibleStates()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        std::optional<VpnServer> ws;
        std::optional<VpnServer> tcp;
        for (const VpnServer &server : state._serverCatalog()) {
            // The check for an empty optional keeps the first match of each tag.
            if (!ws && server.serverTag == QLatin1String(VpnServer::kTagWs))
                ws = server;
            if (!tcp && server.serverTag == QLatin1String(VpnServer::kTagTcpReality))
                tcp = server;
        }
        QVERIFY(ws && tcp);
        // Selected before opening, so that the WS tile is built as the chosen one and the TCP tile
        // as not chosen.
        state._selectedServer = *ws;
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("server-picker-sheet"));
        QVERIFY(sheet);
        // Asks anew on each call because a rebuild can replace a widget. Gives null for a missing
        // one; Qt owns the returned interface.
        const auto accessible = [sheet](const QString &name) {
            QWidget *widget = sheet->findChild<QWidget *>(name);
            return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
        };

        // One row per widget. Collapsed has no field of its own: the loop expects it exactly when
        // a widget is expandable and not expanded.
        struct Expected {
            QString name;
            QAccessible::Role role;
            bool selectable;
            bool selected;
            bool expandable;
            bool expanded;
            QString description;
        };
        const QList<Expected> expected = {
            {QStringLiteral("protocol-country-") + ws->selectionKey(), QAccessible::Button, true, true, false, false,
             QStringLiteral("выбран")},
            {QStringLiteral("protocol-country-") + tcp->selectionKey(), QAccessible::Button, true, false, false, false,
             QString()},
            {QStringLiteral("server-auto-shortcut"), QAccessible::Button, true, false, false, false, QString()},
            {QStringLiteral("server-group-VLESS_WS"), QAccessible::Grouping, false, false, true, true,
             QStringLiteral("группа развёрнута")},
            {QStringLiteral("server-group-header-VLESS_WS"), QAccessible::Button, false, false, true, true,
             QStringLiteral("группа развёрнута")},
            // Listed open but not available: it reads closed.
            {QStringLiteral("server-group-WHITELIST_XHTTP"), QAccessible::Grouping, false, false, true, false,
             QStringLiteral("группа свёрнута")},
        };
        for (const Expected &e : expected) {
            QAccessibleInterface *face = accessible(e.name);
            QVERIFY2(face, qPrintable(e.name));
            const QAccessible::State states = face->state();
            QCOMPARE(face->role(), e.role);
            QVERIFY2(bool(states.selectable) == e.selectable && bool(states.selected) == e.selected, qPrintable(e.name));
            // Tiles have to be neither expanded nor collapsed, otherwise a screen reader would
            // announce them as groups.
            QVERIFY2(bool(states.expandable) == e.expandable && bool(states.expanded) == e.expanded
                         && bool(states.collapsed) == (e.expandable && !e.expanded),
                     qPrintable(e.name));
            QCOMPARE(face->text(QAccessible::Description), e.description);
        }
        QVERIFY(accessible(QStringLiteral("protocol-country-") + ws->selectionKey())
                    ->text(QAccessible::Name)
                    .startsWith(ws->countryName() + QStringLiteral(", Запасной, WebSocket")));

        // Closed from the header: the group tells it.
        sheet->findChild<QAbstractButton *>(QStringLiteral("server-group-header-VLESS_WS"))->click();
        // Looks the group up twice within the retried condition, so a moment without the widget
        // counts as not yet and not as a crash.
        QTRY_VERIFY(accessible(QStringLiteral("server-group-VLESS_WS"))
                    && accessible(QStringLiteral("server-group-VLESS_WS"))->state().collapsed);
        QVERIFY(accessible(QStringLiteral("server-group-header-VLESS_WS"))->state().collapsed);

        // A press through assistive technology chooses the tile.
        QAccessibleInterface *tile = accessible(QStringLiteral("protocol-country-") + tcp->selectionKey());
        QVERIFY(tile && tile->actionInterface());
        QVERIFY(tile->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        QPointer<BottomSheet> watched(sheet);
        // Takes the road of assistive technology, without a mouse event. The choice is made within
        // the call and the sheet goes away afterwards.
        tile->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, *tcp));
        QTRY_VERIFY(!watched);
    }

    // --- The external sheet -------------------------------------------------------------

    // An xhttp tile says so and ignores clicks; a choosable one is chosen.
    void externalTiles()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        ExternalConnectionSource source;
        source.id = QStringLiteral("1700000000000001");
        source.name = QStringLiteral("<img src=\"/etc/hostname\"> Мой источник");
        state._externalSource = source;
        state._externalEndpoints = {pickerEndpoint(QStringLiteral("Нидерланды <b>1</b>"), QStringLiteral("tcp"), 4431),
                                    pickerEndpoint(QStringLiteral("Германия xhttp"), QStringLiteral("xhttp"), 4432)};
        // Starts from the automatic entry, so that the ignored click further down can be
        // recognised by an unchanged selection.
        state._selectedServer = state._currentAutoServer();
        // Keeps the order of the endpoints: servers[0] is the tcp one and servers[1] the xhttp
        // one.
        const QList<VpnServer> servers = VpnScreenState::_externalServers(state._externalEndpoints);
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("external-server-picker-sheet"));
        QVERIFY(sheet);
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-picker-panel")));
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-refresh")));
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-") + state._currentAutoServer().selectionKey()));
        QCOMPARE(checkShownLiterally(sheet, QStringLiteral("<img")).renderedAsMarkup, QStringList());
        QCOMPARE(checkShownLiterally(sheet, QStringLiteral("<b>")).renderedAsMarkup, QStringList());
        // The empty list above would also pass if the name were not shown anywhere, so at least
        // one label has to carry it.
        QVERIFY(checkShownLiterally(sheet, QStringLiteral("<b>")).labels > 0);

        // Flags measure as a plain label with their text and font would, each its own.
        const QList<QLabel *> flags = sheet->findChildren<QLabel *>(QStringLiteral("external-server-flag"));
        // One flag for each of the two endpoints and one for the automatic entry.
        QCOMPARE(flags.size(), 3);
        QSet<QString> flagTexts;
        for (QLabel *flag : flags) {
            // A reference label with the same text, font, alignment and size limits. The flag's
            // hints have to equal its hints, or rows would be laid out differently from ordinary
            // text.
            QLabel plain;
            plain.setTextFormat(Qt::PlainText);
            plain.setText(flag->text());
            plain.setFont(flag->font());
            plain.setAlignment(flag->alignment());
            plain.setMinimumSize(flag->minimumSize());
            plain.setMaximumSize(flag->maximumSize());
            QCOMPARE(flag->sizeHint(), plain.sizeHint());
            QCOMPARE(flag->minimumSizeHint(), plain.minimumSizeHint());
            flagTexts.insert(flag->text());
        }
        // With one shared text, the comparison could not show that each flag is measured by its
        // own.
        QVERIFY(flagTexts.size() > 1);

        auto *xhttp = sheet->findChild<QAbstractButton *>(QStringLiteral("external-server-") + servers[1].selectionKey());
        QVERIFY(xhttp);
        QVERIFY(xhttp->accessibleName().contains(QStringLiteral("XHTTP пока не поддерживается · выберите другой вход")));
        xhttp->click();
        // Gives a close that the click might have queued the chance to happen before the sheet is
        // found still open.
        QCoreApplication::processEvents();
        QVERIFY(sheet->isVisible());
        // Still the tag of the automatic entry, so the xhttp tile has changed nothing.
        QCOMPARE(state._selectedServer->serverTag, QString::fromLatin1(VpnServer::kTagMobileRescue));

        QPointer<BottomSheet> watched(sheet);
        auto *plain = sheet->findChild<QAbstractButton *>(QStringLiteral("external-server-") + servers[0].selectionKey());
        QVERIFY(plain);
        plain->click();
        QTRY_VERIFY(!watched);
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, servers[0]));
    }

    // The external sheet of a keys source, and of a subscription whose refresh
    // failed over an empty list; the refresh button's failure is logged.
    void externalPictures()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 800, 700));
        VpnScreenState &state = *home.state();
        // One link per line: a reality, a tls and an xhttp entry. The last is the one that cannot
        // be chosen.
        const QString keys = QStringLiteral(
            "vless://00000000-0000-4000-8000-000000000001@127.0.0.1:4431?security=reality&pbk=k&sid=ab&type=tcp#Нидерланды%20Reality\n"
            "vless://00000000-0000-4000-8000-000000000001@127.0.0.1:4432?security=tls&type=ws&path=%2Fws#Германия%20WS\n"
            "vless://00000000-0000-4000-8000-000000000001@127.0.0.1:4433?security=reality&pbk=k&sid=ab&type=xhttp#Финляндия%20XHTTP\n");
        awaitValue(ExternalConnectionService::instance().add(QStringLiteral("Мои ключи"), keys));
        // The source was added through the service and not written into the state, so the screen
        // has to take it over by itself.
        QTRY_COMPARE(state._externalEndpoints.size(), 3);
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("external-server-picker-sheet"));
        QVERIFY(sheet);
        const QList<VpnServer> servers = VpnScreenState::_externalServers(state._externalEndpoints);
        for (const VpnServer &server : servers)
            QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-") + server.selectionKey()));
        auto *xhttp = sheet->findChild<QWidget *>(QStringLiteral("external-server-") + servers[2].selectionKey());
        QVERIFY(!xhttp->property("choosable").toBool());
        QVERIFY(settleForShot(home.window.get()));
        QVERIFY(home.window->grab().save(pickerShotsDir() + QStringLiteral("/picker_external.png")));
        sheet->dismiss();

        // The path answers with status 500, so adding the subscription leads to a failed refresh
        // rather than to an empty but valid list.
        home.bench.api->on("GET", QStringLiteral("/sub/broken"),
                           [](const RecordedRequest &) { return FakeReply::error(500); });
        const QString address = home.bench.api->baseUrl().toString() + QStringLiteral("/sub/broken");
        awaitValue(ExternalConnectionService::instance().add(QStringLiteral("Подписка"), address));
        // Both conditions are needed: the error has to be set and the loading over, or the sheet
        // would open on the loading message.
        QTRY_VERIFY_WITH_TIMEOUT(state._externalCatalogError.has_value() && !state._externalCatalogLoading, 20000);
        // The three keys of the first source are gone, so the error really stands over an empty
        // list.
        QVERIFY(state._externalEndpoints.isEmpty());
        state._openServerPicker();
        sheet = pickerOpenSheet(home, QStringLiteral("external-server-picker-sheet"));
        QVERIFY(sheet);
        auto *text = sheet->findChild<QLabel *>(QStringLiteral("external-server-message-text"));
        QVERIFY(text);
        QCOMPARE(text->text(), *state._externalCatalogError);
        QVERIFY(settleForShot(home.window.get()));
        QVERIFY(home.window->grab().save(pickerShotsDir() + QStringLiteral("/picker_external_error.png")));

        // The log keeps earlier events, so the refresh is proved by a growing count and not by the
        // event being there.
        const qsizetype failuresBefore = loggedEventData(QStringLiteral("vpn.ui.task_failed")).size();
        auto *refresh = sheet->findChild<QAbstractButton *>(QStringLiteral("external-server-refresh"));
        QVERIFY(refresh && refresh->isEnabled());
        refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.ui.task_failed")).size() > failuresBefore, 20000);
        QTRY_VERIFY(!state._externalCatalogLoading);
        // The sheet's rebuild after the loading flag drops is queued.
        QTRY_VERIFY([sheet] {
            // Looked up on each retry, as the rebuild may have replaced the label.
            auto *shown = sheet->findChild<QLabel *>(QStringLiteral("external-server-message-text"));
            return shown && shown->isVisible();
        }());
    }

    // The panel follows the catalogue's loading and error while it is open.
    void externalMessages()
    {
        HomeFixture home;
        QVERIFY(pickerShow(home, 600, 700));
        VpnScreenState &state = *home.state();
        ExternalConnectionSource source;
        source.id = QStringLiteral("1700000000000002");
        source.name = QStringLiteral("Keys");
        state._externalSource = source;
        state._externalEndpoints.clear();
        // Written directly, because no sheet is open yet that would have to follow. Later changes
        // go through _setState().
        state._externalCatalogLoading = true;
        state._openServerPicker();
        BottomSheet *sheet = pickerOpenSheet(home, QStringLiteral("external-server-picker-sheet"));
        QVERIFY(sheet);
        // A missing label and a hidden one both read as an empty text, so that "no message" is a
        // single check.
        const auto message = [sheet] {
            auto *label = sheet->findChild<QLabel *>(QStringLiteral("external-server-message-text"));
            return label && label->isVisible() ? label->text() : QString();
        };
        QCOMPARE(message(), QStringLiteral("Получаем список серверов…"));
        QVERIFY(!sheet->findChild<QWidget *>(QStringLiteral("external-server-refresh"))->isEnabled());

        // Both fields change in one call, so the sheet does not pass through a state with neither
        // loading nor error.
        state._setState([&state] {
            state._externalCatalogLoading = false;
            state._externalCatalogError = QStringLiteral("Не удалось загрузить серверы. Проверь сеть и обнови ещё раз.");
        });
        QTRY_COMPARE(message(), QStringLiteral("Не удалось загрузить серверы. Проверь сеть и обнови ещё раз."));
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-refresh"))->isEnabled());

        // An error over a catalogue loaded earlier keeps the list.
        state._setState([&state] {
            // The error is still set here; with a server to show, the list takes precedence over
            // the message.
            state._externalEndpoints = {pickerEndpoint(QStringLiteral("Австрия"), QStringLiteral("tcp"), 4433)};
        });
        QTRY_VERIFY(message().isEmpty());
        QVERIFY(sheet->findChild<QWidget *>(QStringLiteral("external-server-list")));

        // With list and error both gone and nothing loading, the panel has to say that the source
        // is empty.
        state._setState([&state] {
            state._externalEndpoints.clear();
            state._externalCatalogError.reset();
        });
        QTRY_COMPARE(message(), QStringLiteral("В этом источнике пока нет поддерживаемых серверов."));
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it, or
// the meta-object code would be missing.
VELINOR_TEST(TstServerPicker)
#include "tst_server_picker.moc"
