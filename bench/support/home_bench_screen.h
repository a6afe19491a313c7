// A shown home screen for the screen benchmarks: temporary paths, the
// application's services, and a state that skipped its start-up, so nothing
// reaches the network.
#pragma once

#include "app/app_context.h"
#include "core/app_paths.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"

#include <QApplication>
#include <QSize>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

struct HomeBenchScreen {
    QTemporaryDir root;
    std::unique_ptr<AppContext> context;
    QWidget window;
    VpnScreen *screen = nullptr;

    explicit HomeBenchScreen(QSize size)
    {
        QStandardPaths::setTestModeEnabled(true);
        AppPaths::setRootForTesting(root.path());
        context = std::make_unique<AppContext>();
        VpnScreenState::skipStartUpForTesting(true);
        window.resize(size);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new VpnScreen(&window);
        VpnScreenState::skipStartUpForTesting(false);
        layout->addWidget(screen);
        window.show();
        QApplication::processEvents();
    }

    VpnScreenState &state() const { return *screen->state(); }
};
