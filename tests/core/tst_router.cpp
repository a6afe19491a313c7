/*
 * Drives the router, the theme service and the main window against test storage. Each test makes
 * its TestHome first and then stores the state it needs, since the shared instances read that
 * state when navigation or init() runs. Tests that depend on being signed in go through signIn(),
 * which sets the two things the route guard decides by: an access token in the secret store and a
 * user id in the preferences. Navigation is asynchronous, so QCoro::waitFor runs each call to its
 * end before the path, the stack or the current widget is checked.
 */
#include "app/main_window.h"
#include "app/routes.h"
#include "app/velinor_app.h"
#include "core/app_paths.h"
#include "core/build_settings.h"
#include "core/router.h"
#include "core/theme.h"
#include "platform/preference_store.h"
#include "screens/placeholder_screen.h"
#include "services/theme_service.h"
#include "support/in_memory_secret_store.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QLabel>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

namespace {
// Puts a test secret store in place and fills in the sign-in state. The store is returned so that
// a test can make it fail after the token has been stored.
std::shared_ptr<FailingSecretStore> signIn(bool withToken, const QString &userId)
{
    auto store = std::make_shared<FailingSecretStore>(0);
    if (withToken)
        store->values.insert(QStringLiteral("velinor.auth.access.v1"), QStringLiteral("access-token"));
    SecureStore::setForTesting(store);
    // Only a null id is left out. A blank one such as "   " is stored, which lets a row tell a
    // missing id from an unusable one.
    if (!userId.isNull())
        PreferenceStore::instance().setString(QStringLiteral("user_id"), userId);
    return store;
}
} // namespace

class TstRouter : public QObject {
    Q_OBJECT

private Q_SLOTS:

    void guard_data()
    {
        // Taken from the build settings, so the developer rows hold whatever id the build carries.
        const QString developer = QString::fromUtf8(velinor::build::kDeveloperUserId);
        QTest::addColumn<bool>("token");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("landed");
        QTest::newRow("signed out, profile") << false << QString() << "/profile" << "/login";
        QTest::newRow("signed out, login") << false << QString() << "/login" << "/login";
        QTest::newRow("token without user") << true << QString() << "/vpn" << "/login";
        // An id of spaces alone counts as no id, although a token is there.
        QTest::newRow("blank user id") << true << QStringLiteral("   ") << "/vpn" << "/login";
        QTest::newRow("user without token") << false << QStringLiteral("77") << "/vpn" << "/login";
        QTest::newRow("signed in, login") << true << QStringLiteral("77") << "/login" << "/vpn";
        QTest::newRow("signed in, vpn") << true << QStringLiteral("77") << "/vpn" << "/vpn";
        // A refused lab page leads to /support, the page above it, and not to the home page.
        QTest::newRow("signed in, lab, not developer") << true << QStringLiteral("77") << "/support/network-lab" << "/support";
        QTest::newRow("signed in, lab, developer") << true << developer << "/support/network-lab" << "/support/network-lab";
        // Being signed out is decided before the developer check: the result is /login and not
        // /support.
        QTest::newRow("signed out, lab") << false << QString() << "/support/network-lab" << "/login";
        QTest::newRow("unknown path") << true << QStringLiteral("77") << "/nowhere" << "/vpn";
    }
    void guard()
    {
        QFETCH(bool, token);
        QFETCH(QString, userId);
        QFETCH(QString, requested);
        QFETCH(QString, landed);
        TestHome home;
        signIn(token, userId);
        // Parent of the router's view, so it has to outlive every use of view() in the test.
        QWidget host;
        appRouter().createView(&host);
        QCoro::waitFor(appRouter().go(requested));
        QCOMPARE(appRouter().currentPath(), landed);
        // A redirect takes the place of the requested page: "/login" while signed in ends as
        // "/vpn" alone, with nothing beneath it to go back to.
        QCOMPARE(appRouter().stackDepth(), 1);
        QVERIFY(appRouter().view()->currentWidget());
    }

    // A store that fails is not the same as a store without a token. The guard table sends a user
    // id without a token to /login; here the token cannot be read, and the user id alone keeps the
    // user signed in.
    void failingSecureStoreRestsOnUserId()
    {
        TestHome home;
        auto store = signIn(true, QStringLiteral("77"));
        // Set after signIn() has stored the token. The object is shared with SecureStore, so the
        // change takes effect there too.
        store->failing = FailingSecretStore::All;
        QWidget host;
        appRouter().createView(&host);
        QCoro::waitFor(appRouter().go(QStringLiteral("/vpn")));
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
    }

    void tokenWithoutUserIdIsSignedOut()
    {
        TestHome home;
        signIn(true, QString());
        QWidget host;
        appRouter().createView(&host);
        QCoro::waitFor(appRouter().go(QStringLiteral("/vpn")));
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/login"));
    }

    // push() adds a page over the current one, where go() in the guard test leaves a single page.
    // So pop() can bring back the support screen and its path.
    void pushAndPopNetworkLab()
    {
        TestHome home;
        signIn(true, QString::fromUtf8(velinor::build::kDeveloperUserId));
        QWidget host;
        appRouter().createView(&host);
        QCoro::waitFor(appRouter().go(QStringLiteral("/support")));
        QCoro::waitFor(appRouter().push(QStringLiteral("/support/network-lab")));
        QCOMPARE(appRouter().stackDepth(), 2);
        QCOMPARE(appRouter().view()->currentWidget()->objectName(), QStringLiteral("developerNetworkLabScreen"));
        QVERIFY(appRouter().pop());
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/support"));
        QCOMPARE(appRouter().view()->currentWidget()->objectName(), QStringLiteral("supportScreen"));
        // With one page left there is nothing to go back to: pop() returns false.
        QVERIFY(!appRouter().pop());
    }

    // The values given to go() reach the screen as properties of the widget, under the same names.
    void paymentExtra()
    {
        TestHome home;
        signIn(true, QStringLiteral("77"));
        QWidget host;
        appRouter().createView(&host);
        QVariantMap extra{{QStringLiteral("url"), QStringLiteral("https://pay.example/i/1")},
                          {QStringLiteral("invoice_id"), QStringLiteral("inv-1")},
                          {QStringLiteral("method"), QStringLiteral("card")},
                          {QStringLiteral("days"), 30}};
        QCoro::waitFor(appRouter().go(QStringLiteral("/payment"), extra));
        QWidget *screen = appRouter().view()->currentWidget();
        QCOMPARE(screen->objectName(), QStringLiteral("paymentScreen"));
        QCOMPARE(screen->property("url").toString(), QStringLiteral("https://pay.example/i/1"));
        QCOMPARE(screen->property("method").toString(), QStringLiteral("card"));
        QCOMPARE(screen->property("days").toInt(), 30);
        // property() gives an invalid QVariant for a name that was never set, so this shows that
        // the invoice id is not passed on to the screen.
        QVERIFY(!screen->property("invoice_id").isValid());
        // Without a complete extra value the client goes home.
        QCoro::waitFor(appRouter().go(QStringLiteral("/payment"), {}));
        QCOMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
    }

    void initialLocation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("location");
        QTest::newRow("empty") << "" << "/vpn";
        QTest::newRow("root") << "/" << "/vpn";
        // Only an empty name or "/" alone becomes the home page. With a query the path becomes "/"
        // and the query is kept.
        QTest::newRow("query kept") << "?a=1" << "/?a=1";
        QTest::newRow("path") << "/routing" << "/routing";
    }
    void initialLocation()
    {
        QFETCH(QString, name);
        QFETCH(QString, location);
        TestHome home;
        QCOMPARE(Router::initialLocation(name), location);
    }

    void themeInit_data()
    {
        QTest::addColumn<QString>("stored");  // null: none stored
        QTest::addColumn<QString>("afterwards");
        QTest::newRow("none stored, nothing written") << QString() << QString();
        QTest::newRow("unknown id rewritten") << QStringLiteral("gta_velinor") << QStringLiteral("original_dark");
        QTest::newRow("known id kept") << QStringLiteral("original_dark") << QStringLiteral("original_dark");
    }
    void themeInit()
    {
        QFETCH(QString, stored);
        QFETCH(QString, afterwards);
        TestHome home;
        if (!stored.isNull())
            PreferenceStore::instance().setString(QStringLiteral("app_theme"), stored);
        // Connected before init(), so that a signal sent while the stored theme is read would be
        // counted.
        QSignalSpy spy(&ThemeService::instance(), &ThemeService::changed);
        QCoro::waitFor(ThemeService::instance().init());
        QCOMPARE(ThemeService::instance().currentTheme().id, QStringLiteral("original_dark"));
        QCOMPARE(PreferenceStore::instance().getString(QStringLiteral("app_theme")).value_or(QString()),
                 afterwards.isNull() ? QString() : afterwards);
        // Loading is not a change: even the row whose unknown id is replaced in the preferences
        // sends no signal.
        QCOMPARE(spy.count(), 0);
        QCOMPARE(VelinorColors::background(), QColor::fromRgba(0xFF070A0F));
        QCOMPARE(VelinorColors::textMuted(), QColor::fromRgba(0xFF7E8AA3));
        QCOMPARE(VelinorColors::brandGradient().stops().first().second, QColor::fromRgba(0xFF25D7C4));
        QCOMPARE(VelinorColors::brandGradient().stops().last().second, QColor::fromRgba(0xFF7C5CFF));
    }

    // The signal follows a change of access, not each call. The first refresh finds the developer
    // id gone and notifies once; the second finds the same state and stays silent.
    void refreshAccessNotifiesOnce()
    {
        TestHome home;
        PreferenceStore::instance().setString(QStringLiteral("user_id"), QString::fromUtf8(velinor::build::kDeveloperUserId));
        QCoro::waitFor(ThemeService::instance().init());
        QVERIFY(ThemeService::instance().developerAccess());
        // Made after init(), so that only signals from the refreshes are counted.
        QSignalSpy spy(&ThemeService::instance(), &ThemeService::changed);
        PreferenceStore::instance().remove(QStringLiteral("user_id"));
        QCoro::waitFor(ThemeService::instance().refreshAccess());
        QCOMPARE(spy.count(), 1);
        QCoro::waitFor(ThemeService::instance().refreshAccess());
        QCOMPARE(spy.count(), 1);
        QVERIFY(!ThemeService::instance().developerAccess());
    }

    void rootViewShowsRoute()
    {
        TestHome home;
        signIn(true, QStringLiteral("77"));
        MainWindow window;
        window.setQuitOnClose(false);
        auto *root = new VelinorApp(&window);
        root->start();
        window.applyWindowOptions();
        window.show();
        // start() is not awaited here, so the check keeps the event loop running until the first
        // route has settled or the time runs out.
        QTRY_COMPARE(appRouter().currentPath(), QStringLiteral("/vpn"));
        QCOMPARE(window.size(), QSize(1180, 760));
        QCOMPARE(window.minimumSize(), QSize(800, 560));
        QCOMPARE(window.windowTitle(), QStringLiteral("Velinor"));
        QVERIFY(window.isPreventClose());
        auto *title = appRouter().view()->currentWidget()->findChild<QLabel *>(QStringLiteral("home-status-title"));
        QVERIFY(title);
        // The label may get its text after the screen is shown, hence another check that waits.
        QTRY_COMPARE(title->text(), QStringLiteral("Нажми для подключения"));
        // The picture goes to the folder named by VELINOR_TEST_SHOTS, or to the test home when
        // that is not set. It is for looking at; no check depends on it.
        window.grab().save(AppPaths::join(qEnvironmentVariable("VELINOR_TEST_SHOTS", home.root()), QStringLiteral("root.png")));
        window.setPreventClose(false);
    }
};

// Not the GUILESS form that the tests without widgets use: QWidget needs a QApplication.
VELINOR_TEST(TstRouter)
#include "tst_router.moc"
