/*
 * Drives the plans, payment, dashboard and referral screens as a user would, against a scripted
 * local backend, and reads the results back from their named child widgets. A typical test makes a
 * home and a backend, scripts the replies, shows a screen, waits for its loading to end and then
 * checks texts, clicks and recorded requests. The replies must be scripted before the screen is
 * shown, because showing it starts the loading. The clock, the router and the URL launcher are
 * shared by the process, so tests reset the clock, host the router's view and install a fake
 * launcher where they need one.
 */
#include "app/routes.h"
#include "core/clock.h"
#include "core/router.h"
#include "core/theme.h"
#include "platform/clipboard.h"
#include "screens/account/account_widgets.h"
#include "screens/account/dashboard_screen.h"
#include "screens/account/payment_screen.h"
#include "screens/account/plans_screen.h"
#include "screens/account/referral_screen.h"
#include "services/api_service.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "support/held_ports.h"
#include "support/test_runner.h"
#include "widgets/velinor_dialog.h"
#include "support/account_backend.h"
#include "support/await.h"
#include "support/fake_url_launcher.h"
#include "support/widget_checks.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTcpServer>
#include <QToolButton>
#include <QTest>

using namespace std::chrono_literals;

// Qt needs this before Json can be a test data column or be fetched with QFETCH. It has to stand
// at global scope, ahead of the first use.
Q_DECLARE_METATYPE(Json)

namespace {

QString textOf(const QWidget *root, const char *name)
{
    const auto *label = root ? root->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
    return label ? label->text() : QStringLiteral("<none>");
}

// isVisibleTo asks whether the widget would be visible if the root were, so the answer does not
// depend on the state of the window around it. A child that does not exist counts as not shown.
bool shown(const QWidget *root, const char *name)
{
    const auto *widget = root ? root->findChild<QWidget *>(QString::fromLatin1(name)) : nullptr;
    return widget && widget->isVisibleTo(root);
}

// One tariff in the backend's form. The name repeats the id and the badge is blank; tests that
// need other values change the returned object.
Json plan(const char *id, qint64 days, double rub, double usdt, bool best = false)
{
    return Json{{"id", id}, {"name", id}, {"days", days}, {"price_rub", rub}, {"price_usdt", usdt}, {"badge", ""},
                {"best", best}};
}

// The ids in the order in which the screen holds its plans, so a comparison checks the sorting and
// the filtering together.
QStringList cardIds(const PlansScreen &screen)
{
    QStringList ids;
    for (const PlanModel &p : screen.plans())
        ids << p.id;
    return ids;
}

// Searches all widgets of the application, since the dialog need not be a child of the screen
// under test, and may turn up after that screen is gone. Hidden dialogs are left out, so one that
// is closed but not yet deleted does not count.
QList<VelinorDialog *> successDialogs()
{
    QList<VelinorDialog *> found;
    for (QWidget *top : QApplication::allWidgets())
        if (auto *dialog = qobject_cast<VelinorDialog *>(top))
            if (dialog->objectName() == QLatin1String("paymentSuccessDialog") && dialog->isVisible())
                found << dialog;
    return found;
}

// A router view on a hidden host, so navigation can be read back.
struct RouterHost {
    QWidget host;
    RouterHost() { appRouter().createView(&host); }
};

// Saves beside the test program and makes the folder when needed. The result is that of the save,
// so a picture that could not be written fails the test.
bool saveShot(QWidget &widget, const QString &name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// After the home (which resets the clock): 5 seconds of polling become 250 ms.
void fastPolls() { Clock::setDelayScaleForTesting(0.05); }

} // namespace

// Most screens live on the stack and go at the end of their test. Those that a test deletes
// midway, or that may go when the router moves on, are made with new; a QPointer tells whether
// such a screen still exists.
class TstAccountScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:

    // Reset on both sides of each test, so the shortened delays of fastPolls do not leak into a
    // test that counts on normal ones.
    void init() { Clock::resetForTesting(); }
    void cleanup() { Clock::resetForTesting(); }

    // ---- plans ----

    void money_data()
    {
        // Prices carry at most one decimal, and a zero decimal is dropped: 2.04 becomes 2.0 and is
        // shown as "2". The row with float noise computes about 0.6000000000000005, which has to
        // come out as "0.6".
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("one decimal") << 2.2 << "2.2";
        QTest::newRow("whole") << 6.0 << "6";
        QTest::newRow("rounds to whole") << 2.04 << "2";
        QTest::newRow("float noise") << 6.6000000000000005 - 6.0 << "0.6";
        QTest::newRow("large") << 1800.0 << "1800";
    }
    void money()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(PlansScreen::_money(value), text);
    }

    void builtInPrices_data()
    {
        // The crossed-out price is what the same number of days costs at the 30-day rate. For 365
        // days, 200 × 365 / 30 is 2433.33, shown as 2433 ₽, and the saving over 1800 is 633 ₽. In
        // USDT, 2.2 × 365 / 30 is 26.77, shown as 26.8, which leaves 6.8. The 30-day plan is the
        // reference and has nothing to be compared with.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("price");
        QTest::addColumn<QString>("meta");
        QTest::addColumn<QString>("compareAt"); // empty: none shown
        QTest::addColumn<QString>("saving");
        QTest::newRow("card 90") << "card" << "3m" << "550 ₽" << "6 USDT · 90 дней" << "600 ₽" << "выгода 50 ₽";
        QTest::newRow("card 365") << "card" << "12m" << "1800 ₽" << "20 USDT · 365 дней" << "2433 ₽" << "выгода 633 ₽";
        QTest::newRow("card 30") << "card" << "month" << "200 ₽" << "2.2 USDT · 30 дней" << "" << "";
        QTest::newRow("sbp is roubles") << "sbp" << "6m" << "1000 ₽" << "11 USDT · 180 дней" << "1200 ₽" << "выгода 200 ₽";
        QTest::newRow("usdt 30") << "oxapay" << "month" << "2.2 USDT" << "200 ₽ · 30 дней" << "" << "";
        QTest::newRow("usdt 90") << "oxapay" << "3m" << "6 USDT" << "550 ₽ · 90 дней" << "6.6 USDT" << "выгода 0.6 USDT";
        QTest::newRow("usdt 365") << "oxapay" << "12m" << "20 USDT" << "1800 ₽ · 365 дней" << "26.8 USDT"
                                  << "выгода 6.8 USDT";
    }
    void builtInPrices()
    {
        QFETCH(QString, method);
        QFETCH(QString, id);
        QFETCH(QString, price);
        QFETCH(QString, meta);
        QFETCH(QString, compareAt);
        QFETCH(QString, saving);
        BackendTestHome home;
        AccountBackend backend(home);
        QVERIFY(backend.isRunning());
        // An empty list is a valid reply without a usable plan, so the screen falls back to its
        // built-in tariffs, which the rows describe.
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array())});
        PlansScreen screen;
        screen.resize(480, 900);
        screen.show();
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(cardIds(screen), (QStringList{"month", "3m", "6m", "12m"}));

        // The method is chosen before the plan, as the price, the small line under it and the
        // comparison all depend on it. The card is looked up again after both clicks.
        QTest::mouseClick(screen.methodButton(method), Qt::LeftButton);
        QCOMPARE(screen.method(), method);
        QVERIFY(screen.methodButton(method)->isChosen());
        QTest::mouseClick(screen.planCard(id), Qt::LeftButton);
        QCOMPARE(screen.selectedPlan()->id, id);

        _PlanCard *card = screen.planCard(id);
        QCOMPARE(textOf(card, "planPrice"), price);
        QCOMPARE(textOf(card, "planMeta"), meta);
        // Visibility is checked in both directions, so a 30-day card that showed a comparison
        // would fail as surely as a longer one without it.
        QCOMPARE(shown(card, "planCompareAt"), !compareAt.isEmpty());
        QCOMPARE(shown(card, "planSaving"), !saving.isEmpty());
        if (!compareAt.isEmpty()) {
            QCOMPARE(textOf(card, "planCompareAt"), compareAt);
            // The old price must be struck through; without the line it would read as a second
            // price to pay.
            QVERIFY(card->findChild<QLabel *>("planCompareAt")->font().strikeOut());
            QCOMPARE(textOf(card, "planSaving"), saving);
        }
        QVERIFY(shown(card, "planCheck"));
        // The button repeats the selected card's price, so the card and the button must have
        // followed both clicks.
        QCOMPARE(screen.findChild<QPushButton *>("payButton")->text(), QStringLiteral("Оплатить ") + price);
    }

    void switchingToUsdtChangesEveryPrice()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        // A server error leads to the same built-in tariffs as an empty list.
        backend.server->script("GET", "/api/plans", {FakeReply::error(500)});
        PlansScreen screen;
        screen.resize(700, 900);
        screen.show();
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(textOf(screen.planCard("3m"), "planPrice"), QStringLiteral("550 ₽"));
        QTest::mouseClick(screen.methodButton("oxapay"), Qt::LeftButton);
        QCOMPARE(textOf(screen.planCard("month"), "planPrice"), QStringLiteral("2.2 USDT"));
        QCOMPARE(textOf(screen.planCard("3m"), "planPrice"), QStringLiteral("6 USDT"));
        QCOMPARE(textOf(screen.planCard("3m"), "planCompareAt"), QStringLiteral("6.6 USDT"));
        QCOMPARE(textOf(screen.planCard("6m"), "planPrice"), QStringLiteral("11 USDT"));
        // No card was clicked, so the button shows the price of the 30-day plan, which is selected
        // from the start.
        QCOMPARE(screen.findChild<QPushButton *>("payButton")->text(), QStringLiteral("Оплатить 2.2 USDT"));
        // Badges and the hit chip stay; the 30-day card keeps an empty chip row.
        QCOMPARE(textOf(screen.planCard("12m"), "planBadge"), QStringLiteral("-25%"));
        QVERIFY(shown(screen.planCard("12m"), "planHit"));
        QVERIFY(!shown(screen.planCard("month"), "planBadge"));
        // The row keeps its 20 pixels even with no chip in it.
        QCOMPARE(screen.planCard("month")->findChild<QWidget *>("planChips")->height(), 20);
    }

    void compareAtThreshold_data()
    {
        // The expected result shares its name with the helper shown(), which it hides inside the
        // test function; that does no harm there, as the test does not call the helper.
        QTest::addColumn<double>("price");
        QTest::addColumn<bool>("shown");
        // Reference: 100 ₽ for 30 days, so 60 days compare at 200 ₽.
        QTest::newRow("saving above 4 %") << 192.0 << true;
        // Against 200 ₽ this saves 7 ₽, about 3.6 % of its own price, while 192 ₽ saves 8 ₽, about
        // 4.2 % of its own price. The two rows therefore enclose the limit from both sides.
        QTest::newRow("saving of 4 % or less") << 193.0 << false;
        QTest::newRow("dearer than monthly") << 250.0 << false;
    }
    void compareAtThreshold()
    {
        QFETCH(double, price);
        QFETCH(bool, shown);
        PlanModel reference = PlanModel::fromJson(plan("m", 30, 100, 1));
        PlanModel longer = PlanModel::fromJson(plan("l", 60, price, 2));
        QCOMPARE(_PlanCard::_compareAtPrice(longer, reference, "card").has_value(), shown);
        // The reference compared with itself must give nothing, or the 30-day card would show its
        // own price crossed out.
        QVERIFY(!_PlanCard::_compareAtPrice(reference, reference, "card"));
        // A reference plan without a price gives no comparison at all.
        PlanModel free = PlanModel::fromJson(plan("m", 30, 0, 0));
        // With a reference of 0 ₽ the price to compare with would be 0 as well, so no comparison
        // is made.
        QVERIFY(!_PlanCard::_compareAtPrice(longer, free, "card"));
    }

    void backendPlans_data()
    {
        // Each row gives a raw reply, the ids that should remain in order, and the plan selected
        // at first. Raw bytes are used so that replies of the wrong shape, or that are not JSON at
        // all, can be sent too.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("selected");
        const QStringList builtIn{"month", "3m", "6m", "12m"};
        auto body = [](const Json &j) { return QByteArray::fromStdString(j.dump()); };
        // Plans without a positive number of days are dropped. Here that empties the list, and the
        // built-in tariffs take its place.
        QTest::newRow("all zero days") << body(Json::array({plan("a", 0, 1, 1), plan("b", 0, 2, 2)})) << builtIn << "month";
        // Five entries go in and two stay: the empty id, the missing id and the negative days are
        // dropped. The rest is sorted by days, so x with 20 comes before y with 60. With no
        // "month" and no best plan, the first one is selected.
        QTest::newRow("missing ids skipped, shortest chosen")
            << body(Json::array({plan("", 30, 1, 1), plan("y", 60, 2, 2), Json{{"name", "no id"}, {"days", 10}},
                                 plan("z", -5, 3, 3), plan("x", 20, 1, 1)}))
            << QStringList{"x", "y"} << "x";
        // The plan marked best is selected although a shorter one stands before it.
        QTest::newRow("best without month") << body(Json::array({plan("q", 90, 5, 5, true), plan("p", 30, 2, 2)}))
                                            << QStringList{"p", "q"} << "q";
        // The id "month" takes precedence over the best mark, which gives the order of choice:
        // month, best, then the shortest.
        QTest::newRow("month wins over best") << body(Json::array({plan("q", 90, 5, 5, true), plan("month", 30, 2, 2)}))
                                              << QStringList{"month", "q"} << "month";
        // A price of the wrong type spoils the whole reply and not just its plan, so the built-in
        // tariffs are shown.
        QTest::newRow("price as text") << QByteArray("[{\"id\":\"m\",\"days\":30,\"price_rub\":\"200\"}]") << builtIn
                                       << "month";
        QTest::newRow("not a list") << QByteArray("{\"plans\":[]}") << builtIn << "month";
        QTest::newRow("html") << QByteArray("<html>") << builtIn << "month";
    }
    void backendPlans()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, ids);
        QFETCH(QString, selected);
        BackendTestHome home;
        AccountBackend backend(home);
        backend.server->script("GET", "/api/plans", {FakeReply::text(reply, "application/json")});
        PlansScreen screen;
        screen.show();
        // Checked straight after show, before the event loop has run, so the reply cannot have
        // arrived yet. The refresh control is off meanwhile, which keeps a second load from
        // starting.
        QVERIFY(screen.isLoading());
        QVERIFY(shown(&screen, "plansLoading"));
        QVERIFY(!screen.findChild<QToolButton *>("plansRefresh")->isEnabled());
        QTRY_VERIFY(!screen.isLoading());
        QVERIFY(!shown(&screen, "plansLoading"));
        QCOMPARE(cardIds(screen), ids);
        QCOMPARE(screen.selectedPlan()->id, selected);
        // The selection has to be visible on the card as well as held by the screen.
        QVERIFY(screen.planCard(selected)->isSelected());
    }

    void selectionSurvivesReload()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        // The second reply changes the price of y and turns the order round. A selection kept by
        // position would end up on another plan, and one kept as an old copy would still show 20.
        backend.server->script("GET", "/api/plans",
                               {FakeReply::json(Json::array({plan("month", 30, 2, 2), plan("y", 365, 20, 20)})),
                                FakeReply::json(Json::array({plan("y", 365, 19, 19), plan("month", 30, 2, 2)}))});
        PlansScreen screen;
        screen.show();
        QTRY_VERIFY(!screen.isLoading());
        screen.selectPlan("y");
        QTest::mouseClick(screen.findChild<QToolButton *>("plansRefresh"), Qt::LeftButton);
        QTRY_COMPARE(backend.server->count("/api/plans"), 2);
        // The count reaches 2 when the request comes in, which is before its reply has been
        // applied. Waiting for the new price makes sure the second list is in place before the
        // checks that follow.
        QTRY_COMPARE(screen.selectedPlan()->priceRub, 19.0);
        QCOMPARE(screen.selectedPlan()->id, QStringLiteral("y"));
        QCOMPARE(cardIds(screen), (QStringList{"month", "y"}));
    }

    void payLeadsToPayment_data()
    {
        // A missing address keeps the invoice id and leads to the support bot. An address or id of
        // the wrong type discards the whole reply: both the address and the id fall back, as they
        // do after a server error.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("url"); // "support": the support bot link
        QTest::addColumn<QString>("invoiceId");
        QTest::newRow("invoice") << QByteArray("{\"payment_url\":\"https://pay.example/i/1\",\"invoice_id\":\"inv-1\"}")
                                 << 200 << "https://pay.example/i/1" << "inv-1";
        QTest::newRow("no url") << QByteArray("{\"invoice_id\":\"inv-2\"}") << 200 << "support" << "inv-2";
        QTest::newRow("url not text") << QByteArray("{\"payment_url\":5,\"invoice_id\":\"inv-3\"}") << 200 << "support"
                                      << "demo";
        QTest::newRow("id not text") << QByteArray("{\"payment_url\":\"https://pay.example/i/4\",\"invoice_id\":4}")
                                     << 200 << "support" << "demo";
        QTest::newRow("server error") << QByteArray("{\"error\":\"x\"}") << 500 << "support" << "demo";
        QTest::newRow("a list") << QByteArray("[]") << 200 << "support" << "demo";
    }
    void payLeadsToPayment()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, url);
        QFETCH(QString, invoiceId);
        // The mark is replaced here, so the data rows need not repeat the link that AccountUi
        // gives.
        if (url == QLatin1String("support"))
            url = AccountUi::supportBotLink();
        BackendTestHome home;
        AccountBackend backend(home);
        RouterHost router;
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array())});
        FakeReply invoice = FakeReply::text(reply, "application/json", status);
        // Keeps the invoice on its way long enough for the checks below to find the screen still
        // paying.
        invoice.delay = 150ms;
        backend.server->script("POST", "/api/create_invoice", {invoice});
        PlansScreen screen;
        screen.show();
        QTRY_VERIFY(!screen.isLoading());
        screen.chooseMethod("sbp");
        screen.selectPlan("3m");
        auto *pay = screen.findChild<QPushButton *>("payButton");
        QTest::mouseClick(pay, Qt::LeftButton);
        QVERIFY(screen.isPaying());
        QVERIFY(!pay->isEnabled());
        // Called directly because the disabled button would swallow a click. The returned task is
        // held in a variable so that it lives to the end of the test; the request count below
        // shows that it sent nothing.
        auto second = screen._pay(); // a second press while paying sends nothing
        Q_UNUSED(second);
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/payment"));
        QCOMPARE(backend.server->count("/api/create_invoice"), 1);
        // Compares the whole body, so both the chosen plan and the chosen method must have gone
        // out, with no other field.
        QCOMPARE(backend.server->requests("/api/create_invoice").first().body,
                 QByteArray("{\"plan_id\":\"3m\",\"method\":\"sbp\"}"));
        // The router carries the values to the next screen. The days come from the selected plan
        // (3m is 90) and not from the reply.
        const QVariantMap extra = appRouter().currentExtra();
        QCOMPARE(extra.value("url").toString(), url);
        QCOMPARE(extra.value("invoice_id").toString(), invoiceId);
        QCOMPARE(extra.value("method").toString(), QStringLiteral("sbp"));
        QCOMPARE(extra.value("days").toInt(), 90);
        // The router's current page must really be the payment screen, built from these values;
        // the path alone would not show that.
        auto *payment = qobject_cast<PaymentWebviewScreen *>(appRouter().view()->currentWidget());
        QVERIFY(payment);
        QCOMPARE(payment->url(), url);
        QCOMPARE(payment->days(), 90);
    }

    // ---- payment ----

    void pageAddress_data()
    {
        // An address is kept when it is https, has a host and has no user part. The others are
        // replaced by the support bot link and so do not reach the system's URL launcher.
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("kept");
        QTest::newRow("https") << "https://pay.example/i/1?x=2" << true;
        // QUrl turns the scheme into lower case, so this address is kept and still passes the
        // later comparison with "https".
        QTest::newRow("upper-case scheme") << "HTTPS://pay.example/i/1" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("http") << "http://pay.example/i/1" << false;
        QTest::newRow("telegram") << "tg://resolve?domain=x" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        // In such an address the text before the @ is a user name and the host comes after it,
        // which is easily misread.
        QTest::newRow("user part") << "https://user@pay.example/" << false;
        QTest::newRow("no host") << "https:///path" << false;
    }
    void pageAddress()
    {
        QFETCH(QString, url);
        QFETCH(bool, kept);
        BackendTestHome home;
        AccountBackend backend(home);
        // An inactive profile that stays the same keeps the checks running without a success while
        // the test looks at the launcher.
        backend.profile(accountProfile(false, QString(), 0));
        auto launcher = FakeUrlLauncher::install();
        PaymentWebviewScreen screen(url, "card", 30);
        screen.show();
        QTRY_COMPARE(launcher->requested.size(), 1);
        const QUrl expected = kept ? QUrl(url) : QUrl(AccountUi::supportBotLink());
        QCOMPARE(launcher->opened, QList<QUrl>{expected});
        QCOMPARE(launcher->opened.first().scheme(), QStringLiteral("https"));
        // "Открыть снова" opens the same page again.
        QTest::mouseClick(screen.findChild<QPushButton *>("paymentOpenAgain"), Qt::LeftButton);
        // The replaced address must be used here too: the second opening has to equal the first,
        // not the address that the screen was given.
        QTRY_COMPARE(launcher->opened, (QList<QUrl>{expected, expected}));
    }

    void methodWording_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("title");
        QTest::newRow("card") << "card" << "💳 Оплата картой";
        QTest::newRow("sbp") << "sbp" << "⚡ Оплата СБП";
        QTest::newRow("crypto") << "oxapay" << "🪙 Крипто-оплата";
        // A method that the screen does not know gets the wording for cards.
        QTest::newRow("other") << "cash" << "💳 Оплата картой";
    }
    void methodWording()
    {
        QFETCH(QString, method);
        QFETCH(QString, title);
        BackendTestHome home;
        // The screen is not shown, so no check has been counted and the chip still has its
        // starting text.
        PaymentWebviewScreen screen("https://pay.example/", method, 30);
        QCOMPARE(textOf(&screen, "paymentTitle"), title);
        QCOMPARE(textOf(&screen, "pollChipText"), QStringLiteral("Проверка #0 · каждые 5 сек"));
    }

    void paymentLandsOnce_data()
    {
        // The backend's answers before and after the payment. Success means either that an active
        // subscription's expiry moved forward or that an inactive one became active; a profile
        // with no subscription at all counts as inactive.
        QTest::addColumn<Json>("before");
        QTest::addColumn<Json>("after");
        QTest::newRow("renewal moves the expiry") << accountProfile(true, "2026-01-10T00:00:00Z", 5)
                                                  << accountProfile(true, "2026-04-10T00:00:00Z", 95);
        QTest::newRow("activation") << accountProfile(false, QString(), 0)
                                    << accountProfile(true, "2026-04-10T00:00:00Z", 90);
        QTest::newRow("no subscription before") << Json{{"user_id", 7}}
                                                << accountProfile(true, "2026-04-10T00:00:00Z", 90);
    }
    void paymentLandsOnce()
    {
        QFETCH(Json, before);
        QFETCH(Json, after);
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        RouterHost router;
        auto launcher = FakeUrlLauncher::install();
        auto *screen = new PaymentWebviewScreen("https://pay.example/i/9", "card", 90);
        // Becomes null if the screen is deleted along the way. The reply handler below relies on
        // this, and so does the final delete, which does nothing on a null pointer.
        QPointer<PaymentWebviewScreen> alive(screen);
        // The opening read and two checks see the old state; the third check
        // sees the payment. Counted by the screen's checks: with polls every
        // 250 ms the client's own limits are short, and a loaded machine may
        // make it ask again by another route.
        backend.server->on("GET", QStringLiteral("/api/me"), [alive, before, after](const RecordedRequest &) {
            return FakeReply::json(alive && alive->pollCount() >= 3 ? after : before);
        });
        screen->resize(480, 760);
        screen->show();
        QCOMPARE(textOf(screen, "pollChipText"), QStringLiteral("Проверка #0 · каждые 5 сек"));
        QTRY_COMPARE(launcher->opened, QList<QUrl>{QUrl("https://pay.example/i/9")});
        // The first counted check brings the old profile, so the number goes up without a dialog.
        // The text still says 5 seconds, because the shortened clock changes the waiting and not
        // the wording.
        QTRY_COMPARE(textOf(screen, "pollChipText"), QStringLiteral("Проверка #1 · каждые 5 сек"));
        QVERIFY(successDialogs().isEmpty());

        QTRY_COMPARE(successDialogs().size(), 1);
        // Success came with the first check that saw the new profile, and the count has stopped
        // there.
        QCOMPARE(screen->pollCount(), 3);
        QVERIFY(screen->succeeded());
        QVERIFY(!screen->isPolling());
        VelinorDialog *dialog = successDialogs().first();
        QCOMPARE(textOf(dialog, "dialogTitle"), QStringLiteral("Оплата прошла!"));
        QCOMPARE(textOf(dialog, "dialogText"), QStringLiteral("Подписка на 90 дней активирована!"));
        QCOMPARE(textOf(dialog, "paymentSuccessEmoji"), QStringLiteral("🎉"));
        // Escape does not dismiss it.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(dialog->isVisible());

        // No more checks after success, and still one dialog: three poll
        // periods of product time on, no tick has counted or sent a check.
        const int requests = backend.profileRequests();
        // The sleep goes through the same scaled clock as the polling: three periods of 5 seconds
        // take 750 ms here.
        awaitValue(Clock::sleep(PaymentWebviewScreen::kPollInterval * 3));
        QCOMPARE(screen->pollCount(), 3);
        QCOMPARE(backend.profileRequests(), requests);
        QCOMPARE(successDialogs().size(), 1);

        // The confirm button is the way on: it closes the dialog and leads to the VPN page.
        QTest::mouseClick(dialog->findChild<QPushButton *>("dialogConfirm"), Qt::LeftButton);
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
        QTRY_VERIFY(successDialogs().isEmpty());
        delete alive.data();
    }

    void unchangedSubscriptionNeverReportsPaid_data()
    {
        // In each row the profile stays the same from the first read on. Being active is therefore
        // not enough for a success; something has to change while the screen is open.
        QTest::addColumn<Json>("profile");
        QTest::addColumn<QString>("url");
        QTest::newRow("active, same expiry") << accountProfile(true, "2026-01-10T00:00:00Z", 5)
                                             << "https://pay.example/i/1";
        // Without an address the screen opens the support bot, and it keeps checking as it would
        // for a real invoice.
        QTest::newRow("active, demo invoice") << accountProfile(true, "2026-01-10T00:00:00Z", 5) << "";
        // With no expiry on either side there is nothing that could have moved forward.
        QTest::newRow("active without expiry") << accountProfile(true, QString(), 5) << "https://pay.example/i/1";
        QTest::newRow("inactive") << accountProfile(false, "2025-01-10T00:00:00Z", 0) << "https://pay.example/i/1";
    }
    void unchangedSubscriptionNeverReportsPaid()
    {
        QFETCH(Json, profile);
        QFETCH(QString, url);
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        backend.profile(profile);
        PaymentWebviewScreen screen(url, "oxapay", 30);
        screen.show();
        // Four counted checks give a wrong success several chances to appear before the test says
        // that there is none.
        QTRY_VERIFY(screen.pollCount() >= 4);
        QVERIFY(successDialogs().isEmpty());
        QVERIFY(!screen.succeeded());
        QVERIFY(screen.isPolling());
    }

    // Every state after the opening comes only from live profiles: a failed
    // read that yields the cached profile never reports a payment. When the
    // opening read fails, the first live profile is compared with the profile
    // the client last kept (none kept: not active), so a payment that landed
    // while the backend was down is reported at the first read that succeeds.
    void onlyLiveProfilesCount_data()
    {
        // The rows give the profile kept from earlier (null for none), the replies in order, and
        // whether a payment should be reported. The last reply also serves the requests that
        // follow it.
        QTest::addColumn<Json>("cached");
        QTest::addColumn<QList<FakeReply>>("replies");
        QTest::addColumn<bool>("paid");
        const FakeReply down = FakeReply::error(503, "unavailable");
        // The cached state is inactive and the first live one is active, so the change is reported
        // although the opening read failed.
        QTest::newRow("old inactive cache, paid while the backend was down")
            << accountProfile(false, "2025-01-10T00:00:00Z", 0)
            << QList<FakeReply>{down, down, FakeReply::json(accountProfile(true, "2026-01-10T00:00:00Z", 5))} << true;
        QTest::newRow("no cache, paid while the backend was down")
            << Json() << QList<FakeReply>{down, FakeReply::json(accountProfile(true, "2026-01-10T00:00:00Z", 5))}
            << true;
        // Both states are active, so the expiry decides: January in the cache and April in the
        // live profile is a move forward.
        QTest::newRow("cache extended while the backend was down")
            << accountProfile(true, "2026-01-10T00:00:00Z", 5)
            << QList<FakeReply>{down, FakeReply::json(accountProfile(true, "2026-04-10T00:00:00Z", 95))} << true;
        // The same expiry in the cache and in the live profile. A failed opening read must not
        // turn an old subscription into a new payment.
        QTest::newRow("backend down, then the cached subscription unchanged")
            << accountProfile(true, "2026-01-10T00:00:00Z", 5)
            << QList<FakeReply>{down, FakeReply::json(accountProfile(true, "2026-01-10T00:00:00Z", 5))} << false;
        // The cached September date lies after the April one, so comparing with the cache to the
        // end would hide the payment. The inactive live profile in between becomes the new state
        // to compare with, and April then counts as an activation.
        QTest::newRow("cache runs later than the paid subscription")
            << accountProfile(true, "2026-09-10T00:00:00Z", 200)
            << QList<FakeReply>{down, FakeReply::json(accountProfile(false, QString(), 0)),
                                FakeReply::json(accountProfile(true, "2026-04-10T00:00:00Z", 90))}
            << true;
        // The live profile has no subscription, so the active one stays cached.
        QTest::newRow("active cache while the backend is down")
            << accountProfile(true, "2026-04-10T00:00:00Z", 90)
            << QList<FakeReply>{FakeReply::json(Json{{"user_id", 7}}), down} << false;
    }
    void onlyLiveProfilesCount()
    {
        QFETCH(Json, cached);
        QFETCH(QList<FakeReply>, replies);
        QFETCH(bool, paid);
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        QVERIFY(backend.isRunning());
        RouterHost router;
        if (!cached.is_null()) {
            awaitValue(ApiService::_cacheMe(UserModel::fromJson(cached)));
            // Makes sure the profile can be read back; otherwise the row would quietly test the
            // case with no cache.
            QVERIFY(awaitValue(ApiService::_readCachedMe()));
        }
        backend.server->script("GET", "/api/me", replies);
        auto *screen = new PaymentWebviewScreen("https://pay.example/i/1", "card", 90);
        QPointer<PaymentWebviewScreen> alive(screen);
        screen->show();
        if (paid) {
            QTRY_VERIFY(screen->succeeded());
            // Looked up below the screen, unlike in successDialogs, so the dialog is known to
            // belong to this screen.
            auto *dialog = screen->findChild<VelinorDialog *>(QStringLiteral("paymentSuccessDialog"));
            QVERIFY(dialog);
            QTest::mouseClick(dialog->findChild<QPushButton *>("dialogConfirm"), Qt::LeftButton);
            QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
        } else {
            // Also ends on a success, so a wrong report fails at the next line instead of being
            // hidden behind a time-out.
            QTRY_VERIFY(screen->pollCount() >= 4 || screen->succeeded());
            QVERIFY(!screen->succeeded());
            QVERIFY(screen->isPolling());
        }
        delete alive.data();
    }

    void expiryMovingBackIsNotPaid()
    {
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        // The first read sees April and the later ones January. The subscription is active both
        // times and its expiry differs, so a test for mere difference would take this for a
        // payment.
        backend.profileChangesAfter(1, accountProfile(true, "2026-04-10T00:00:00Z", 95),
                                    accountProfile(true, "2026-01-10T00:00:00Z", 5));
        PaymentWebviewScreen screen("https://pay.example/i/1", "card", 30);
        screen.show();
        QTRY_VERIFY(screen.pollCount() >= 3);
        QVERIFY(successDialogs().isEmpty());
    }

    void backendDownKeepsWaiting()
    {
        BackendTestHome home;
        fastPolls();
        BackendEndpoints endpoints;
        const QUrl dead(QStringLiteral("https://127.0.0.1:%1").arg(heldFreePort()));
        // All four routes lead to the same port, where nothing answers, so the client cannot
        // recover through a fallback.
        endpoints.primary = endpoints.fixedIp = endpoints.legacyDomain = endpoints.cdn = dead;
        BackendEndpoints::setForTesting(endpoints);
        PaymentWebviewScreen screen("https://pay.example/i/1", "card", 30);
        screen.show();
        QTRY_VERIFY(screen.pollCount() >= 3);
        QVERIFY(successDialogs().isEmpty());
        // Failed reads are no reason to give up: the payment may still land, and the screen has to
        // notice it when the backend returns.
        QVERIFY(screen.isPolling());
    }

    void slowProfileDoesNotPileUp()
    {
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        // Every profile request hangs until its time-out.
        backend.server->script("GET", "/api/me", {FakeReply::hang()});
        PaymentWebviewScreen screen("https://pay.example/i/1", "card", 30);
        screen.show();
        // The opening read is still running: ticks send nothing and do not
        // count. Its third route is tried once two routes have hung for their
        // whole receive limit (6 s each), more than two tick periods.
        QTRY_VERIFY_WITH_TIMEOUT(backend.profileRequests() >= 3, 20000);
        // Several tick periods have passed by now, so a count of 0 shows that ticks are skipped
        // while a read is running instead of being queued.
        QCOMPARE(screen.pollCount(), 0);
        QVERIFY(screen.isPolling());
        // Once it has given up, the checks go on one at a time.
        QTRY_VERIFY_WITH_TIMEOUT(screen.pollCount() >= 1, 20000);
    }

    void closingWhileCheckingShowsNothing()
    {
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        FakeReply paid = FakeReply::json(accountProfile(true, "2026-04-10T00:00:00Z", 90));
        // The server keeps this reply back until the test releases it, so the moment at which the
        // screen goes does not depend on timing.
        paid.held = true;
        backend.server->script("GET", "/api/me", {FakeReply::json(accountProfile(false, QString(), 0)), paid});
        auto *screen = new PaymentWebviewScreen("https://pay.example/i/1", "card", 30);
        screen->show();
        QTRY_COMPARE(screen->pollCount(), 1);
        // Deleting the screen earlier could come before the request was sent, and the test would
        // then miss the case that it is about.
        QTRY_COMPARE(backend.server->heldCount(QStringLiteral("/api/me")), 1);
        delete screen;
        // The payment comes in after the screen has gone: the check reads it
        // (a read logs its success as it returns).
        const qsizetype reads = loggedEventData(QStringLiteral("api.get_me.success")).size();
        QVERIFY(backend.server->releaseHeldUntil(
            [reads] { return loggedEventData(QStringLiteral("api.get_me.success")).size() > reads; }));
        // The check outlived its screen; it must neither touch the deleted object nor show a
        // dialog.
        QVERIFY(successDialogs().isEmpty());
    }

    // ---- dashboard ----

    void statusCard_data()
    {
        // The ring's share is the days over 30, at most 1: 15 gives 0.5, 24 gives 0.8 and 45 gives
        // 1.0. The caption follows the Russian plural, hence "дня" for 24 and "дней" for 15. The
        // balance is rounded to whole roubles with halves away from zero, so 2.5 is shown as 3 and
        // -1.5 as -2.
        QTest::addColumn<Json>("profile");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("value"); // "<none>": no box
        QTest::addColumn<QString>("caption");
        QTest::addColumn<double>("progress"); // -1: no bar
        QTest::addColumn<QString>("until");
        QTest::addColumn<bool>("noPlanCard");
        QTest::addColumn<QString>("balance");
        const QString none = QStringLiteral("<none>");
        Json vip = accountProfile(true, "2026-03-05T10:00:00Z", 3, 0, true);
        vip["vip_label"] = "VIP";
        QTest::newRow("45 days") << accountProfile(true, "2026-03-05T10:00:00Z", 45, 2.5) << "✅ Активна" << "45"
                                 << "дней" << 1.0 << "До 5.03.2026" << false << "3 ₽";
        QTest::newRow("15 days") << accountProfile(true, "2026-11-20T00:00:00Z", 15) << "✅ Активна" << "15" << "дней"
                                 << 0.5 << "До 20.11.2026" << false << "0 ₽";
        QTest::newRow("24 days") << accountProfile(true, "2026-11-20T00:00:00Z", 24) << "✅ Активна" << "24" << "дня"
                                 << 0.8 << "До 20.11.2026" << false << "0 ₽";
        // Active without an expiry: the box and the bar stay, at zero, while the line with the
        // date is left out.
        QTest::newRow("0 days, no expiry") << accountProfile(true, QString(), 0, -1.5) << "✅ Активна" << "0" << "дней"
                                           << 0.0 << none << false << "-2 ₽";
        // Unlimited replaces the three days by the infinity sign, fills the bar and drops the
        // date. The label from the backend is used where there is one, and a general word
        // otherwise.
        QTest::newRow("unlimited with label") << vip << "✅ Активна" << "∞" << "безлим" << 1.0 << "♾️ VIP · Навсегда"
                                              << false << "0 ₽";
        QTest::newRow("unlimited") << accountProfile(true, "2026-03-05T10:00:00Z", 3, 10, true) << "✅ Активна" << "∞"
                                   << "безлим" << 1.0 << "♾️ Безлимит · Навсегда" << false << "10 ₽";
        // Being active comes first: the unlimited mark alone gives neither the days box nor the
        // bar, and the offer to buy is shown.
        QTest::newRow("unlimited, not active") << accountProfile(false, "2026-03-05T10:00:00Z", 3, 0, true)
                                               << "❌ Нет подписки" << none << none << -1.0 << none << true << "0 ₽";
        QTest::newRow("no profile") << Json() << "❌ Нет подписки" << none << none << -1.0 << none << true << "0 ₽";
    }
    void statusCard()
    {
        QFETCH(Json, profile);
        QFETCH(QString, state);
        QFETCH(QString, value);
        QFETCH(QString, caption);
        QFETCH(double, progress);
        QFETCH(QString, until);
        QFETCH(bool, noPlanCard);
        QFETCH(QString, balance);
        BackendTestHome home;
        AccountBackend backend(home);
        // A null row stands for a profile that could not be read, which the backend gives as a
        // 404. The screen must still finish loading and show the inactive form.
        if (profile.is_null())
            backend.server->script("GET", "/api/me", {FakeReply::error(404)});
        else
            backend.profile(profile);
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array())});
        DashboardScreen screen;
        screen.resize(480, 900);
        screen.show();
        // Before the first load: the not-active form and the placeholder.
        QCOMPARE(textOf(&screen, "statusState"), QStringLiteral("❌ Нет подписки"));
        QVERIFY(screen.findChild<QWidget *>("plansShimmer"));
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(textOf(&screen, "statusState"), state);
        QCOMPARE(textOf(&screen, "statusDaysValue"), value);
        QCOMPARE(textOf(&screen, "statusDaysCaption"), caption);
        auto *bar = screen.findChild<_StatusProgress *>("statusProgress");
        // A missing bar is turned into -1, which no real share can be, so one column covers both
        // the value and the absence.
        QCOMPARE(bar ? bar->progress() : -1.0, progress);
        QCOMPARE(textOf(&screen, "statusUntil"), until);
        // The card is built when it is needed and not merely hidden, so its existence is what the
        // test looks at.
        QCOMPARE(bool(screen.findChild<QWidget *>("noPlanCard")), noPlanCard);
        QCOMPARE(textOf(&screen, "balancePill"), balance);
        // The placeholder must be gone after the load even though the plans reply was an empty
        // list.
        QVERIFY(!screen.findChild<QWidget *>("plansShimmer"));
    }

    // The refresh control reloads in place: the shown tariffs and status stay
    // (no placeholder) until the new ones arrive; the control shows progress meanwhile.
    void refreshKeepsDataWhileReloading()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        backend.profile(accountProfile(true, "2026-03-05T10:00:00Z", 45));
        FakeReply later = FakeReply::json(Json::array({plan("new", 30, 300, 3)}));
        // Held until the release below, which makes the state in the middle of the reload last as
        // long as the checks need.
        later.held = true;
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array({plan("old", 30, 200, 2)})), later});
        DashboardScreen screen;
        screen.resize(480, 900);
        screen.show();
        QTRY_VERIFY(!screen.isLoading());
        // The tiles of the first load are shown once their layout's queued show runs.
        QTRY_VERIFY(shown(&screen, "planTile_old"));
        auto *refresh = screen.findChild<QToolButton *>("dashboardRefresh");
        QVERIFY(refresh && refresh->isVisible());
        QVERIFY(refresh->isEnabled());
        QVERIFY(!shown(&screen, "dashboardRefreshProgress"));

        QTest::mouseClick(refresh, Qt::LeftButton);
        QVERIFY(screen.isRefreshing());
        // The request has reached the server but is not answered, so from here on the screen is
        // known to be reloading.
        QTRY_COMPARE(backend.server->count("/api/plans"), 2);
        QVERIFY(screen.isRefreshing());
        // Refreshing and loading are two separate states: the second one brings the placeholder
        // and belongs to the first load.
        QVERIFY(!screen.isLoading());
        QVERIFY(shown(&screen, "planTile_old"));
        QVERIFY(!screen.findChild<QWidget *>("plansShimmer"));
        QCOMPARE(textOf(&screen, "statusState"), QStringLiteral("✅ Активна"));
        QVERIFY(!refresh->isEnabled());
        QVERIFY(shown(&screen, "dashboardRefreshProgress"));

        // The reply has to be waiting at the server before the release, or there would be nothing
        // to let go.
        QTRY_COMPARE(backend.server->heldCount("/api/plans"), 1);
        backend.server->releaseHeld();
        QTRY_VERIFY(shown(&screen, "planTile_new"));
        // The old tile may go a little after the new one appears, so its removal is waited for as
        // well.
        QTRY_VERIFY(!screen.findChild<QWidget *>("planTile_old"));
        QVERIFY(!screen.isRefreshing());
        QVERIFY(refresh->isEnabled());
        QVERIFY(!shown(&screen, "dashboardRefreshProgress"));
        // One profile request per load: the refresh renews the status together with the tariffs.
        QCOMPARE(backend.profileRequests(), 2);
    }

    // Names and labels from the backend are shown as they are, never as markup
    // (a label in auto mode renders <img src=…> and loads the file).
    void backendTextShownLiterally()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        // The bold tag would vanish from the shown text if it were rendered, and the image tag
        // would make the label load a local file. Either one would show that the text is treated
        // as markup.
        const std::string markup = "<b>x</b><img src=\"file:///etc/hostname\">";
        Json profile = accountProfile(true, "2026-03-05T10:00:00Z", 3, 0, true);
        profile["vip_label"] = "VIP " + markup;
        backend.profile(profile);
        Json tariff = plan("p1", 30, 200, 2.2);
        tariff["name"] = "Тариф " + markup;
        tariff["badge"] = "Хит " + markup;
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array({tariff}))});
        backend.server->script("GET", "/api/referral/me",
                               {FakeReply::json({{"referral_count", 1}, {"referral_link", "https://velinor.example/r/<b>1</b>"}})});
        const QString marker = QStringLiteral("<b>");

        DashboardScreen dashboard;
        dashboard.show();
        QTRY_VERIFY(!dashboard.isLoading());
        // The check finds the labels whose text contains the marker and lists those that would
        // render it. The number of labels is compared too, because with none found the empty list
        // would prove nothing.
        LiteralTextCheck check = checkShownLiterally(&dashboard, marker);
        QCOMPARE(check.labels, 2); // the tariff's name and the unlimited line
        QCOMPARE(check.renderedAsMarkup, QStringList());
        QCOMPARE(textOf(&dashboard, "statusUntil"), QStringLiteral("♾️ VIP ") + QString::fromStdString(markup)
                                                        + QStringLiteral(" · Навсегда"));

        PlansScreen plans;
        plans.show();
        QTRY_VERIFY(!plans.isLoading());
        check = checkShownLiterally(&plans, marker);
        QVERIFY(check.labels >= 2); // name and badge at least
        QCOMPARE(check.renderedAsMarkup, QStringList());

        ReferralScreen referral;
        referral.show();
        QTRY_VERIFY(!referral.isLoading());
        // Here the marker sits in the referral link, the one text of this reply that goes to a
        // label unchanged.
        check = checkShownLiterally(&referral, marker);
        QCOMPARE(check.labels, 1);
        QCOMPARE(check.renderedAsMarkup, QStringList());
    }

    void planTiles()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        backend.profile(accountProfile(false, QString(), 0));
        // The order is mixed and one plan has zero days, which the plans screen would sort and
        // drop. The dashboard keeps all four as they came.
        backend.server->script("GET", "/api/plans",
                               {FakeReply::json(Json::array({plan("d1", 1, 50.9, 2), plan("d30", 30, 200, 1.5),
                                                             plan("d2", 2, 99, 0.99), plan("d0", 0, 1, 0.1)}))});
        RouterHost router;
        DashboardScreen screen;
        screen.show();
        QTRY_VERIFY(!screen.isLoading());
        // Every plan of the reply, in its order.
        QCOMPARE(screen.plans().size(), 4);
        auto *one = screen.findChild<QWidget *>("planTile_d1");
        QCOMPARE(textOf(one, "planTileDays"), QStringLiteral("1 день безлимит"));
        // The price in roubles loses its fraction instead of being rounded: 50.9 is shown as 50.
        QCOMPARE(textOf(one, "planTileRub"), QStringLiteral("50 ₽"));
        // USDT keeps a decimal even for whole numbers, unlike the plans screen, which would show
        // "2".
        QCOMPARE(textOf(one, "planTileUsdt"), QStringLiteral("2.0 USDT"));
        QCOMPARE(textOf(screen.findChild<QWidget *>("planTile_d30"), "planTileDays"), QStringLiteral("30 дней безлимит"));
        QCOMPARE(textOf(screen.findChild<QWidget *>("planTile_d30"), "planTileUsdt"), QStringLiteral("1.5 USDT"));
        // 1, 2 and 30 take the three Russian plural forms: день, дня, дней.
        QCOMPARE(textOf(screen.findChild<QWidget *>("planTile_d2"), "planTileDays"), QStringLiteral("2 дня безлимит"));
        QCOMPARE(textOf(screen.findChild<QWidget *>("planTile_d2"), "planTileUsdt"), QStringLiteral("0.99 USDT"));
        QTest::mouseClick(screen.findChild<QAbstractButton *>("planTile_d30"), Qt::LeftButton);
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/plans"));
    }

    void quickActions_data()
    {
        // The first column is the object name of the button to click and the second is the path it
        // leads to. The settings button and the buy button are checked in the same way as the
        // quick actions.
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("path");
        QTest::newRow("connect") << "quickAction_vpn" << "/vpn";
        QTest::newRow("profile") << "quickAction_profile" << "/profile";
        QTest::newRow("referral") << "quickAction_referral" << "/referral";
        QTest::newRow("support") << "quickAction_support" << "/support";
        QTest::newRow("settings") << "dashboardSettings" << "/settings";
        QTest::newRow("buy") << "noPlanBuy" << "/plans";
    }
    void quickActions()
    {
        QFETCH(QString, action);
        QFETCH(QString, path);
        BackendTestHome home;
        AccountBackend backend(home);
        // The buy button sits on the card for users without a plan, so the profile has to be
        // inactive for that row to find it.
        backend.profile(accountProfile(false, QString(), 0));
        RouterHost router;
        auto *screen = new DashboardScreen;
        screen->show();
        QTRY_VERIFY(!screen->isLoading());
        QTest::mouseClick(screen->findChild<QAbstractButton *>(action), Qt::LeftButton);
        QTRY_COMPARE(appRouter().currentPath(), path);
        delete screen;
    }

    void silentUpdateCheckAfterFirstFrame()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        backend.profile(accountProfile(true, "2026-03-05T10:00:00Z", 45));
        backend.server->script("GET", "/api/app/version",
                               {FakeReply::json({{"version", "1.0.0"}, {"build_number", 1}, {"downloads", Json::object()}})});
        DashboardScreen screen;
        // Runs the events that are already queued, so a check started from the constructor would
        // have its chance to be sent and be caught by the next line.
        QCoreApplication::processEvents();
        QCOMPARE(backend.server->count("/api/app/version"), 0); // nothing before it is shown
        screen.show();
        QTRY_COMPARE(backend.server->count("/api/app/version"), 1);
        QTRY_VERIFY(!screen.isLoading());
        // The check has ended (up to date) and no request is on its way.
        QTRY_VERIFY(!loggedEventData(QStringLiteral("update.check.result")).isEmpty());
        // Waits for the requests to end, so that a late second check would be counted below and
        // nothing is still running when the backend goes.
        QTRY_COMPARE_WITH_TIMEOUT(HttpClient::requestsInFlight(), 0, 20000);
        QCOMPARE(backend.server->count("/api/app/version"), 1);
    }

    void usdtText_data()
    {
        // The shortest text that gives the same number back, with ".0" added to whole values. The
        // sum 0.1 + 0.2 is not exactly 0.3, and all its digits are shown, in contrast to _money,
        // which rounds to one decimal.
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 2.0 << "2.0";
        QTest::newRow("half") << 1.5 << "1.5";
        QTest::newRow("cents") << 0.99 << "0.99";
        QTest::newRow("shortest") << 0.1 + 0.2 << "0.30000000000000004";
    }
    void usdtText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(_PlanTile::usdtText(value), text);
    }

    // ---- referral ----

    void referralValues_data()
    {
        // Each value falls back by itself: a count that is not a number becomes 0, and a link that
        // is blank or not text becomes the bot link.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("friends");
        QTest::addColumn<QString>("earned");
        QTest::addColumn<QString>("link"); // "bot": the service's bot link
        // The earned sum is cut to whole roubles, so 150.75 gives 150, whereas the balance on the
        // dashboard is rounded.
        QTest::newRow("full") << QByteArray("{\"referral_count\":3,\"balance_rub\":150.75,"
                                            "\"referral_link\":\"https://velinor.example/r/1\"}")
                              << 200 << "3" << "150 ₽" << "https://velinor.example/r/1";
        QTest::newRow("empty") << QByteArray("{}") << 200 << "0" << "0 ₽" << "bot";
        QTest::newRow("failed") << QByteArray("{\"error\":\"x\"}") << 502 << "0" << "0 ₽" << "bot";
        // Numbers sent as text are still understood: "7" is taken as 7, and "12.5" is read and
        // then cut to 12.
        QTest::newRow("texts") << QByteArray("{\"referral_count\":\"7\",\"balance_rub\":\"12.5\",\"referral_link\":5}") << 200
                               << "7" << "12 ₽" << "bot";
        QTest::newRow("blank link, junk count") << QByteArray("{\"referral_count\":\"many\",\"referral_link\":\"  \"}")
                                                << 200 << "0" << "0 ₽" << "bot";
    }
    void referralValues()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, friends);
        QFETCH(QString, earned);
        QFETCH(QString, link);
        // Replaced at run time, like the support mark in the payment rows, so the link stays
        // defined in one place.
        if (link == QLatin1String("bot"))
            link = AccountUi::serviceBotLink();
        BackendTestHome home;
        AccountBackend backend(home);
        backend.server->script("GET", "/api/referral/me", {FakeReply::text(reply, "application/json", status)});
        ReferralScreen screen;
        screen.resize(480, 800);
        screen.show();
        QVERIFY(screen.findChild<QWidget *>("referralLoading"));
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(textOf(screen.findChild<QWidget *>("statFriends"), "statValue"), friends);
        QCOMPARE(textOf(screen.findChild<QWidget *>("statFriends"), "statCaption"), QStringLiteral("Друзей"));
        QCOMPARE(textOf(screen.findChild<QWidget *>("statEarned"), "statValue"), earned);
        QCOMPARE(textOf(screen.findChild<QWidget *>("statEarned"), "statCaption"), QStringLiteral("Заработано"));
        QCOMPARE(textOf(&screen, "referralLink"), link);

        // A known text goes in first, so the comparison after the click cannot pass on a link left
        // over from an earlier row.
        Clipboard::setText(QStringLiteral("before"));
        QTest::mouseClick(screen.findChild<QPushButton *>("referralCopy"), Qt::LeftButton);
        QCOMPARE(Clipboard::text(), link);
        // The message is looked up from the window, since it need not be a child of the part that
        // was clicked.
        QCOMPARE(textOf(screen.window(), "snackBar"), QStringLiteral("✅ Реферальная ссылка скопирована"));
        // Copying uses the link already loaded and asks the backend for nothing more, even when
        // the load had failed.
        QCOMPARE(backend.server->count("/api/referral/me"), 1);
    }

    void referralLeftBeforeReply()
    {
        BackendTestHome home;
        AccountBackend backend(home);
        FakeReply slow = FakeReply::json({{"referral_count", 3}});
        slow.held = true;
        backend.server->script("GET", "/api/referral/me", {slow});
        auto *screen = new ReferralScreen;
        screen->show();
        // The request is at the server and its reply is held, so the screen is deleted while it is
        // certainly waiting.
        QTRY_COMPARE(backend.server->heldCount(QStringLiteral("/api/referral/me")), 1);
        delete screen;
        // The reply goes now and, once read, lands on nothing.
        QCOMPARE(backend.server->releaseHeld(), 1);
        QTRY_COMPARE(backend.server->answeredCount(QStringLiteral("/api/referral/me")), 1);
        // Waits until the client has finished with the reply, since a use of the deleted screen
        // would happen at that point.
        QTRY_COMPARE_WITH_TIMEOUT(HttpClient::requestsInFlight(), 0, 20000);
    }

    // ---- router and pictures ----

    void routesBuildTheScreens()
    {
        BackendTestHome home;
        for (const char *path : {"/plans", "/dashboard", "/referral"}) {
            // The page comes without a parent, so the unique_ptr owns it and deletes it. An empty
            // set of values is passed, which these three routes must accept.
            std::unique_ptr<QWidget> page(appRouter().findRoute(QString::fromLatin1(path))->build({}));
            QVERIFY(page);
        }
        // The keys that the plans screen hands over. A renamed key on one side would show here as
        // a wrong method or number of days.
        const QVariantMap extra{{"url", "https://pay.example/i/1"}, {"invoice_id", "inv-1"}, {"method", "sbp"}, {"days", 180}};
        std::unique_ptr<QWidget> payment(appRouter().findRoute("/payment")->build(extra));
        auto *screen = qobject_cast<PaymentWebviewScreen *>(payment.get());
        QVERIFY(screen);
        QCOMPARE(screen->method(), QStringLiteral("sbp"));
        QCOMPARE(screen->days(), 180);
    }

    void screenshots()
    {
        BackendTestHome home;
        fastPolls();
        AccountBackend backend(home);
        // The theme applies to the whole application and not to one screen, which is why the style
        // sheet is emptied at the end.
        VelinorTheme::apply(*qApp);
        Json profile = accountProfile(true, "2026-03-05T10:00:00Z", 21, 150);
        backend.profile(profile);
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array())});
        backend.server->script("GET", "/api/referral/me",
                               {FakeReply::json({{"referral_count", 3}, {"balance_rub", 150.75},
                                                 {"referral_link", "https://velinor.example/r/100001"}})});
        // A wide and a narrow window, so that a part which fits in one layout but runs out of the
        // other is found.
        for (int width : {900, 420}) {
            PlansScreen plans;
            plans.resize(width, 1000);
            plans.show();
            QTRY_VERIFY(!plans.isLoading());
            plans.selectPlan("3m");
            // The picture is taken after the screen has settled; otherwise it could catch a layout
            // still in motion.
            QVERIFY(settleForShot(&plans));
            QVERIFY(plans.planCard("3m")->isVisible());
            QVERIFY(plans.planCard("3m")->isSelected());
            // Compared with an empty list instead of counted, so a failure names the parts that
            // stick out.
            QCOMPARE(partsOutside(&plans), QStringList());
            QVERIFY(saveShot(plans, QStringLiteral("plans_%1").arg(width)));

            DashboardScreen dashboard;
            dashboard.resize(width, 1000);
            dashboard.show();
            QTRY_VERIFY(!dashboard.isLoading());
            QVERIFY(settleForShot(&dashboard));
            QCOMPARE(textOf(&dashboard, "statusState"), QStringLiteral("✅ Активна"));
            QCOMPARE(textOf(&dashboard, "statusDaysValue"), QStringLiteral("21"));
            QCOMPARE(textOf(&dashboard, "statusUntil"), QStringLiteral("До 5.03.2026"));
            QCOMPARE(textOf(&dashboard, "balancePill"), QStringLiteral("150 ₽"));
            for (const char *part : {"dashboardTitle", "dashboardRefresh", "dashboardSettings", "statusCard",
                                     "plansSection", "quickActions"})
                QVERIFY2(shown(&dashboard, part), part);
            // The profile is active, so the offer to buy must be missing from the picture.
            QVERIFY(!dashboard.findChild<QWidget *>("noPlanCard"));
            QCOMPARE(partsOutside(&dashboard), QStringList());
            QVERIFY(saveShot(dashboard, QStringLiteral("dashboard_%1").arg(width)));

            ReferralScreen referral;
            referral.resize(width, 800);
            referral.show();
            QTRY_VERIFY(!referral.isLoading());
            QVERIFY(settleForShot(&referral));
            QCOMPARE(textOf(&referral, "referralLink"), QStringLiteral("https://velinor.example/r/100001"));
            QVERIFY(shown(&referral, "referralLinkCard"));
            QCOMPARE(partsOutside(&referral), QStringList());
            QVERIFY(saveShot(referral, QStringLiteral("referral_%1").arg(width)));

            PaymentWebviewScreen payment("https://pay.example/i/1", "oxapay", 90);
            payment.resize(width, 760);
            payment.show();
            // The chip shows a real check number in the picture. The profile stays the same, so no
            // success dialog can cover the screen meanwhile.
            QTRY_VERIFY(payment.pollCount() >= 1);
            QVERIFY(shown(&payment, "paymentHeading"));
            QVERIFY(textOf(&payment, "pollChipText").startsWith(QStringLiteral("Проверка #")));
            QCOMPARE(partsOutside(&payment), QStringList());
            QVERIFY(saveShot(payment, QStringLiteral("payment_%1").arg(width)));
        }
        // Takes the theme's style sheet off again, so that it does not affect what runs after this
        // test.
        qApp->setStyleSheet(QString());
    }
};

VELINOR_TEST(TstAccountScreens)
#include "tst_account_screens.moc"
