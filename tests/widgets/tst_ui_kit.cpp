/*
 * Exercises the small platform and widget helpers the interface is built on: the link filter, the
 * clipboard, the resume signal, QR codes, bottom sheets, dialogs and snack bars. The widget tests
 * open a real window, act on it as a user would, and then wait for the result, since closing and
 * deletion finish in the event loop. They hold the widgets under test in QPointers, which turn
 * null on deletion, so "gone" means destroyed and not merely hidden. Each test builds its own
 * window and helpers.
 */
#include "platform/app_lifecycle.h"
#include "platform/clipboard.h"
#include "platform/url_launcher.h"
#include "support/await.h"
#include "support/fake_url_launcher.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "widgets/bottom_sheet.h"
#include "widgets/qr_code.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <qrencode.h>

// The slots ending in _data feed rows to the slot of the same name, which runs once for each row.
class TstUiKit : public QObject {
    Q_OBJECT
private slots:
    void urlAllowList_data();
    void urlAllowList();
    void fakeLauncherScript();
    void clipboardRoundTrip();
    void resumedOnlyAfterLeavingForeground();
    void qrEncodesText();
    void bottomSheetDismissals_data();
    void bottomSheetDismissals();
    void confirmDialogAnswers_data();
    void confirmDialogAnswers();
    void dialogTitleBarHasOnlyAClose();
    void snackBarLeavesWithItsPage_data();
    void snackBarLeavesWithItsPage();
};

void TstUiKit::urlAllowList_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://example.com/path?q=1" << true;
    // QUrl turns the scheme into lower case while parsing, so the filter sees "https" here too.
    QTest::newRow("https upper scheme") << "HTTPS://example.com" << true;
    // Three slashes leave the host empty; the right scheme is not enough for an https link.
    QTest::newRow("https without host") << "https:///path" << false;
    QTest::newRow("tg") << "tg://resolve?domain=bot&start=x" << true;
    QTest::newRow("mailto") << "mailto:?subject=a&body=b" << true;
    QTest::newRow("http") << "http://example.com" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("custom scheme") << "velinor://auth?session=1" << false;
    QTest::newRow("relative") << "/api/auth" << false;
    QTest::newRow("empty") << "" << false;
}

void TstUiKit::urlAllowList()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(UrlLauncher::isAllowed(QUrl(url)), allowed);
}

void TstUiKit::fakeLauncherScript()
{
    TestHome home;
    auto launcher = FakeUrlLauncher::install();
    // The script decides per URL. Returning nullopt leaves the decision to the fake's normal
    // behaviour, which the last two launches show: plain http is refused and https is opened.
    launcher->answer = [](const QUrl &url) -> std::optional<FakeUrlLauncher::Answer> {
        if (url.scheme() == QLatin1String("tg"))
            return FakeUrlLauncher::Answer::Throws;
        if (url.host() == QLatin1String("closed.example"))
            return FakeUrlLauncher::Answer::NotOpened;
        return std::nullopt;
    };
    auto shared = UrlLauncher::shared();
    // A throwing launch has to arrive as a failed task, unlike a link that could not be opened,
    // which completes normally with false.
    QVERIFY(awaitOutcome(shared->launch(QUrl(QStringLiteral("tg://resolve?domain=x")))).failed());
    QCOMPARE(awaitTask(shared->launch(QUrl(QStringLiteral("https://closed.example/")))), false);
    QCOMPARE(awaitTask(shared->launch(QUrl(QStringLiteral("http://open.example/")))), false);
    QCOMPARE(awaitTask(shared->launch(QUrl(QStringLiteral("https://open.example/")))), true);
    // Requests are recorded whatever their outcome, so the thrown and the refused ones count too:
    // four asked for, one opened.
    QCOMPARE(launcher->requested.size(), 4);
    QCOMPARE(launcher->opened, QList<QUrl>{QUrl(QStringLiteral("https://open.example/"))});
}

void TstUiKit::clipboardRoundTrip()
{
    // The Cyrillic part makes sure that text outside ASCII survives the round trip.
    Clipboard::setText(QStringLiteral("vless://ключ@host:443"));
    QCOMPARE(Clipboard::text(), QStringLiteral("vless://ключ@host:443"));
}

void TstUiKit::resumedOnlyAfterLeavingForeground()
{
    AppLifecycle lifecycle;
    // Sent before the spy is attached, so that the first activation is not counted. The repeated
    // Active state after it must stay silent, as the application never left the foreground.
    lifecycle.handleStateChange(Qt::ApplicationActive);
    QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
    lifecycle.handleStateChange(Qt::ApplicationActive);
    QCOMPARE(resumed.size(), 0);
    lifecycle.handleStateChange(Qt::ApplicationInactive);
    lifecycle.handleStateChange(Qt::ApplicationHidden);
    QCOMPARE(resumed.size(), 0);
    // Two background states in a row, Inactive and then Hidden, still lead to a single resumed
    // signal.
    lifecycle.handleStateChange(Qt::ApplicationActive);
    QCOMPARE(resumed.size(), 1);
}

void TstUiKit::qrEncodesText()
{
    // Empty text has no code: the result is an empty optional, and renderQrImage() below returns a
    // null image for it.
    QVERIFY(!encodeQr(QString()));
    const QString link = QStringLiteral("https://api.example.com/api/auth/telegram/0123456789abcdef");
    const std::optional<QrMatrix> matrix = encodeQr(link);
    QVERIFY(matrix);
    // A version-N code has 17 + 4N modules; the finder pattern's corner is dark
    // and the ring inside it light.
    QCOMPARE((matrix->size - 17) % 4, 0);
    QVERIFY(matrix->isDark(0, 0));
    QVERIFY(!matrix->isDark(1, 1));
    QVERIFY(matrix->isDark(2, 2));
    // The corner of another finder pattern; a QR code has three of them, so this edge is dark as
    // well.
    QVERIFY(matrix->isDark(matrix->size - 1, 0));

    // Matches libqrencode's own modules for the same input.
    const QByteArray bytes = link.toUtf8();
    // Version 0 lets the library choose the smallest version that fits. The correction level has
    // to match the one encodeQr() uses, or size and modules would differ.
    QRcode *reference = QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()),
                                          0, QR_ECLEVEL_M);
    QVERIFY(reference);
    QCOMPARE(reference->width, matrix->size);
    // The lowest bit of each byte is the module's colour; the other bits carry flags about its
    // role and are masked off.
    for (int i = 0; i < reference->width * reference->width; ++i)
        QCOMPARE(matrix->dark[size_t(i)], (reference->data[i] & 1) != 0);
    QRcode_free(reference);

    const QImage image = renderQrImage(link, 290);
    QCOMPARE(image.size(), QSize(290, 290));
    QCOMPARE(image.pixelColor(2, 2), QColor(Qt::white));   // quiet zone
    // The quiet zone is 4 modules on either side, hence the 8. With 33 modules the unit is 290 /
    // 41, about 7.07 pixels, and 4.5 units give pixel 31, inside the first dark module. Pixel 2
    // lies well within the white border.
    const double unit = 290.0 / (matrix->size + 8);
    QCOMPARE(image.pixelColor(int(4.5 * unit), int(4.5 * unit)), QColor(Qt::black));
    QVERIFY(renderQrImage(QString(), 100).isNull());
}

void TstUiKit::bottomSheetDismissals_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("escape") << "escape";
    QTest::newRow("scrim") << "scrim";
    QTest::newRow("panel click keeps it") << "panel";
    QTest::newRow("by code") << "code";
}

void TstUiKit::bottomSheetDismissals()
{
    QFETCH(QString, how);
    TestHome home;
    QWidget window;
    window.resize(800, 600);
    window.show();
    auto *content = new QWidget();
    content->setMinimumHeight(200);
    QPointer<BottomSheet> sheet = BottomSheet::open(&window, content, QStringLiteral("testSheet"));
    QVERIFY(sheet);
    QCOMPARE(sheet->objectName(), QStringLiteral("testSheet"));
    QSignalSpy dismissed(sheet.data(), &BottomSheet::dismissed);
    // Waits until the panel rests on the window's bottom edge. The clicks below depend on its
    // final position.
    QTRY_COMPARE(sheet->panel()->geometry().bottom(), window.rect().bottom());
    // The panel may take at most 68% of the window, about 408 of 600 pixels. Its top is then at
    // about 192 or lower, so the point (10, 10) is sure to hit the scrim.
    QVERIFY(sheet->panel()->height() <= int(600 * 0.68));
    if (how == QLatin1String("escape"))
        QTest::keyClick(sheet.data(), Qt::Key_Escape);
    else if (how == QLatin1String("scrim"))
        QTest::mouseClick(sheet.data(), Qt::LeftButton, {}, QPoint(10, 10));
    else if (how == QLatin1String("panel"))
        QTest::mouseClick(sheet.data(), Qt::LeftButton, {}, sheet->panel()->geometry().center());
    else
        sheet->dismiss();
    // The click went to the sheet itself at a position over the panel, so the sheet has to tell
    // the two areas apart by coordinates. This row ends here because the sheet stays open.
    if (how == QLatin1String("panel")) {
        QCOMPARE(dismissed.size(), 0);
        QVERIFY(sheet->isVisible());
        return;
    }
    QCOMPARE(dismissed.size(), 1);
    // A second dismissal must not signal again. The sheet is still used at this point, so it may
    // not be destroyed inside dismiss(); the wait below covers the later deletion.
    sheet->dismiss();
    QCOMPARE(dismissed.size(), 1);
    QTRY_VERIFY(!sheet);
}

void TstUiKit::confirmDialogAnswers_data()
{
    // Holds the object name of the button to press, with two special values: empty means the
    // Escape key, and "window" means destroying the parent window.
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("expected");
    QTest::newRow("confirm") << "dialogConfirm" << true;
    QTest::newRow("cancel") << "dialogCancel" << false;
    QTest::newRow("escape") << "" << false;
    QTest::newRow("window gone unanswered") << "window" << false;
}

void TstUiKit::confirmDialogAnswers()
{
    QFETCH(QString, button);
    QFETCH(bool, expected);
    TestHome home;
    // Kept on the heap so that one row can destroy it while the dialog is open.
    auto window = std::make_unique<QWidget>();
    window->resize(800, 600);
    window->show();
    // The optional tells "no answer yet" from the answer false, which three of the four rows
    // expect.
    std::optional<bool> answer;
    auto run = [&]() -> QCoro::Task<void> {
        answer = co_await VelinorDialog::confirm(window.get(), {QStringLiteral("Удалить?"), QStringLiteral("Текст"),
                                                                QStringLiteral("Удалить"), QStringLiteral("Отмена"), true});
    };
    // The coroutine runs at once up to its co_await, which is why the dialog can be looked up on
    // the next line. It refers to the locals above, so they have to stay alive until the answer
    // arrives.
    QCoro::Task<void> task = run();
    QPointer<QDialog> dialog = window->findChild<QDialog *>(QStringLiteral("confirmDialog"));
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    if (button.isEmpty())
        QTest::keyClick(dialog.data(), Qt::Key_Escape);
    else if (button == QLatin1String("window"))
        window.reset(); // the dialog goes with it, unanswered; its caller still hears
    else
        dialog->findChild<QPushButton *>(button)->click();
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, expected);
    QTRY_VERIFY(!dialog);
}

// A dialog is modal to its window; its title bar names the application and
// offers a close button only (none when only its own buttons may end it).
void TstUiKit::dialogTitleBarHasOnlyAClose()
{
    TestHome home;
    QWidget window;
    window.resize(800, 600);
    window.show();
    VelinorDialog dialog(&window, QStringLiteral("Добавить правило"), QStringLiteral("someDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Velinor"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Добавить правило"));
    QCOMPARE(dialog.windowModality(), Qt::WindowModal);
    QCOMPARE(dialog.windowType(), Qt::Dialog);
    const Qt::WindowFlags flags = dialog.windowFlags();
    // With this hint Qt drops its default title bar buttons and shows just those asked for, so the
    // close button must be requested explicitly.
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    dialog.setDismissible(false);
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    // Changing the flags must not lose the window type, which is stored in the same value.
    QCOMPARE(dialog.windowType(), Qt::Dialog);
}

void TstUiKit::snackBarLeavesWithItsPage_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("page replaced") << false;
    QTest::newRow("page deleted") << true;
}

// A snack bar belongs to the page that showed it: going to another section
// takes it away, although its time is not up.
void TstUiKit::snackBarLeavesWithItsPage()
{
    QFETCH(bool, deleted);
    TestHome home;
    QWidget window;
    window.resize(800, 600);
    auto *pages = new QStackedWidget(&window);
    pages->resize(window.size());
    auto *first = new QWidget(pages);
    auto *second = new QWidget(pages);
    pages->addWidget(first);
    pages->addWidget(second);
    window.show();
    // Thirty seconds is far longer than the QTRY checks wait, so a bar that disappears in time did
    // so because of its page and not because its time ran out.
    showSnackBar(first, QStringLiteral("Скопировано"), std::chrono::seconds(30));
    QPointer<QLabel> bar = window.findChild<QLabel *>(QStringLiteral("snackBar"));
    QVERIFY(bar && bar->isVisible());
    // Deleting the current page makes the stack switch to the other one by itself, so the second
    // page is on screen in both rows.
    if (deleted)
        delete first;
    else
        pages->setCurrentWidget(second);
    QTRY_VERIFY(!bar);
    // Over the page on screen it stays.
    showSnackBar(second, QStringLiteral("Готово"), std::chrono::seconds(30));
    // The pointer is null after the first bar's deletion and has to be looked up again for the new
    // one.
    bar = window.findChild<QLabel *>(QStringLiteral("snackBar"));
    QVERIFY(bar);
    QTRY_VERIFY(bar && bar->isVisible());
}

// As the test class is declared in this source file, its moc output has to be included at the end.
VELINOR_TEST(TstUiKit)
#include "tst_ui_kit.moc"
