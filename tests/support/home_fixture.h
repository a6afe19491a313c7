// The home screen signed in on the in-process test backend: the trial
// profile and subscription bodies, the fake engine behind the orchestrator
// (readiness probes off), the "proxy" mode, and a shown VpnScreen in a window.
#pragma once

#include "core/json.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "support/orchestrator_bench.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <memory>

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

    // Shows the screen and waits until its engine side and first profile are in.
    VpnScreen *show();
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
