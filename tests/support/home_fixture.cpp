/*
 * Builds the home screens that tests look at, either live on a fake backend or quiet with start-up
 * skipped, and reads back what they draw. HomeFixture signs in and serves the account profile from
 * its own fields, so a test edits those fields first and then calls show(), which puts the screen
 * in a window and waits for its state to subscribe. The window owns the screen, and `_screen` is a
 * guarded pointer that turns null with it. The remaining helpers pick entries from the catalogue
 * or feed it to an automatic connect.
 */
#include "support/home_fixture.h"
#include "services/vpn_service.h"
#include "support/vpn_test_deployment.h"

#include "services/routing_service.h"
#include "support/account_backend.h"
#include "support/await.h"
#include "support/fake_backend.h"
#include "support/subscription_bodies.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

// The TLS defaults are saved in the initializer list, before a test can change them, so that the
// destructor can put them back. Without a backend the constructor stops early and `profile` stays
// null.
HomeFixture::HomeFixture(bool admin) : bench(admin), _sslDefaults(QSslConfiguration::defaultConfiguration())
{
    if (!bench.api)
        return;
    subscription_bodies::serve(*bench.api);
    signInOn(bench.home, *bench.api, 100001);
    profile = trialProfile(bench.api->baseUrl(QStringLiteral("localhost")).toString(),
                           QDateTime(QDate(2027, 12, 31), QTime(0, 0), Qt::UTC), 365);
    // The handler reads the fields at each request, so a test can change the answer while the
    // screen is up. `meHangs` wins over the status, and `meDelay` holds back errors as well as the
    // profile.
    bench.api->on("GET", QStringLiteral("/api/me"), [this](const RecordedRequest &) {
        if (meHangs)
            return FakeReply::hang();
        FakeReply reply = meStatus == 200 ? FakeReply::json(profile) : FakeReply::error(meStatus);
        reply.delay = meDelay;
        return reply;
    });
    awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));
}

void HomeFixture::trustTestCa()
{
    // Starts from the saved defaults, not the current ones, so a second call does not add the CA
    // twice.
    QSslConfiguration trusting = _sslDefaults;
    trusting.addCaCertificate(TestPki::shared().ca);
    QSslConfiguration::setDefaultConfiguration(trusting);
}

HomeFixture::~HomeFixture()
{
    // The screen goes first, while the backend and the trusted CA it may be using are still in
    // place.
    closeScreen();
    // The bench outlives the members the /api/me handler reads: it may still
    // serve requests while it disconnects, so the handler keeps its own copy.
    if (bench.api) {
        bench.api->on("GET", QStringLiteral("/api/me"), [reply = FakeReply::json(profile)](const RecordedRequest &) {
            return reply;
        });
    }
    QSslConfiguration::setDefaultConfiguration(_sslDefaults);
}

VpnScreen *showHomeScreenIn(std::unique_ptr<QWidget> &window)
{
    // A window already held here is destroyed along with its screen. The new screen is a child of
    // the new window, so callers must not delete it.
    window = std::make_unique<QWidget>();
    window->resize(1180, 760);
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto *screen = new VpnScreen(window.get());
    layout->addWidget(screen);
    window->show();
    return screen;
}

VpnScreen *HomeFixture::show()
{
    _screen = showHomeScreenIn(window);
    // Waits up to 20 seconds. The guarded pointer is checked on each pass because the screen may
    // be destroyed while events run. On a timeout the result is null, but the window stays open.
    if (!QTest::qWaitFor([this] { return _screen && bool(_screen->state()->_statusSubscription); }, 20000))
        return nullptr;
    return _screen;
}

QString HomeFixture::showBuiltInCatalogServingLoop(const QString &token)
{
    // Trust and profile must be in place before show(), because the screen asks for its profile as
    // it starts. The second wait is for that profile, which show() does not wait for.
    trustTestCa();
    profile["subscription"]["app_connection_links"] = Json::array();
    const QString subLink = bench.serveSubscription(token, {OrchestratorBench::link(QStringLiteral("127.0.0.5"))});
    profile["subscription"]["sub_link"] = subLink.toStdString();
    if (!show() || !QTest::qWaitFor([this] { return !state()->_userLoading; }, 20000))
        return QString();
    return subLink;
}

std::optional<VpnServer> HomeFixture::catalogEntry(const QString &name) const
{
    if (!state())
        return std::nullopt;
    // Returns a copy, so the entry stays valid after the catalogue changes or the screen closes.
    for (const VpnServer &server : state()->_serverCatalog())
        if (server.name == name)
            return server;
    return std::nullopt;
}

void HomeFixture::closeScreen()
{
    window.reset();
}

QStringList HomeFixture::connectPhases()
{
    QStringList phases;
    for (const Json &data : loggedEventData(QStringLiteral("vpn.ui.connect.phase")))
        phases << QString::fromStdString(data.value("phase", std::string()));
    return phases;
}

QString HomeFixture::title() const
{
    // A closed screen and a missing label both read as an empty string.
    const auto *label = _screen ? _screen->findChild<QLabel *>(QStringLiteral("home-status-title")) : nullptr;
    return label ? label->text() : QString();
}

QString HomeFixture::snackText() const
{
    const auto *bar = window ? window->findChild<QLabel *>(QStringLiteral("snackBar")) : nullptr;
    return bar ? bar->text() : QString();
}

QString HomeFixture::snackTone() const
{
    const auto *bar = window ? window->findChild<QLabel *>(QStringLiteral("snackBar")) : nullptr;
    return bar ? bar->property("tone").toString() : QString();
}

QuietHomeScreen::QuietHomeScreen(const QSize &size)
{
    // The switch is static, so it is on only while this one screen is constructed. Left on, it
    // would also keep later screens from starting up.
    VpnScreenState::skipStartUpForTesting(true);
    window = std::make_unique<QWidget>();
    window->resize(size);
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    _screen = new VpnScreen(window.get());
    VpnScreenState::skipStartUpForTesting(false);
    layout->addWidget(_screen);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get(), 30000))
        QTest::qFail("the home screen's window was never exposed", __FILE__, __LINE__);
    QCoreApplication::processEvents();
}

QuietHomeScreen::~QuietHomeScreen() { window.reset(); }

// The rebuild count is read before the change, so a rebuild made at once inside `_setState` counts
// too. An empty `change` still asks for a rebuild. `change` is captured by reference and has to
// run before this method returns.
void QuietHomeScreen::redraw(const std::function<void(VpnScreenState &)> &change)
{
    VpnScreenState &home = state();
    const int before = home.rebuilds;
    home._setState([&home, &change] {
        if (change)
            change(home);
    });
    // A change that does not rebuild the screen leaves the test looking at the old one.
    if (!QTest::qWaitFor([&home, before] { return home.rebuilds > before; }, 30000))
        QTest::qFail("the home screen did not rebuild after the change", __FILE__, __LINE__);
    QCoreApplication::processEvents();
}

QList<VpnServer> concreteCatalogServers(const VpnScreenState &state, int count)
{
    QList<VpnServer> servers;
    for (const VpnServer &server : state._serverCatalog()) {
        // A catalogue with too few matching entries gives a shorter list, so callers check its
        // size before they index it.
        if (servers.size() == count)
            break;
        if (server.serverTag == QStringLiteral("MOBILE_RESCUE") || !server.host || !server.port)
            continue;
        servers << server;
    }
    return servers;
}

void decideAutomaticOnCatalog(VpnScreenState &state)
{
    // An entry's own link, else a link of its kind at its endpoint.
    QStringList links;
    for (const VpnServer &server : state._serverCatalog()) {
        if (server.link) {
            links << server.link->text;
            continue;
        }
        if (!server.host || !server.port)
            continue;
        // An entry tagged as ws gets the ws query. Any other gets a reality link with its own
        // transport, so "grpc" gives "type=grpc&security=reality…", and one with no transport
        // gives "type=tcp&…".
        const QString query = server.hasTag(VpnServer::kTagWs)
            ? QStringLiteral("type=ws&security=tls&path=%2Fws")
            : QStringLiteral("type=%1&security=reality&serviceName=g&pbk=%2&sid=ab")
                  .arg(server.transport.value_or(QStringLiteral("tcp")), vpn_test::kRealityKey);
        links << vpn_test::vless(*server.host, *server.port, query, server.name);
    }
    state._vpnService.decideForTesting(state._currentAutoServer(), links);
}

QString homeShotsDir()
{
    QString dir = qEnvironmentVariable("VELINOR_TEST_SHOTS");
    // A variable that is set but empty counts as unset.
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}
