/*
 * Closes a real main window again and again and checks what the close guard does with it: each
 * dialog test waits for the guard's dialog, answers it through a button found by object name, then
 * reads the window, the stored close_preference and the diagnostic log. Storage, the visibility
 * flag, the tray and the testing overrides are shared by the whole process, so a test sets its
 * override before it builds the window. Opening and finishing a dialog both take turns of the
 * event loop, which is why results are polled rather than read at once. The remaining tests cover
 * the tray menu, the logo file and the visibility signal.
 */
#include "app/app_exit.h"
#include "app/app_tray.h"
#include "core/app_paths.h"
#include "core/theme.h"
#include "app/main_window.h"
#include "app/velinor_app.h"
#include "app/window_close_guard.h"
#include "core/router.h"
#include "platform/preference_store.h"
#include "platform/window_translucency.h"
#include "widgets/main_shell.h"
#include "services/app_visibility_service.h"
#include "services/storage_service.h"
#include "support/in_memory_secret_store.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"

#include <QCoreApplication>
#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QStackedWidget>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <optional>

namespace {
// A shown window with its guard. The guard is never deleted here: the window is its parent and
// takes it along.
struct Frame {
    MainWindow window;
    WindowsCloseGuard *guard;
    Frame()
    {
        window.setQuitOnClose(false);
        window.resize(900, 600);
        window.show();
        guard = new WindowsCloseGuard(&window, &window);
    }
    // Runs the event loop in steps of 10 ms for up to 2 seconds, because the dialog does not open
    // inside close() itself. The result is null when no dialog came, so callers check it before
    // use.
    CloseDialog *waitForDialog()
    {
        QElapsedTimer timer;
        timer.start();
        while (!(guard->openDialog() && guard->openDialog()->isVisible()) && timer.elapsed() < 2000)
            QTest::qWait(10);
        return guard->openDialog();
    }
    void click(CloseDialog *dialog, const char *name)
    {
        auto *button = dialog->findChild<QPushButton *>(QLatin1String(name));
        // QVERIFY leaves only this helper: a missing button marks the test as failed, but the
        // calling test goes on with its next line.
        QVERIFY(button);
        button->click();
    }
};
// A tray icon set up as if the system had a tray (the offscreen platform has none).
struct TrayForTest {
    // The override has to come first, since _initTray() would otherwise meet a platform without a
    // tray.
    TrayForTest()
    {
        AppTray::setTrayAvailableForTesting(true);
        AppTray::instance()._initTray();
    }
    // Also runs when a failed check returns early from a test, so the forced tray does not reach
    // the next one.
    ~TrayForTest() { AppTray::setTrayAvailableForTesting(std::nullopt); }
};
} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data only fills the table for the
// slot of the same name, which then runs once per row.
class TstCloseGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. They close and hide their only window over and over, and Qt
    // would by default quit the application with the last one.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // Without a tray the middle action only minimises, and says so.
    void dialogLooksRight_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<QString>("minimize");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shot");
        QTest::newRow("tray") << true << QStringLiteral("В трей")
                              << QStringLiteral("Свернуть в трей — Velinor продолжит работать в фоне.\nВыйти — соединение остановится.")
                              << QStringLiteral("close_dialog.png");
        QTest::newRow("no tray") << false << QStringLiteral("Свернуть")
                                 << QStringLiteral("Свернуть — окно останется на панели задач, Velinor продолжит работать.\n"
                                                   "Выйти — соединение остановится.")
                                 << QStringLiteral("close_dialog_no_tray.png");
    }
    void dialogLooksRight()
    {
        QFETCH(bool, tray);
        QFETCH(QString, minimize);
        QFETCH(QString, body);
        QFETCH(QString, shot);
        TestHome home;
        // Filled only in the tray row. Declared before the frame, so it is destroyed after the
        // window and the tray stays in place for the window's whole life.
        std::optional<TrayForTest> trayIcon;
        if (tray)
            trayIcon.emplace();
        // The row without a tray sets no override and leans on the platform having none. Where
        // that does not hold the test stops here, before the label checks could mislead.
        QCOMPARE(WindowsCloseGuard::hasTray(), tray);
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember")));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("closeDialogCancel"))->text(), QStringLiteral("Отмена"));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("closeDialogMinimize"))->text(), minimize);
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("closeDialogQuit"))->text(), QStringLiteral("Выйти"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("closeDialogTitle"))->text(), QStringLiteral("Закрыть Velinor?"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("closeDialogBody"))->text(), body);
        QCOMPARE(dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember"))->text(), QStringLiteral("Запомнить выбор"));
        // The box starts clear, so a choice is stored only when the user asks for it.
        QVERIFY(!dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember"))->isChecked());
        // The dialog is drawn whole inside its width, the quit button filled red.
        QCOMPARE(dialog->width(), 480);
        // geometry() is relative to a widget's parent, so comparing it with the dialog's own
        // rectangle calls for parts that are direct children of the dialog. The name is the
        // failure message and tells which part is hidden or cut off.
        for (const char *name : {"closeDialogTitle", "closeDialogBody", "closeDialogRemember", "closeDialogCancel",
                                 "closeDialogMinimize", "closeDialogQuit"}) {
            auto *part = dialog->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(part->isVisible() && dialog->rect().contains(part->geometry()), name);
        }
        auto *quit = dialog->findChild<QPushButton *>(QStringLiteral("closeDialogQuit"));
        // Sampled 6 pixels in from the left edge at half height: on the button's fill, beside the
        // label rather than on its letters.
        QVERIFY(isRed(paintedColour(quit, QPoint(6, quit->height() / 2))));
        const QImage image = dialog->grab().toImage();
        QVERIFY(!image.isNull());
        // The picture goes to the folder in VELINOR_TEST_SHOTS, or into the test home when that is
        // unset. Each row has its own file name, so neither overwrites the other.
        image.save(AppPaths::join(qEnvironmentVariable("VELINOR_TEST_SHOTS", home.root()), shot));
        frame.click(dialog, "closeDialogCancel");
        // The guard finishes a cancelled close some time after the click. Waiting here keeps the
        // frame from being destroyed in the middle of it.
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    // Round corners only where a transparent outside shows through; else the
    // dialog is square and its corners are its own surface, never black.
    void cornersFollowTranslucency_data()
    {
        QTest::addColumn<bool>("translucent");
        QTest::newRow("compositing") << true;
        QTest::newRow("no compositing") << false;
    }
    void cornersFollowTranslucency()
    {
        QFETCH(bool, translucent);
        TestHome home;
        // A destructor, not a last line, clears the override, because a failed QCOMPARE returns
        // from the middle of the test.
        struct Restore {
            ~Restore() { WindowTranslucency::setAvailableForTesting(std::nullopt); }
        } restore;
        // Set before the frame exists, so the window and its dialog are both built under the
        // forced answer.
        WindowTranslucency::setAvailableForTesting(translucent);
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->isRounded(), translucent);
        QCOMPARE(dialog->testAttribute(Qt::WA_TranslucentBackground), translucent);
        const QImage image = dialog->grab().toImage();
        // One pixel in from the top left is outside the curve of a round corner but inside a
        // square one. It therefore reads alpha 0 in the first case, and alpha 255 with the surface
        // colour in the second.
        const QColor corner = image.pixelColor(1, 1);
        if (translucent) {
            QCOMPARE(corner.alpha(), 0);
        } else {
            QCOMPARE(corner.alpha(), 255);
            QCOMPARE(corner, VelinorColors::surface());
        }
        frame.click(dialog, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    // The checked remember box shows a light tick on its filled square.
    void rememberBoxShowsATick()
    {
        TestHome home;
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember"));
        // Counts nearly white pixels, with all three channels above 200, in a strip 22 pixels wide
        // at the start of the box. It grabs the dialog rather than the box, so the surface behind
        // the indicator is in the picture too.
        const auto lightPixels = [dialog, box] {
            // The indicator stands at the start of the row, on the dialog's surface.
            const QImage image = dialog->grab(QRect(box->pos(), QSize(22, box->height()))).toImage();
            int light = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.red() > 200 && c.green() > 200 && c.blue() > 200)
                        ++light;
                }
            }
            return light;
        };
        // No light pixel while unchecked means that whatever is counted after setChecked() comes
        // from the checked drawing alone.
        QCOMPARE(lightPixels(), 0);
        box->setChecked(true);
        // A floor rather than an exact count, as smoothing of the tick's edges may shift single
        // pixels.
        QVERIFY(lightPixels() > 6);
        frame.click(dialog, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    // Answers the dialog once with the box ticked, then closes again to see the stored answer
    // used. The forced tray matters: without one the same button minimises the window and the
    // stored answer asks again.
    void rememberedMinimize()
    {
        TestHome home;
        TrayForTest tray;
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember"))->setChecked(true);
        frame.click(dialog, "closeDialogMinimize");
        QTRY_VERIFY(!frame.window.isVisible());
        QCOMPARE(StorageService::read(QStringLiteral("close_preference")).value_or(QString()), QStringLiteral("minimize"));
        QVERIFY(!AppVisibilityService::isDesktopWindowVisible());
        QTRY_VERIFY(!frame.guard->isHandlingClose());
        // The log tells an answer given in the dialog from one taken from storage: here the source
        // is "dialog", after the second close it is "savedPreference".
        QVERIFY(home.diagnosticLog().contains("\"source\":\"dialog\",\"remembered\":true"));

        // The next close hides at once without asking.
        frame.window.show();
        // The first close left this flag false, as checked above. It is raised by hand so that the
        // second close starts from the same state as the first.
        AppVisibilityService::setDesktopWindowVisible(true);
        frame.window.close();
        QTRY_VERIFY(!frame.window.isVisible());
        // Checked only once the window is hidden. Straight after close() it would pass even if a
        // dialog were about to open.
        QVERIFY(!frame.guard->openDialog());
        QVERIFY(home.diagnosticLog().contains("\"event\":\"window.close.minimized_to_tray\",\"data\":{\"source\":\"savedPreference\"}"));
    }

    // Without a tray "Свернуть" puts the window on the taskbar, and a remembered
    // "minimize" asks again, so that quitting stays one click away.
    void withoutTrayMinimisesAndQuitStaysReachable()
    {
        TestHome home;
        // A precondition: a tray on the test platform, or an override left behind, would turn this
        // into the case above.
        QVERIFY(!WindowsCloseGuard::hasTray());
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember"))->setChecked(true);
        frame.click(dialog, "closeDialogMinimize");
        QTRY_VERIFY(frame.window.isMinimized());
        // Qt counts a minimised window as visible, which is how this outcome differs from hiding
        // to the tray. The application's own flag is stricter and goes false for both.
        QVERIFY(frame.window.isVisible());
        QVERIFY(!AppVisibilityService::isDesktopWindowVisible());
        QTRY_VERIFY(!frame.guard->isHandlingClose());
        // The choice is stored even though there is no tray now. It is the next close that
        // declines to act on it.
        QCOMPARE(StorageService::read(QStringLiteral("close_preference")).value_or(QString()), QStringLiteral("minimize"));

        // Back to a normal window, so the second close does not start from a minimised one.
        frame.window.setWindowState(Qt::WindowNoState);
        frame.window.close();
        dialog = frame.waitForDialog();
        QVERIFY2(dialog, "a remembered minimize without a tray asks again");
        frame.click(dialog, "closeDialogQuit");
        QTRY_VERIFY(!frame.window.isVisible());
        // Counted over both closes: minimising logged no quit, the button did so once.
        QCOMPARE(home.countLogEvents(QStringLiteral("window.close.force_quit")), 1);
    }

    // The remember box counts only together with a real choice. Both rows tick it and then back
    // out, once by the button and once by reject(), the call QDialog makes for Escape.
    void cancelAndDismissKeepEverything_data()
    {
        QTest::addColumn<bool>("dismiss");
        QTest::newRow("cancel") << false;
        QTest::newRow("escape") << true;
    }
    void cancelAndDismissKeepEverything()
    {
        QFETCH(bool, dismiss);
        TestHome home;
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember"))->setChecked(true);
        if (dismiss)
            dialog->reject();
        else
            frame.click(dialog, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
        QVERIFY(frame.window.isVisible());
        // read() gives an empty optional when nothing is stored, so this holds only if no value at
        // all was written.
        QVERIFY(!StorageService::read(QStringLiteral("close_preference")));
    }

    // Starts with a value already stored, so that the check after quitting shows a removal and not
    // merely that nothing was written.
    void quitWithoutRememberForgetsChoice()
    {
        TestHome home;
        QList<int> exitCodes;
        // Notes the exit code where the process would otherwise end and take the test run with it.
        AppExit::setExitForTesting([&exitCodes](int code) { exitCodes << code; });
        StorageService::write(QStringLiteral("close_preference"), QStringLiteral("something-else"));
        Frame frame;
        frame.window.close();
        // An unknown stored value asks as if none were stored.
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        frame.click(dialog, "closeDialogQuit");
        QTRY_VERIFY(!frame.window.isVisible());
        QVERIFY(!StorageService::read(QStringLiteral("close_preference")));
        QCOMPARE(home.countLogEvents(QStringLiteral("vpn.disconnect.requested")), 1);
        QCOMPARE(home.countLogEvents(QStringLiteral("window.close.force_quit")), 1);
        // Quitting also lifts the hold on closing, so the window is free to go.
        QVERIFY(!frame.window.isPreventClose());
        // The process ends with 0 once the request is on disk.
        QTRY_COMPARE(exitCodes, QList<int>{0});
        // The log ends in a newline, which trimmed() drops; otherwise last() would be an empty
        // piece. The exit request must be the final record, with nothing logged after it.
        QVERIFY(home.diagnosticLog().trimmed().split('\n').last().contains("\"reason\":\"close_guard_quit\""));
        // Swaps in a hook that does nothing, as the one above writes to a list that belongs to
        // this test.
        AppExit::setExitForTesting([](int) {});
    }

    // A stored "quit" skips the dialog but not the work behind it: the disconnect is still
    // requested, exactly once.
    void rememberedQuitClosesWithoutAsking()
    {
        TestHome home;
        StorageService::write(QStringLiteral("close_preference"), QStringLiteral("quit"));
        Frame frame;
        frame.window.close();
        QTRY_VERIFY(!frame.window.isVisible());
        QVERIFY(!frame.guard->openDialog());
        QCOMPARE(home.countLogEvents(QStringLiteral("vpn.disconnect.requested")), 1);
    }

    // The second close arrives while the first dialog is still open and must be swallowed without
    // a second dialog or a second request in the log.
    void doubleCloseOpensOneDialog()
    {
        TestHome home;
        Frame frame;
        frame.window.close();
        CloseDialog *first = frame.waitForDialog();
        QVERIFY(first);
        frame.window.close();
        // Whatever the second close posted has been delivered: still the one dialog.
        QCoreApplication::processEvents();
        QCOMPARE(frame.guard->openDialog(), first);
        // Searches the window's children as well, since openDialog() returns one pointer and could
        // not reveal an extra dialog.
        QCOMPARE(frame.window.findChildren<CloseDialog *>().size(), 1);
        QCOMPARE(home.countLogEvents(QStringLiteral("window.close.requested")), 1);
        frame.click(first, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    void trayResetMakesNextCloseAsk()
    {
        TestHome home;
        StorageService::write(QStringLiteral("close_preference"), QStringLiteral("minimize"));
        // Calls the menu handler with the item's key, as no real menu is clicked. No window exists
        // yet: forgetting the choice needs only the storage.
        AppTray::instance().onTrayMenuItemClick(QStringLiteral("reset_close"));
        QVERIFY(!StorageService::read(QStringLiteral("close_preference")));
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        frame.click(dialog, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    void trayWithoutSystemTray()
    {
        TestHome home;
        // The offscreen platform has no tray: set-up reports and the client runs on.
        AppTray::instance()._initTray();
        // Compared with the platform's own answer rather than with false, so the check also holds
        // on a desktop that has a tray.
        QCOMPARE(AppTray::instance().isReady(), QSystemTrayIcon::isSystemTrayAvailable());
        Frame frame;
        frame.window.hide();
        // Sets up by hand the state left by closing to the tray, hidden window and lowered flag,
        // so that "show" has both to restore.
        AppVisibilityService::setDesktopWindowVisible(false);
        AppTray::instance().onTrayMenuItemClick(QStringLiteral("show"));
        QVERIFY(frame.window.isVisible());
        QVERIFY(AppVisibilityService::isDesktopWindowVisible());
    }

    // "show" brings a minimised window back, not only to the front.
    void trayShowRestoresMinimisedWindow()
    {
        TestHome home;
        Frame frame;
        frame.window.setWindowState(Qt::WindowMinimized);
        // Nobody sets the flag here: minimising alone has to lower it, and the wait allows for the
        // state change to be delivered.
        QTRY_VERIFY(!AppVisibilityService::isDesktopWindowVisible());
        AppTray::instance().onTrayMenuItemClick(QStringLiteral("show"));
        // Window states are combined flags, so only the minimised bit is tested.
        QVERIFY(!(frame.window.windowState() & Qt::WindowMinimized));
        QVERIFY(frame.window.isVisible());
        QVERIFY(AppVisibilityService::isDesktopWindowVisible());
    }

    // A tray that is missing when the first shell starts is set up by a
    // later shell; once set up, it is not set up twice. Every shell start
    // while it is missing tries again, and says why only once.
    void trayMissingAtStartAppearsWithNextShell()
    {
        TestHome home;
        // The stored token and user id make this a signed-in start, which opens on /vpn with a
        // shell instead of at sign-in.
        home.secrets().values.insert(QStringLiteral("velinor.auth.access.v1"), QStringLiteral("access-token"));
        PreferenceStore::instance().setString(QStringLiteral("user_id"), QStringLiteral("77"));
        // A Qt message handler is a plain function pointer, so its lambda cannot capture a local
        // list. Being static, the list outlives the test and is cleared first.
        static QStringList trayLines;
        trayLines.clear();
        struct Restore {
            // Installing the handler returns the one before it, which the destructor puts back.
            // Until then messages other than the tray line are dropped, which is worth knowing
            // when debugging this test.
            QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                if (text.startsWith(QLatin1String("Tray init error")))
                    trayLines << text;
            });
            ~Restore()
            {
                qInstallMessageHandler(previous);
                AppTray::setTrayAvailableForTesting(std::nullopt);
            }
        } restore;
        AppTray::setTrayAvailableForTesting(false);
        MainWindow window;
        window.setQuitOnClose(false);
        auto *root = new VelinorApp(&window);
        root->start();
        window.show();
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
        // findChild() looks only below a widget, never at the widget itself, so the shell is
        // accepted both inside the current page and as the page.
        QVERIFY(appRouter().view()->currentWidget()->findChild<MainShell *>()
                || qobject_cast<MainShell *>(appRouter().view()->currentWidget()));
        QVERIFY(!AppTray::instance().isReady());
        // Each navigation starts another shell and so another attempt. With the first start that
        // makes three attempts, yet only one line in the list below.
        QCoro::waitFor(appRouter().go(QStringLiteral("/profile")));
        QCoro::waitFor(appRouter().go(QStringLiteral("/vpn")));
        QVERIFY(!AppTray::instance().isReady());
        QCOMPARE(trayLines, QStringList{QStringLiteral("Tray init error: the system tray is not available")});

        // From here the tray exists, and the next navigation alone must pick it up, without a
        // restart.
        AppTray::setTrayAvailableForTesting(true);
        QCoro::waitFor(appRouter().go(QStringLiteral("/routing")));
        QVERIFY(AppTray::instance().isReady());
        // Kept for the comparison at the end: the same pointer after another shell start shows
        // that no second icon was made.
        QSystemTrayIcon *icon = AppTray::instance().icon();
        QCOMPARE(icon->toolTip(), QStringLiteral("Velinor"));
        QVERIFY(!icon->icon().isNull());
        // Flattens the menu into one list, with "-" for a separator and the object name for an
        // item. Those names are the keys onTrayMenuItemClick() takes, so changing one breaks the
        // click as well as the order checked here.
        QStringList keys;
        for (QAction *action : AppTray::instance().menu()->actions())
            keys << (action->isSeparator() ? QStringLiteral("-") : action->objectName());
        QCOMPARE(keys, (QStringList{"show", "-", "reset_close", "-", "quit"}));
        QCoro::waitFor(appRouter().go(QStringLiteral("/vpn")));
        QCOMPARE(AppTray::instance().icon(), icon);
        window.setPreventClose(false);
    }

    // The shipped ICO holds the logo at every size Windows asks for, each
    // with a transparent outside and an opaque inside.
    void logoIcoHoldsEverySize()
    {
        QImageReader reader(QStringLiteral(":/velinor/assets/logo.ico"));
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        QCOMPARE(reader.imageCount(), 6);
        QList<int> sizes;
        for (int i = 0; i < reader.imageCount(); ++i) {
            // Selects the picture inside the ICO before it is read; one file holds all six.
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
            QCOMPARE(image.width(), image.height());
            // Collected in file order, so the final comparison fixes the order of the pictures as
            // well as their sizes.
            sizes << image.width();
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
        }
        QCOMPARE(sizes, (QList<int>{16, 24, 32, 48, 64, 256}));
        QVERIFY(!AppTray::trayIconImage().isNull());
    }

    void visibilityNotifiesOnChangeOnly()
    {
        TestHome home;
        // Attached before the frame is made, so a signal caused by showing the window would be
        // counted too.
        QSignalSpy spy(&AppVisibilityService::instance(), &AppVisibilityService::desktopWindowVisibleChanged);
        Frame frame;
        AppVisibilityService::setDesktopWindowVisible(true);
        // Still 0 because the flag was already true: neither showing the window nor setting true
        // again is a change. Minimising then makes it 1, restoring makes it 2, and the repeated
        // true at the end leaves it at 2.
        QCOMPARE(spy.count(), 0);
        frame.window.setWindowState(Qt::WindowMinimized);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.last().at(0).toBool(), false);
        frame.window.setWindowState(Qt::WindowNoState);
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.last().at(0).toBool(), true);
        AppVisibilityService::setDesktopWindowVisible(true);
        QCOMPARE(spy.count(), 2);
    }
};

VELINOR_TEST(TstCloseGuard)
#include "tst_close_guard.moc"
