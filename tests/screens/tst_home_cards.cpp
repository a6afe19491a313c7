/*
 * Checks the cards around the home screen's main control: the diagnostic card, the administrator
 * notice, the subscription bar and its whitelist usage strip. Some tests set VpnScreenState fields
 * and call a builder, which yields a separate widget owned by the test; others change the fields
 * through the fixture's redraw() and look the widget up in the live screen. Either way the state
 * comes first, as the widgets are built from it. The helpers make user records and read cards back
 * by object name, and the tables list the expected texts, colours and buttons.
 */
#include "core/theme.h"
#include "platform/text_scale.h"
#include "screens/profile/profile_widgets.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "support/home_fixture.h"
#include "support/test_runner.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>

namespace {

// Collects every push button below the card, nested ones included. The result is compared as a
// whole, so a missing, extra or moved button fails the test.
QStringList cardActionNames(QWidget *card)
{
    QStringList names;
    for (const QPushButton *button : card->findChildren<QPushButton *>())
        names << button->text();
    return names;
}

// A profile with a subscription as the bar reads it.
UserModel cardUser(bool unlimited, std::optional<bool> active, qint64 daysLeft = 0,
                   std::optional<QDateTime> expiry = std::nullopt)
{
    UserModel user;
    user.userId = 100001;
    user.vpnUnlimited = unlimited;
    // Three cases come from one optional: no value leaves the user without a subscription, false
    // gives an inactive one and true an active one. Without a value, daysLeft and expiry are
    // ignored.
    if (active) {
        SubscriptionModel subscription;
        subscription.isActive = *active;
        subscription.daysLeft = daysLeft;
        subscription.expiryDate = expiry;
        user.subscription = subscription;
    }
    return user;
}

UserModel cardWhitelistUser(const QString &link, std::optional<WhitelistXhttpUsage> usage)
{
    // Passing true makes cardUser() fill in the subscription, which the lines below rely on when
    // they go through the optional.
    UserModel user = cardUser(false, true, 30);
    user.subscription->whitelistXhttpProfileEnabled = true;
    user.subscription->whitelistXhttpProfileLink = link;
    user.subscription->whitelistXhttpUsage = usage;
    return user;
}

QString cardText(QWidget *root, const QString &name)
{
    auto *label = root->findChild<QLabel *>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

// Lines the label draws at `width`.
int cardLines(QLabel *label, int width) { return label->heightForWidth(width) / label->fontMetrics().lineSpacing(); }

} // namespace

class TstHomeCards : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also after a failure, so a
    // text scale set by narrowBreakpoint() cannot reach the next test.
    void cleanup() { TextScale::setForTesting(std::nullopt); }

    // The rows share a pattern: support closes each list, retry is left out only for missingKey
    // and unsupportedPlatform, and the buttons keep the order retry, Windows, server, support.
    void diagnosticActions_data()
    {
        QTest::addColumn<VpnDiagnosticKind>("kind");
        QTest::addColumn<ConnectionMode>("mode");
        QTest::addColumn<QColor>("accent");
        QTest::addColumn<QStringList>("actions");
        // Button captions exactly as the card shows them; the lists below are compared in order.
        const QString retry = QStringLiteral("Повторить"), windows = QStringLiteral("Windows"),
                      server = QStringLiteral("Сервер"), support = QStringLiteral("Поддержка");
        const auto tun = ConnectionMode::tun;
        const auto sys = ConnectionMode::systemProxy;
        // This row and the next differ only in the mode: in systemProxy mode the Windows button
        // goes away.
        QTest::newRow("tunDriver tun") << VpnDiagnosticKind::tunDriver << tun << VelinorColors::warning()
                                       << QStringList{retry, windows, support};
        QTest::newRow("tunDriver systemProxy") << VpnDiagnosticKind::tunDriver << sys << VelinorColors::warning()
                                               << QStringList{retry, support};
        QTest::newRow("backendStart tun") << VpnDiagnosticKind::backendStart << tun << VelinorColors::error()
                                          << QStringList{retry, windows, server, support};
        // Plain proxy mode keeps the Windows button, so only systemProxy drops it.
        QTest::newRow("backendStart proxy") << VpnDiagnosticKind::backendStart << ConnectionMode::proxy
                                            << VelinorColors::error() << QStringList{retry, windows, server, support};
        QTest::newRow("unknown systemProxy") << VpnDiagnosticKind::unknown << sys << VelinorColors::error()
                                             << QStringList{retry, server, support};
        QTest::newRow("config tun") << VpnDiagnosticKind::config << tun << VelinorColors::error()
                                    << QStringList{retry, windows, support};
        // The shortest list: no retry is offered, only support. The colour is that of a warning,
        // unlike unsupportedPlatform, which has the same single button in the error colour.
        QTest::newRow("missingKey") << VpnDiagnosticKind::missingKey << tun << VelinorColors::warning()
                                    << QStringList{support};
        QTest::newRow("foreignEngineConflict") << VpnDiagnosticKind::foreignEngineConflict << tun
                                               << VelinorColors::warning() << QStringList{retry, support};
        // The one kind in this table with the cyan accent, neither warning nor error.
        QTest::newRow("systemProxyFallback") << VpnDiagnosticKind::systemProxyFallback << tun << VelinorColors::cyan()
                                             << QStringList{retry, support};
        // Fetch failures and empty subscriptions offer another server but no Windows button, even
        // in tun mode.
        QTest::newRow("subscriptionFetch") << VpnDiagnosticKind::subscriptionFetch << tun << VelinorColors::error()
                                           << QStringList{retry, server, support};
        QTest::newRow("emptySubscription") << VpnDiagnosticKind::emptySubscription << tun << VelinorColors::error()
                                           << QStringList{retry, server, support};
        QTest::newRow("backendMissing") << VpnDiagnosticKind::backendMissing << tun << VelinorColors::error()
                                        << QStringList{retry, support};
        QTest::newRow("unsupportedPlatform") << VpnDiagnosticKind::unsupportedPlatform << tun << VelinorColors::error()
                                             << QStringList{support};
    }

    void diagnosticActions()
    {
        QFETCH(VpnDiagnosticKind, kind);
        QFETCH(ConnectionMode, mode);
        QFETCH(QColor, accent);
        QFETCH(QStringList, actions);
        QuietHomeScreen home;
        VpnScreenState &state = home.state();
        state._diagnostic = std::make_shared<VpnDiagnostic>(kind, QStringLiteral("t"), QStringLiteral("m"),
                                                            QStringLiteral("s"));
        // Kind and mode together decide the buttons, so both must be in place before the card is
        // built.
        state._connectionMode = mode;
        std::unique_ptr<QWidget> card(state._buildVpnDiagnosticCard());
        QCOMPARE(card->property("accent").value<QColor>(), accent);
        QCOMPARE(cardActionNames(card.get()), actions);
        // No reconnect is running in this state, so no button may be disabled.
        for (const QPushButton *button : card->findChildren<QPushButton *>())
            QVERIFY(button->isEnabled());
    }

    void diagnosticCard()
    {
        QuietHomeScreen home;
        VpnScreenState &state = home.state();
        // None: an empty box of size zero.
        std::unique_ptr<QWidget> empty(state._buildVpnDiagnosticCard());
        QCOMPARE(empty->size(), QSize(0, 0));
        // Looks at the minimum size only when the size hint is valid; otherwise it compares zero
        // with zero.
        QCOMPARE(empty->sizeHint().isValid() ? empty->minimumSize() : QSize(0, 0), QSize(0, 0));

        // Outside texts stay text; long ones are held to their lines.
        const QString html = QStringLiteral("<img src=\"/etc/hostname\"><b>engine</b>");
        state._diagnostic = std::make_shared<VpnDiagnostic>(VpnDiagnosticKind::backendStart, html,
                                                            QString(10000, QLatin1Char('x')),
                                                            QStringLiteral("word ").repeated(2000), QStringLiteral("FATAL detail"));
        // The same diagnostic is built both ways. The message is 10000 characters without a space
        // and the suggestion 2000 short words, so both kinds of wrapping are held to the line
        // limit.
        std::unique_ptr<QWidget> full(state._buildVpnDiagnosticCard(false));
        std::unique_ptr<QWidget> compact(state._buildVpnDiagnosticCard(true));
        QCOMPARE(cardText(full.get(), QStringLiteral("home-diagnostic-details")), QStringLiteral("Детали: FATAL detail"));
        // The compact card has no details label at all, rather than an empty one.
        QCOMPARE(cardText(compact.get(), QStringLiteral("home-diagnostic-details")), QStringLiteral("<none>"));
        // Each label that has text must be plain text, or Qt could take the markup in the title
        // for rich text and render it.
        for (QLabel *label : full->findChildren<QLabel *>())
            QVERIFY(label->text().isEmpty() || label->textFormat() == Qt::PlainText);
        QCOMPARE(cardText(full.get(), QStringLiteral("home-diagnostic-title")), html);
        // Measures at a fixed width of 300, so the count does not depend on the size the card
        // happens to have.
        const auto lines = [](QWidget *card, const QString &name) {
            return cardLines(card->findChild<QLabel *>(name), 300);
        };
        QCOMPARE(lines(full.get(), QStringLiteral("home-diagnostic-title")), 1);
        QCOMPARE(lines(full.get(), QStringLiteral("home-diagnostic-message")), 6);
        QCOMPARE(lines(full.get(), QStringLiteral("home-diagnostic-suggestion")), 6);
        QCOMPARE(lines(full.get(), QStringLiteral("home-diagnostic-details")), 1);
        // The compact card cuts message and suggestion from six lines to four.
        QCOMPARE(lines(compact.get(), QStringLiteral("home-diagnostic-message")), 4);
        QCOMPARE(lines(compact.get(), QStringLiteral("home-diagnostic-suggestion")), 4);

        // Blank texts draw nothing and fail nothing.
        state._diagnostic = std::make_shared<VpnDiagnostic>(VpnDiagnosticKind::unknown, QString(), QString(), QString());
        std::unique_ptr<QWidget> blank(state._buildVpnDiagnosticCard());
        // Empty texts do not remove buttons. Four is the full set; the same kind has three in
        // systemProxy mode, where the Windows button is missing.
        QCOMPARE(cardActionNames(blank.get()).size(), 4);
    }

    // "Повторить" is shown but disabled while a reconnect runs, in place.
    void retryDisabledWhileBusy()
    {
        QuietHomeScreen home;
        home.redraw([](VpnScreenState &state) {
            state._diagnostic = std::make_shared<VpnDiagnostic>(VpnDiagnosticKind::tunDriver, QStringLiteral("t"),
                                                                QStringLiteral("m"), QStringLiteral("s"));
        });
        // QPointer turns null when its object is deleted. The checks after each redraw therefore
        // prove that the same button was updated and not replaced by a new one.
        QPointer<QPushButton> retry = home.find<QPushButton>(QStringLiteral("home-diagnostic-retry"));
        QVERIFY(retry);
        QVERIFY(retry->isEnabled());
        home.redraw([](VpnScreenState &state) { state._reconnectInFlight = true; });
        QVERIFY(retry);
        QVERIFY(!retry->isEnabled());
        // Ending the reconnect must enable the very same button again.
        home.redraw([](VpnScreenState &state) { state._reconnectInFlight = false; });
        QVERIFY(retry && retry->isEnabled());
    }

    void adminNotice_data()
    {
        QTest::addColumn<ConnectionMode>("mode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("bodyStart");
        // systemProxy has its own wording, while tun and proxy share one title and body. Only the
        // start of the body is compared.
        QTest::newRow("systemProxy") << ConnectionMode::systemProxy << "Работает режим Windows"
                                     << "Без прав администратора Velinor";
        QTest::newRow("tun") << ConnectionMode::tun << "Полный VPN ждет админ-права" << "Для полного VPN на Windows";
        QTest::newRow("proxy") << ConnectionMode::proxy << "Полный VPN ждет админ-права" << "Для полного VPN на Windows";
    }

    void adminNotice()
    {
        QFETCH(ConnectionMode, mode);
        QFETCH(QString, title);
        QFETCH(QString, bodyStart);
        QuietHomeScreen home;
        VpnScreenState &state = home.state();
        // A fresh state shows no notice, and neither does a value of true. Only an explicit false
        // brings it up, so "not known yet" does not count as lacking rights.
        QVERIFY(!state._shouldShowWindowsAdminNotice());
        state._isRunningAsAdministrator = true;
        QVERIFY(!state._shouldShowWindowsAdminNotice());
        state._isRunningAsAdministrator = false;
        QVERIFY(state._shouldShowWindowsAdminNotice());
        // The texts depend on the mode, so it is set before the notice is built.
        state._connectionMode = mode;

        std::unique_ptr<QWidget> notice(state._buildWindowsAdminNotice());
        QCOMPARE(cardText(notice.get(), QStringLiteral("home-admin-notice-title")), title);
        QVERIFY(cardText(notice.get(), QStringLiteral("home-admin-notice-body")).startsWith(bodyStart));
        // At a width of 120 the body would need more room than it gets, so this checks the limit
        // of three lines.
        QCOMPARE(cardLines(notice->findChild<QLabel *>(QStringLiteral("home-admin-notice-body")), 120), 3);
        auto *open = notice->findChild<QPushButton *>(QStringLiteral("home-admin-notice-open"));
        QCOMPARE(open->text(), QStringLiteral("Открыть с правами"));
        QVERIFY(open->isEnabled());

        state._elevationInProgress = true;
        // The notice is built again because the first one was made before the flag was set. The
        // new one must show the busy caption, a progress widget and a disabled button.
        std::unique_ptr<QWidget> opening(state._buildWindowsAdminNotice());
        auto *busy = opening->findChild<QPushButton *>(QStringLiteral("home-admin-notice-open"));
        QCOMPARE(busy->text(), QStringLiteral("Открываем..."));
        QVERIFY(!busy->isEnabled());
        QVERIFY(opening->findChild<QWidget *>(QStringLiteral("home-admin-notice-progress")));
    }

    // 559 wide: the button under the texts; 560: one row.
    void adminNoticeWidth()
    {
        QuietHomeScreen home;
        home.state()._isRunningAsAdministrator = false;
        // The two widths sit on either side of the limit, one pixel apart.
        for (const int width : {559, 560}) {
            QWidget window;
            // The cast relies on the builder returning a HomeRowOrColumn in this state. No
            // unique_ptr is used, since the window becomes the parent and deletes the notice.
            auto *notice = static_cast<HomeRowOrColumn *>(home.state()._buildWindowsAdminNotice());
            // Done before show(), so that the notice appears together with the window as its
            // child.
            notice->setParent(&window);
            window.resize(width, 400);
            // The window has no layout to place the notice, so it is sized by hand, with the
            // height it asks for at this width.
            notice->setGeometry(0, 0, width, notice->heightForWidth(width));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QCOMPARE(notice->isRow(), width >= 560);
            auto *open = notice->findChild<QPushButton *>(QStringLiteral("home-admin-notice-open"));
            auto *body = notice->findChild<QLabel *>(QStringLiteral("home-admin-notice-body"));
            // mapTo() puts the body's position in the notice's coordinates; the button's x() and
            // y() are relative to its own parent, so the comparison counts on that being the
            // notice. In the column case the -1 lets the button start exactly at the body's lower
            // edge.
            if (width >= 560)
                QVERIFY(open->x() > body->mapTo(notice, QPoint(0, 0)).x());
            else
                QVERIFY(open->y() > body->mapTo(notice, QPoint(0, body->height())).y() - 1);
        }
    }

    // Covers the title, expiry and action for each kind of user. In the "offset kept" row, 01:00
    // on 5 March at +3 hours is 22:00 on 4 March in UTC, so a zone conversion would print the
    // wrong day.
    void subBar_data()
    {
        QTest::addColumn<std::optional<UserModel>>("user");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expiry");
        QTest::addColumn<QString>("lifetime");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("actionName");
        // The same marker that cardText() returns for a missing label: these rows expect the label
        // to be absent, not empty.
        const QString none = QStringLiteral("<none>");
        const QString buy = QStringLiteral("Купить"), renew = QStringLiteral("+ Продлить");
        const QString buyName = QStringLiteral("Купить подписку"), renewName = QStringLiteral("Продлить подписку");
        // Printed as 5.03.2026: the day has no leading zero, the month has one.
        const QDateTime march(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
        QTest::newRow("no user") << std::optional<UserModel>() << "Нет подписки" << none << none << buy << buyName;
        // The unlimited flag is enough by itself, even without a subscription record.
        QTest::newRow("unlimited, no subscription") << std::optional<UserModel>(cardUser(true, std::nullopt))
                                                    << "Velinor · Безлимит ∞" << none << "Навсегда" << renew << renewName;
        // Unlimited also wins over a dated subscription: neither the 9 days nor the date is shown.
        QTest::newRow("unlimited with expiry") << std::optional<UserModel>(cardUser(true, true, 9, march))
                                               << "Velinor · Безлимит ∞" << none << "Навсегда" << renew << renewName;
        QTest::newRow("1 day") << std::optional<UserModel>(cardUser(false, true, 1, march)) << "Velinor · 1 день"
                               << "до 5.03.2026" << none << renew << renewName;
        // A day of two digits, and a day count that takes the third Russian plural form: 1 день, 2
        // дня, 300 дней.
        QTest::newRow("november") << std::optional<UserModel>(cardUser(false, true, 300, QDateTime(QDate(2026, 11, 25), QTime(0, 0), Qt::UTC)))
                                  << "Velinor · 300 дней" << "до 25.11.2026" << none << renew << renewName;
        // The date's own fields, no zone conversion.
        QTest::newRow("offset kept") << std::optional<UserModel>(cardUser(false, true, 2, QDateTime(QDate(2026, 3, 5), QTime(1, 0), QTimeZone(3 * 3600))))
                                     << "Velinor · 2 дня" << "до 5.03.2026" << none << renew << renewName;
        // The expiry is set but holds an invalid date. The bar then leaves the date out and still
        // shows the days.
        QTest::newRow("unparsable expiry") << std::optional<UserModel>(cardUser(false, true, 5, QDateTime()))
                                           << "Velinor · 5 дней" << none << none << renew << renewName;
        // Zero days do not end the subscription here: the active flag decides, so the title keeps
        // the count and the action stays renewal.
        QTest::newRow("days 0") << std::optional<UserModel>(cardUser(false, true, 0)) << "Velinor · 0 дней" << none
                                << none << renew << renewName;
        // The plural form follows the number without its sign, so -3 is worded like 3.
        QTest::newRow("days negative") << std::optional<UserModel>(cardUser(false, true, -3)) << "Velinor · -3 дня"
                                       << none << none << renew << renewName;
        // An inactive subscription reads like none at all; its remaining days and date are
        // ignored.
        QTest::newRow("inactive") << std::optional<UserModel>(cardUser(false, false, 4, march)) << "Нет подписки"
                                  << none << none << buy << buyName;
        QTest::newRow("no subscription") << std::optional<UserModel>(cardUser(false, std::nullopt)) << "Нет подписки"
                                         << none << none << buy << buyName;
    }

    void subBar()
    {
        QFETCH(std::optional<UserModel>, user);
        QFETCH(QString, title);
        QFETCH(QString, expiry);
        QFETCH(QString, lifetime);
        QFETCH(QString, action);
        QFETCH(QString, actionName);
        QuietHomeScreen home;
        VpnScreenState &state = home.state();
        // Before the first load: the inactive badge, a progress bar, "Купить".
        std::unique_ptr<QWidget> loading(state._buildSubBar());
        QVERIFY(loading->findChild<QProgressBar *>(QStringLiteral("home-sub-loading")));
        QCOMPARE(cardText(loading.get(), QStringLiteral("home-sub-title")), QStringLiteral("<none>"));
        QCOMPARE(loading->findChild<QPushButton *>(QStringLiteral("home-renew"))->text(), QStringLiteral("Купить"));

        // Both fields change in one redraw: the user alone is not enough, since the loading flag
        // is what keeps the bar in its first state.
        home.redraw([&user](VpnScreenState &s) {
            s._currentUser = user;
            s._userLoading = false;
        });
        QWidget *bar = home.find<QWidget>(QStringLiteral("home-sub-bar"));
        QVERIFY(bar);
        QVERIFY(!bar->findChild<QProgressBar *>(QStringLiteral("home-sub-loading")));
        QCOMPARE(cardText(bar, QStringLiteral("home-sub-title")), title);
        QCOMPARE(cardText(bar, QStringLiteral("home-sub-expiry")), expiry);
        QCOMPARE(cardText(bar, QStringLiteral("home-sub-forever")), lifetime);
        auto *renew = bar->findChild<QPushButton *>(QStringLiteral("home-renew"));
        QCOMPARE(renew->text(), action);
        QCOMPARE(renew->accessibleName(), actionName);
        // The badge's active state is derived from the action column: renewal goes with an active
        // badge, buying with an inactive one.
        QCOMPARE(bar->findChild<QLabel *>(QStringLiteral("home-sub-badge"))->property("active").toBool(),
                 action == QStringLiteral("+ Продлить"));
        // None of these users has the whitelist profile switched on, so no usage strip may appear.
        QVERIFY(!bar->findChild<QWidget *>(QStringLiteral("home-whitelist-usage")));
    }

    void narrowBreakpoint_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("narrow");
        // Narrow needs both a width of at most 360 and a text scale of at least 1.25. The rows
        // step over each limit in turn: 361 fails at any scale listed, and 360 fails at 1.24.
        QTest::newRow("360 at 1.25") << 360 << 1.25 << true;
        QTest::newRow("360 at 3") << 360 << 3.0 << true;
        QTest::newRow("361 at 3") << 361 << 3.0 << false;
        QTest::newRow("361 at 1.25") << 361 << 1.25 << false;
        // Well below the width limit, yet not narrow, because text at normal scale still fits on
        // one line.
        QTest::newRow("300 at 1.0") << 300 << 1.0 << false;
        QTest::newRow("360 at 1.24") << 360 << 1.24 << false;
    }

    void narrowBreakpoint()
    {
        QFETCH(int, width);
        QFETCH(double, scale);
        QFETCH(bool, narrow);
        // First the rule by itself, then the same row on a built screen, to show that the bar
        // really uses it.
        QCOMPARE(VpnScreenState::_isNarrowSubBar(width, scale), narrow);
        // Set before the screen is created, so that it is built at this scale. cleanup() removes
        // the override.
        TextScale::setForTesting(scale);
        QuietHomeScreen home(QSize(width, 640));
        QWidget *bar = home.find<QWidget>(QStringLiteral("home-sub-bar"));
        QVERIFY(bar);
        QCOMPARE(bar->property("narrow").toBool(), narrow);
        auto *renew = bar->findChild<QPushButton *>(QStringLiteral("home-renew"));
        auto *badge = bar->findChild<QLabel *>(QStringLiteral("home-sub-badge"));
        // On its own line, the action stands below the badge and at the right.
        QCOMPARE(renew->y() > badge->y() + badge->height() - 1, narrow);
        // The right edge of the button may be at most 20 pixels short of the bar's right edge,
        // which leaves room for a margin.
        if (narrow)
            QVERIFY(renew->x() + renew->width() >= bar->width() - 20);
    }

    void usageStrip_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("privateSource");
        QTest::addColumn<std::optional<WhitelistXhttpUsage>>("usage");
        QTest::addColumn<QString>("used");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("determinate");
        WhitelistXhttpUsage metered;
        // 1572864 is 1.5 × 1048576, and the quota is 1 GiB. What remains is 1024 - 1.5 = 1022.5
        // MiB, which is shown rounded up as 1023 МБ.
        metered.usedBytes = 1572864;
        metered.quotaBytes = 1073741824;
        metered.remainingBytes = 1073741824 - 1572864;
        metered.meteringState = QStringLiteral("active");
        WhitelistXhttpUsage stale = metered;
        // The figures stay the same; only the accent colour should change.
        stale.meteringState = QStringLiteral("stale");
        WhitelistXhttpUsage noQuota;
        // Without a quota there is nothing to measure against, so the strip shows its preparing
        // text and a progress bar without a range.
        noQuota.quotaBytes = 0;
        WhitelistXhttpUsage odd = metered;
        // An unknown metering state is treated as not stale, and its markup appears in neither
        // expected text. The negative use becomes 0, and the remainder is shown from its own
        // field, not worked out from quota and use.
        odd.meteringState = QStringLiteral("<b>weird</b>");
        odd.usedBytes = -7;
        odd.remainingBytes = qint64(1) << 62;
        const QString link = QStringLiteral("https://example.invalid/wl");
        QTest::newRow("metered") << link << false << std::optional(metered) << "1.5 МБ из 1 ГБ" << "Осталось 1023 МБ"
                                 << false << true;
        QTest::newRow("stale") << link << false << std::optional(stale) << "1.5 МБ из 1 ГБ" << "Осталось 1023 МБ"
                               << true << true;
        QTest::newRow("quota 0") << link << false << std::optional(noQuota) << "Расход подготавливается"
                                 << "БС доступен" << false << false;
        // No usage record gives the same strip as a quota of 0.
        QTest::newRow("no record") << link << false << std::optional<WhitelistXhttpUsage>() << "Расход подготавливается"
                                   << "БС доступен" << false << false;
        QTest::newRow("odd figures") << link << false << std::optional(odd) << "0 МБ из 1 ГБ"
                                     << "Осталось 4294967296 ГБ" << false << true;
        // A link of spaces only counts as no link. The empty expected text tells the test that
        // there should be no strip.
        QTest::newRow("blank link") << QStringLiteral("   ") << false << std::optional(metered) << QString() << QString()
                                    << false << false;
        // The private source hides the strip even though the user, link and usage are the same as
        // in the first row.
        QTest::newRow("private source") << link << true << std::optional(metered) << QString() << QString() << false
                                        << false;
    }

    void usageStrip()
    {
        QFETCH(QString, link);
        QFETCH(bool, privateSource);
        QFETCH(std::optional<WhitelistXhttpUsage>, usage);
        QFETCH(QString, used);
        QFETCH(QString, status);
        QFETCH(bool, stale);
        QFETCH(bool, determinate);
        QuietHomeScreen home;
        home.redraw([&](VpnScreenState &s) {
            // User, loading flag and source are set in one callback, so the redraw sees them
            // together.
            s._currentUser = cardWhitelistUser(link, usage);
            s._userLoading = false;
            if (privateSource) {
                ExternalConnectionSource source;
                source.id = QStringLiteral("private-nl-100001");
                s._externalSource = source;
            }
        });
        auto *strip = home.find<QWidget>(QStringLiteral("home-whitelist-usage"));
        // Rows without an expected text end here, after checking that the strip was not created.
        if (used.isEmpty()) {
            QVERIFY(!strip);
            return;
        }
        QVERIFY(strip);
        QCOMPARE(cardText(strip, QStringLiteral("home-whitelist-used")), used);
        QCOMPARE(cardText(strip, QStringLiteral("home-whitelist-status")), status);
        // The spoken name joins both visible texts, so it has to change whenever they do.
        QCOMPARE(strip->accessibleName(), QStringLiteral("БС. Использовано ") + used + QStringLiteral(". ") + status);
        // Stale figures turn the label and the progress bar to the warning colour.
        const QColor accent = stale ? VelinorColors::warning() : VelinorColors::success();
        // The colour is looked for as text in the style sheet, in the #rrggbb form that name()
        // returns.
        QVERIFY(strip->findChild<QLabel *>(QStringLiteral("home-whitelist-label"))->styleSheet().contains(accent.name()));
        // The status text stays cyan whether the figures are stale or not.
        QVERIFY(strip->findChild<QLabel *>(QStringLiteral("home-whitelist-status"))->styleSheet().contains(VelinorColors::cyan().name()));
        auto *progress = strip->findChild<QProgressBar *>(QStringLiteral("home-whitelist-progress"));
        // A QProgressBar whose minimum and maximum are both 0 shows a busy animation, so a maximum
        // above 0 means real progress is drawn.
        QCOMPARE(progress->maximum() > 0, determinate);
        QVERIFY(progress->styleSheet().contains(accent.name()));
    }
};

VELINOR_TEST(TstHomeCards)
#include "tst_home_cards.moc"
