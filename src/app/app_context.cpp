#include "app/app_context.h"

#include "app/app_tray.h"
#include "app/app_wiring.h"
#include "app/main_window.h"
#include "app/routes.h"
#include "app/single_instance.h"
#include "core/router.h"
#include "core/service_instance.h"
#include "models/vpn_server.h"
#include "platform/app_lifecycle.h"
#include "platform/auth_link_channel.h"
#include "platform/auth_secret_store.h"
#include "platform/launch_at_startup.h"
#include "platform/preference_store.h"
#include "services/api_service.h"
#include "services/app_visibility_service.h"
#include "services/auth_session_storage.h"
#include "services/critical_state_service.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/external_connection_service.h"
#include "services/fallback_route_client.h"
#include "services/routing_service.h"
#include "services/theme_service.h"
#include "services/update_service.h"
#include "services/update_transfer.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_probe_service.h"

// In dependency order: each one uses only those above it.
struct AppContext::Services {
    // Platform.
    OwnedService<PreferenceStore> preferences;
    OwnedService<SecureStore> secrets{PlatformAuthSecretStore::forApplication()};
    OwnedService<AppLifecycle> lifecycle;
    OwnedService<AuthLinkChannel> authLinks;
    OwnedService<LaunchAtStartup> launchAtStartup;
    // Stores and logs.
    OwnedService<DiagnosticLogService> log;
    OwnedService<CriticalStateService> criticalState;
    OwnedService<AuthSessionStorage> authSession;
    OwnedService<DeveloperNetworkLabService> networkLab;
    OwnedService<ThemeService> theme;
    OwnedService<AppVisibilityService> visibility;
    OwnedService<ImportedServers> importedServers;
    OwnedService<RoutingService> routing;
    std::unique_ptr<HttpClient> externalSourcesHttp = createDirectHttpClient(ExternalConnectionService::httpClientSettings());
    OwnedService<ExternalConnectionService> externalConnections{*externalSourcesHttp};
    // The backend and what uses it.
    OwnedService<ApiService> api;
    OwnedService<VpnServiceWindows> vpnWindows;
    OwnedService<VpnService> vpn;
    OwnedService<UpdateService::State> updates;
    OwnedService<UpdateTransfer> updateTransfer;
    OwnedService<DiagnosticUploadService> diagnosticUploads{*api};
    OwnedService<WhitelistProbeService> whitelistProbes;
    // Navigation and the application's own parts.
    OwnedService<Router> router;
    OwnedService<SingleInstance> singleInstance;
    OwnedService<AppTray> tray;
};

AppContext::AppContext() : _services(std::make_unique<Services>())
{
    // The application's answers to the services: its routes, window, tray and dialogs.
    installAppRoutes();
    wireServicesToInterface();
}

AppContext::~AppContext()
{
    // The window's screens use the services: it goes first.
    _window.reset();
    _services.reset();
}

MainWindow &AppContext::setMainWindow(std::unique_ptr<MainWindow> window)
{
    _window = std::move(window);
    return *_window;
}
