#include "app/app_context.h"
#include "app/app_tray.h"
#include "app/bundled_assets.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/window_close_guard.h"
#include "core/app_paths.h"
#include "core/router.h"
#include "core/service_instance.h"
#include "platform/preference_store.h"
#include "screens/account/dashboard_screen.h"
#include "screens/account/plans_screen.h"
#include "screens/account/referral_screen.h"
#include "screens/profile/profile_screen.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/routing_service.h"
#include "services/update_transfer.h"
#include "services/vpn_service.h"
#include "support/account_backend.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFontDatabase>
#include <QPushButton>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QSignalSpy>
#include <QTest>
#include <typeindex>

namespace {

// Folders of its own for a context the test makes itself (no TestHome).
struct PrivateFolders {
    QTemporaryDir dir;
    PrivateFolders()
    {
        QStandardPaths::setTestModeEnabled(true);
        AppPaths::setRootForTesting(dir.path());
    }
    ~PrivateFolders() { AppPaths::setRootForTesting(QString()); }
};

// Every installation and withdrawal, in order.
struct Lifecycle {
    QList<std::pair<std::type_index, bool>> events;
    Lifecycle()
    {
        service_instance::setObserverForTesting(
            [this](std::type_index type, bool installed) { events.append({type, installed}); });
    }
    ~Lifecycle() { service_instance::setObserverForTesting(nullptr); }

    QList<std::type_index> sequence(bool installed) const
    {
        QList<std::type_index> out;
        for (const auto &[type, in] : events)
            if (in == installed)
                out << type;
        return out;
    }
};

template <typename T>
std::type_index of()
{
    return std::type_index(typeid(T));
}

} // namespace

class TstAppContext : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void createsInOrderEndsInReverse()
    {
        PrivateFolders folders;
        Lifecycle lifecycle;
        auto context = std::make_unique<AppContext>();
        const QList<std::type_index> created = lifecycle.sequence(true);
        QVERIFY(lifecycle.sequence(false).isEmpty());
        // What a service uses comes before it.
        const auto before = [&created](std::type_index first, std::type_index second) {
            return created.indexOf(first) >= 0 && created.indexOf(first) < created.indexOf(second);
        };
        QVERIFY(before(of<PreferenceStore>(), of<DiagnosticLogService>()));
        QVERIFY(before(of<DiagnosticLogService>(), of<AuthSessionStorage>()));
        QVERIFY(before(of<AuthSessionStorage>(), of<ApiService>()));
        QVERIFY(before(of<RoutingService>(), of<ApiService>()));
        QVERIFY(before(of<ApiService>(), of<DiagnosticUploadService>()));
        QVERIFY(before(of<VpnService>(), of<UpdateTransfer>()));
        QVERIFY(before(of<DiagnosticUploadService>(), of<Router>()));
        QVERIFY(before(of<Router>(), of<AppTray>()));
        QCOMPARE(QSet<std::type_index>(created.begin(), created.end()).size(), created.size());
        QCOMPARE(&ApiService::instance(), ApiService::find());
        QVERIFY(AppTray::find());

        context.reset();
        QList<std::type_index> ended = lifecycle.sequence(false);
        std::reverse(ended.begin(), ended.end());
        QCOMPARE(ended, created);
        QVERIFY(!ApiService::find());
        QVERIFY(!PreferenceStore::find());
        QVERIFY(!AppTray::find());
        QVERIFY(!Router::find());
    }

    // A fresh context starts from nothing the last one kept.
    void freshContextForgets()
    {
        PrivateFolders folders;
        auto context = std::make_unique<AppContext>();
        RoutingService::activeModeNotifier().setValue(ConnectionMode::systemProxy);
        SingleInstance::setCommandPortForTesting(40123);
        ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("9.9.9"), QStringLiteral("99")));
        context.reset();
        context = std::make_unique<AppContext>();
        QCOMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::tun);
        QCOMPARE(SingleInstance::commandPort(), SingleInstance::kCommandPort);
        QVERIFY(ApiService::packageVersionAndBuild().first != QStringLiteral("9.9.9"));
    }

    // The quit path of the close dialog: the window closes; when the context
    // ends, the window and then the tray go while the application still runs.
    void quitEndsWindowAndTrayBeforeTheApplication()
    {
        PrivateFolders folders;
        auto context = std::make_unique<AppContext>();
        MainWindow &window = context->setMainWindow(std::make_unique<MainWindow>());
        window.setQuitOnClose(false);
        window.show();
        auto *guard = new WindowsCloseGuard(&window, &window);
        AppTray::instance()._initTray();

        bool servicesAtWindowEnd = false;
        connect(&window, &QObject::destroyed, this,
                [&servicesAtWindowEnd] { servicesAtWindowEnd = AppTray::find() && ApiService::find(); });
        window.close();
        QTRY_VERIFY(guard->openDialog() && guard->openDialog()->isVisible());
        guard->openDialog()->findChild<QPushButton *>(QStringLiteral("closeDialogQuit"))->click();
        QTRY_VERIFY(!window.isVisible());
        QTRY_VERIFY(!guard->isHandlingClose());

        context.reset();
        QVERIFY(servicesAtWindowEnd);
        QVERIFY(!AppTray::find());
        QVERIFY(QCoreApplication::instance());
    }

    // Screens opened one after another reach the backend over one connection:
    // they share the process's ApiService and its clients (each ApiService of
    // its own would open a connection of its own).
    void screensShareOneBackendClient()
    {
        BackendTestHome home;
        AccountBackend account(home);
        QVERIFY(account.isRunning());
        account.profile(accountProfile(true, QStringLiteral("2031-01-01T00:00:00"), 40));
        account.server->script("GET", QStringLiteral("/api/plans"), {FakeReply::json(Json::array())});
        account.server->script("GET", QStringLiteral("/api/referral/me"),
                               {FakeReply::json({{"referral_code", "abc"}, {"invited", 0}})});

        // Answered on the first try, so the check adds nothing to the shared client.
        account.server->script("GET", QStringLiteral("/api/app/version"), {FakeReply::json({{"version", "0.0.1"}})});

        // One after another: each screen's requests are answered before the next opens.
        const auto open = [](auto *screen) {
            std::unique_ptr<std::remove_pointer_t<decltype(screen)>> owned(screen);
            owned->resize(900, 700);
            owned->show();
            QTRY_VERIFY_WITH_TIMEOUT(!owned->isLoading(), 10000);
        };
        open(new DashboardScreen());
        open(new PlansScreen());
        open(new ReferralScreen());
        open(new ProfileScreen());

        QSet<quint16> ports;
        QStringList paths;
        for (const RecordedRequest &request : account.server->requests()) {
            paths << request.path;
            // The update manifest is asked first on a client of its own.
            if (request.path != QLatin1String("/api/app/version"))
                ports << request.peerPort;
        }
        QVERIFY2(paths.contains(QStringLiteral("/api/plans")) && paths.contains(QStringLiteral("/api/referral/me")),
                 qPrintable(paths.join(QLatin1Char(' '))));
        QCOMPARE(ports.size(), 1);
    }

    // The theme's font and Qt's own Russian texts come from the executable's
    // resources, not from what the machine has installed.
    void bundledFontAndQtTexts()
    {
        for (const char *face : {"Regular", "Medium", "SemiBold", "Bold", "ExtraBold"}) {
            const QString path = QStringLiteral(":/velinor/fonts/Manrope-%1.ttf").arg(QLatin1String(face));
            const int id = QFontDatabase::addApplicationFont(path);
            QVERIFY2(id >= 0, qPrintable(path));
            QVERIFY2(QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Manrope")), qPrintable(path));
        }
        QVERIFY(QFile(QStringLiteral(":/velinor/fonts/Manrope-LICENSE.txt")).size() > 0);
        QVERIFY(BundledAssets::loadFonts().contains(QStringLiteral("Manrope")));
        QVERIFY(BundledAssets::installQtTranslations(*QCoreApplication::instance()));
        // A standard button and a line edit's context menu.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
        QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Копировать"));
    }
};

VELINOR_TEST(TstAppContext)
#include "tst_app_context.moc"
