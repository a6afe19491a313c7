/*
 * Builds the table that maps each path to a screen factory and decides, before a screen opens,
 * whether the user must be sent elsewhere. Factories create a new widget on each call; the payment
 * screen alone takes its arguments from the navigation's extra values. The redirect first settles
 * sign-in, then access to the network lab, and an empty answer lets the path through.
 */
#include "app/routes.h"

#include "core/route_paths.h"
#include "screens/account/dashboard_screen.h"
#include "screens/account/payment_screen.h"
#include "screens/account/plans_screen.h"
#include "screens/account/referral_screen.h"
#include "screens/ai/ai_chat_screen.h"
#include "screens/auth/login_screen.h"
#include "screens/profile/profile_screen.h"
#include "screens/routing/routing_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/support/developer_network_lab_screen.h"
#include "screens/support/support_screen.h"
#include "screens/vpn/vpn_screen.h"
#include "services/auth_session_storage.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"

using namespace route_paths;

namespace {

// The screen type is fixed at compile time, so the factory captures nothing and ignores the extra
// values. Only screens with a default constructor fit here.
template <typename Screen>
RouteDefinition plainRoute(const QString &path, const char *name, bool inShell = true)
{
    return RouteDefinition{path, QString::fromLatin1(name), inShell,
                           [](const QVariantMap &) -> QWidget * { return new Screen(); }};
}

// Answers nullptr when a value is missing. An absent "url" is an invalid QVariant, which cannot
// convert to a string, so that one test covers both absence and type; the other values are checked
// for presence only.
QWidget *buildPayment(const QVariantMap &extra)
{
    // The caller always passes all four; "invoice_id" stays here.
    if (!extra.value(QStringLiteral("url")).canConvert<QString>() || !extra.contains(QStringLiteral("invoice_id"))
        || !extra.contains(QStringLiteral("method")) || !extra.contains(QStringLiteral("days")))
        return nullptr;
    return new PaymentWebviewScreen(extra.value(QStringLiteral("url")).toString(),
                                    extra.value(QStringLiteral("method")).toString(),
                                    extra.value(QStringLiteral("days")).toInt());
}

// Takes the path by value because the coroutine can suspend before it reads it.
QCoro::Task<std::optional<QString>> guardsFor(QString path)
{
    // One pass settles: "/login" and "/vpn" and "/support" pass the guards
    // themselves. Each await stands alone (no await inside a condition).
    const bool loggedIn = co_await AuthSessionStorage::hasStoredAuth();
    if (!loggedIn && path != kLogin)
        co_return kLogin;
    if (loggedIn && path == kLogin)
        co_return kVpn;
    // Reached only when signed in: a signed-out user asking for the lab has already been sent to
    // the login screen.
    if (path == kNetworkLab) {
        const bool allowed = co_await DeveloperNetworkLabService::instance().isAllowed();
        if (!allowed)
            co_return kSupport;
    }
    co_return std::nullopt;
}

} // namespace

RouteTable appRouteTable()
{
    RouteTable table;
    // Login is the one route outside the shell.
    table.routes = {
        plainRoute<LoginScreen>(kLogin, "login", false),
        plainRoute<DashboardScreen>(kDashboard, "dashboard"),
        plainRoute<VpnScreen>(kVpn, "vpn"),
        plainRoute<RoutingScreen>(kRouting, "routing"),
        plainRoute<SettingsScreen>(kSettings, "settings"),
        plainRoute<ProfileScreen>(kProfile, "profile"),
        plainRoute<PlansScreen>(kPlans, "plans"),
        RouteDefinition{kPayment, QStringLiteral("payment"), true, buildPayment},
        plainRoute<ReferralScreen>(kReferral, "referral"),
        plainRoute<SupportScreen>(kSupport, "support"),
        plainRoute<DeveloperNetworkLabScreen>(kNetworkLab, "developer-network-lab"),
        plainRoute<AiChatScreen>(kAi, "ai"),
    };
    table.home = kVpn;
    table.redirect = guardsFor;
    // Sign-in that cannot be read counts as signed out.
    table.guardFailure = kLogin;
    table.log = [](const QString &event, const Json &data) { DiagnosticLogService::instance().log(event, data); };
    return table;
}

void installAppRoutes() { appRouter().setTable(appRouteTable()); }
