#include "app/app_tray.h"
#include "app/main_window.h"
#include "core/clock.h"
#include "core/theme.h"
#include "platform/app_lifecycle.h"
#include "services/api_service.h"
#include "services/fallback_route_client.h"
#include "services/update_service.h"
#include "services/update_transfer.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/test_runner.h"
#include "support/update_fixture.h"
#include "support/widget_checks.h"
#include "widgets/main_shell.h"
#include "widgets/screen_kit.h"
#include "widgets/update_sidebar_action.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QLabel>
#include <QRegularExpression>
#include <QPointer>
#include <QVBoxLayout>
#include <QTest>

namespace {

// Every backend address on a loopback port where nothing listens, so the
// shell's own update checks fail at once.
void pointAtDeadLoopback()
{
    BackendEndpoints endpoints;
    QUrl dead;
    dead.setScheme(QStringLiteral("https"));
    dead.setHost(QStringLiteral("127.0.0.1"));
    dead.setPort(freeLoopbackPort());
    endpoints.primary = endpoints.fixedIp = endpoints.legacyDomain = endpoints.cdn = dead;
    BackendEndpoints::setForTesting(endpoints);
}

// A window holding one shell around a stand-in screen.
struct ShellWindow {
    QWidget window;
    // The layout makes this a child of `window`, which deletes it. A test may also delete it by
    // hand, as Qt then takes it off the parent's child list, but this pointer dangles afterwards.
    MainShell *shell = nullptr;

    // Unless `deadBackend` is false, the shell's own checks fail at once.
    ShellWindow(const QString &path, int width, int height = 760, bool deadBackend = true)
    {
        // The endpoints are replaced before the shell exists, because its first update check
        // starts by itself once events run. Passing false keeps whatever endpoints the test has
        // already set up.
        if (deadBackend)
            pointAtDeadLoopback();
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *screen = new QLabel(QStringLiteral("screen"));
        screen->setObjectName(QStringLiteral("stubScreen"));
        shell = new MainShell(screen, path);
        layout->addWidget(shell);
        window.resize(width, height);
        window.show();
        // Delivers the pending show, resize and layout events, so geometry and the narrow or wide
        // choice are settled before a test looks at them.
        QCoreApplication::processEvents();
    }
};

// Returns the data part of the events logged under exactly this name. The comparison inside the
// loop keeps out events with another name, so callers can rely on the size of the list as a count.
QList<Json> navEvents(const char *name)
{
    QList<Json> out;
    for (const Json &event : loggedEvents(QString::fromLatin1(name)))
        if (event["event"] == name)
            out << event["data"];
    return out;
}

// Builds the full payload expected for one selection. Tests compare it as a whole object, so a
// missing, extra or changed key fails them.
Json navData(const QString &path, const QString &label, const char *surface)
{
    Json data = Json::object();
    data["path"] = path.toStdString();
    data["label"] = label.toStdString();
    data["surface"] = surface;
    return data;
}

} // namespace

class TestMainShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after every test function and every data row, also when a check has failed
    // and returned early. It undoes the shortened delays of updateFromBackendEndToEnd, which would
    // otherwise speed up the timers of later tests.
    void cleanup() { Clock::resetForTesting(); }

    // The two widths sit on either side of the limit: 699 is still narrow and 700 is already wide,
    // so the limit itself belongs to the wide layout.
    void breakpoint_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("narrow");
        QTest::newRow("699") << 699 << true;
        QTest::newRow("700") << 700 << false;
    }

    void breakpoint()
    {
        QFETCH(int, width);
        QFETCH(bool, narrow);
        TestHome home;
        ShellWindow w(QStringLiteral("/vpn"), width);
        QCOMPARE(w.shell->isNarrow(), narrow);
        // findChild also returns hidden widgets, so these two checks demand that the other
        // layout's navigation does not exist at all, not just that it is out of sight.
        QCOMPARE(bool(w.shell->findChild<QWidget *>("shellBottomNav")), narrow);
        QCOMPARE(bool(w.shell->findChild<QWidget *>("shellSidebar")), !narrow);
        QVERIFY(w.shell->findChild<QWidget *>("stubScreen")->isVisible());
        // Crossing the breakpoint rebuilds the layout around the same screen.
        w.window.resize(narrow ? 900 : 600, 760);
        QCoreApplication::processEvents();
        QCOMPARE(w.shell->isNarrow(), !narrow);
        QVERIFY(w.shell->findChild<QWidget *>("stubScreen")->isVisible());
        const auto *version = w.shell->findChild<QLabel *>("shellVersion");
        // A row that began narrow is wide by now, and the version label is looked for only in the
        // wide layout.
        if (narrow) {
            QVERIFY(version);
            QCOMPARE(version->text(), QStringLiteral("v") + ApiService::packageVersionAndBuild().first);
        }
    }

    // Clicks every sidebar entry in order, including the one for the route already open, which is
    // expected to log like the rest.
    void sidebarTapsLogSelection()
    {
        TestHome home;
        ShellWindow w(QStringLiteral("/vpn"), 1180);
        QList<Json> expected;
        for (const ShellNavItem &item : MainShell::sidebarItems()) {
            auto *button = w.shell->findChild<QAbstractButton *>("navItem:" + item.path);
            QVERIFY(button);
            QCOMPARE(button->accessibleName(), item.label);
            QTest::mouseClick(button, Qt::LeftButton);
            expected << navData(item.path, item.label, "sidebar");
        }
        // Comparing the whole list at the end proves order and number together: one event for each
        // click and none besides.
        QCOMPARE(navEvents("shell.nav.selected"), expected);
    }

    void bottomBarAndMoreSheetTapsLogSelection()
    {
        TestHome home;
        ShellWindow w(QStringLiteral("/vpn"), 600);
        QList<Json> expected;
        // Slots 0 to 3 match the main items by index. Slot 4 has no route of its own and opens the
        // sheet, so it is handled after the loop.
        for (int slot = 0; slot < 4; ++slot) {
            const ShellNavItem &item = MainShell::mobileMainItems().at(slot);
            QTest::mouseClick(w.shell->findChild<QAbstractButton *>(QStringLiteral("navPill:%1").arg(slot)),
                              Qt::LeftButton);
            expected << navData(item.path, item.label, "mobile_bottom");
        }
        QTest::mouseClick(w.shell->findChild<QAbstractButton *>("navPill:4"), Qt::LeftButton);
        QVERIFY(w.shell->moreSheet());
        QVERIFY(w.shell->moreSheet()->isVisible());
        // The button below is found by the fixed path /ai while the expected values come from the
        // first item of the list, so /ai has to stay first among the sheet's items.
        const ShellNavItem &ai = MainShell::mobileMoreItems().first();
        auto *item = w.shell->moreSheet()->findChild<QAbstractButton *>("moreItem:/ai");
        QVERIFY(item);
        QTest::mouseClick(item, Qt::LeftButton);
        expected << navData(ai.path, ai.label, "mobile_more");
        // Nothing was added to the expected list for opening the sheet, so this also shows that
        // the tap on slot 4 logs no selection of its own.
        QCOMPARE(navEvents("shell.nav.selected"), expected);
        // The sheet goes away only after further events have run, hence the retrying check instead
        // of an immediate one.
        QTRY_VERIFY(!w.shell->moreSheet());

        // Escape dismisses the sheet.
        w.shell->showMoreSheet();
        QTest::keyClick(w.shell->moreSheet(), Qt::Key_Escape);
        QTRY_VERIFY(!w.shell->moreSheet());
    }

    // An empty sidebarActive means that no sidebar entry is checked. Routes without a pill of
    // their own select slot 4. That pill takes over the label of a route listed in the sheet, so
    // /ai shows "AI Чат", while /dashboard and the network lab leave it at "Ещё".
    void activeItems_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("sidebarActive");
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("slot4Label");
        QTest::newRow("home") << "/vpn" << "/vpn" << 0 << "Ещё";
        QTest::newRow("payment highlights plans") << "/payment" << "/plans" << 2 << "Ещё";
        QTest::newRow("network lab") << "/support/network-lab" << "" << 4 << "Ещё";
        QTest::newRow("ai in more") << "/ai" << "/ai" << 4 << "AI Чат";
        QTest::newRow("dashboard") << "/dashboard" << "" << 4 << "Ещё";
    }

    void activeItems()
    {
        QFETCH(QString, path);
        QFETCH(QString, sidebarActive);
        QFETCH(int, slot);
        QFETCH(QString, slot4Label);
        // The wide window lives in its own block so that it is destroyed before the narrow one is
        // built and only one shell exists at a time.
        TestHome home;
        {
            ShellWindow wide(path, 1180);
            QStringList active;
            for (const ShellNavItem &item : MainShell::sidebarItems())
                if (wide.shell->findChild<QAbstractButton *>("navItem:" + item.path)->isChecked())
                    active << item.path;
            // Collecting every checked entry and comparing lists catches a second highlighted
            // entry as well as a missing one.
            QCOMPARE(active, sidebarActive.isEmpty() ? QStringList() : QStringList{sidebarActive});
        }
        ShellWindow narrow(path, 600);
        QCOMPARE(narrow.shell->selectedMobileSlot(), slot);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(narrow.shell->findChild<QAbstractButton *>(QStringLiteral("navPill:%1").arg(i))->isChecked(),
                     i == slot);
        QCOMPARE(narrow.shell->findChild<QAbstractButton *>("navPill:4")->text(), slot4Label);
    }

    // The rows pin the limits from both sides. On the body, 41 with velocity 259 does nothing and
    // 42 alone is enough; on the bar, 27 with 179 does nothing, while 28 alone or 180 alone is
    // enough. Negative values point left, to the next slot, and positive ones right, to the
    // previous slot, in the order /vpn, /routing, /plans, /profile, sheet.
    void swipes_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("onBar");
        QTest::addColumn<double>("distance");
        QTest::addColumn<double>("velocity");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("target"); // a path, "__more__" for the sheet, empty for nothing

        QTest::newRow("body below both limits") << "/vpn" << false << -41.0 << -259.0 << "" << "";
        QTest::newRow("body distance 42") << "/vpn" << false << -42.0 << 0.0 << "shell.nav.swiped" << "/routing";
        // The two values disagree here: the distance of -60 points to the next slot, the velocity
        // of 300 to the previous one. Velocity decides, so /routing goes back to /vpn.
        QTest::newRow("body velocity wins") << "/routing" << false << -60.0 << 300.0 << "shell.nav.swiped" << "/vpn";
        QTest::newRow("body right from ai") << "/ai" << false << 42.0 << 0.0 << "shell.nav.swiped" << "/profile";
        // Both limits are far exceeded, yet nothing happens. The network lab selects slot 4 just
        // as /ai does, but unlike /ai it takes no body swipes.
        QTest::newRow("body on network lab") << "/support/network-lab" << false << -200.0 << -900.0 << "" << "";
        QTest::newRow("body left from profile") << "/profile" << false << -50.0 << 0.0 << "shell.nav.swiped"
                                                << "__more__";
        QTest::newRow("bar at 28") << "/vpn" << true << -28.0 << 0.0 << "shell.nav.selected" << "/routing";
        QTest::newRow("bar at 180") << "/plans" << true << 5.0 << 180.0 << "shell.nav.selected" << "/routing";
        QTest::newRow("bar below limits") << "/vpn" << true << -27.0 << -179.0 << "" << "";
        // Moving on from the last route opens the sheet. A bar swipe does so without logging,
        // whereas the same move on the body is logged with the path "__more__".
        QTest::newRow("bar left on slot 3") << "/profile" << true << -30.0 << 0.0 << "" << "__more__";
        // The first slot has nothing before it, and the swipe does not wrap round to the other
        // end.
        QTest::newRow("bar right on slot 0") << "/vpn" << true << 30.0 << 0.0 << "" << "";
    }

    void swipes()
    {
        QFETCH(QString, path);
        QFETCH(bool, onBar);
        QFETCH(double, distance);
        QFETCH(double, velocity);
        QFETCH(QString, event);
        QFETCH(QString, target);
        TestHome home;
        ShellWindow w(path, 600);
        // The handlers are called directly because a simulated drag could not hit an exact
        // velocity. Real mouse input is covered by bodyDragWithMouse and barDragIsNotATap.
        if (onBar)
            w.shell->barSwipeEnded(distance, velocity);
        else
            w.shell->bodySwipeEnded(distance, velocity);
        // Checked before the early returns below, so rows that expect no event still prove whether
        // the sheet opened.
        QCOMPARE(bool(w.shell->moreSheet()), target == "__more__");
        const QList<Json> selected = navEvents("shell.nav.selected");
        const QList<Json> swiped = navEvents("shell.nav.swiped");
        if (target.isEmpty()) {
            QVERIFY(selected.isEmpty() && swiped.isEmpty());
            return;
        }
        // A target without an event is the bar swipe that opens the sheet: the sheet was confirmed
        // above, and the log must stay empty.
        if (event.isEmpty()) {
            QVERIFY(selected.isEmpty() && swiped.isEmpty());
            return;
        }
        const QList<Json> &logged = event == "shell.nav.swiped" ? swiped : selected;
        QCOMPARE(logged.size(), 1);
        QCOMPARE(QString::fromStdString(logged.first()["path"].get<std::string>()), target);
        QCOMPARE(logged.first()["surface"], Json(onBar ? "mobile_bottom" : "mobile_body"));
        if (target == "__more__")
            QCOMPARE(logged.first()["label"], Json("Ещё"));
    }

    // A real mouse drag across the body is recognised; a click is not.
    void bodyDragWithMouse()
    {
        TestHome home;
        ShellWindow w(QStringLiteral("/vpn"), 600);
        QWidget *screen = w.shell->findChild<QWidget *>("stubScreen");
        // This click comes first and is not waited for. If it counted as a swipe, the count of one
        // expected after the drag would be wrong.
        QTest::mouseClick(screen, Qt::LeftButton, {}, QPoint(200, 100));
        // The pointer goes from x 300 to 200 in steps of 10, which makes 100 pixels to the left,
        // well past the body limit of 42. The drift of 2 pixels downwards keeps it clearly
        // horizontal. From /vpn it must lead to /routing.
        QTest::mousePress(screen, Qt::LeftButton, {}, QPoint(300, 100));
        for (int x = 290; x >= 200; x -= 10)
            QTest::mouseMove(screen, QPoint(x, 102), 5);
        QTest::mouseRelease(screen, Qt::LeftButton, {}, QPoint(200, 102), 5);
        QTRY_COMPARE(navEvents("shell.nav.swiped").size(), 1);
        QCOMPARE(navEvents("shell.nav.swiped").first()["path"], Json("/routing"));
    }

    // A drag across the bar is one swipe: the pill under the pointer is not
    // tapped as well, and a drag that starts on "Ещё" leaves no sheet behind.
    void barDragIsNotATap_data()
    {
        // The target counts from the current route, not from the pressed pill. On /vpn, slot 0, a
        // left drag leads to slot 1 although pill 2 is pressed; on /profile, slot 3, a right drag
        // leads to slot 2 although pill 4 is pressed. Both drags of 40 pass the bar's limit of 28.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("pressedSlot");
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("targetSlot");
        QTest::newRow("leftwards on another pill") << "/vpn" << 2 << -40 << 1;
        QTest::newRow("rightwards on more") << "/profile" << 4 << 40 << 2;
    }

    void barDragIsNotATap()
    {
        QFETCH(QString, path);
        QFETCH(int, pressedSlot);
        QFETCH(int, dx);
        QFETCH(int, targetSlot);
        TestHome home;
        ShellWindow w(path, 600);
        auto *pill = w.shell->findChild<QAbstractButton *>(QStringLiteral("navPill:%1").arg(pressedSlot));
        QVERIFY(pill);
        // The whole drag stays inside the pressed pill.
        const QPoint start = pill->rect().center() - QPoint(dx / 2, 0);
        // With dx -40 the drag starts 20 pixels right of the centre and ends 20 left of it. If the
        // release fell outside the pill, a button would not click anyway and the test would prove
        // nothing, so a pill too small for the drag fails here.
        QVERIFY(pill->rect().contains(start + QPoint(dx, 1)));
        QTest::mousePress(pill, Qt::LeftButton, {}, start);
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(pill, start + QPoint(dx * step / 4, 1), 5);
        QTest::mouseRelease(pill, Qt::LeftButton, {}, start + QPoint(dx, 1), 5);
        QTRY_VERIFY(!navEvents("shell.nav.selected").isEmpty());
        // Whatever the release posted has been delivered: one selection only.
        QCoreApplication::processEvents();
        const ShellNavItem &target = MainShell::mobileMainItems().at(targetSlot);
        QCOMPARE(navEvents("shell.nav.selected"), QList<Json>{navData(target.path, target.label, "mobile_bottom")});
        QVERIFY(!w.shell->moreSheet());
        QVERIFY(!w.window.findChild<QWidget *>("shellMoreSheet"));
        // The release that ends a swipe must still free the button, or the pill would stay drawn
        // as pressed.
        QVERIFY(!pill->isDown());

        // A plain tap on the same pill still works.
        QTest::mouseClick(pill, Qt::LeftButton);
        // Only slot 4 opens the sheet; a tap on any other pill leaves it closed.
        QCOMPARE(bool(w.shell->moreSheet()), pressedSlot == 4);
    }

    // The more sheet lies on the window, so it must go with its shell: when
    // the shell is deleted (a new route) or hidden under a stacked page.
    void moreSheetGoesWithTheShell_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("shell deleted") << true;
        QTest::newRow("shell hidden") << false;
    }

    void moreSheetGoesWithTheShell()
    {
        QFETCH(bool, deleted);
        TestHome home;
        ShellWindow w(QStringLiteral("/vpn"), 600);
        w.shell->showMoreSheet();
        // A guarded pointer turns null when the sheet is destroyed, so the checks below can ask
        // about it without touching freed memory.
        QPointer<QWidget> sheet = w.shell->moreSheet();
        QVERIFY(sheet && sheet->isVisible());
        if (deleted)
            delete w.shell;
        else
            w.shell->hide();
        // Straight after the shell goes, the sheet may still exist but must no longer be seen. Its
        // destruction may take some more events, which the next check waits for.
        QVERIFY(!sheet || !sheet->isVisible());
        QTRY_VERIFY(!sheet);
        // Hiding the whole window (to the tray) keeps an open sheet.
        if (!deleted) {
            w.shell->show();
            w.shell->showMoreSheet();
            sheet = w.shell->moreSheet();
            // Hiding a window sends hide events to its visible children too, so the shell is told
            // of a hide here just as when it is hidden alone. Only the latter may close the sheet.
            // The window is shown again because a child of a hidden window never counts as
            // visible.
            w.window.hide();
            w.window.show();
            QCoreApplication::processEvents();
            QVERIFY(sheet && sheet->isVisible());
        }
    }

    // A fraction of -1 stands for an unknown share and an empty message for none. The prominent
    // flag picks the longer titles, for instance "Установить обновление" over "Установить", and
    // leaves the detail line alone.
    void actionLook_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("portable");
        QTest::addColumn<bool>("prominent");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("busy");

        const int idle = int(UpdatePhase::idle), down = int(UpdatePhase::downloading),
                  ready = int(UpdatePhase::ready), failed = int(UpdatePhase::failed);
        QTest::newRow("idle prominent") << idle << -1.0 << 0LL << "" << false << true << "Обновить приложение"
                                        << "Версия 1.0.1 доступна" << false;
        QTest::newRow("idle compact") << idle << -1.0 << 0LL << "" << false << false << "Обновление"
                                      << "Версия 1.0.1 доступна" << false;
        // A known fraction takes precedence over the byte count and is rounded: 0.426 gives "43%",
        // and the 10 received bytes do not appear.
        QTest::newRow("percent") << down << 0.426 << 10LL << "" << false << false << "Скачивается" << "43%" << true;
        // Without a fraction the received bytes are shown with one decimal, counting 1048576 bytes
        // to the megabyte: 3250586 / 1048576 is about 3.1.
        QTest::newRow("megabytes") << down << -1.0 << 3250586LL << "" << false << true << "Скачивается"
                                   << "3.1 МБ скачано" << true;
        QTest::newRow("verifying") << int(UpdatePhase::verifying) << -1.0 << 0LL << "" << false << false
                                   << "Проверяем файл" << "Проверка целостности" << true;
        QTest::newRow("ready installer") << ready << -1.0 << 0LL << "" << false << true << "Установить обновление"
                                         << "Версия 1.0.1 скачана" << false;
        QTest::newRow("ready compact") << ready << -1.0 << 0LL << "" << false << false << "Установить"
                                       << "Версия 1.0.1 скачана" << false;
        QTest::newRow("ready portable") << ready << -1.0 << 0LL << "" << true << true << "Открыть ZIP"
                                        << "Версия 1.0.1 скачана" << false;
        QTest::newRow("installing") << int(UpdatePhase::installing) << -1.0 << 0LL << "" << false << false
                                    << "Установка" << "Подготовка установщика…" << true;
        QTest::newRow("failed") << failed << -1.0 << 0LL << UpdateTransfer::kDownloadFailedMessage << false << false
                                << "Повторить загрузку" << UpdateTransfer::kDownloadFailedMessage << false;
    }

    void actionLook()
    {
        QFETCH(int, phase);
        QFETCH(double, fraction);
        QFETCH(qint64, received);
        QFETCH(QString, message);
        QFETCH(bool, portable);
        QFETCH(bool, prominent);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        QFETCH(bool, busy);
        UpdateProgress progress;
        progress.phase = UpdatePhase(phase);
        // A negative value leaves the optional fraction unset, which is a different case from a
        // download standing at zero.
        if (fraction >= 0)
            progress.fraction = fraction;
        progress.receivedBytes = received;
        if (!message.isEmpty())
            progress.message = message;
        const AvailableUpdateInfo update{QStringLiteral("1.0.1"), {}, portable, std::nullopt, std::nullopt};
        // The look is worked out from plain values alone, so this test needs neither a window nor
        // a test home.
        const UpdateActionLook look = UpdateSidebarAction::look(progress, update, prominent);
        QCOMPARE(look.title, title);
        QCOMPARE(look.detail, detail);
        QCOMPARE(look.busy, busy);
    }

    // The schedule checks after the first frame and on every tick; the backend's
    // newer version shows the action in every placement; activating it
    // downloads (primary timing out, fixed-IP route delivering), verifies,
    // and the next activation starts the installer and ends the client.
    void updateFromBackendEndToEnd()
    {
        BackendTestHome home;
        // Shrinks delays to a hundredth, so the 60-second tick comes after about 0.6 seconds.
        // cleanup() restores the clock.
        Clock::setDelayScaleForTesting(0.01);
        FakePowerShell powershell;
        powershell.answer(QStringLiteral("5150\n"));
        ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("1.0.0"), QStringLiteral("1")));
        // An installed copy: the uninstaller lies beside the executable.
        QTemporaryDir exeDir;
        QFile uninstaller(exeDir.filePath(QStringLiteral("unins000.exe")));
        QVERIFY(uninstaller.open(QIODevice::WriteOnly));
        uninstaller.close();
        UpdateService::setExecutableDirForTesting(exeDir.path());
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        SilentServer silentPrimary;
        const quint16 primaryPort = silentPrimary.listenOn(QHostAddress(QStringLiteral("127.0.0.1")));
        const QUrl primary = httpsUrl(QStringLiteral("localhost"), primaryPort);
        pointEndpointsAt(primary, httpsUrl(QStringLiteral("127.0.0.2"), backend->port()));
        const QByteArray file = FakeUpdate::payload();
        FakeUpdate::serveFiles(*backend, file);
        // The manifest names the primary's address for the file, so the download can succeed only
        // by moving to the fixed-IP route.
        const QString url = primary.toString() + FakeUpdate::kFilePath;
        backend->script("GET", "/api/app/version", {FakeReply::json(FakeUpdate::manifest("1.0.1", url, file))});

        MainWindow mainWindow;
        mainWindow.setQuitOnClose(false);
        auto *layout = new QVBoxLayout();
        auto *shell = new MainShell(new QLabel(QStringLiteral("screen")), QStringLiteral("/vpn"));
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(shell);
        mainWindow.setLayout(layout);
        mainWindow.resize(1180, 760);
        // No update is known before the first check, so the action must not exist yet.
        QVERIFY(!shell->findChild<UpdateSidebarAction *>());
        mainWindow.show();

        // The first check after the first frame.
        QTRY_VERIFY(MainShellState::current());
        // The wait is generous because the check first has to give up on the silent primary.
        QTRY_VERIFY_WITH_TIMEOUT(UpdateService::availableUpdate().value().has_value(), 20000);
        auto *compact = shell->findChild<UpdateSidebarAction *>("updateActionCompact");
        QVERIFY(compact);
        QCOMPARE(compact->title(), QStringLiteral("Обновление"));
        QCOMPARE(compact->detail(), QStringLiteral("Версия 1.0.1 доступна"));
        // Ticks every 60 (scaled) seconds check again.
        QTRY_VERIFY_WITH_TIMEOUT(backend->count("/api/app/version") >= 3, 20000);

        compact->tap();
        QTRY_COMPARE_WITH_TIMEOUT(UpdateTransfer::instance().progress().value().phase, UpdatePhase::ready, 20000);
        // Looked up afresh, since the earlier pointer need not survive the change of phase.
        compact = shell->findChild<UpdateSidebarAction *>("updateActionCompact");
        QCOMPARE(compact->title(), QStringLiteral("Установить"));
        QVERIFY(silentPrimary.accepted() >= 1);
        QCOMPARE(backend->requests(FakeUpdate::kFilePath).last().localAddress, QHostAddress("127.0.0.2"));

        QVERIFY(mainWindow.isVisible());
        compact->tap();
        QTRY_VERIFY_WITH_TIMEOUT(!mainWindow.isVisible(), 20000);
        // One call for the whole run: neither the checks nor the download may start PowerShell,
        // only the second tap.
        QCOMPARE(powershell.calls().size(), 1);
        QVERIFY(!AppTray::instance().icon());
        QCOMPARE(loggedEventNames("update.installer."), QStringList{"update.installer.started"});
    }

    // A return to the foreground runs one check; while a check still runs it
    // is skipped, not queued.
    void resumeChecksUnlessOneRuns()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        FakeReply slow = FakeReply::json({{"version", "0.0.1"}, {"build_number", 1}, {"downloads", Json::object()}});
        // The delay keeps a check in flight long enough for a return to the foreground to fall
        // inside it.
        slow.delay = std::chrono::milliseconds(400);
        backend.server->script("GET", "/api/app/version", {slow});
        // Both steps are needed. A return counts only after the application was inactive, as the
        // last check of this test shows with a lone active state.
        auto resume = [] {
            AppLifecycle::instance().handleStateChange(Qt::ApplicationInactive);
            AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        };
        ShellWindow w(QStringLiteral("/vpn"), 1180, 760, false);
        QPointer<MainShellState> state = MainShellState::current();
        QVERIFY(state);
        // The check after the first frame is still waiting for its reply.
        QTRY_COMPARE(backend.server->count("/api/app/version"), 1);
        QVERIFY(state->isCheckRunning());
        resume();
        QCOMPARE(state->checksStarted(), 1);
        QTRY_VERIFY(!state->isCheckRunning());
        // Had the skipped check been queued, it could start once the first one ended. The count is
        // still one, so it was dropped.
        QCOMPARE(backend.server->count("/api/app/version"), 1);

        resume();
        // Read right after the call with no events run in between, so the check has to start
        // within the state change itself.
        QCOMPARE(state->checksStarted(), 2);
        QVERIFY(state->isCheckRunning());
        QTRY_COMPARE(backend.server->count("/api/app/version"), 2);
        QTRY_VERIFY(!state->isCheckRunning());
        // Staying in the foreground starts nothing more.
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        QCOMPARE(state->checksStarted(), 2);
    }

    // Renders the shell at both widths (into VELINOR_SHOTS_DIR when set) and
    // checks what the pictures show: every part in place and inside the window.
    void screenshots()
    {
        TestHome home;
        const QString dir = qEnvironmentVariable("VELINOR_SHOTS_DIR", home.root());
        // Puts an update in place directly, so the action appears without a backend. The value is
        // set before the windows are built.
        UpdateService::availableUpdate() =
            AvailableUpdateInfo{QStringLiteral("1.0.1"), {}, false, std::nullopt, std::nullopt};
        if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
            VelinorTheme::apply(*app);
        for (int width : {1180, 600}) {
            ShellWindow w(QStringLiteral("/vpn"), width);
            const bool narrow = width < MainShell::kNarrowBelow;
            QCOMPARE(partsOutside(&w.window), QStringList());
            QVERIFY(w.shell->findChild<QWidget *>("stubScreen")->isVisible());
            if (!narrow) {
                auto *sidebar = w.shell->findChild<QWidget *>("shellSidebar");
                QVERIFY(sidebar && sidebar->isVisible());
                QCOMPARE(sidebar->width(), MainShell::kSidebarWidth);
                QCOMPARE(w.shell->findChildren<QAbstractButton *>(QRegularExpression("^navItem:")).size(), 7);
                QVERIFY(w.shell->findChild<QAbstractButton *>("navItem:/vpn")->isChecked());
                QCOMPARE(w.shell->findChild<UpdateSidebarAction *>("updateActionCompact")->title(),
                         QStringLiteral("Обновление"));
            } else {
                auto *bar = w.shell->findChild<QWidget *>("shellBottomNav");
                QVERIFY(bar && bar->isVisible());
                // The bar lies at the bottom of the window, under the body.
                QCOMPARE(bar->mapTo(&w.window, QPoint(0, bar->height())).y() + 12, w.window.height());
                QVERIFY(w.shell->findChild<QAbstractButton *>("navPill:0")->isChecked());
                QVERIFY(w.shell->findChild<UpdateSidebarAction *>("updateActionProminent")->isVisible());
            }
            QStringList cut;
            // The observer collects texts that get shortened while grab() paints, so it is
            // installed just before. It holds a reference to the local list and must be removed
            // before that list goes out of scope.
            screen_kit::setElisionObserverForTesting([&cut](const QString &text) { cut << text; });
            QVERIFY(w.window.grab().save(QStringLiteral("%1/shell-%2.png").arg(dir).arg(width)));
            screen_kit::setElisionObserverForTesting(nullptr);
            // The sidebar's labels and subtitles are whole in the bundled font.
            if (!narrow) {
                for (const ShellNavItem &item : MainShell::sidebarItems()) {
                    QVERIFY2(!cut.contains(item.label), qPrintable(item.label));
                    QVERIFY2(!cut.contains(item.subtitle), qPrintable(item.subtitle));
                }
            }
            if (narrow) {
                w.shell->showMoreSheet();
                auto *panel = w.window.findChild<QWidget *>("shellMoreSheetPanel");
                QVERIFY(panel && panel->isVisible());
                // The panel slides up until it rests on the window's bottom edge.
                QTRY_COMPARE(panel->geometry().bottom(), w.window.height() - 1);
                // The panel may take at most 68 percent of the window, rounded down: 516 of 760
                // pixels.
                QVERIFY(panel->height() <= int(w.window.height() * 0.68));
                for (const ShellNavItem &item : MainShell::mobileMoreItems())
                    QVERIFY(w.shell->moreSheet()->findChild<QAbstractButton *>("moreItem:" + item.path)->isVisible());
                QVERIFY(w.window.grab().save(QStringLiteral("%1/shell-%2-more.png").arg(dir).arg(width)));
            }
        }
    }
};

VELINOR_TEST(TestMainShell)
#include "tst_main_shell.moc"
