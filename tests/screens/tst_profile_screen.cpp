/*
 * Drives the profile page, its cards and its dialogs through clicks and typed text, then compares
 * the labels shown with what the fake backend served and what the test secret store holds. A test
 * of the page builds a Fixture first, so that tokens and the backend's answer are in place before
 * the screen starts its loads, and the screen is destroyed before the Fixture it reads from.
 * Widgets are found by object name, so renaming one in the screen breaks the lookups here. Results
 * that arrive through the event loop are awaited with the QTRY macros; a plain QVERIFY or QCOMPARE
 * marks what must hold as soon as the preceding call returns.
 */
#include "app/routes.h"
#include "core/app_paths.h"
#include "core/clock.h"
#include "core/router.h"
#include "platform/clipboard.h"
#include "platform/launch_at_startup.h"
#include "screens/profile/connection_sources_card.h"
#include "screens/profile/profile_screen.h"
#include "screens/profile/subscription_keys_card.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/external_connection_service.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"
#include "services/update_transfer.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_url_launcher.h"
#include "support/test_runner.h"
#include "support/update_fixture.h"
#include "support/widget_checks.h"
#include "widgets/qr_code.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrlQuery>
#include <QTest>

namespace {

// A valid key that the add dialog accepts. The seeded sources reuse it as their secret, so a test
// that compares secrets cannot tell two seeded sources apart; their ids and names do that.
const QString kVless = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@nl.example.net:443"
                                      "?security=reality&type=tcp#NL");
// Differs from the first key, so a pasted list holding both counts as two keys while a repeated
// first key does not add to the count.
const QString kVless2 = QStringLiteral("vless://00000000-0000-4000-8000-000000000002@de.example.net:443?type=ws#DE");

// The reply of an account with a running subscription. Several tests depend on its details: the
// '&' in sub_link shows whether a mail link escapes its body, the balance of 99.9 shows that the
// fraction is cut, and the Hiddify link is the one further key beside the main one.
Json activeProfile()
{
    // The date and days_left are independent inputs here. The detail line takes its day count from
    // days_left for an active subscription, so the two need not agree with today's date.
    Json subscription{{"username", "alex"},
                      {"expiry_date", "2026-03-05T00:00:00Z"},
                      {"days_left", 12},
                      {"is_active", true},
                      {"sub_link", "https://sub.example/sub/abc?x=1&y=2"},
                      {"hiddify_mobile_link", "https://sub.example/hiddify/abc"}};
    return Json{{"user_id", 42}, {"balance", 99.9}, {"vpn_unlimited", false}, {"subscription", subscription}};
}

// A signed-in home whose backend answers the profile request.
struct Fixture {
    BackendTestHome home;
    RoutedBackend backend;
    // Read out of backend by its initialiser, so it has to be declared after it. It may be null,
    // which is why tests check it with QVERIFY before they build a screen.
    FakeBackend *server = backend.server.get();
    // Read when a request is answered, not when the fixture is built. A test can therefore change
    // it before the screen opens, or between two loads to see a refresh bring new data.
    Json profile = activeProfile();
    // With 200 the backend answers with profile; with another value it answers with an error of
    // that status and profile is ignored.
    int profileStatus = 200;

    Fixture()
    {
        // Without a server nothing is seeded either. The constructor cannot fail a test by itself,
        // so it returns early and leaves the null pointer for the test to report.
        if (!server)
            return;
        // The handler captures this, so a Fixture must stay where it was built for as long as the
        // server can answer; copying or moving it would leave the handler reading the old object.
        server->on("GET", "/api/me", [this](const RecordedRequest &) {
            return profileStatus == 200 ? FakeReply::json(profile) : FakeReply::error(profileStatus);
        });
        // The tokens make the home signed in before the first screen exists. The sign-out tests
        // later check that they are gone, or which one stayed, so the values are plain and
        // distinct.
        home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, "access-1");
        home.secrets->values.insert(AuthSessionStorage::kRefreshTokenKey, "refresh-1");
        // Belongs to the installation rather than to the account: signOut expects it to survive
        // when both tokens are removed.
        home.secrets->values.insert(AuthSessionStorage::kDeviceIdKey, "install.device-1");
        // Deliberately different from the 42 and the 5 that profiles carry. A title ending in #7
        // thus proves that the id came from local storage and not from the backend's reply.
        StorageService::write("user_id", "7");
    }

    // A missing key reads as an empty string, the same as a stored empty value. Tests that must
    // prove a key was removed ask values.contains() instead.
    QString stored(const char *key) const { return home.secrets->values.value(QString::fromLatin1(key)); }
};

// Searches the whole subtree, not just direct children, and gives null when no widget has both the
// type and the name. Tests also use that null to prove that a part of the page is not built at
// all.
template<typename T>
T *child(const QWidget &parent, const QString &name)
{
    return parent.findChild<T *>(name);
}

QString labelText(const QWidget &parent, const char *name)
{
    auto *label = parent.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// Collects the chips in child order. A missing container gives an empty list, the same as a
// container without labels, so callers compare with the exact texts they expect.
QStringList chipTexts(const QWidget &screen)
{
    QStringList texts;
    if (auto *chips = screen.findChild<QWidget *>(QStringLiteral("subscriptionChips")))
        for (QLabel *label : chips->findChildren<QLabel *>())
            texts << label->text();
    return texts;
}

// The newest snack bar (a replaced one may wait for its deletion).
QString snackText(const QWidget &screen)
{
    // Bars are looked up as direct children of the top-level window, not of the screen, because
    // that is where they are shown. This lets a caller pass the window itself once a route change
    // has destroyed the screen.
    const auto bars = screen.window()->findChildren<QLabel *>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly);
    return bars.isEmpty() ? QString() : bars.last()->text();
}

// Opens the screen and waits for its profile and its sources.
void openAndSettle(ProfileScreen &screen)
{
    // A large fixed size leaves room for the whole page, so that the cards and menu rows the tests
    // click are laid out within it.
    screen.resize(900, 1400);
    screen.show();
    // A QTRY check that fails returns from this helper only. The test is marked as failed but its
    // body goes on, so callers still guard pointers they depend on.
    QTRY_VERIFY(!screen.isLoading());
    // The account's own tile stands for a finished list of sources. Tests with saved sources still
    // wait for their own count or tile afterwards, since this wait does not look at those.
    QTRY_VERIFY(screen.findChild<ConnectionSourceTile *>(QStringLiteral("external-source-velinor")));
}

// An empty id means the account's own subscription, which has a tile but no saved source; any
// other id is appended to the prefix, so "1000" looks for external-source-1000. Gives null while
// the tile is not there, which lets callers wait on it.
ConnectionSourceTile *tile(const ProfileScreen &screen, const QString &id)
{
    return screen.findChild<ConnectionSourceTile *>(id.isEmpty() ? QStringLiteral("external-source-velinor")
                                                                  : QStringLiteral("external-source-") + id);
}

// Relies on the click creating the dialog before it returns, as a child of the screen; a blocking
// dialog would stop the test here. Gives null when the button or the dialog is missing. Callers
// keep the result in a QPointer, because the dialog is deleted when it closes.
AddConnectionSourceDialog *openAddDialog(ProfileScreen &screen)
{
    auto *add = screen.findChild<QToolButton *>(QStringLiteral("external-source-add"));
    if (!add)
        return nullptr;
    add->click();
    return screen.findChild<AddConnectionSourceDialog *>(QStringLiteral("external-source-dialog"));
}

// As typed or pasted: the field applies its own length limit.
void typeInto(QLineEdit *edit, const QString &text)
{
    // insert() adds at the cursor to whatever is there, so the old text has to go first.
    edit->clear();
    edit->insert(text);
}

// Builds the same source for the same index, so tests can name it without reading it back: index 0
// has the id "1000", index 9 the id "1009". The creation time is fixed too, which keeps the stored
// JSON identical from run to run.
ExternalConnectionSource savedSource(int index)
{
    ExternalConnectionSource source;
    source.id = QString::number(1000 + index);
    source.name = QStringLiteral("Резерв %1").arg(index);
    source.kind = ExternalConnectionKind::keys;
    source.secret = kVless;
    source.createdAt = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    return source;
}

// Writes the list straight into the secret store in the service's own JSON form, so it has to run
// before the screen loads its sources. It sets no active source, so the account's subscription
// stays the selected one. A count of 0 writes "[]", not nothing.
void seedSources(Fixture &f, int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(savedSource(i).toJson());
    f.home.secrets->values.insert(QString::fromLatin1(ExternalConnectionService::kSourcesKey),
                                  QString::fromUtf8(json::dumpCompact(list)));
}

// Points XDG_CONFIG_HOME (where the autostart entry goes) at a temporary
// folder for the scope and puts the previous value back after.
class TemporaryConfigHome {
public:
    // Runs after both members are initialised, so _previous already holds the old value when the
    // variable is overwritten here.
    TemporaryConfigHome() { qputenv("XDG_CONFIG_HOME", _dir.path().toUtf8()); }
    // The body runs before _dir is destroyed, so the variable stops pointing at the folder before
    // the folder is deleted. qgetenv gives an empty array for an unset variable, hence an empty
    // _previous is restored by unsetting.
    ~TemporaryConfigHome()
    {
        if (_previous.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", _previous);
    }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    // Must stay a member initialiser: read in the constructor body after qputenv, it would hold
    // the temporary path and the destructor would put that back.
    QByteArray _previous = qgetenv("XDG_CONFIG_HOME");
};

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. Each test sets up its own state, so none depends on another having run
// before it.
class TstProfileScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:

    // Qt Test calls this before each test and each data row. It undoes the fixed time set by
    // aboutShowsVersionAndYear, which would otherwise reach the tests after it.
    void init() { Clock::resetForTesting(); }

    void routeShowsTheScreen()
    {
        Fixture f;
        const RouteDefinition *route = appRouter().findRoute(QStringLiteral("/profile"));
        QVERIFY(route);
        // Takes ownership of the built page, so it is deleted on an early return from a failed
        // check as well, and before the fixture declared above it.
        std::unique_ptr<QWidget> page(route->build({}));
        auto *screen = qobject_cast<ProfileScreen *>(page.get());
        QVERIFY(screen);
        QCOMPARE(page->objectName(), QStringLiteral("profileScreen"));
        // The page's loads run on the services of this home: let them end with it.
        QTRY_VERIFY(!screen->isLoading());
        QTRY_VERIFY(screen->findChild<ConnectionSourceTile *>(QStringLiteral("external-source-velinor")));
    }

    // The loading state has to be there from construction, before the window is shown. The values
    // then trace back to activeProfile: 2026-03-05 becomes 5.03.2026 with no leading zero on the
    // day, days_left gives the 12 days, and 99.9 is cut to 99.
    void profileShowsSubscription()
    {
        Fixture f;
        QVERIFY(f.server);
        ProfileScreen screen;
        QVERIFY(screen.isLoading());
        // The screen is not shown yet, so isVisible() would be false for any child. isVisibleTo()
        // asks whether the child would appear once the screen does.
        QVERIFY(screen.findChild<QWidget *>(QStringLiteral("profileLoading"))->isVisibleTo(&screen));
        openAndSettle(screen);
        QCOMPARE(screen.userId(), 42);
        QCOMPARE(labelText(screen, "profileTitle"), QStringLiteral("Профиль"));
        QCOMPARE(labelText(screen, "subscriptionTitle"), QStringLiteral("Velinor · alex"));
        QCOMPARE(labelText(screen, "subscriptionDetail"), QStringLiteral("До 5.03.2026  ·  12 дней"));
        QCOMPARE(labelText(screen, "subscriptionBalance"), QStringLiteral("Баланс: 99 ₽"));
        QCOMPARE(chipTexts(screen), QStringList{QStringLiteral("✅  Активная")});
        QCOMPARE(child<QPushButton>(screen, "subscriptionPlanButton")->text(), QStringLiteral("+ Продлить"));
        QVERIFY(child<SubscriptionKeysCard>(screen, "subscriptionKeysCard"));
        // The row for buying belongs to accounts without a subscription; withoutUsableProfile
        // expects it where this test expects none.
        QVERIFY(!child<QWidget>(screen, "profileMenuBuy"));
        // Collects the texts first and compares them as one list, so a failure reports the row
        // that differs; a row that is missing fails earlier with its object name.
        QStringList menu;
        for (const char *name : {"profileMenuReferral", "profileMenuSupport", "profileMenuAbout", "profileMenuStartup",
                                 "profileMenuUpdates", "profileMenuLogout"}) {
            auto *row = child<QAbstractButton>(screen, QString::fromLatin1(name));
            QVERIFY2(row, name);
            menu << row->text();
        }
        QCOMPARE(menu, (QStringList{"Реферальная программа", "Поддержка", "О приложении", "Запускать при старте Windows",
                                    "Проверить обновления", "Выйти из аккаунта"}));
    }

    // The titles tell where the user id came from: #5 is the reply's own id, #7 the one the
    // fixture stored.
    void withoutUsableProfile_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("title");
        QTest::newRow("no subscription") << QByteArray("{\"user_id\":5,\"balance\":0}") << 200 << "Велинор #5";
        QTest::newRow("user id of wrong type") << QByteArray("{\"user_id\":\"5\"}") << 200 << "Велинор #7";
        // The id 5 is valid here, yet the title shows 7: one field of the wrong type makes the
        // whole reply unusable rather than just that field.
        QTest::newRow("subscription of wrong type") << QByteArray("{\"user_id\":5,\"subscription\":[1]}") << 200
                                                    << "Велинор #7";
        QTest::newRow("server error, no cache") << QByteArray("{}") << 500 << "Велинор #7";
    }
    // Whatever the reason for having no subscription, the page must settle into one state: a "no
    // subscription" chip, an offer to buy, no detail, balance or keys, and the account's tile
    // still selected. Only the id in the title varies with the row.
    void withoutUsableProfile()
    {
        QFETCH(QByteArray, profile);
        QFETCH(int, status);
        QFETCH(QString, title);
        Fixture f;
        QVERIFY(f.server);
        // parse() gives an optional that is dereferenced unchecked, so each row has to hold valid
        // JSON; the rows vary the types inside it, not the syntax.
        f.profile = *json::parse(profile);
        f.profileStatus = status;
        ProfileScreen screen;
        openAndSettle(screen);
        QCOMPARE(labelText(screen, "subscriptionTitle"), title);
        QCOMPARE(chipTexts(screen), QStringList{QStringLiteral("❌  Нет подписки")});
        QCOMPARE(child<QPushButton>(screen, "subscriptionPlanButton")->text(), QStringLiteral("Купить"));
        QVERIFY(!child<QLabel>(screen, "subscriptionDetail"));
        QVERIFY(!child<QLabel>(screen, "subscriptionBalance"));
        QVERIFY(!child<SubscriptionKeysCard>(screen, "subscriptionKeysCard"));
        QCOMPARE(child<QAbstractButton>(screen, "profileMenuBuy")->text(), QStringLiteral("Купить подписку"));
        QVERIFY(tile(screen, QString())->isSelected());
    }

    // Columns hold the raw inputs, and an empty string means that the field is left out of the
    // JSON. Rows are reckoned against the fixed time of 2026-01-01T06:00Z set in detailLine.
    void detailLine_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("unlimited");
        QTest::addColumn<QString>("vip");
        QTest::addColumn<QString>("expiry");
        QTest::addColumn<QString>("vpnExpiry");
        QTest::addColumn<QString>("expected");
        QTest::newRow("active with date") << true << false << "" << "2026-03-05T00:00:00Z" << "" << "До 5.03.2026  ·  12 дней";
        // Half an hour before midnight UTC. A date converted to a local zone east of UTC could
        // read 1.01.2027, so this row pins the date to UTC.
        QTest::newRow("utc late evening") << true << false << "" << "2026-12-31T23:30:00Z" << ""
                                          << "До 31.12.2026  ·  12 дней";
        QTest::newRow("active without date") << true << false << "" << "" << "" << "";
        QTest::newRow("unlimited with label") << true << true << "VIP" << "2026-03-05T00:00:00Z" << ""
                                              << "♾️ VIP · Навсегда";
        // The "-" is a marker of this table, not a label: like an empty string it leaves vip_label
        // out, and the line falls back to its general wording.
        QTest::newRow("unlimited without label") << true << true << "-" << "" << "" << "♾️ Безлимит · Навсегда";
        // From 1 January 06:00 to 11 January 12:00 is 10 days and 6 hours, shown as 10. The date
        // comes from vpn_expiry, since the subscription itself is inactive.
        QTest::newRow("inactive unlimited, future") << false << true << "" << "" << "2026-01-11T12:00:00Z"
                                                    << "Доступ до 11.01.2026  ·  10 дней";
        // 54 hours before the fixed time, that is 2 days and 6 hours. The count is cut towards
        // zero to -2; rounding down would give -3.
        QTest::newRow("inactive unlimited, past") << false << true << "" << "" << "2025-12-30T00:00:00Z"
                                                  << "Доступ до 30.12.2025  ·  -2 дня";
        // Six hours past gives 0 days, not -1, by the same cut towards zero.
        QTest::newRow("inactive unlimited, hours ago") << false << true << "" << "" << "2026-01-01T00:00:00Z"
                                                       << "Доступ до 1.01.2026  ·  0 дней";
        // A vpn_expiry in the future is not enough by itself: without vpn_unlimited an inactive
        // subscription has no detail line.
        QTest::newRow("inactive limited") << false << false << "" << "" << "2026-01-11T00:00:00Z" << "";
    }
    // Calls the formatting function directly with a model and a time, so it needs no screen, no
    // backend and no fixed clock.
    void detailLine()
    {
        QFETCH(bool, active);
        QFETCH(bool, unlimited);
        QFETCH(QString, vip);
        QFETCH(QString, expiry);
        QFETCH(QString, vpnExpiry);
        QFETCH(QString, expected);
        // days_left is 12 in each row while the dates vary, so the expected texts show which rows
        // count from it and which from vpn_expiry.
        Json subscription{{"is_active", active}, {"days_left", 12}};
        if (!expiry.isEmpty())
            subscription["expiry_date"] = expiry.toStdString();
        Json profile{{"user_id", 1}, {"vpn_unlimited", unlimited}, {"subscription", subscription}};
        if (!vip.isEmpty() && vip != QLatin1String("-"))
            profile["vip_label"] = vip.toStdString();
        if (!vpnExpiry.isEmpty())
            profile["vpn_expiry"] = vpnExpiry.toStdString();
        const UserModel user = UserModel::fromJson(profile);
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-01-01T06:00:00Z"), Qt::ISODate);
        QCOMPARE(ProfileScreen::detailLine(user, now), expected);
    }

    // Each row gives the subscription JSON, the link that should be recommended, the card's
    // subtitle and the labels of the remaining keys in display order.
    void furtherKeys_data()
    {
        QTest::addColumn<QByteArray>("subscription");
        QTest::addColumn<QString>("mainLink");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QStringList>("labels");
        // With the advanced profile on, the unified link takes the main place and the ordinary
        // sub_link moves down into the list as the basic key.
        QTest::newRow("unified profile") << QByteArray("{\"sub_link\":\"https://s/sub/a\",\"advanced_profile_enabled\":true,"
                                                       "\"advanced_unified_profile_link\":\"https://s/u/a\","
                                                       "\"advanced_profile_link\":\"https://s/ws/a\","
                                                       "\"advanced_reality_profile_link\":\"https://s/r/a\"}")
                                         << "https://s/u/a" << "Velinor Next · единый профиль"
                                         << QStringList{"Базовый ключ", "Velinor Next: WebSocket", "Velinor Next: TCP Reality"};
        // The advanced links are present but the flag is off, so they must neither become the main
        // link nor appear in the list.
        QTest::newRow("advanced off") << QByteArray("{\"sub_link\":\"https://s/sub/a\",\"advanced_profile_enabled\":false,"
                                                    "\"advanced_unified_profile_link\":\"https://s/u/a\","
                                                    "\"advanced_profile_link\":\"https://s/ws/a\"}")
                                      << "https://s/sub/a" << "Основной профиль Velinor" << QStringList{};
        // Two links equal the main one and are dropped, so that the list does not offer the same
        // key twice; the three that differ remain.
        QTest::newRow("same as sub link left out")
            << QByteArray("{\"sub_link\":\"https://s/sub/a\",\"hiddify_mobile_link\":\"https://s/sub/a\","
                          "\"mobile_rescue_link\":\"https://s/sub/a\",\"happ_routing_link\":\"happ://w\","
                          "\"obs_twitch_link\":\"https://s/obs\",\"happ_obs_routing_link\":\"happ://o\"}")
            << "https://s/sub/a" << "Основной профиль Velinor"
            << QStringList{"Happ: белый список", "Стрим-ключ", "Happ: стримы"};
        // The rescue link comes before the Happ link in the input but after it in the expected
        // list, so the order is the card's own and not that of the fields.
        QTest::newRow("all in order")
            << QByteArray("{\"sub_link\":\"https://s/sub/a\",\"hiddify_mobile_link\":\"https://s/h\","
                          "\"mobile_rescue_link\":\"https://s/m\",\"happ_routing_link\":\"happ://w\"}")
            << "https://s/sub/a" << "Основной профиль Velinor"
            << QStringList{"Hiddify: РФ напрямую", "Happ: белый список", "Автовыбор"};
        // An empty link is the case that disables the buttons and shows the waiting text in
        // furtherKeys.
        QTest::newRow("empty main link") << QByteArray("{\"sub_link\":\"\"}") << "" << "Основной профиль Velinor"
                                         << QStringList{};
    }
    // Checks the two static functions first and then a card built from the same model, so a
    // failure shows whether the choice of links or its display went wrong.
    void furtherKeys()
    {
        QFETCH(QByteArray, subscription);
        QFETCH(QString, mainLink);
        QFETCH(QString, subtitle);
        QFETCH(QStringList, labels);
        TestHome home;
        const SubscriptionModel model = SubscriptionModel::fromJson(*json::parse(subscription));
        QCOMPARE(SubscriptionKeysCard::recommendedLink(model), mainLink);
        QStringList listed;
        for (const auto &key : SubscriptionKeysCard::furtherKeys(model))
            listed << key.label;
        QCOMPARE(listed, labels);

        // One counter serves all three actions, which is enough because only the copy button is
        // clicked below.
        int calls = 0;
        SubscriptionKeysCard::Actions actions;
        actions.toggleQr = actions.copyMain = actions.shareMain = [&calls] { ++calls; };
        SubscriptionKeysCard card(model, true, actions);
        QCOMPARE(labelText(card, "subscription-key-subtitle"), subtitle);
        // The section is not built when there is nothing to list, instead of being shown empty.
        QCOMPARE(bool(card.findChild<QWidget *>(QStringLiteral("subscription-advanced-keys"))), !labels.isEmpty());
        const bool hasLink = !mainLink.isEmpty();
        for (const char *name : {"subscription-key-qr", "subscription-key-copy", "subscription-key-share"})
            QCOMPARE(child<QPushButton>(card, QString::fromLatin1(name))->isEnabled(), hasLink);
        // click() does nothing on a disabled button. With an empty main link the counter therefore
        // stays 0, which proves that the action cannot run without a key.
        child<QPushButton>(card, QStringLiteral("subscription-key-copy"))->click();
        QCOMPARE(calls, hasLink ? 1 : 0);
        QCOMPARE(labelText(card, "subscription-key-link"), hasLink ? mainLink : QStringLiteral("Ключ загружается..."));
        // The QR flag is set: the code shows only with a link.
        QCOMPARE(card.findChild<QWidget *>(QStringLiteral("subscription-key-qr-plate"))->isVisibleTo(&card), hasLink);
    }

    // Uses one open screen for copying, sharing, the QR code and a further key. The order matters
    // for the clipboard and the snack bar, as both keep the last result and each step overwrites
    // the one before.
    void keyActions()
    {
        Fixture f;
        QVERIFY(f.server);
        // Installed before the share button is used, so the mail link is recorded here instead of
        // opening a mail program.
        auto launcher = FakeUrlLauncher::install();
        ProfileScreen screen;
        openAndSettle(screen);
        const QString link = QStringLiteral("https://sub.example/sub/abc?x=1&y=2");
        // Each icon stands apart from its label.
        for (const char *name : {"subscription-key-qr", "subscription-key-copy", "subscription-key-share"})
            QVERIFY2(gapAfterIcon(child<QPushButton>(screen, name)) >= 6, name);

        child<QPushButton>(screen, "subscription-key-copy")->click();
        QCOMPARE(Clipboard::text(), link);
        QCOMPARE(snackText(screen), QStringLiteral("Ключ Velinor скопирован"));

        child<QPushButton>(screen, "subscription-key-share")->click();
        QTRY_COMPARE(launcher->requested.size(), 1);
        const QUrl mail = launcher->requested.first();
        QCOMPARE(mail.scheme(), QStringLiteral("mailto"));
        // The link contains "x=1&y=2". Placed unescaped in the mail link, its '&' would end the
        // body early and add y as a third query item, which the count of 2 below rules out.
        const QUrlQuery query(mail);
        QCOMPARE(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Ключ Velinor"));
        QCOMPARE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), link);
        QCOMPARE(query.queryItems().size(), 2); // the link's own '&' stays inside the body

        auto *qr = child<QPushButton>(screen, "subscription-key-qr");
        auto *plate = child<QWidget>(screen, "subscription-key-qr-plate");
        // The code is hidden until asked for, and the same button shows and hides it, changing its
        // own text each time.
        QVERIFY(!plate->isVisible());
        qr->click();
        QVERIFY(screen.qrShown());
        QVERIFY(plate->isVisible());
        QCOMPARE(qr->text(), QStringLiteral("Скрыть QR"));
        QCOMPARE(child<QrCodeView>(screen, "subscription-key-qr-code")->text(), link);
        qr->click();
        QVERIFY(!plate->isVisible());
        QCOMPARE(qr->text(), QStringLiteral("QR-код"));

        // A further key: the section opens and its tile copies its own link.
        auto *section = child<ExpandableSection>(screen, "subscription-advanced-keys");
        QVERIFY(section && !section->isExpanded());
        section->header()->click();
        QVERIFY(section->isExpanded());
        // The first match is the right one because activeProfile carries a single further link.
        // Adding another link to that profile would make this lookup ambiguous.
        auto *hiddify = section->findChild<SubscriptionKeyActionCard *>();
        QVERIFY(hiddify && hiddify->isVisible());
        QTest::mouseClick(hiddify, Qt::LeftButton);
        QCOMPARE(Clipboard::text(), QStringLiteral("https://sub.example/hiddify/abc"));
        QCOMPARE(snackText(screen), QStringLiteral("Hiddify: РФ напрямую скопирован"));
    }

    // The add dialog opens on "Название", its buttons right below the form.
    void addDialogOpensOnTheName()
    {
        Fixture f;
        QVERIFY(f.server);
        ProfileScreen screen;
        openAndSettle(screen);
        // The QPointer turns null when the dialog is deleted, so the last check can tell a deleted
        // dialog from one that is merely hidden.
        QPointer<AddConnectionSourceDialog> dialog = openAddDialog(screen);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        // The field that takes the keys once the dialog is the active window.
        QCOMPARE(dialog->focusWidget(), dialog->findChild<QLineEdit *>(QStringLiteral("external-source-name")));
        const auto *note = dialog->findChild<QLabel *>(QStringLiteral("external-source-note"));
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("external-source-cancel"));
        QVERIFY(note && cancel);
        // Both edges are mapped into the dialog's coordinates, because the note and the button may
        // sit in different parents. The difference is the empty space between the form and its
        // buttons, at most 32 pixels.
        const int noteBottom = note->mapTo(dialog, QPoint(0, note->height())).y();
        const int buttonsTop = cancel->mapTo(dialog, QPoint(0, 0)).y();
        QVERIFY2(buttonsTop - noteBottom <= 32, qPrintable(QString::number(buttonsTop - noteBottom)));
        // Goes to the folder named by the environment variable, or into the test's own home when
        // that is not set. The result of saving is not checked, so the picture has no say in
        // whether the test passes.
        dialog->grab().save(AppPaths::join(qEnvironmentVariable("VELINOR_TEST_SHOTS", f.home.root()),
                                           QStringLiteral("add_source_dialog.png")));
        cancel->click();
        QTRY_VERIFY(!dialog);
    }

    // Follows one source through its life: added, selected at once, deselected, selected again,
    // kept after a cancelled removal and then removed. The screen, its tiles and the secret store
    // are compared along the way, since all three have to agree.
    void addSelectAndRemoveSource()
    {
        Fixture f;
        QVERIFY(f.server);
        ProfileScreen screen;
        openAndSettle(screen);
        QVERIFY(tile(screen, QString())->isSelected());

        QPointer<AddConnectionSourceDialog> dialog = openAddDialog(screen);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        auto *secret = dialog->findChild<QLineEdit *>(QStringLiteral("external-source-secret"));
        // The secret is masked from the start; addDialogFields covers showing it.
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
        // The spaces around the name and before the key are trimmed on saving, as the comparisons
        // with the bare texts below show.
        typeInto(dialog->findChild<QLineEdit *>(QStringLiteral("external-source-name")), QStringLiteral(" Личный "));
        typeInto(secret, QStringLiteral("  ") + kVless);
        dialog->findChild<QPushButton *>(QStringLiteral("external-source-save"))->click();
        QTRY_VERIFY(!dialog);

        QTRY_COMPARE(screen.sources().size(), 1);
        const ExternalConnectionSource added = screen.sources().first();
        QCOMPARE(added.name, QStringLiteral("Личный"));
        QCOMPARE(added.secret, kVless);
        // A newly added source becomes the active one without a further click, on the screen and
        // in the store alike.
        QCOMPARE(screen.activeSourceId(), std::optional<QString>(added.id));
        const auto stored = json::parse(f.stored(ExternalConnectionService::kSourcesKey).toUtf8());
        QVERIFY(stored && stored->is_array() && stored->size() == 1);
        QCOMPARE(json::toQ((*stored)[0]["secret"].get<std::string>()), kVless);
        QCOMPARE(f.stored(ExternalConnectionService::kActiveKey), added.id);
        // The tile can appear later than the entry in sources(), so it is awaited separately.
        QTRY_VERIFY(tile(screen, added.id));
        QVERIFY(tile(screen, added.id)->isSelected());
        QCOMPARE(tile(screen, added.id)->subtitle(), QStringLiteral("Ключи · 1 ключ"));
        QVERIFY(!tile(screen, QString())->isSelected());

        // The account's own subscription, then the source again.
        QTest::mouseClick(tile(screen, QString()), Qt::LeftButton);
        // No active id stands for the account's own subscription; there is no special id for it.
        QTRY_VERIFY(!screen.activeSourceId());
        QTRY_COMPARE(snackText(screen), QStringLiteral("Активна подписка Velinor"));
        QTest::mouseClick(tile(screen, added.id), Qt::LeftButton);
        QTRY_COMPARE(screen.activeSourceId(), std::optional<QString>(added.id));
        QTRY_COMPARE(snackText(screen), QStringLiteral("Внешний источник выбран. Подключение пойдёт через Автовыбор."));

        // Removal asks first; cancelling keeps everything.
        for (const char *button : {"dialogCancel", "dialogConfirm"}) {
            // The tile is looked up again in each round rather than kept in a pointer across the
            // dialog.
            tile(screen, added.id)->removeButton()->click();
            QPointer<QDialog> confirm = screen.findChild<QDialog *>(QStringLiteral("removeSourceDialog"));
            QVERIFY(confirm);
            QCOMPARE(labelText(*confirm, "dialogText"),
                     QStringLiteral("«Личный» и сохранённый секрет будут удалены с устройства."));
            confirm->findChild<QPushButton *>(QString::fromLatin1(button))->click();
            QTRY_VERIFY(!confirm);
            if (QByteArray(button) == "dialogCancel") {
                // Lets events that are already queued run, so that a removal wrongly started by
                // the cancel button would show before the next checks.
                QCoreApplication::processEvents();
                QCOMPARE(screen.sources().size(), 1);
                QCOMPARE(f.stored(ExternalConnectionService::kActiveKey), added.id);
            }
        }
        QTRY_VERIFY(screen.sources().isEmpty());
        QVERIFY(!screen.activeSourceId());
        // Removing the active source hands the selection back to the account's subscription. In
        // the store the active key is deleted, while the list stays as an empty array.
        QTRY_VERIFY(!tile(screen, added.id));
        QVERIFY(tile(screen, QString())->isSelected());
        QVERIFY(!f.home.secrets->values.contains(ExternalConnectionService::kActiveKey));
        QCOMPARE(f.stored(ExternalConnectionService::kSourcesKey), QStringLiteral("[]"));
    }

    // Text from the backend and from the user is shown as it is, never as
    // markup: the username, the unlimited label, a source's name on its tile
    // and in the removal question.
    void outsideTextShownLiterally()
    {
        Fixture f;
        QVERIFY(f.server);
        const std::string markup = "<b>x</b><img src=\"file:///etc/hostname\">";
        f.profile["subscription"]["username"] = "alex" + markup;
        // Needed for vip_label to be shown: with an unlimited account the label appears in the
        // detail line and on a chip.
        f.profile["vpn_unlimited"] = true;
        f.profile["vip_label"] = "VIP" + markup;
        ExternalConnectionSource source = savedSource(0);
        source.name = QStringLiteral("<b>Мой</b><img src=x>");
        f.home.secrets->values.insert(QString::fromLatin1(ExternalConnectionService::kSourcesKey),
                                      QString::fromUtf8(json::dumpCompact(Json::array({source.toJson()}))));
        ProfileScreen screen;
        openAndSettle(screen);
        // openAndSettle waits for the account's tile, so the saved source's tile needs its own
        // wait before its text is checked.
        QTRY_VERIFY(tile(screen, source.id));
        const QString marker = QStringLiteral("<b>");
        // The number of labels found is checked as well as the list of offenders, because a page
        // without any matching label would have no offenders either.
        const LiteralTextCheck check = checkShownLiterally(&screen, marker);
        QVERIFY2(check.labels >= 4, qPrintable(QString::number(check.labels))); // title, chip, detail line, tile
        QCOMPARE(check.renderedAsMarkup, QStringList());
        QCOMPARE(labelText(screen, "subscriptionTitle"), QStringLiteral("Velinor · alex") + QString::fromStdString(markup));

        tile(screen, source.id)->removeButton()->click();
        QPointer<QDialog> confirm = screen.findChild<QDialog *>(QStringLiteral("removeSourceDialog"));
        QVERIFY(confirm);
        QCOMPARE(labelText(*confirm, "dialogText"),
                 QStringLiteral("«<b>Мой</b><img src=x>» и сохранённый секрет будут удалены с устройства."));
        // The dialog is checked separately, since the first check ran before it existed.
        QCOMPARE(checkShownLiterally(confirm, marker).renderedAsMarkup, QStringList());
        confirm->findChild<QPushButton *>(QStringLiteral("dialogCancel"))->click();
        QTRY_VERIFY(!confirm);
    }

    // "Выйти" and "Удалить" confirm what cannot be undone: filled red buttons.
    void destructiveConfirmationsAreFilledRed_data()
    {
        QTest::addColumn<QString>("dialogName");
        QTest::addColumn<QString>("confirmText");
        QTest::newRow("sign out") << "logoutDialog" << "Выйти";
        QTest::newRow("remove source") << "removeSourceDialog" << "Удалить";
    }

    // The same checks run on both dialogs; the row decides which button opens one. Each ends with
    // a cancel, so neither the session nor the source is lost.
    void destructiveConfirmationsAreFilledRed()
    {
        QFETCH(QString, dialogName);
        QFETCH(QString, confirmText);
        Fixture f;
        QVERIFY(f.server);
        // The removal row needs a source to remove. The sign-out row gets one too and takes no
        // notice of it.
        seedSources(f, 1);
        ProfileScreen screen;
        openAndSettle(screen);
        QTRY_COMPARE(screen.sources().size(), 1);
        if (dialogName == QLatin1String("logoutDialog"))
            child<QAbstractButton>(screen, "profileMenuLogout")->click();
        else
            tile(screen, screen.sources().first().id)->removeButton()->click();
        QPointer<QDialog> confirm = screen.findChild<QDialog *>(dialogName);
        QVERIFY(confirm);
        QTRY_VERIFY(confirm->isVisible());
        auto *button = confirm->findChild<QPushButton *>(QStringLiteral("dialogConfirm"));
        QCOMPARE(button->text(), confirmText);
        // Filled: red well inside the button, away from its text and corners.
        const QColor fill = paintedColour(button, QPoint(6, button->height() / 2));
        QVERIFY2(isRed(fill), qPrintable(fill.name(QColor::HexArgb)));
        // The cancel button is the counterpart: if it were red too, the colour would no longer
        // mark the step that cannot be undone.
        const QColor cancel = paintedColour(confirm->findChild<QPushButton *>(QStringLiteral("dialogCancel")),
                                            QPoint(4, button->height() / 2));
        QVERIFY(!isRed(cancel));
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        // Saving is part of the test here, so it fails when the folder beside the test program
        // cannot be written.
        QDir().mkpath(dir);
        QVERIFY(confirm->grab().save(dir + QLatin1Char('/') + dialogName + QStringLiteral(".png")));
        confirm->findChild<QPushButton *>(QStringLiteral("dialogCancel"))->click();
        QTRY_VERIFY(!confirm);
    }

    // A managed source is added through the service and the other one is seeded, so both kinds are
    // on the page. The managed one comes last and its tile has no button for removal; the user's
    // own source keeps one.
    void managedSourceListedLastWithoutDelete()
    {
        Fixture f;
        QVERIFY(f.server);
        seedSources(f, 1);
        // Awaited before the screen is built, so its first load already finds the source. The "42"
        // given here comes back in the id private-nl-42.
        awaitTask(ExternalConnectionService::instance().setManagedPrivateSource(
            QStringLiteral("42"), QStringLiteral("https://nl.example.org/sub/x")));
        ProfileScreen screen;
        openAndSettle(screen);
        QTRY_COMPARE(screen.sources().size(), 2);
        QCOMPARE(screen.sources().last().id, QStringLiteral("private-nl-42"));
        QTRY_VERIFY(tile(screen, QStringLiteral("private-nl-42")));
        ConnectionSourceTile *managed = tile(screen, QStringLiteral("private-nl-42"));
        QCOMPARE(managed->title(), QStringLiteral("Наш сервер"));
        // Only the host of the link is displayed; the path, which identifies the subscription,
        // stays off the tile.
        QCOMPARE(managed->subtitle(), QStringLiteral("Подписка · nl.example.org"));
        QVERIFY(!managed->removeButton());
        QVERIFY(tile(screen, QStringLiteral("1000"))->removeButton());
        QCOMPARE(tile(screen, QStringLiteral("1000"))->subtitle(), QStringLiteral("Ключи · 1 ключ"));
    }

    // Each row breaks one rule and keeps the other inputs valid, so the expected message can come
    // from that rule alone.
    void addDialogRejects_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<int>("saved");
        QTest::addColumn<QString>("error");
        const QString nameError = QStringLiteral("Название должно быть от 1 до 40 символов.");
        QTest::newRow("empty name") << "" << kVless << 0 << nameError;
        QTest::newRow("blank name") << "   " << kVless << 0 << nameError;
        // Two spaces are trimmed to nothing, so the size rule answers before the kind of key is
        // looked at.
        QTest::newRow("empty secret") << "Резерв" << "  " << 0 << "Ссылка или ключ имеют неверный размер.";
        const QString kindError = QStringLiteral("Нужна HTTPS-ссылка подписки или ключ VLESS, Shadowsocks либо Hysteria2.");
        QTest::newRow("plain http") << "Резерв" << "http://sub.example/x" << 0 << kindError;
        QTest::newRow("trojan only") << "Резерв" << "trojan://pw@host.example:443" << 0 << kindError;
        // HTTPS by itself is not enough: an address with a user name and password in it is turned
        // down with the same message as an unsupported kind.
        QTest::newRow("https with user") << "Резерв" << "https://u:p@sub.example/x" << 0 << kindError;
        // The input is valid, and the ten seeded sources are what makes it fail: the limit is
        // checked when an eleventh is saved.
        QTest::newRow("eleventh source") << "Резерв" << kVless << 10 << "Можно сохранить не больше 10 источников.";
    }
    // A refusal must leave everything as it was: the dialog open with its message, the stored list
    // unchanged byte for byte, and no source made active.
    void addDialogRejects()
    {
        QFETCH(QString, name);
        QFETCH(QString, secret);
        QFETCH(int, saved);
        QFETCH(QString, error);
        Fixture f;
        QVERIFY(f.server);
        seedSources(f, saved);
        // Taken after seeding and before the screen opens, so a rewrite of the list by the screen
        // itself would also show up.
        const QString before = f.stored(ExternalConnectionService::kSourcesKey);
        ProfileScreen screen;
        openAndSettle(screen);
        QTRY_COMPARE(screen.sources().size(), saved);
        QPointer<AddConnectionSourceDialog> dialog = openAddDialog(screen);
        QVERIFY(dialog);
        typeInto(dialog->findChild<QLineEdit *>(QStringLiteral("external-source-name")), name);
        typeInto(dialog->findChild<QLineEdit *>(QStringLiteral("external-source-secret")), secret);
        dialog->findChild<QPushButton *>(QStringLiteral("external-source-save"))->click();
        // Ends as soon as the dialog closes or shows the message. If the input were accepted by
        // mistake, the wait would stop at once and the next line would report the closed dialog,
        // without touching a deleted object.
        QTRY_VERIFY(!dialog || dialog->errorText() == error);
        QVERIFY(dialog);
        QCOMPARE(dialog->errorText(), error);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("external-source-error"))->isVisible());
        QCOMPARE(f.stored(ExternalConnectionService::kSourcesKey), before);
        QVERIFY(!f.home.secrets->values.contains(ExternalConnectionService::kActiveKey));
        dialog->reject();
        QTRY_VERIFY(!dialog);
        QCOMPARE(screen.sources().size(), saved);
    }

    void addDialogFields()
    {
        Fixture f;
        QVERIFY(f.server);
        ProfileScreen screen;
        openAndSettle(screen);
        QPointer<AddConnectionSourceDialog> dialog = openAddDialog(screen);
        QVERIFY(dialog);
        // The name is cut at 40 characters by the field itself.
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("external-source-name"));
        // One character over the limit: of 41 typed, 40 stay, and the counter shows the length
        // after the cut.
        typeInto(name, QString(41, QLatin1Char('n')));
        QCOMPARE(name->text().size(), 40);
        QCOMPARE(labelText(*dialog, "external-source-name-counter"), QStringLiteral("40/40"));

        // The eye shows the keys as several lines and hides them again without losing them.
        auto *eye = dialog->findChild<QToolButton *>(QStringLiteral("external-source-secret-toggle"));
        QCOMPARE(eye->toolTip(), QStringLiteral("Показать"));
        typeInto(dialog->findChild<QLineEdit *>(QStringLiteral("external-source-secret")), kVless);
        eye->click();
        QVERIFY(!dialog->isSecretHidden());
        QCOMPARE(eye->toolTip(), QStringLiteral("Скрыть"));
        auto *text = dialog->findChild<QPlainTextEdit *>(QStringLiteral("external-source-secret-text"));
        QVERIFY(text->isVisible());
        QCOMPARE(text->toPlainText(), kVless);
        // Three lines with the first key repeated at the end. The repetition has to survive in the
        // text, but the saved source counts it once, hence "2 ключа" at the end.
        text->setPlainText(kVless + QStringLiteral("\n") + kVless2 + QStringLiteral("\n") + kVless);
        // Hiding moves several lines out of view and showing brings them back. A single-line field
        // cannot keep line breaks as such, so this round trip guards against keys running
        // together.
        eye->click();
        QVERIFY(dialog->isSecretHidden());
        eye->click();
        QCOMPARE(text->toPlainText(), kVless + QStringLiteral("\n") + kVless2 + QStringLiteral("\n") + kVless);
        dialog->findChild<QPushButton *>(QStringLiteral("external-source-save"))->click();
        QTRY_VERIFY(!dialog);
        QTRY_COMPARE(screen.sources().size(), 1);
        QCOMPARE(screen.sources().first().name, QString(40, QLatin1Char('n')));
        QTRY_VERIFY(tile(screen, screen.sources().first().id));
        QCOMPARE(tile(screen, screen.sources().first().id)->subtitle(), QStringLiteral("Ключи · 2 ключа"));
    }

    // Signing out changes the route, so the screen has to live in a view of the router here rather
    // than stand alone as in the other tests.
    void signOut()
    {
        Fixture f;
        QVERIFY(f.server);
        seedSources(f, 1);
        QWidget window;
        window.resize(900, 1400);
        auto *view = appRouter().createView(&window);
        // The view is a plain child without a layout, so it does not follow the window's size and
        // has to be given it.
        view->resize(window.size());
        window.show();
        awaitTask(appRouter().go(QStringLiteral("/profile")));
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/profile"));
        // Turns null when the router drops the page, which the test later waits for as proof that
        // the signed-in screen does not linger behind the login page.
        QPointer<ProfileScreen> screen = window.findChild<ProfileScreen *>();
        QVERIFY(screen);
        QTRY_VERIFY(!screen->isLoading());

        // Cancel comes first, while there is still a session to keep; after the confirmation the
        // menu is gone.
        for (const char *button : {"dialogCancel", "dialogConfirm"}) {
            child<QAbstractButton>(*screen, "profileMenuLogout")->click();
            QPointer<QDialog> confirm = screen->findChild<QDialog *>(QStringLiteral("logoutDialog"));
            QVERIFY(confirm);
            QCOMPARE(labelText(*confirm, "dialogTitle"), QStringLiteral("Выйти из аккаунта?"));
            QCOMPARE(labelText(*confirm, "dialogText"), QStringLiteral("Вы сможете войти заново через Telegram."));
            QCOMPARE(confirm->findChild<QPushButton *>(QStringLiteral("dialogConfirm"))->text(), QStringLiteral("Выйти"));
            confirm->findChild<QPushButton *>(QString::fromLatin1(button))->click();
            QTRY_VERIFY(!confirm);
            if (QByteArray(button) == "dialogCancel") {
                // Gives a sign-out wrongly started by the cancel button the chance to run before
                // the route and the token are checked.
                QCoreApplication::processEvents();
                QCOMPARE(appRouter().currentPath(), QStringLiteral("/profile"));
                QCOMPARE(f.stored(AuthSessionStorage::kAccessTokenKey), QStringLiteral("access-1"));
            }
        }
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/login"));
        QTRY_VERIFY(!screen);
        // Checked only after the route has changed, which is the sign of a completed sign-out. The
        // tokens and the user id go, while the device id and the saved sources stay.
        QVERIFY(!f.home.secrets->values.contains(AuthSessionStorage::kAccessTokenKey));
        QVERIFY(!f.home.secrets->values.contains(AuthSessionStorage::kRefreshTokenKey));
        QVERIFY(!StorageService::read("user_id"));
        QCOMPARE(f.stored(AuthSessionStorage::kDeviceIdKey), QStringLiteral("install.device-1"));
        // The user's own sources stay on the device.
        QCOMPARE(awaitValue(ExternalConnectionService::instance().loadSources()).size(), 1);
    }

    // A secure store that cannot delete the tokens does not keep the user
    // signed in: the sign-out completes and says what stayed.
    void signOutSaysWhatItCouldNotClear()
    {
        Fixture f;
        QVERIFY(f.server);
        QWidget window;
        auto *view = appRouter().createView(&window);
        view->resize(900, 1400);
        window.resize(900, 1400);
        window.show();
        awaitTask(appRouter().go(QStringLiteral("/profile")));
        QPointer<ProfileScreen> screen = window.findChild<ProfileScreen *>();
        QVERIFY(screen);
        QTRY_VERIFY(!screen->isLoading());
        // Switched on after the profile has loaded, so that the fault meets the sign-out and
        // nothing before it.
        f.home.secrets->failing = FailingSecretStore::Remove;
        // Restricting the failure to the access token shows that one failed deletion does not stop
        // the others: the refresh token is still expected to be removed.
        f.home.secrets->failingKeys = {QString::fromLatin1(AuthSessionStorage::kAccessTokenKey)};
        child<QAbstractButton>(*screen, "profileMenuLogout")->click();
        QPointer<QDialog> confirm = screen->findChild<QDialog *>(QStringLiteral("logoutDialog"));
        QVERIFY(confirm);
        confirm->findChild<QPushButton *>(QStringLiteral("dialogConfirm"))->click();
        QTRY_VERIFY(!confirm);
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/login"));
        // Searched from the window, as the profile screen is being replaced; the message has to
        // outlive the page that caused it.
        QTRY_COMPARE(snackText(window),
                     QStringLiteral("Вы вышли из аккаунта, но хранилище паролей не ответило: не удалось стереть ключи входа."));
        // The log entry has to carry both facts: why the session was cleared and that the secure
        // store did not delete everything.
        const Json cleared{{"reason", "manual_logout"}, {"secureDeleteSucceeded", false}};
        QVERIFY(loggedEventData(QStringLiteral("api.auth.cleared")).contains(cleared));
        QVERIFY(!StorageService::read("user_id"));
        QVERIFY(!f.home.secrets->values.contains(AuthSessionStorage::kRefreshTokenKey));
    }

    void launchAtStartupSwitch()
    {
        Fixture f;
        QVERIFY(f.server);
        // Has to exist before the screen reads the current state, or the real autostart folder of
        // the user would be read and written.
        TemporaryConfigHome config;
        LaunchAtStartup::setup(QStringLiteral("Velinor"), QStringLiteral("/opt/velinor/velinor"));
        // The file name is the application name passed to setup(), so the two have to change
        // together.
        const QString entry = config.path() + QStringLiteral("/autostart/Velinor.desktop");

        ProfileScreen screen;
        openAndSettle(screen);
        auto *toggle = child<ToggleSwitch>(screen, "profile-startup-switch");
        QVERIFY(toggle);
        QVERIFY(!toggle->value());
        QTest::mouseClick(toggle, Qt::LeftButton);
        // Both the switch and the file are checked, since a switch that moves without writing the
        // entry would be wrong.
        QTRY_VERIFY(toggle->value());
        QVERIFY(QFile::exists(entry));
        QVERIFY(screen.launchAtStartup());
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The program path is expected in quotes, which keeps a path with spaces in one piece on
        // the Exec line.
        QVERIFY(file.readAll().contains("Exec=\"/opt/velinor/velinor\""));
        file.close();

        // A tap elsewhere on the row asks for the other value.
        QTest::mouseClick(child<QAbstractButton>(screen, "profileMenuStartup"), Qt::LeftButton, {}, QPoint(80, 20));
        QTRY_VERIFY(!toggle->value());
        QVERIFY(!QFile::exists(entry));

        // A registered entry is read when the screen opens.
        QVERIFY(LaunchAtStartup::enable());
        // A second screen is built because the state is read on opening; the first one is not told
        // about an entry made behind its back.
        ProfileScreen again;
        openAndSettle(again);
        QTRY_VERIFY(child<ToggleSwitch>(again, "profile-startup-switch")->value());
    }

    // When registering fails, the switch has to go back to off, matching what is really on disk.
    void launchAtStartupFailureKeepsSwitch()
    {
        Fixture f;
        QVERIFY(f.server);
        TemporaryConfigHome config;
        // A file where the folder should be: the entry cannot be written.
        QFile blocker(config.path() + QStringLiteral("/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        LaunchAtStartup::setup(QStringLiteral("Velinor"), QStringLiteral("/opt/velinor/velinor"));
        ProfileScreen screen;
        openAndSettle(screen);
        auto *toggle = child<ToggleSwitch>(screen, "profile-startup-switch");
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_VERIFY(!toggle->value());
        QVERIFY(!screen.launchAtStartup());
    }

    void aboutShowsVersionAndYear()
    {
        Fixture f;
        QVERIFY(f.server);
        // The clock takes microseconds, hence milliseconds times 1000. The text has no zone and is
        // read as local time; a date in the middle of the year gives 2031 in any zone. A year far
        // from the present shows that the label follows the clock and is not fixed.
        Clock::setNowForTesting(QDateTime::fromString(QStringLiteral("2031-06-01T12:00:00"), Qt::ISODate).toMSecsSinceEpoch() * 1000);
        ProfileScreen screen;
        openAndSettle(screen);
        child<QAbstractButton>(screen, "profileMenuAbout")->click();
        QPointer<QDialog> about = screen.findChild<QDialog *>(QStringLiteral("aboutDialog"));
        QVERIFY(about);
        QCOMPARE(labelText(*about, "aboutLegal"), QStringLiteral("© 2031 Velinor"));
        QCOMPARE(labelText(*about, "aboutVersion"),
                 QStringLiteral("Версия ") + ApiService::packageVersionAndBuild().first);
        about->findChild<QPushButton *>(QStringLiteral("aboutClose"))->click();
        QTRY_VERIFY(!about);
    }

    // A manual check shows its outcome over the screen; an offered update
    // starts its transfer instead.
    void manualUpdateCheck_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<QString>("snack");
        QTest::newRow("up to date") << "1.0.0" << "У вас последняя версия";
        // A version that is not a number counts as a failed check, not as "up to date", so the
        // user is asked to try again.
        QTest::newRow("unreadable version") << "one"
                                            << "Не удалось проверить обновление. Проверьте интернет и повторите.";
        QTest::newRow("update offered") << "1.0.1" << QString();
    }
    void manualUpdateCheck()
    {
        QFETCH(QString, serverVersion);
        QFETCH(QString, snack);
        Fixture f;
        QVERIFY(f.server);
        // Fixes the installed version, so the rows do not depend on the version the tests were
        // built with: 1.0.0 equals the first row and is older than the 1.0.1 of the last.
        ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("1.0.0"), QStringLiteral("1")));
        const QByteArray file = FakeUpdate::payload(4096);
        // The same bytes are served and used to build the manifest, so the description and the
        // download match and the transfer can reach its ready phase.
        FakeUpdate::serveFiles(*f.server, file);
        const QString url = httpsUrl(QStringLiteral("127.0.0.1"), f.server->port()).toString() + FakeUpdate::kFilePath;
        const Json manifest = FakeUpdate::manifest(serverVersion, url, file);
        f.server->on("GET", "/api/app/version", [manifest](const RecordedRequest &) { return FakeReply::json(manifest); });
        ProfileScreen screen;
        openAndSettle(screen);
        child<QAbstractButton>(screen, "profileMenuUpdates")->click();
        if (snack.isEmpty()) {
            // The longer limit covers the check and the whole download. A ready transfer with no
            // snack bar shows that the offer was taken up silently.
            QTRY_COMPARE_WITH_TIMEOUT(UpdateTransfer::instance().progress().value().phase, UpdatePhase::ready, 20000);
            QCOMPARE(snackText(screen), QString());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(snackText(screen), snack, 20000);
            // The two other outcomes must not start a transfer.
            QCOMPARE(UpdateTransfer::instance().progress().value().phase, UpdatePhase::idle);
        }
    }

    void refreshReloadsProfileOnly()
    {
        Fixture f;
        QVERIFY(f.server);
        ProfileScreen screen;
        openAndSettle(screen);
        QCOMPARE(f.server->count(QStringLiteral("/api/me")), 1);
        // The handler reads this member at the next request, so no new route has to be registered.
        f.profile["subscription"]["username"] = "maria";
        child<QToolButton>(screen, "profileRefresh")->click();
        // The click has to enter the loading state before it returns. Otherwise the wait below
        // could succeed at once, with the old profile still shown.
        QVERIFY(screen.isLoading());
        QTRY_VERIFY(!screen.isLoading());
        // Exactly one more request: the refresh neither skips the backend nor asks it twice.
        QCOMPARE(f.server->count(QStringLiteral("/api/me")), 2);
        QCOMPARE(labelText(screen, "subscriptionTitle"), QStringLiteral("Velinor · maria"));
    }

    void screenClosedDuringLoad()
    {
        Fixture f;
        QVERIFY(f.server);
        // Takes the place of the fixture's answer with one that is held back, which keeps the load
        // open for as long as the test needs.
        f.server->on("GET", "/api/me", [](const RecordedRequest &) {
            FakeReply reply = FakeReply::json(activeProfile());
            reply.held = true;
            return reply;
        });
        // Created with new so that it can be destroyed in the middle of its load. Deleting it here
        // is the point of the test: the pending work must not reach into the deleted screen.
        auto *screen = new ProfileScreen;
        screen->show();
        // Without this wait the screen could be deleted before its request had even arrived, and
        // the late reply would not be exercised.
        QTRY_COMPARE(f.server->heldCount(QStringLiteral("/api/me")), 1);
        delete screen;
        // The profile comes in after the screen has gone and lands on nothing:
        // the read logs its success as it returns to the screen's load.
        const qsizetype reads = loggedEventData(QStringLiteral("api.get_me.success")).size();
        QCOMPARE(f.server->releaseHeld(), 1);
        QTRY_VERIFY(loggedEventData(QStringLiteral("api.get_me.success")).size() > reads);
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in a source
// file; without it the class would lack its meta-object code and the program would not link.
VELINOR_TEST(TstProfileScreen)
#include "tst_profile_screen.moc"
