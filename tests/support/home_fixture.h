// The home screen signed in on the in-process test backend: the trial
// profile and subscription bodies, the fake engine behind the orchestrator
// (readiness probes off), the "proxy" mode, and a shown VpnScreen in a window.
#pragma once

#include "core/json.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "support/orchestrator_bench.h"
#include "support/test_home.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QSize>
#include <chrono>
#include <functional>
#include <memory>

// The folder screenshots go to: $VELINOR_TEST_SHOTS, else "screenshots"
// beside the test executable (made when missing).
QString homeShotsDir();

// A shown home screen whose state skipped its start-up: no backend, no
// engine side, no timers. Tests set the state's fields and call `redraw()`.
struct QuietHomeScreen {
    explicit QuietHomeScreen(const QSize &size = QSize(900, 700));
    ~QuietHomeScreen();

    // A change of the state's fields drawn as the state would: one rebuild.
    void redraw(const std::function<void(VpnScreenState &)> &change = {});
    VpnScreen *screen() const { return _screen; }
    VpnScreenState &state() const { return *_screen->state(); }
    template <typename T>
    T *find(const QString &name) const { return _screen ? _screen->findChild<T *>(name) : nullptr; }

    TestHome home;
    std::unique_ptr<QWidget> window;

private:
    QPointer<VpnScreen> _screen;
};

// A home screen in a new 1180×760 window (kept in `window`), shown.
VpnScreen *showHomeScreenIn(std::unique_ptr<QWidget> &window);

// The first `count` distinct concrete entries of the home catalogue (with a
// host and port, the rescue entry left out).
QList<VpnServer> concreteCatalogServers(const VpnScreenState &state, int count = 3);

// A connect of the automatic entry under way (no engine) on the links the
// entries of the home catalogue carry, so that the endpoint of each names
// that entry.
void decideAutomaticOnCatalog(VpnScreenState &state);

struct HomeFixture {
    // `admin`: what the administrator check answers.
    explicit HomeFixture(bool admin = true);
    ~HomeFixture();

    OrchestratorBench bench;
    // What GET /api/me answers (the trial profile at first), after `meDelay`;
    // a status other than 200 answers an error instead.
    Json profile;
    int meStatus = 200;
    std::chrono::milliseconds meDelay{0};
    // GET /api/me never answers while set.
    bool meHangs = false;

    // Makes the machine trust the test CA (until the fixture ends), so that
    // clients made before the backend was up reach it too: the user's own
    // subscriptions are fetched by such a client.
    void trustTestCa();

    // Shows the screen and waits until its engine side and first profile are in.
    VpnScreen *show();
    // The built-in catalogue (the account has no links of its own) and a
    // subscription, at /sub/<token>, of one loopback link (127.0.0.5:443,
    // "loop") in place of every built-in server; the screen shown with its
    // profile in. The subscription's URL; empty when the screen did not load.
    QString showBuiltInCatalogServingLoop(const QString &token);
    // The first catalogue entry of the shown screen with this name.
    std::optional<VpnServer> catalogEntry(const QString &name) const;
    VpnScreen *screen() const { return _screen; }
    VpnScreenState *state() const { return _screen ? _screen->state() : nullptr; }
    // Closes the screen (the state goes with it).
    void closeScreen();

    // The "phase" of every "vpn.ui.connect.phase" event so far.
    static QStringList connectPhases();
    // The title and the message bar as drawn now.
    QString title() const;
    QString snackText() const;
    QString snackTone() const;

    std::unique_ptr<QWidget> window;

private:
    QSslConfiguration _sslDefaults;
    QPointer<VpnScreen> _screen;
};
