/*
 * Shows the home screen in real windows and checks which arrangement, cards and texts it gives for
 * a size and a state. Some tests skip start-up and write the state fields themselves; others run
 * the screen against local test servers and an engine, so they wait for results by polling.
 * Widgets are looked up again by object name after a change, because a redraw may replace them.
 * Text scale, clock, backend endpoints and the style sheet are process-wide, so each test that
 * overrides one relies on a cleanup step to put it back. Several tests also save pictures of the
 * window along the way.
 */
#include "core/clock.h"
#include "core/theme.h"
#include "platform/text_scale.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/launch_settings_panel.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/fallback_route_client.h"
#include "support/await.h"
#include "support/fake_powershell.h"
#include "support/home_fixture.h"
#include "support/subscription_bodies.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"
#include "widgets/bottom_sheet.h"
#include "widgets/main_shell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QScopeGuard>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Sizes the window so that the content area under the subscription bar is `content`.
void layoutContentSize(QWidget &window, VpnScreen &screen, const QSize &content)
{
    // The bar's height can depend on the width, so one resize may miss. With a 48 px bar, content
    // 420x519 asks for a 420x567 window; if the bar then grows to 70, the content is only 497 high
    // and the next round asks for 589. After three rounds it gives up silently, so a caller that
    // needs the exact size must compare it.
    for (int round = 0; round < 3; ++round) {
        auto *bar = screen.findChild<QWidget *>(QStringLiteral("home-sub-bar"));
        const int barHeight = bar ? bar->height() : 0;
        window.resize(content.width(), content.height() + barHeight);
        QCoreApplication::processEvents();
        if (screen.findChild<QWidget *>(QStringLiteral("home-content"))->size() == content)
            return;
    }
}

// A GET through the engine's mixed inbound as a SOCKS5 proxy; the body size.
qint64 layoutProxiedGet(int proxyPort, const QUrl &url)
{
    // Declared before the reply so that it is destroyed after it. The manager is the reply's
    // parent, and in the opposite order it would delete the reply first and the unique_ptr would
    // delete it again.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), quint16(proxyPort)));
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    // The wait keeps the event loop running, without which the reply could not finish. A timeout
    // and a network error both give -1, which cannot be mistaken for an empty body of size 0.
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 15000))
        return -1;
    return reply->error() == QNetworkReply::NoError ? reply->readAll().size() : -1;
}

QString layoutTitle(VpnScreen *screen)
{
    // A missing label gives an empty string instead of a crash, so polling checks simply try again
    // while the screen is being rebuilt.
    auto *label = screen->findChild<QLabel *>(QStringLiteral("home-status-title"));
    return label ? label->text() : QString();
}

QString layoutTileValue(VpnScreen *screen, const QString &key)
{
    // The placeholder keeps a missing tile apart from a tile whose value is empty.
    auto *tile = screen->findChild<HomeMetricTile *>(QStringLiteral("home-metric-") + key);
    return tile ? tile->value() : QStringLiteral("<none>");
}

// Saves the window at a size (the arrangement settles first).
bool layoutShot(QWidget &window, const QSize &size, const QString &name)
{
    // The window keeps this size afterwards, so a test that needs another size for its next step
    // has to resize again.
    window.resize(size);
    if (!settleForShot(&window))
        return false;
    return window.grab().save(homeShotsDir() + QLatin1Char('/') + name);
}

// The home screen in the application's shell (a sidebar from 700 px wide),
// its start-up skipped as in QuietHomeScreen; the backend on a dead port.
struct ShellHome {
    // Declared first, so it is destroyed last and outlives the window and the screen inside it.
    TestHome home;
    std::unique_ptr<QWidget> window;
    // Not owned here: the pointer turns null once the screen is deleted along with the window.
    QPointer<VpnScreen> screen;

    explicit ShellHome(const QSize &size)
    {
        // All four endpoints get the same loopback address with a port that was free a moment ago,
        // so requests fail on this machine and do not reach a network. The override has to be in
        // place before the screen is built.
        BackendEndpoints dead;
        dead.primary = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(freeLoopbackPort()));
        dead.fixedIp = dead.legacyDomain = dead.cdn = dead.primary;
        BackendEndpoints::setForTesting(dead);
        // The flag is raised only around the construction of the screen and lowered right after,
        // so screens built later by other tests start up normally.
        VpnScreenState::skipStartUpForTesting(true);
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new VpnScreen;
        VpnScreenState::skipStartUpForTesting(false);
        layout->addWidget(new MainShell(screen, QStringLiteral("/vpn")));
        window->resize(size);
        window->show();
        // qFail records the failure but does not leave the constructor, so the test body still
        // runs after it.
        if (!QTest::qWaitForWindowExposed(window.get(), 30000))
            QTest::qFail("the shell's window was never exposed", __FILE__, __LINE__);
    }
    ~ShellHome()
    {
        // The window goes first, while the dead endpoints still apply to whatever the screen does
        // as it is torn down. Left to the members' own destruction, it would go only after the
        // endpoints had been restored.
        window.reset();
        BackendEndpoints::setForTesting(std::nullopt);
    }
    // Valid only while the screen is alive, since the pointer is dereferenced unchecked.
    VpnScreenState &state() const { return *screen->state(); }
};

// What is wrong with the status card as drawn now: each part that is missing,
// hidden, without a size or outside the card; empty when it shows everything.
QStringList statusCardFaults(VpnScreen *screen)
{
    // The named parts below are searched from the card and not from the screen, so a part that was
    // left outside the card after a rearrangement counts as missing.
    auto *card = screen->findChild<HomeAdaptiveFrame *>(QStringLiteral("home-control-panel"));
    if (!card)
        return {QStringLiteral("no card")};
    QStringList faults;
    const QRect cardRect = card->rect();
    const auto check = [&](QWidget *part, const QString &name) {
        if (!part) {
            faults << name + QStringLiteral(" missing");
            return;
        }
        // isVisibleTo() finds a part hidden by itself or by a parent below the card; isVisible()
        // also needs the card and its window to be shown.
        if (!part->isVisibleTo(card) || !part->isVisible())
            faults << name + QStringLiteral(" hidden");
        // The position is translated to the card's coordinates before comparing. In a card 400
        // wide, a part at x 350 with width 60 ends at 409, past the last column 399, and is
        // reported as outside.
        const QRect inCard(part->mapTo(card, QPoint(0, 0)), part->size());
        // The size is tested first because an empty rectangle is not contained in anything; one
        // cause then gives one fault instead of two.
        if (part->width() <= 0 || part->height() <= 0)
            faults << name + QStringLiteral(" without a size");
        else if (!cardRect.contains(inCard))
            faults << name + QStringLiteral(" outside the card");
    };
    QWidget *content = card->content();
    check(content, QStringLiteral("content"));
    auto *title = card->findChild<QLabel *>(QStringLiteral("home-status-title"));
    check(title, QStringLiteral("title"));
    // Only the beginning is compared, because the connected title goes on with the elapsed time.
    if (title && !title->text().startsWith(QStringLiteral("Подключено")))
        faults << QStringLiteral("title says ") + title->text();
    auto *control = card->findChild<QAbstractButton *>(QStringLiteral("home-connect-control"));
    check(control, QStringLiteral("control"));
    // The accessible name tells what a click would do, so this checks that the control offers the
    // stop action and not the start one.
    if (control && control->accessibleName() != QStringLiteral("Выключить защиту"))
        faults << QStringLiteral("control is ") + control->accessibleName();
    check(card->findChild<QWidget *>(QStringLiteral("home-status-subtitle")), QStringLiteral("subtitle"));
    return faults;
}

// These are window sizes, so the subscription bar still takes its height from them. For kTight the
// content can be at most 500 high, below the 520 where the short density starts, whatever the bar
// measures.
const QSize kWide(900, 700);
const QSize kCompact(420, 600);
const QSize kTight(420, 500);

} // namespace

// Each test function builds its own window and state as locals, so rows do not depend on one
// another; only the process-wide overrides need clearing in between.
class TstHomeLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip the test functions, so missing certificates show up as one
    // clear message.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup()
    {
        // Runs after each data row, also when a failed check has returned early, so a text scale
        // or delay scale set by one test cannot leak into the next.
        Clock::resetForTesting();
        TextScale::setForTesting(std::nullopt);
    }

    // The rows sit one pixel either side of each limit: 560 for the width, and 520 and 620 for the
    // height of a compact content area. The expected text is a prefix of the arrangement; the wide
    // row names no density and so leaves it unchecked.
    void breakpoints_data()
    {
        QTest::addColumn<QSize>("content");
        QTest::addColumn<QString>("arrangement");
        QTest::newRow("559 wide") << QSize(559, 700) << "compact|regular";
        QTest::newRow("560 wide") << QSize(560, 700) << "wide";
        QTest::newRow("height 519") << QSize(420, 519) << "compact|tight";
        QTest::newRow("height 520") << QSize(420, 520) << "compact|short";
        QTest::newRow("height 619") << QSize(420, 619) << "compact|short";
        QTest::newRow("height 620") << QSize(420, 620) << "compact|regular";
    }

    void breakpoints()
    {
        QFETCH(QSize, content);
        QFETCH(QString, arrangement);
        QuietHomeScreen home;
        layoutContentSize(*home.window, *home.screen(), content);
        // The helper may stop without reaching the size, and one pixel off would put a row on the
        // wrong side of its limit, so the exact size is checked before the arrangement.
        QCOMPARE(home.find<QWidget>(QStringLiteral("home-content"))->size(), content);
        // The added separator makes the prefix end at a whole field, so the expected text cannot
        // match just the beginning of a longer word.
        QVERIFY2(home.screen()->contentArrangement().startsWith(arrangement + QLatin1Char('|')),
                 qPrintable(home.screen()->contentArrangement()));
        auto *panel = home.find<QWidget>(QStringLiteral("home-control-panel"));
        QVERIFY(panel);
        QCOMPARE(panel->property("compact").toBool(), arrangement.startsWith(QLatin1String("compact")));
        if (arrangement.startsWith(QLatin1String("compact"))) {
            // The density is the part after the first separator: "compact|tight" gives "tight".
            QCOMPARE(home.find<QWidget>(QStringLiteral("home-compact-content"))->property("density").toString(),
                     arrangement.section(QLatin1Char('|'), 1));
            QVERIFY(home.find<QWidget>(QStringLiteral("home-compact-deck")));
        }
    }

    // The compact notice waits for the administrator check; the diagnostic
    // leaves while connected and comes back after.
    void cardsComeAndGo()
    {
        QuietHomeScreen home(kCompact);
        QVERIFY(home.screen()->contentArrangement().startsWith(QLatin1String("compact")));
        QVERIFY(!home.find<QWidget>(QStringLiteral("home-admin-notice")));
        // The flag is an optional. The check above covers it unset, this one true and the next one
        // false; only false brings the notice.
        home.redraw([](VpnScreenState &s) { s._isRunningAsAdministrator = true; });
        QVERIFY(!home.find<QWidget>(QStringLiteral("home-admin-notice")));
        home.redraw([](VpnScreenState &s) { s._isRunningAsAdministrator = false; });
        QVERIFY(home.find<QWidget>(QStringLiteral("home-admin-notice")));

        // One diagnostic serves both sizes: resetting the state's pointer at the end of a pass
        // drops only that reference.
        const VpnDiagnostic::Ptr diagnostic = std::make_shared<VpnDiagnostic>(
            VpnDiagnosticKind::backendStart, QStringLiteral("Не запустилось"), QStringLiteral("m"), QStringLiteral("s"),
            QStringLiteral("FATAL detail"));
        for (const QSize &size : {kCompact, kWide}) {
            home.window->resize(size);
            QCoreApplication::processEvents();
            // Both fields change in one redraw, so the card is first drawn with the error status
            // and not with the disconnected status left by the previous pass.
            home.redraw([&diagnostic](VpnScreenState &s) {
                s._diagnostic = diagnostic;
                s._status = VpnStatus::error;
            });
            auto *card = home.find<QWidget>(QStringLiteral("home-diagnostic-card"));
            QVERIFY(card);
            QCOMPARE(card->property("compact").toBool(), size == kCompact);
            // Only the status changes here while the diagnostic stays set. The card's return at
            // disconnected shows that it is hidden by being connected and not bound to the error
            // status.
            home.redraw([](VpnScreenState &s) { s._status = VpnStatus::connected; });
            QVERIFY(!home.find<QWidget>(QStringLiteral("home-diagnostic-card")));
            home.redraw([](VpnScreenState &s) { s._status = VpnStatus::disconnected; });
            QVERIFY(home.find<QWidget>(QStringLiteral("home-diagnostic-card")));
            home.redraw([](VpnScreenState &s) { s._diagnostic.reset(); });
            QVERIFY(!home.find<QWidget>(QStringLiteral("home-diagnostic-card")));
        }
    }

    // Hostile names and sizes: nothing fails, every text stays plain text.
    void hostileInput()
    {
        // Set before the screen is built, so the first layout already works with text at three
        // times the size.
        TextScale::setForTesting(3.0);
        QuietHomeScreen home;
        // A label that guesses its format would take this for rich text and try to load the image;
        // as plain text the tags appear as written.
        const QString html = QStringLiteral("<img src=\"/etc/hostname\"><b>x</b>");
        // 300 right-to-left letters, a right-to-left mark and a flag of two code points, 305
        // UTF-16 units in all with no space where a line could break.
        const QString longName = QString(300, QChar(0x05D0)) + QChar(0x200F) + QStringLiteral("🇩🇪");
        home.redraw([&](VpnScreenState &s) {
            s._activePreset.name = html;
            s._selectedServer = VpnServer(longName, QStringLiteral("🌐"), html, QStringLiteral("VLESS_TCP_REALITY"),
                                          false, QStringLiteral("198.51.100.3"), 443, QStringLiteral("tcp"), html);
            s._diagnostic = std::make_shared<VpnDiagnostic>(VpnDiagnosticKind::unknown, html, longName,
                                                            QString(10000, QLatin1Char('w')), html);
            s._isRunningAsAdministrator = false;
            s._status = VpnStatus::error;
        });
        // The sizes run from far too small for the content to very large, jumping back and forth
        // so that the arrangement is rebuilt on the way. The title and the diagnostic card must
        // exist at each of them.
        for (const QSize &size : {QSize(200, 200), QSize(360, 640), QSize(560, 520), QSize(3840, 2160), QSize(900, 700)}) {
            home.window->resize(size);
            QVERIFY(settleForShot(home.window.get()));
            QVERIFY(home.find<QLabel>(QStringLiteral("home-status-title")));
            QVERIFY(home.find<QWidget>(QStringLiteral("home-diagnostic-card")));
            // Empty labels are excused, since the format makes no difference without text.
            for (QLabel *label : home.screen()->findChildren<QLabel *>())
                QVERIFY2(label->text().isEmpty() || label->textFormat() == Qt::PlainText, qPrintable(label->text()));
        }
        // The name must reach the tile unchanged, neither escaped nor stripped of its tags.
        auto *route = home.find<HomeMetricTile>(QStringLiteral("home-metric-route"));
        QCOMPARE(route->value(), html);
    }

    // The screen in each state, wide and compact, through the real engine:
    // an error from a scripted engine fatal, "Повторить" connecting again
    // (held at connecting by a slow subscription reply), traffic through the
    // engine's mixed inbound, and the disconnect.
    void statesOnTheRealEngine()
    {
        HomeFixture home(false);
        QVERIFY(home.bench.api);
        Clock::setDelayScaleForTesting(0.5);
        // The handler captures this by reference and copies it into each reply, so assigning it
        // later changes the delay of following requests without registering the handler again.
        std::chrono::milliseconds hold{0};
        const QString token = QStringLiteral("trial-subscription");
        home.bench.api->on("GET", QStringLiteral("/sub/") + token, [&hold, token](const RecordedRequest &) {
            FakeReply reply = subscription_bodies::subscriptionReply(token);
            reply.delay = hold;
            return reply;
        });
        FakeBackend web;
        QVERIFY(web.listen(QHostAddress(QHostAddress::LocalHost)));
        // 307200 bytes, the size each proxied download below has to return in full.
        const QByteArray page(300 * 1024, 'p');
        web.on("GET", QStringLiteral("/page"), [&page](const RecordedRequest &) {
            return FakeReply::text(page, "application/octet-stream");
        });

        QVERIFY(home.show());
        VpnScreen *screen = home.screen();
        VpnScreenState &state = *home.state();
        // Both start-up results are awaited before the first picture, because either one arriving
        // later would redraw the screen between checks.
        QTRY_VERIFY(!state._userLoading && state._isRunningAsAdministrator.has_value());
        QTRY_COMPARE(layoutTitle(screen), QStringLiteral("Нажми для подключения"));
        QVERIFY(layoutShot(*home.window, kWide, QStringLiteral("home_wide_disconnected.png")));
        QVERIFY(layoutShot(*home.window, kCompact, QStringLiteral("home_compact_disconnected.png")));
        // The notice appears only when the administrator check has answered false, so this test
        // expects to run without those rights.
        QVERIFY(screen->findChild<QWidget *>(QStringLiteral("home-admin-notice")));
        QVERIFY(layoutShot(*home.window, kTight, QStringLiteral("home_compact_tight.png")));
        QVERIFY(screen->contentArrangement().startsWith(QLatin1String("compact|tight")));

        // Error: the engine stops with a fatal line.
        home.bench.engine.engine.script(
            Json{{"runs", {{{"listenController", false},
                            {"lines", {{{"afterMs", 50}, {"text", "FATAL[0000] start service: bad\n"}}}}}}}});
        // The failing script is in place before the click, which starts the connection: the engine
        // opens no controller and prints its fatal line after 50 ms. The layout settles first
        // because the simulated click lands on the centre of the control.
        home.window->resize(kWide);
        QVERIFY(settleForShot(home.window.get()));
        QTest::mouseClick(screen->findChild<QAbstractButton *>(QStringLiteral("home-connect-control")), Qt::LeftButton);
        // The error status alone is not enough: the operation must also have ended, since the
        // retry button is expected to be enabled afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(state._status == VpnStatus::error && !state._isBusy(), 60000);
        QTRY_VERIFY(screen->findChild<QWidget *>(QStringLiteral("home-diagnostic-card")));
        QVERIFY(state._diagnostic);
        QTRY_COMPARE(layoutTitle(screen), QStringLiteral("Ошибка"));
        QVERIFY(layoutShot(*home.window, kWide, QStringLiteral("home_wide_error.png")));
        QVERIFY(layoutShot(*home.window, kCompact, QStringLiteral("home_compact_error.png")));

        // "Повторить" connects again through a working engine, held at
        // connecting by the subscription reply.
        home.bench.engine.engine.script(Json::object());
        // Set before the click so that the subscription request picks it up. The four seconds keep
        // the screen at connecting while the title is checked and two pictures are taken.
        hold = 4000ms;
        home.window->resize(kWide);
        QVERIFY(settleForShot(home.window.get()));
        auto *retry = screen->findChild<QPushButton *>(QStringLiteral("home-diagnostic-retry"));
        QVERIFY(retry && retry->isEnabled());
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(state._status == VpnStatus::connecting, 10000);
        QTRY_COMPARE(layoutTitle(screen), QStringLiteral("Подключение..."));
        QVERIFY(layoutShot(*home.window, kWide, QStringLiteral("home_wide_connecting.png")));
        QVERIFY(layoutShot(*home.window, kCompact, QStringLiteral("home_compact_connecting.png")));
        // Affects later requests only; a reply already waiting keeps the delay it was given.
        hold = 0ms;

        QTRY_VERIFY_WITH_TIMEOUT(state._status == VpnStatus::connected && !state._isBusy(), 60000);
        QVERIFY(!screen->findChild<QWidget *>(QStringLiteral("home-diagnostic-card")));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/page").arg(web.port()));
        home.window->resize(kWide);
        // The engine reports the traffic of its last full second only, and a
        // poll on a busy machine may miss that second: traffic goes on until
        // the tile has counted some.
        bool counted = false;
        // Each round downloads the page once and then watches the tile for up to two seconds,
        // leaving as soon as it moves off zero. The limit of 30 rounds keeps a tile that never
        // counts from hanging the test.
        for (int round = 0; round < 30 && !counted; ++round) {
            QCOMPARE(layoutProxiedGet(home.bench.engine.mixedPort(), url), qint64(page.size()));
            counted = QTest::qWaitFor(
                [screen] { return layoutTileValue(screen, QStringLiteral("traffic")) != QStringLiteral("0 B"); }, 2000);
        }
        QVERIFY(counted);
        // The separator is part of the expected text, so a bare connected title without the time
        // after it does not pass.
        QTRY_VERIFY(layoutTitle(screen).startsWith(QStringLiteral("Подключено · ")));
        QVERIFY(layoutShot(*home.window, kWide, QStringLiteral("home_wide_connected.png")));
        QVERIFY(layoutShot(*home.window, kCompact, QStringLiteral("home_compact_connected.png")));

        QTest::mouseClick(screen->findChild<QAbstractButton *>(QStringLiteral("home-connect-control")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(state._status == VpnStatus::disconnected, 30000);
        // The status can change before the processes have exited, so their end is awaited
        // separately.
        QTRY_VERIFY(!home.bench.anyEngineAlive());
    }

    // The home screen connected, drawn with the application's theme, at the
    // usual window widths and at the narrowest wide content area: the status
    // title keeps the time on its line, and the launch settings keep two
    // columns from 560 up.
    void connectedShots_data()
    {
        // With contentWidth set, the width is that of the content area and the window is sized
        // around it; otherwise it is the window's own. An empty shot name means that the row only
        // checks the layout.
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("contentWidth");
        QTest::addColumn<QString>("shot");
        QTest::newRow("window 800") << 800 << false << "home_connected_800.png";
        QTest::newRow("window 900") << 900 << false << "home_connected_900.png";
        QTest::newRow("window 1180") << 1180 << false << "home_connected_1180.png";
        QTest::newRow("content 560") << 560 << true << "home_connected_content_560.png";
        QTest::newRow("content 574") << 574 << true << "";
    }
    void connectedShots()
    {
        QFETCH(int, width);
        QFETCH(bool, contentWidth);
        QFETCH(QString, shot);
        auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
        QVERIFY(app);
        const QString sheetBefore = app->styleSheet();
        app->setStyleSheet(VelinorTheme::darkStyleSheet());
        // A failed check returns from the function at once, so the sheet is restored by a guard
        // and not by a last line. The guard is made before the fixture and therefore runs after
        // the fixture's window is gone.
        const auto sheetBack = qScopeGuard([app, sheetBefore] { app->setStyleSheet(sheetBefore); });

        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreen *screen = home.screen();
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading && state._isRunningAsAdministrator.has_value());
        // The connected status is handed straight to the service, with no click and no wait for a
        // connection; the next line waits until it has reached the screen.
        home.bench.vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("test"));
        QTRY_VERIFY(layoutTitle(screen).startsWith(QStringLiteral("Подключено")));
        if (contentWidth)
            layoutContentSize(*home.window, *screen, QSize(width, 1000));
        else
            home.window->resize(width, 760);
        QTRY_VERIFY(screen->contentArrangement().startsWith(QLatin1String("wide|")));
        // The time makes the title longer, so the height is measured only once the colon shows
        // that it is there. Measured earlier, a title that wraps with the time could pass.
        QTRY_VERIFY(layoutTitle(screen).contains(QStringLiteral(":")));

        auto *title = screen->findChild<QLabel *>(QStringLiteral("home-status-title"));
        QVERIFY(title);
        QTRY_VERIFY(title->isVisible());
        if (!shot.isEmpty()) {
            QCoreApplication::processEvents();
            QVERIFY(home.window->grab().save(homeShotsDir() + QLatin1Char('/') + shot));
        }
        const int lineHeight = title->fontMetrics().height();
        // Two lines of text need at least twice the line height. With a line of 20 px, a label up
        // to 39 px high counts as one line and 40 px fails.
        QVERIFY2(title->height() < 2 * lineHeight, qPrintable(QString::number(title->height())));
        auto *launch = screen->findChild<LaunchSettingsPanel *>();
        QVERIFY(launch);
        // More than two columns are accepted, as the wider rows may have room for them.
        QVERIFY2(launch->columns() >= 2, qPrintable(QString::number(launch->width())));
    }

    // A bottom sheet of the home screen open while the window crosses the
    // card's arrangements: once the sheet is closed, the card shows the status,
    // the circle and its stop action again.
    void sheetOverResize_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        const QSize roomy(1180, 760);
        const QSize small(800, 600);
        // Each name is also the object name under which the test later finds the opened sheet.
        // Three sheets in two directions make six rows, and both window sizes are wide enough for
        // the shell to keep its sidebar.
        for (const char *sheet : {"connection-mode-sheet", "server-picker-sheet", "routing-presets-sheet"}) {
            QTest::addRow("%s narrowing", sheet) << QString::fromLatin1(sheet) << roomy << small;
            QTest::addRow("%s widening", sheet) << QString::fromLatin1(sheet) << small << roomy;
        }
    }
    void sheetOverResize()
    {
        QFETCH(QString, sheet);
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        ShellHome home(from);
        VpnScreenState &state = home.state();
        state._setState([&state] { state._status = VpnStatus::connected; });
        QVERIFY(settleForShot(home.window.get()));
        // The card must be complete before the sheet opens; otherwise faults found at the end
        // could not be put down to the resize.
        QVERIFY2(statusCardFaults(home.screen).isEmpty(), qPrintable(statusCardFaults(home.screen).join(u", ")));
        // The card is looked up on each call and no pointer is kept, since it may be replaced by a
        // resize; -1 stands for no card.
        const auto arrangement = [&home] {
            auto *card = home.screen->findChild<HomeAdaptiveFrame *>(QStringLiteral("home-control-panel"));
            return card ? card->arrangement() : -1;
        };
        const int before = arrangement();

        if (sheet == QLatin1String("connection-mode-sheet"))
            state._openConnectionModeSheet();
        else if (sheet == QLatin1String("server-picker-sheet"))
            state._openServerPicker();
        else
            state._openRoutingPresetsSheet();
        // Found right after the call without polling, so opening has to create the sheet
        // synchronously. The QPointer turns null when the sheet is deleted, which the checks below
        // rely on.
        QPointer<BottomSheet> open = home.window->findChild<BottomSheet *>(sheet);
        QVERIFY(open);
        QVERIFY(settleForShot(home.window.get()));
        home.window->resize(to);
        QVERIFY(settleForShot(home.window.get()));
        // If the resize closed the sheet, the rest would only test an ordinary resize.
        QVERIFY(open && open->isVisible());
        // The card took its other arrangement under the sheet.
        QVERIFY(arrangement() != before);

        QTest::keyClick(open, Qt::Key_Escape);
        // Waits for the sheet to be deleted and not merely hidden, so that nothing of it is left
        // when the card is judged.
        QTRY_VERIFY(!open);
        QVERIFY(settleForShot(home.window.get()));
        // Collected once, so that the verdict and the message describe the same moment.
        const QStringList faults = statusCardFaults(home.screen);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u", ")));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc code has to be included below,
// after the class; without it the meta-object would be undefined at link time.
VELINOR_TEST(TstHomeLayout)
#include "tst_home_layout.moc"
