#include "app/app_tray.h"
#include "core/app_paths.h"
#include "app/main_window.h"
#include "app/window_close_guard.h"
#include "services/app_visibility_service.h"
#include "services/storage_service.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {
int countEvents(const TestHome &home, const QString &event)
{
    QFile file(AppPaths::join(home.supportDir(), QStringLiteral("diagnostics"), QStringLiteral("velinor-diagnostics.log")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count(QStringLiteral("\"event\":\"%1\"").arg(event).toUtf8()));
}

QByteArray logText(const TestHome &home)
{
    QFile file(AppPaths::join(home.supportDir(), QStringLiteral("diagnostics"), QStringLiteral("velinor-diagnostics.log")));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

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
        QVERIFY(button);
        button->click();
    }
};
} // namespace

class TstCloseGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void dialogLooksRight()
    {
        TestHome home;
        Frame frame;
        frame.window.close();
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->findChild<QCheckBox *>(QStringLiteral("closeDialogRemember")));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("closeDialogCancel"))->text(), QStringLiteral("Отмена"));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("closeDialogMinimize"))->text(), QStringLiteral("В трей"));
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("closeDialogQuit"))->text(), QStringLiteral("Выйти"));
        const QImage image = dialog->grab().toImage();
        QVERIFY(!image.isNull());
        image.save(AppPaths::join(qEnvironmentVariable("VELINOR_TEST_SHOTS", home.root()), QStringLiteral("close_dialog.png")));
        frame.click(dialog, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    void rememberedMinimize()
    {
        TestHome home;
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
        QVERIFY(logText(home).contains("\"source\":\"dialog\",\"remembered\":true"));

        // The next close hides at once without asking.
        frame.window.show();
        AppVisibilityService::setDesktopWindowVisible(true);
        frame.window.close();
        QTRY_VERIFY(!frame.window.isVisible());
        QVERIFY(!frame.guard->openDialog());
        QVERIFY(logText(home).contains("\"event\":\"window.close.minimized_to_tray\",\"data\":{\"source\":\"savedPreference\"}"));
    }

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
        QVERIFY(!StorageService::read(QStringLiteral("close_preference")));
    }

    void quitWithoutRememberForgetsChoice()
    {
        TestHome home;
        StorageService::write(QStringLiteral("close_preference"), QStringLiteral("something-else"));
        Frame frame;
        frame.window.close();
        // An unknown stored value asks as if none were stored.
        CloseDialog *dialog = frame.waitForDialog();
        QVERIFY(dialog);
        frame.click(dialog, "closeDialogQuit");
        QTRY_VERIFY(!frame.window.isVisible());
        QVERIFY(!StorageService::read(QStringLiteral("close_preference")));
        QCOMPARE(countEvents(home, QStringLiteral("vpn.disconnect.requested")), 1);
        QCOMPARE(countEvents(home, QStringLiteral("window.close.force_quit")), 1);
        QVERIFY(!frame.window.isPreventClose());
    }

    void rememberedQuitClosesWithoutAsking()
    {
        TestHome home;
        StorageService::write(QStringLiteral("close_preference"), QStringLiteral("quit"));
        Frame frame;
        frame.window.close();
        QTRY_VERIFY(!frame.window.isVisible());
        QVERIFY(!frame.guard->openDialog());
        QCOMPARE(countEvents(home, QStringLiteral("vpn.disconnect.requested")), 1);
    }

    void doubleCloseOpensOneDialog()
    {
        TestHome home;
        Frame frame;
        frame.window.close();
        CloseDialog *first = frame.waitForDialog();
        QVERIFY(first);
        frame.window.close();
        QTest::qWait(30);
        QCOMPARE(frame.guard->openDialog(), first);
        QCOMPARE(frame.window.findChildren<CloseDialog *>().size(), 1);
        QCOMPARE(countEvents(home, QStringLiteral("window.close.requested")), 1);
        frame.click(first, "closeDialogCancel");
        QTRY_VERIFY(!frame.guard->isHandlingClose());
    }

    void trayResetMakesNextCloseAsk()
    {
        TestHome home;
        StorageService::write(QStringLiteral("close_preference"), QStringLiteral("minimize"));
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
        QCOMPARE(AppTray::instance().isReady(), QSystemTrayIcon::isSystemTrayAvailable());
        Frame frame;
        frame.window.hide();
        AppVisibilityService::setDesktopWindowVisible(false);
        AppTray::instance().onTrayMenuItemClick(QStringLiteral("show"));
        QVERIFY(frame.window.isVisible());
        QVERIFY(AppVisibilityService::isDesktopWindowVisible());
    }

    void visibilityNotifiesOnChangeOnly()
    {
        TestHome home;
        QSignalSpy spy(&AppVisibilityService::instance(), &AppVisibilityService::desktopWindowVisibleChanged);
        Frame frame;
        AppVisibilityService::setDesktopWindowVisible(true);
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
