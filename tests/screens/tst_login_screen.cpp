/*
 * Drives the login screen through a real router view against a fake backend, a fake URL launcher
 * and in-memory stores, and checks what the user sees, what goes over the wire and what is stored.
 * Sign-in is entered in three ways: an eight-digit code typed into a dialog, a session created by
 * the Telegram button, or a session id delivered through the auth link channel. The last two end
 * in the same polling loop, which runs on a scaled clock so that seconds of product time pass in
 * milliseconds. Fixtures build up in order: home first, then backend, then window.
 */
#include "app/routes.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/router.h"
#include "platform/app_lifecycle.h"
#include "platform/auth_link_channel.h"
#include "platform/clipboard.h"
#include "screens/auth/login_screen.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_url_launcher.h"
#include "support/in_memory_secret_store.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"
#include "widgets/qr_code.h"
#include "widgets/velinor_dialog.h"

#include <QDir>
#include <QGraphicsEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>
#include <QTextLayout>

using namespace std::chrono_literals;

namespace {
// The screen polls once per this much product time.
constexpr auto kLoginPollInterval = 2s;
// Waits several poll intervals of product time: a poll still scheduled would have gone out.
void passPollIntervals(int intervals = 4) { awaitValue(Clock::sleep(kLoginPollInterval * intervals)); }

// Two well-formed ids that differ, so a test can tell whether the screen kept its session or moved
// to another one.
const QString kId = QStringLiteral("auth_0123abcd");
const QString kOtherId = QStringLiteral("auth_feedbeef99");
// Creating a session is a POST and polling it is a GET on this same path, so a request count for
// the path covers both.
const QString kPollPath = QStringLiteral("/api/auth/session");

// Used as the reply to an activation code and as the final poll reply alike. The token is the
// short-lived first one, which codeSignsIn expects to be exchanged for a second.
Json authorized(const char *token = "access-1") { return Json{{"status", "authorized"}, {"token", token}, {"user_id", 100001}}; }

// Carries the same user id as authorized(), and an active subscription with a link, so the profile
// is one the home screen could connect with.
Json connectableProfile()
{
    return Json{{"user_id", 100001},
                {"balance", 10},
                {"vpn_unlimited", false},
                {"subscription", Json{{"is_active", true}, {"days_left", 30}, {"sub_link", "https://sub.example/sub/abc"}}}};
}

// A top-level window holding the router's view, started at "/login".
struct RoutedWindow {
    QWidget window;
    RoutedWindow()
    {
        window.resize(1180, 760);
        // The layout without margins makes the router's view fill the window, so resizing the
        // window in a test resizes the screen itself.
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(appRouter().createView(&window));
        // Shown before navigating, because isVisible() is true only when the ancestors are shown
        // too; the visibility checks in the tests depend on it.
        window.show();
        // Waits for the navigation to finish, so a test can look up the screen as soon as the
        // constructor returns.
        awaitValue(appRouter().go(QStringLiteral("/login")));
    }
    // Searches the widget tree afresh at each call, so it gives null when no login screen is in
    // the window. Tests that outlive the screen hold the result in a QPointer.
    LoginScreen *screen() const { return window.findChild<LoginScreen *>(); }
    // The home screen a sign-in opened loads the user; that load must end
    // before the test's backend and stores go.
    bool homeSettled() const
    {
        // False while the home screen or its state does not exist yet, which lets QTRY_VERIFY wait
        // through the route change as well as the user load.
        auto *home = window.findChild<VpnScreen *>();
        return home && home->state() && !home->state()->_userLoading;
    }
};

// Looks up a descendant at any depth by object name and type, and gives null when none matches.
// The object names are therefore part of the contract between the screens and these tests.
template<typename T>
T *child(const QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QString::fromLatin1(name));
}

// A missing widget counts as not visible, so a negated check passes both for a hidden part and for
// one that was not created.
bool visibleNow(const QWidget *parent, const char *name)
{
    const QWidget *widget = child<QWidget>(parent, name);
    return widget && widget->isVisible();
}

// Searches from the top-level window, not from the screen, so a bar placed outside the screen's
// own subtree is found too. Without a bar the text is empty.
QString snackText(const QWidget *screen)
{
    const auto *bar = screen->window()->findChild<QLabel *>(QStringLiteral("snackBar"));
    return bar ? bar->text() : QString();
}

QString qrText(const LoginScreen *screen) { return child<QrCodeView>(screen, "loginQrCode")->text(); }

// The three built links are what the screen should produce by itself when the backend sends a
// session id but no links. This one reads the primary endpoint at the time of the call, so the
// expected text follows the endpoint in force then.
QString builtBridge(const QString &id)
{
    return BackendEndpoints::current().primary.toString() + QStringLiteral("/api/auth/telegram/") + id;
}
QString builtDeep(const QString &id)
{
    // The two-argument arg() replaces both markers in one pass, so a percent sign inside the first
    // value could not be taken for a marker of the second.
    return QStringLiteral("tg://resolve?domain=%1&start=%2").arg(QString::fromUtf8(velinor::build::kBotHandle), id);
}
QString builtWeb(const QString &id)
{
    return QStringLiteral("https://%1/%2?start=%3")
        .arg(QString::fromUtf8(velinor::build::kMessengerWebHost), QString::fromUtf8(velinor::build::kBotHandle), id);
}

// Turns launched addresses into text so that a comparison covers their number and order as well,
// and a failure prints them readably.
QStringList texts(const QList<QUrl> &urls)
{
    QStringList out;
    for (const QUrl &url : urls)
        out << url.toString();
    return out;
}

// A backend test home with every product delay at 1/20: polls every 100 ms,
// request time limits still well above a loopback round trip.
struct LoginHome : BackendTestHome {
    // Runs after the base fixture is set up. The scale turns the 2 s poll interval into 100 ms; a
    // test that needs another pace sets its own scale after creating this object.
    LoginHome() { Clock::setDelayScaleForTesting(0.05); }
};

// Either trace is enough to count as stored. Negated, it therefore proves that neither the access
// token nor the user id was written.
bool storedSignIn(const BackendTestHome &home)
{
    return home.secrets->values.contains(AuthSessionStorage::kAccessTokenKey) || StorageService::read("user_id");
}

} // namespace

// Each test builds its own home and, where needed, backend and window, as locals in that order.
// C++ destroys them in reverse, so the window and its screens go before the backend and stores
// they use. Slots ending in _data supply the rows for the test of the same name.
class TstLoginScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs without a backend: opening the route must show the start view on its own, with the
    // waiting card hidden until a session exists.
    void routeShowsTheScreen()
    {
        LoginHome home;
        RoutedWindow routed;
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/login"));
        LoginScreen *screen = routed.screen();
        QVERIFY(screen);
        QVERIFY(visibleNow(screen, "loginStartView"));
        QVERIFY(!visibleNow(screen, "loginWaitingCard"));
        QCOMPARE(child<QPushButton>(screen, "loginTelegramButton")->text(), QStringLiteral("Войти через Telegram"));
        QCOMPARE(child<QPushButton>(screen, "loginCodeButton")->text(), QStringLiteral("Войти по коду"));
        QStringList chips;
        // The chips share one object name, so they are collected as a list and compared in the
        // order found, which catches a missing, extra or reordered chip.
        for (QLabel *chip : screen->findChildren<QLabel *>(QStringLiteral("loginFeatureChip")))
            chips << chip->text();
        QCOMPARE(chips, (QStringList{"⚡ Быстрый вход", "🛡️ Защита Velinor", "🧠 Умный режим", "🌍 4 страны"}));
        QCOMPARE(child<QLabel>(screen, "loginSubtitle")->text(),
                 QStringLiteral("Быстрый и надёжный интернет\nбез ограничений"));
        QCOMPARE(child<QLabel>(screen, "loginTermsNote")->text(),
                 QStringLiteral("Продолжая, вы соглашаетесь с условиями использования"));
    }

    // Code 1234-5678: signed in, "/vpn", tokens, install id and user id
    // stored; the first profile fetch fills the connect cache.
    void codeSignsIn()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // Accepts only the bare digits: the code is typed with a dash below, so a dash left in the
        // request would get the 404 reply.
        backend.server->on("POST", "/api/auth/activation", [](const RecordedRequest &request) {
            if (request.json() != Json{{"code", "12345678"}})
                return FakeReply::json({{"error", "activation_code_not_found"}}, 404);
            return FakeReply::json(authorized());
        });
        // The three handlers form a chain. Activation hands out access-1, the exchange takes only
        // access-1 and hands out access-2, and the profile takes only access-2, so a step that
        // uses the wrong token gets a 401.
        backend.server->on("POST", "/api/auth/device/exchange", [](const RecordedRequest &request) {
            if (request.header("Authorization") != "Bearer access-1")
                return FakeReply::error(401, "unauthorized");
            return FakeReply::json({{"token", "access-2"}, {"refresh_token", "refresh-1"}, {"user_id", 100001}});
        });
        backend.server->on("GET", "/api/me", [](const RecordedRequest &request) {
            if (request.header("Authorization") != "Bearer access-2")
                return FakeReply::error(401, "unauthorized");
            return FakeReply::json(connectableProfile());
        });

        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginCodeButton"), Qt::LeftButton);
        // The dialog is waited for rather than expected straight after the click; the pointer is
        // checked first because there is no dialog before it opens.
        QTRY_VERIFY(screen->codeDialog() && screen->codeDialog()->isVisible());
        VelinorDialog *dialog = screen->codeDialog();
        QCOMPARE(child<QLabel>(dialog, "dialogTitle")->text(), QStringLiteral("Войти по коду"));
        const QLabel *codeText = child<QLabel>(dialog, "activationCodeText");
        // U+2060 is the word joiner, an invisible character that forbids a line break. It is
        // stripped here so that the readable text can be compared; the loop below checks the
        // breaking itself.
        QCOMPARE(QString(codeText->text()).remove(QChar(0x2060)),
                 QStringLiteral("Откройте бота Velinor в Telegram, отправьте /login_code и введите 8 цифр из ответа."));
        // At no width does a line end on the command's slash.
        for (int width = 120; width <= 480; width += 4) {
            // Lays the same text out in the label's font at 91 widths, from 120 to 480 pixels in
            // steps of 4, so that the break falls at many different places.
            QTextLayout layout(codeText->text(), codeText->font());
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                // The blank at which a line breaks belongs to that line, so it is trimmed before
                // looking at the last character.
                const QString shown = codeText->text().mid(line.textStart(), line.textLength()).trimmed();
                QVERIFY2(!shown.endsWith(QLatin1Char('/')), qPrintable(QStringLiteral("%1: %2").arg(width).arg(shown)));
            }
            layout.endLayout();
        }
        QCOMPARE(child<QLabel>(dialog, "activationCodeNote")->text(),
                 QStringLiteral("Код действует 10 минут и срабатывает один раз."));
        auto *field = child<QLineEdit>(dialog, "activationCodeField");
        QCOMPARE(field->placeholderText(), QStringLiteral("12345678"));
        // The field must take the focus by itself, so that the user can type the code without
        // clicking first.
        QTRY_COMPARE(dialog->focusWidget(), static_cast<QWidget *>(field));
        QTest::keyClicks(field, QStringLiteral("1234-5678"));
        // Nine characters were typed and eight remain: the field drops the dash as it is entered,
        // not when the code is sent.
        QCOMPARE(field->text(), QStringLiteral("12345678"));
        QTest::mouseClick(child<QPushButton>(dialog, "activationCodeSubmit"), Qt::LeftButton);

        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
        // The code works once, so a second request for it would fail even after a successful first
        // one.
        QCOMPARE(backend.server->count("/api/auth/activation"), 1);
        // The route may change before the exchange is stored. Only the exchange reply carries a
        // refresh token, so its arrival marks that step, and the access token compared next must
        // already be the second one.
        QTRY_VERIFY(home.secrets->values.contains(AuthSessionStorage::kRefreshTokenKey));
        QCOMPARE(home.secrets->values.value(AuthSessionStorage::kAccessTokenKey), QStringLiteral("access-2"));
        QVERIFY(!home.secrets->values.value(AuthSessionStorage::kDeviceIdKey).isEmpty());
        QCOMPARE(StorageService::read("user_id").value_or(QString()), QStringLiteral("100001"));
        // Sign-in leaves the profile cache to the first profile fetch; the
        // home screen's own may already have run.
        QVERIFY(!home.secrets->values.contains(ApiService::kCachedMeKey) || backend.server->count("/api/me") > 0);

        // A fresh service, not the screen's own, must be able to work from what the sign-in
        // stored; its request passes only with access-2.
        ApiService api;
        const auto me = awaitTask(api.getMe());
        QVERIFY(me);
        QCOMPARE(me->userId, 100001);
        QVERIFY(home.secrets->values.contains(ApiService::kCachedMeKey));
        // Keeps the backend and stores alive until the home screen's user load has ended, since
        // they are destroyed when this function returns.
        QTRY_VERIFY(routed.homeSettled());
    }

    // The requests column separates the two kinds of refusal: too few digits are caught in the
    // dialog with no request, while eight digits are sent once and refused by the backend.
    void codeDialogErrors_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("fieldText");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("error");
        const QString eightDigits = QStringLiteral("Введите 8 цифр из сообщения бота.");
        // Letters and blanks vanish while typing: "12ab 34 5" leaves 12345, five digits, which is
        // too short to send.
        QTest::newRow("letters and blanks dropped, too short") << "12ab 34 5" << "12345" << 0 << eightDigits;
        QTest::newRow("empty") << "" << "" << 0 << eightDigits;
        QTest::newRow("unknown code") << "8765 4321" << "87654321" << 1
                                      << "Код не найден. Проверьте цифры или запросите новый код у бота.";
        // Nine digits are typed, the ninth is cut, and the remaining 87654321 is sent as a full
        // code.
        QTest::newRow("more than eight digits cut") << "876543219" << "87654321" << 1
                                                    << "Код не найден. Проверьте цифры или запросите новый код у бота.";
    }
    void codeDialogErrors()
    {
        QFETCH(QString, typed);
        QFETCH(QString, fieldText);
        QFETCH(int, requests);
        QFETCH(QString, error);
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // Set up for the rows without a request too. If a short code were sent after all, the
        // error text and the request count would both give it away.
        backend.server->script("POST", "/api/auth/activation",
                               {FakeReply::json({{"error", "activation_code_not_found"}}, 404)});
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginCodeButton"), Qt::LeftButton);
        QTRY_VERIFY(screen->codeDialog() && screen->codeDialog()->isVisible());
        // QPointer turns null when the dialog is deleted, which is how the test sees below that
        // closing it destroys it.
        QPointer<VelinorDialog> dialog = screen->codeDialog();
        auto *field = child<QLineEdit>(dialog, "activationCodeField");
        QTest::keyClicks(field, typed);
        QCOMPARE(field->text(), fieldText);
        // Submits with the Return key; codeSignsIn covers the button.
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY(visibleNow(dialog, "activationCodeError"));
        QCOMPARE(child<QLabel>(dialog, "activationCodeError")->text(), error);
        // Checked after the error has appeared, so the attempt is over and the count is final for
        // it.
        QCOMPARE(backend.server->count("/api/auth/activation"), requests);
        QVERIFY(dialog->isVisible()); // stays open for another try
        // The field and the button are locked while a code is being checked, so they must be
        // usable again once it is refused.
        QVERIFY(field->isEnabled());
        QVERIFY(child<QPushButton>(dialog, "activationCodeSubmit")->isEnabled());
        QVERIFY(!storedSignIn(home));

        // Escape closes it without a result: the screen stays as it was.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!dialog);
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/login"));
        QVERIFY(visibleNow(screen, "loginStartView"));
    }

    // The Cancel button must close and delete the dialog like Escape does, without leaving the
    // login route.
    void codeDialogCancel()
    {
        LoginHome home;
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginCodeButton"), Qt::LeftButton);
        QTRY_VERIFY(screen->codeDialog() && screen->codeDialog()->isVisible());
        QPointer<VelinorDialog> dialog = screen->codeDialog();
        QTest::mouseClick(child<QPushButton>(dialog, "activationCodeCancel"), Qt::LeftButton);
        QTRY_VERIFY(!dialog);
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/login"));
    }

    // The code is accepted but the sign-in cannot be stored: a secure store that
    // fails, or one whose writes never answer (a keyring prompt nobody sees),
    // given up at the store's 10 s limit. The dialog says what failed, stops
    // spinning and the failure is logged.
    void codeWithUnusableSecretStore_data()
    {
        // False makes the fixture's own store refuse writes; true swaps in a store that holds each
        // write unanswered.
        QTest::addColumn<bool>("silent");
        QTest::newRow("fails") << false;
        QTest::newRow("never answers") << true;
    }
    void codeWithUnusableSecretStore()
    {
        QFETCH(bool, silent);
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // No exchange or profile handler is set: the sign-in is expected to stop at the store,
        // before those are needed.
        backend.server->on("POST", "/api/auth/activation",
                           [](const RecordedRequest &) { return FakeReply::json(authorized()); });
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        // Created in both rows because the clean-up at the end calls it either way. The test keeps
        // its own reference, so it can count the writes and fail them later.
        auto silentStore = std::make_shared<SilentSecretStore>();
        // Switched only after the window is up, so opening the login route still ran with a
        // working store.
        if (silent)
            SecureStore::setForTesting(silentStore);
        else
            home.secrets->failing = FailingSecretStore::Write;
        QTest::mouseClick(child<QPushButton>(screen, "loginCodeButton"), Qt::LeftButton);
        QTRY_VERIFY(screen->codeDialog() && screen->codeDialog()->isVisible());
        QPointer<VelinorDialog> dialog = screen->codeDialog();
        auto *field = child<QLineEdit>(dialog, "activationCodeField");
        QTest::keyClicks(field, QStringLiteral("12345678"));
        // Taken just before submitting, in product time, so the limit can be checked against its
        // full 10 s although the wait is far shorter.
        const qint64 started = Clock::elapsedMs();
        QTest::keyClick(field, Qt::Key_Return);
        // Seeing the button locked first proves that the attempt has begun; the error is waited
        // for after that.
        QTRY_VERIFY(!child<QPushButton>(dialog, "activationCodeSubmit")->isEnabled());
        // 10 s of product time are 500 ms here.
        QTRY_VERIFY_WITH_TIMEOUT(visibleNow(dialog, "activationCodeError"), 5000);
        QCOMPARE(child<QLabel>(dialog, "activationCodeError")->text(),
                 QStringLiteral("Не удалось сохранить вход: хранилище паролей недоступно."));
        if (silent) {
            // One write that gets no answer must end the attempt. Further writes would each add
            // their own wait.
            QCOMPARE(silentStore->writesStarted, 1);
            // The lower bound shows that the store was given its full limit and that the error did
            // not come from an early failure.
            QVERIFY2(Clock::elapsedMs() - started >= 10000, qPrintable(QString::number(Clock::elapsedMs() - started)));
        }
        QVERIFY(child<QPushButton>(dialog, "activationCodeSubmit")->isEnabled());
        QVERIFY(!visibleNow(dialog, "activationCodeProgress"));
        QVERIFY(field->isEnabled());
        // The backend accepted the code, so the failed storing must not make the dialog send it a
        // second time.
        QCOMPARE(backend.server->count("/api/auth/activation"), 1);
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/login"));
        const QList<Json> failures = loggedEvents(QStringLiteral("auth.session.store_failed"));
        // Exactly one log entry for the failure, and it must carry the cause, whichever way the
        // store failed.
        QCOMPARE(failures.size(), 1);
        QVERIFY(failures.first()["data"].contains("error"));
        QTest::keyClick(dialog, Qt::Key_Escape);
        // The dialog is gone before the held write is failed, so the late answer arrives when
        // there is no dialog left to report to.
        QTRY_VERIFY(!dialog);
        // The write given up on fails at last; what follows it comes to its end.
        silentStore->failHeldWrites();
        // Lets the rest of the abandoned work finish inside this test, so that it does not run on
        // into the next one.
        QTRY_VERIFY_WITH_TIMEOUT(!fakeSecretStoresBusy(), 30000);
    }

    // The QR path: pending twice, then authorised; "/vpn" right after, no
    // further poll, nothing stored before the authorisation.
    void qrPathPendingTwiceThenAuthorized()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // The reply has a session id and no links, so the QR code and the launched address below
        // must be the ones the screen builds.
        backend.server->script("POST", kPollPath, {FakeReply::json({{"session_id", kId.toStdString()}})});
        // Filled by the poll handler, because "nothing stored yet" has to be sampled while each
        // poll arrives; a check afterwards would see only the finished sign-in.
        QList<bool> storedAtPoll;
        int polls = 0;
        backend.server->on("GET", kPollPath, [&](const RecordedRequest &request) {
            storedAtPoll << storedSignIn(home);
            if (request.query.queryItemValue(QStringLiteral("session_id")) != kId)
                return FakeReply::json({{"status", "not_found"}}, 404);
            // The counter rises before the comparison: polls 1 and 2 get "pending", poll 3 gets
            // the authorisation.
            return ++polls < 3 ? FakeReply::json({{"status", "pending"}}) : FakeReply::json(authorized());
        });
        auto launcher = FakeUrlLauncher::install();

        RoutedWindow routed;
        // A QPointer, because the login screen is deleted after the route changes and the test
        // waits for that below.
        QPointer<LoginScreen> screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginTelegramButton"), Qt::LeftButton);
        QTRY_COMPARE(screen->sessionId().value_or(QString()), kId);
        QVERIFY(visibleNow(screen, "loginWaitingCard"));
        QVERIFY(!visibleNow(screen, "loginStartView"));
        QCOMPARE(qrText(screen), builtBridge(kId));
        // Creating a session also opens the deep link without another click, and the list must
        // hold nothing else.
        QTRY_COMPARE(texts(launcher->requested), QStringList{builtDeep(kId)});

        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
        QCOMPARE(polls, 3);
        QCOMPARE(storedAtPoll, (QList<bool>{false, false, false}));
        QVERIFY(storedSignIn(home));
        // Four intervals, 400 ms at this scale, are enough for a poll timer that was left running
        // to show up in the count.
        passPollIntervals();
        QCOMPARE(backend.server->count(kPollPath), 4); // one create, three polls
        QTRY_VERIFY(!screen);
        QTRY_VERIFY(routed.homeSettled());
    }

    // A failed creation must leave no half-started session: the screen returns to its start view,
    // reports the failure in the snack bar and accepts another click.
    void sessionCreationFails()
    {
        LoginHome home;
        Clock::setDelayScaleForTesting(0.5); // the snack bar stays long enough to read
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("POST", kPollPath, {FakeReply::error(500)});
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginTelegramButton"), Qt::LeftButton);
        // Checked without waiting. The click is delivered synchronously, so the handler must set
        // the busy state before it returns, and a quick second click then finds both buttons
        // disabled.
        QVERIFY(screen->isBusy());
        QVERIFY(!child<QPushButton>(screen, "loginTelegramButton")->isEnabled());
        QVERIFY(!child<QPushButton>(screen, "loginCodeButton")->isEnabled());
        QTRY_VERIFY(!screen->isBusy());
        QCOMPARE(snackText(screen), QStringLiteral("❌ Ошибка связи с сервером"));
        QVERIFY(visibleNow(screen, "loginStartView"));
        QVERIFY(!screen->sessionId());
        QVERIFY(child<QPushButton>(screen, "loginTelegramButton")->isEnabled());
    }

    // The rows separate replies that end the session from those that may be passing trouble. An
    // unknown or expired status and a 403 stop the polling; a broken body or a gateway error shows
    // the network text and polling goes on.
    void pollReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("error"); // empty: none shown
        QTest::addColumn<bool>("keepsPolling");
        const QString network = QStringLiteral("Не получилось проверить вход. Проверь интернет и попробуй ещё раз.");
        // The ordinary waiting state: no error text, and the next poll must follow.
        QTest::newRow("pending forever") << 200 << QByteArray("{\"status\":\"pending\"}") << QByteArray("application/json")
                                         << QString() << true;
        QTest::newRow("unknown status") << 200 << QByteArray("{\"status\":\"weird\"}") << QByteArray("application/json")
                                        << "Не получилось завершить вход. Начни вход заново." << false;
        QTest::newRow("expired") << 200 << QByteArray("{\"status\":\"expired\"}") << QByteArray("application/json")
                                 << "Ссылка входа истекла. Начни вход заново." << false;
        QTest::newRow("not JSON though announced") << 200 << QByteArray("<html>oops") << QByteArray("application/json")
                                                   << network << true;
        // Differs from the broken JSON row in the announced type: a 200 reply that does not claim
        // to be JSON is passed over without an error.
        QTest::newRow("plain text page") << 200 << QByteArray("hello") << QByteArray("text/plain") << QString() << true;
        QTest::newRow("gateway error") << 502 << QByteArray("<html>bad gateway") << QByteArray("text/html") << network
                                       << true;
        // The backend's own message is shown instead of a built-in text. It contains tags and an
        // image address, so rendering it as rich text would show something else than the
        // characters sent.
        QTest::newRow("backend message with markup")
            << 403 << QByteArray("{\"error\":\"denied\",\"message\":\"<b>Вход</b> закрыт <img src=\\\"file:///etc/hostname\\\">\"}")
            << QByteArray("application/json") << "<b>Вход</b> закрыт <img src=\"file:///etc/hostname\">" << false;
    }
    void pollReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, error);
        QFETCH(bool, keepsPolling);
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("GET", kPollPath, {FakeReply::text(body, contentType, status)});
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        // Delivering a link starts the session without a creation request, so the GET script is
        // all this test needs.
        QVERIFY(AuthLinkChannel::instance().deliver(QStringLiteral("velinor://auth/") + kId));
        QCOMPARE(screen->sessionId().value_or(QString()), kId);
        // A second request proves that polling continued after the first reply. For final replies
        // one request is all that may come.
        QTRY_VERIFY(backend.server->count(kPollPath) >= (keepsPolling ? 2 : 1));
        if (error.isEmpty()) {
            // No wait is needed: a poll starts only when none is running, so with two requests
            // counted the first reply has been handled.
            QVERIFY(!screen->error());
            QVERIFY(visibleNow(screen, "loginPollProgress"));
            QVERIFY(!visibleNow(screen, "loginErrorNotice"));
            QVERIFY(!visibleNow(screen, "loginRestart"));
        } else {
            QTRY_COMPARE(screen->error().value_or(QString()), error);
            QCOMPARE(child<QLabel>(screen, "loginErrorNotice")->text(), error);
            QVERIFY(visibleNow(screen, "loginErrorNotice"));
            // Shown as it is, never as markup.
            QCOMPARE(checkShownLiterally(screen, error).renderedAsMarkup, QStringList());
            QVERIFY(!visibleNow(screen, "loginPollProgress"));
            QVERIFY(visibleNow(screen, "loginRestart"));
        }
        QCOMPARE(screen->isPollTimerActive(), keepsPolling);
        // The count is taken after the reply has been handled. From there it must grow if polling
        // goes on, and stay equal over four intervals if it has stopped.
        const int before = backend.server->count(kPollPath);
        if (keepsPolling) {
            QTRY_VERIFY(backend.server->count(kPollPath) > before);
        } else {
            passPollIntervals();
            QCOMPARE(backend.server->count(kPollPath), before);
        }
        // None of the rows is an authorisation, so each must leave the stores without a sign-in
        // and the route unchanged.
        QVERIFY(!storedSignIn(home));
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/login"));
    }

    // Backend down while polling: the network text, polling goes on, and the
    // return to the foreground clears it and polls at once.
    void backendDownWhilePollingThenResume()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        // Scripted before the link is delivered, because delivery polls at once and the first
        // request must already meet the failure.
        backend.server->script("GET", kPollPath, {FakeReply::close()});
        AuthLinkChannel::instance().deliver(kId);
        QTRY_VERIFY(screen->error());
        QCOMPARE(*screen->error(), QStringLiteral("Не получилось проверить вход. Проверь интернет и попробуй ещё раз."));
        // A lost connection is not final: the timer keeps running although an error is on show.
        QVERIFY(screen->isPollTimerActive());

        // The backend is back and pending: the text stays until polling restarts.
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "pending"}})});
        passPollIntervals();
        // Pending replies have come in during the wait, yet they do not remove the text; the
        // change of state below does.
        QVERIFY(screen->error());
        // Both changes are sent, because returning to the foreground needs a time away from it
        // first.
        AppLifecycle::instance().handleStateChange(Qt::ApplicationInactive);
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        // Checked without waiting for a reply: the text goes with the restart of polling, not with
        // its result.
        QVERIFY(!screen->error());
        QVERIFY(visibleNow(screen, "loginPollProgress"));
        QTRY_VERIFY(backend.server->requests(kPollPath).size() >= 1);
    }

    // The counterpart of the test above: with no session there is nothing to ask about, so coming
    // back to the foreground must neither send a request nor start the timer.
    void resumeWithoutSessionDoesNothing()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        AppLifecycle::instance().handleStateChange(Qt::ApplicationInactive);
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        passPollIntervals();
        QCOMPARE(backend.server->count(kPollPath), 0);
        QVERIFY(!screen->isPollTimerActive());
    }

    void finalErrorThenRestartAndCancel()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // The first poll ends the old session with a final status; the polls after the restart
        // find the new one pending.
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "consumed"}}), FakeReply::json({{"status", "pending"}})});
        backend.server->script("POST", kPollPath, {FakeReply::json({{"session_id", kOtherId.toStdString()}})});
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        AuthLinkChannel::instance().deliver(kId);
        QTRY_COMPARE(screen->error().value_or(QString()),
                     QStringLiteral("Эта ссылка входа уже использована. Начни вход заново."));
        QVERIFY(!screen->isPollTimerActive());

        // Restart creates a new session with a POST instead of polling the used one again, so the
        // id must change to the one that reply carries.
        QTest::mouseClick(child<QPushButton>(screen, "loginRestart"), Qt::LeftButton);
        QTRY_COMPARE(screen->sessionId().value_or(QString()), kOtherId);
        QVERIFY(!screen->error());
        QVERIFY(screen->isPollTimerActive());
        // The query of the latest poll proves that the timer now asks about the new session and
        // not the consumed one.
        QTRY_COMPARE(backend.server->requests(kPollPath).last().query.queryItemValue(QStringLiteral("session_id")), kOtherId);

        QTest::mouseClick(child<QPushButton>(screen, "loginCancel"), Qt::LeftButton);
        // Cancel takes effect within the click: session, timer and card are checked straight away,
        // with no request to wait for.
        QVERIFY(!screen->sessionId());
        QVERIFY(!screen->isPollTimerActive());
        QVERIFY(visibleNow(screen, "loginStartView"));
        QVERIFY(!visibleNow(screen, "loginWaitingCard"));
    }

    // A tick that finds a poll running does nothing.
    void onePollInFlight()
    {
        LoginHome home;
        // The reply is held until the test lets it go, within the receive limit
        // (15 s of product time, far past the ticks waited below).
        Clock::setDelayScaleForTesting(0.1);
        RoutedBackend backend;
        QVERIFY(backend.server);
        FakeReply slow = FakeReply::json({{"status", "pending"}});
        // The server keeps the reply back until releaseHeld(), so the test decides how long the
        // poll stays in flight.
        slow.held = true;
        backend.server->script("GET", kPollPath, {slow});
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        AuthLinkChannel::instance().deliver(kId);
        QTRY_COMPARE(backend.server->count(kPollPath), 1);
        QVERIFY(screen->isPollInFlight());
        // At this scale an interval lasts 200 ms, so the wait is 800 ms, about four ticks, while
        // the receive limit is 1.5 s. The poll is therefore still open when the count is checked.
        passPollIntervals(); // several ticks
        QCOMPARE(backend.server->count(kPollPath), 1);
        QVERIFY(screen->isPollInFlight());
        // Foreground and a repeated link do not start a second one either.
        AppLifecycle::instance().handleStateChange(Qt::ApplicationInactive);
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        AuthLinkChannel::instance().deliver(kId);
        QCOMPARE(backend.server->count(kPollPath), 1);
        // Once the reply is in, the ticks poll again.
        QCOMPARE(backend.server->releaseHeld(), 1);
        QTRY_VERIFY(backend.server->count(kPollPath) >= 2);
        // The next poll is held as well. Waiting until it is parked makes sure the release below
        // reaches it.
        QTRY_COMPARE(backend.server->heldCount(), 1);
        backend.server->releaseHeld();
    }

    void channelCalls_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QString>("session"); // empty: nothing changes
        // Three forms of the same id are accepted: as the path of a link, as its session_id query
        // item, and bare with leading blanks, which are trimmed.
        QTest::newRow("velinor path") << "authLink" << QVariant(QStringLiteral("velinor://auth/") + kId) << kId;
        QTest::newRow("velinor query") << "authLink" << QVariant(QStringLiteral("velinor://auth?session_id=") + kId) << kId;
        QTest::newRow("bare id") << "authLink" << QVariant(QStringLiteral("  ") + kId) << kId;
        // The last three rows must change nothing: an id that does not fit the pattern, an
        // argument that is not text, and a valid link sent under another method name.
        QTest::newRow("no valid id") << "authLink" << QVariant(QStringLiteral("velinor://auth/auth_XYZ")) << QString();
        QTest::newRow("not a text") << "authLink" << QVariant(42) << QString();
        QTest::newRow("other method") << "openRoute" << QVariant(QStringLiteral("velinor://auth/") + kId) << QString();
    }
    void channelCalls()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(QString, session);
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "pending"}})});
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        // True is expected in each row, including those that are ignored, so the result does not
        // tell whether a link was taken. The session id does.
        QVERIFY(AuthLinkChannel::instance().invokeMethod(method, argument));
        QCOMPARE(screen->sessionId().value_or(QString()), session);
        if (session.isEmpty()) {
            // Gives a poll started by mistake time to reach the server before the count is
            // expected to be zero.
            passPollIntervals();
            QCOMPARE(backend.server->count(kPollPath), 0);
            QVERIFY(visibleNow(screen, "loginStartView"));
            return;
        }
        QVERIFY(visibleNow(screen, "loginWaitingCard"));
        QVERIFY(screen->isPollInFlight()); // polled at once
        QCOMPARE(qrText(screen), builtBridge(kId));
        QTRY_VERIFY(backend.server->count(kPollPath) >= 1);
    }

    // The handler belongs to a living screen: it is set in the constructor and removed in the
    // destructor. Bare screens without a router are used, so that the test controls when each one
    // goes.
    void channelWithoutScreenDropsLinks()
    {
        LoginHome home;
        // With no screen there is no handler, so the link is reported as not delivered.
        QVERIFY(!AuthLinkChannel::instance().deliver(kId));
        auto *screen = new LoginScreen;
        QVERIFY(AuthLinkChannel::instance().hasHandler());
        // A second screen takes over; the first going does not remove its handler.
        auto *next = new LoginScreen;
        // The older screen goes while the newer one holds the channel. Its destructor must clear
        // the handler only if it is still its own, or links would stop reaching the newer screen.
        delete screen;
        QVERIFY(AuthLinkChannel::instance().hasHandler());
        delete next;
        QVERIFY(!AuthLinkChannel::instance().deliver(kId));
    }

    // A link with another session replaces the earlier session's links; the
    // same session keeps them.
    void linkFromOutsideReplacesSessionLinks()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        const QString ownWeb = QStringLiteral("https://web.example/bot?start=") + kId;
        // This reply brings its own address for each kind of link, all different from the built
        // ones, so the checks can tell which source the screen used.
        backend.server->script("POST", kPollPath,
                               {FakeReply::json({{"session_id", kId.toStdString()},
                                                 {"auth_url", "https://bridge.example/a/" + kId.toStdString()},
                                                 {"telegram_deep_link", "tg://resolve?domain=own_bot&start=" + kId.toStdString()},
                                                 {"telegram_web_link", ownWeb.toStdString()}})});
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "pending"}})});
        auto launcher = FakeUrlLauncher::install();
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginTelegramButton"), Qt::LeftButton);
        QTRY_COMPARE(screen->sessionId().value_or(QString()), kId);
        // A link sent by the backend takes precedence over the built one.
        QCOMPARE(qrText(screen), QStringLiteral("https://bridge.example/a/") + kId);

        AuthLinkChannel::instance().deliver(QStringLiteral("velinor://auth/") + kId);
        QCOMPARE(qrText(screen), QStringLiteral("https://bridge.example/a/") + kId);
        QTest::mouseClick(child<QPushButton>(screen, "loginCopyLink"), Qt::LeftButton);
        // The copy button takes the web link, not the bridge address shown in the QR code.
        QCOMPARE(Clipboard::text(), ownWeb);

        AuthLinkChannel::instance().deliver(QStringLiteral("velinor://auth/") + kOtherId);
        QCOMPARE(screen->sessionId().value_or(QString()), kOtherId);
        // The earlier links carry the old session id, so keeping them would sign in the wrong
        // session. With none supplied for the new id, the screen falls back to building them.
        QCOMPARE(qrText(screen), builtBridge(kOtherId));
        QTest::mouseClick(child<QPushButton>(screen, "loginCopyLink"), Qt::LeftButton);
        QCOMPARE(Clipboard::text(), builtWeb(kOtherId));
        QCOMPARE(snackText(screen), QStringLiteral("Ссылка для входа скопирована"));
        // Forgets the launch made when the session was created, so the lists below hold only what
        // the next two clicks open.
        launcher->requested.clear();
        QTest::mouseClick(child<QPushButton>(screen, "loginOpenTelegram"), Qt::LeftButton);
        QTRY_COMPARE(texts(launcher->requested), QStringList{builtDeep(kOtherId)});
        QTest::mouseClick(child<QPushButton>(screen, "loginOpenBrowser"), Qt::LeftButton);
        // The list keeps growing: the deep link from the first click, then the web link, which the
        // browser button opens directly.
        QTRY_COMPARE(texts(launcher->requested), (QStringList{builtDeep(kOtherId), builtWeb(kOtherId)}));
    }

    // Expected steps are letters: d for the deep link, b for the bridge page, w for the web link.
    // The answers travel as integers and are cast back in the launcher's callback.
    void launchChain_data()
    {
        using A = FakeUrlLauncher::Answer;
        QTest::addColumn<int>("deep");
        QTest::addColumn<int>("bridge");
        QTest::addColumn<QStringList>("expected"); // d, b, w
        QTest::newRow("deep opens") << int(A::Opened) << int(A::Opened) << QStringList{"d"};
        // A bridge that is not opened ends the chain here, because the deep link merely was not
        // opened. In the row two below, the deep link threw, and the same bridge answer leads on
        // to the web link.
        QTest::newRow("deep not opened") << int(A::NotOpened) << int(A::NotOpened) << QStringList{"d", "b"};
        QTest::newRow("deep throws, bridge opens") << int(A::Throws) << int(A::Opened) << QStringList{"d", "b"};
        QTest::newRow("deep throws, bridge not opened") << int(A::Throws) << int(A::NotOpened) << QStringList{"d", "b", "w"};
        QTest::newRow("both throw") << int(A::Throws) << int(A::Throws) << QStringList{"d", "b", "w"};
    }
    void launchChain()
    {
        using A = FakeUrlLauncher::Answer;
        QFETCH(int, deep);
        QFETCH(int, bridge);
        QFETCH(QStringList, expected);
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "pending"}})});
        auto launcher = FakeUrlLauncher::install();
        // Tells the steps apart by address: the tg scheme is the deep link, the telegram path of
        // the backend is the bridge, and what remains is the web link, which is not opened.
        launcher->answer = [deep, bridge](const QUrl &url) -> std::optional<A> {
            if (url.scheme() == QLatin1String("tg"))
                return A(deep);
            if (url.path().startsWith(QLatin1String("/api/auth/telegram/")))
                return A(bridge);
            return A::NotOpened;
        };
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        AuthLinkChannel::instance().deliver(kId);
        // The link delivered above must launch nothing by itself: the list is not cleared in
        // between, so an extra launch would break the comparison.
        QTest::mouseClick(child<QPushButton>(screen, "loginOpenBotManually"), Qt::LeftButton);
        QStringList wanted;
        // Turns the letters into the addresses built for this session, keeping their order.
        for (const QString &step : expected)
            wanted << (step == "d" ? builtDeep(kId) : step == "b" ? builtBridge(kId) : builtWeb(kId));
        QTRY_COMPARE(texts(launcher->requested), wanted);
        // The fake answers at once, so the chain has taken its last step with
        // the last answer; what that step queued must launch nothing more.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(texts(launcher->requested), wanted);
        QVERIFY(!screen->error()); // launch failures are never shown
    }

    // An id outside the session-id pattern never goes into a built link; the
    // launcher only ever gets https, tg: and mailto: addresses.
    void malformedSessionIdBuildsNoLinks()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // Put into a deep link unescaped, this id would end the start value at the ampersand, add
        // a second domain item and cut off the rest at the hash.
        backend.server->script("POST", kPollPath,
                               {FakeReply::json({{"session_id", "auth_x&domain=evil#"},
                                                 {"telegram_web_link", "javascript:alert(1)"}})});
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "pending"}})});
        auto launcher = FakeUrlLauncher::install();
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QTest::mouseClick(child<QPushButton>(screen, "loginTelegramButton"), Qt::LeftButton);
        // The id is kept exactly as the backend gave it; only the building of links refuses it.
        QTRY_COMPARE(screen->sessionId().value_or(QString()), QStringLiteral("auth_x&domain=evil#"));
        QVERIFY(!screen->_telegramBridgeLink(*screen->sessionId()));
        QVERIFY(!screen->_telegramDeepLink(*screen->sessionId()));
        // Without a bridge link there is nothing to encode, so the QR code is hidden rather than
        // left empty.
        QVERIFY(!visibleNow(screen, "loginQrCode"));
        QTest::mouseClick(child<QPushButton>(screen, "loginOpenBrowser"), Qt::LeftButton);
        // The backend's web link is passed on unchecked by the screen, and the launcher does the
        // filtering: the address is recorded as requested but does not reach the opened list.
        QTRY_COMPARE(launcher->requested.size(), 1);
        QCOMPARE(launcher->requested.first().scheme(), QStringLiteral("javascript"));
        QVERIFY(launcher->opened.isEmpty());
        // Polling still asks about the session the backend gave.
        QTRY_VERIFY(backend.server->count(kPollPath) >= 2);
        // The ampersand and the hash travel percent-encoded in the query. FullyDecoded turns them
        // back into characters, so the value can be compared with the original id.
        QCOMPARE(backend.server->requests(kPollPath).last().query.queryItemValue(QStringLiteral("session_id"),
                                                                                    QUrl::FullyDecoded),
                 QStringLiteral("auth_x&domain=evil#"));
    }

    // Saves pictures of the start view, the waiting card and the code dialog, and checks at two
    // window sizes that no part lies outside the window.
    void screenshots()
    {
        LoginHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // An expired session is final, so the waiting card stays in one state with its error while
        // the pictures are taken.
        backend.server->script("GET", kPollPath, {FakeReply::json({{"status", "expired"}})});
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        // Creates the folder beside the test program if needed; an existing one is no error.
        QDir().mkpath(dir);
        RoutedWindow routed;
        LoginScreen *screen = routed.screen();
        QVERIFY(settleForShot(&routed.window)); // the entrance has played
        for (const QSize size : {QSize(1180, 760), QSize(800, 560)}) {
            routed.window.resize(size);
            // Each resize triggers a new layout, so the window has to settle again before
            // positions are measured or a picture is taken.
            QVERIFY(settleForShot(&routed.window));
            for (const char *part : {"loginLogo", "loginTitle", "loginFeatureChips", "loginTelegramButton", "loginCodeButton"})
                QVERIFY2(visibleNow(screen, part), part);
            QVERIFY(!visibleNow(screen, "loginWaitingCard"));
            QCOMPARE(partsOutside(&routed.window), QStringList());
            // Icons stand apart from their labels.
            for (const char *name : {"loginTelegramButton", "loginCodeButton"}) {
                // The entrance animation works through a graphics effect on the button. The gap is
                // measured from the drawn button, so the effect has to be gone first.
                QTRY_VERIFY(!child<QPushButton>(screen, name)->graphicsEffect()); // faded in
                // At least 6 pixels must lie between the icon and its label.
                QVERIFY2(gapAfterIcon(child<QPushButton>(screen, name)) >= 6, name);
            }
            QVERIFY(routed.window.grab().save(
                dir + QStringLiteral("/login_start_%1x%2.png").arg(size.width()).arg(size.height())));
        }
        AuthLinkChannel::instance().deliver(kId);
        // The notice appears only after the first poll reply, so the error is waited for before
        // the card is measured.
        QTRY_VERIFY(screen->error());
        QVERIFY(settleForShot(&routed.window)); // the waiting card has faded in
        for (const QSize size : {QSize(1180, 760), QSize(800, 560)}) {
            routed.window.resize(size);
            QVERIFY(settleForShot(&routed.window));
            QVERIFY(visibleNow(screen, "loginWaitingCard"));
            QVERIFY(visibleNow(screen, "loginErrorNotice"));
            QCOMPARE(child<QLabel>(screen, "loginErrorNotice")->text(), QStringLiteral("Ссылка входа истекла. Начни вход заново."));
            QVERIFY(!visibleNow(screen, "loginPollProgress"));
            QCOMPARE(partsOutside(&routed.window), QStringList());
            // At the default height the card's actions are on screen without scrolling.
            if (size.height() >= 760) {
                for (const char *name : {"loginOpenTelegram", "loginOpenBrowser", "loginCopyLink", "loginRestart",
                                         "loginCancel"}) {
                    const QWidget *part = child<QWidget>(screen, name);
                    // Maps the point just below the widget into window coordinates, which gives
                    // its lower edge whatever it is nested in.
                    const int bottom = part->mapTo(&routed.window, QPoint(0, part->height())).y();
                    QVERIFY2(bottom <= routed.window.height(), qPrintable(QStringLiteral("%1 %2").arg(name).arg(bottom)));
                }
            }
            QVERIFY(routed.window.grab().save(
                dir + QStringLiteral("/login_waiting_%1x%2.png").arg(size.width()).arg(size.height())));
        }
        QVERIFY(child<QWidget>(screen, "loginWaitingCard")->grab().save(dir + QStringLiteral("/login_waiting_card.png")));
        // Leaves the waiting card, because the code button belongs to the start view.
        QTest::mouseClick(child<QPushButton>(screen, "loginCancel"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(screen, "loginCodeButton"), Qt::LeftButton);
        QTRY_VERIFY(screen->codeDialog() && screen->codeDialog()->isVisible());
        // Four digits are refused inside the dialog, so the error state can be shown without an
        // activation reply from the backend.
        QTest::keyClicks(child<QLineEdit>(screen->codeDialog(), "activationCodeField"), QStringLiteral("1234"));
        QTest::keyClick(child<QLineEdit>(screen->codeDialog(), "activationCodeField"), Qt::Key_Return);
        QTRY_VERIFY(visibleNow(screen->codeDialog(), "activationCodeError"));
        QCOMPARE(child<QLabel>(screen->codeDialog(), "activationCodeError")->text(),
                 QStringLiteral("Введите 8 цифр из сообщения бота."));
        // The dialog is measured with its error line visible, when its content is at its tallest
        // in this test.
        QCOMPARE(partsOutside(screen->codeDialog()), QStringList());
        QVERIFY(screen->codeDialog()->grab().save(dir + QStringLiteral("/login_code_dialog.png")));
    }
};

// The moc output is included after this because the Q_OBJECT class is defined in a source file,
// not in a header.
VELINOR_TEST(TstLoginScreen)
#include "tst_login_screen.moc"
