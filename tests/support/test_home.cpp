#include "support/test_home.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/auth_secret_store.h"
#include "platform/preference_store.h"
#include "services/diagnostic_log_service.h"
#include "app/app_tray.h"
#include "app/single_instance.h"
#include "core/router.h"
#include "platform/launch_at_startup.h"
#include "services/app_visibility_service.h"
#include "services/theme_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

void resetProcessState()
{
    Clock::resetForTesting();
    PreferenceStore::instance().resetForTesting();
    DiagnosticLogService::instance().resetForTesting();
    SingleInstance::resetForTesting();
    AppVisibilityService::resetForTesting();
    ThemeService::instance().resetForTesting();
    VpnService::instance().resetForTesting();
    VpnServiceWindows::resetForTesting();
    LaunchAtStartup::resetForTesting();
    AppTray::instance().resetForTesting();
    appRouter().resetForTesting();
    SecureStore::setForTesting(nullptr);
}

TestHome::TestHome()
{
    QStandardPaths::setTestModeEnabled(true);
    AppPaths::setRootForTesting(_dir.path());
    resetProcessState();
}

TestHome::~TestHome()
{
    resetProcessState();
    AppPaths::setRootForTesting(QString());
}

QString TestHome::supportDir() const { return AppPaths::applicationSupportDir(); }
QString TestHome::prefsFile() const { return PreferenceStore::filePath(); }

void TestHome::writeSupportFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = AppPaths::join(supportDir(), name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

QByteArray TestHome::readFile(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}
