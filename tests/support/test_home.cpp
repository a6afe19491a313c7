#include "support/test_home.h"
#include "support/fake_url_launcher.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/auth_secret_store.h"
#include "platform/preference_store.h"
#include "services/auth_session_storage.h"
#include "services/diagnostic_log_service.h"
#include "support/in_memory_secret_store.h"
#include "models/vpn_server.h"
#include "services/routing_service.h"
#include "app/app_tray.h"
#include "app/single_instance.h"
#include "core/router.h"
#include "platform/launch_at_startup.h"
#include "services/app_visibility_service.h"
#include "services/theme_service.h"
#include "services/update_service.h"
#include "services/update_transfer.h"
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
    AuthSessionStorage::resetForTesting();
    // Tests never reach the user's real keyring unless they install it themselves.
    SecureStore::setForTesting(std::make_shared<InMemorySecretStore>());
    RoutingService::resetForTesting();
    VpnServer::resetForTesting();
    SingleInstance::resetForTesting();
    AppVisibilityService::resetForTesting();
    ThemeService::instance().resetForTesting();
    VpnService::instance().resetForTesting();
    UpdateService::resetForTesting();
    UpdateTransfer::instance().resetForTesting();
    VpnServiceWindows::resetForTesting();
    LaunchAtStartup::resetForTesting();
    AppTray::instance().resetForTesting();
    appRouter().resetForTesting();
    // Tests never hand addresses to the desktop's real handler.
    FakeUrlLauncher::install();
}

TestHome::TestHome()
{
    QStandardPaths::setTestModeEnabled(true);
    AppPaths::setRootForTesting(_dir.path());
    resetProcessState();
    _secrets = std::make_shared<InMemorySecretStore>();
    SecureStore::setForTesting(_secrets);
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
