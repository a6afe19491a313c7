#include "core/router.h"

#include "core/json.h"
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

#include <QUrl>

namespace {
const QString kLogin = QStringLiteral("/login");
const QString kVpn = QStringLiteral("/vpn");
const QString kSupport = QStringLiteral("/support");
const QString kNetworkLab = QStringLiteral("/support/network-lab");

QCoro::Task<bool> isLoggedIn() { co_return co_await AuthSessionStorage::hasStoredAuth(); }
} // namespace

const QList<RouteDefinition> &Router::routes()
{
    static const QList<RouteDefinition> table = [] {
        QList<RouteDefinition> list;
        list << RouteDefinition{kLogin, QStringLiteral("login"), false,
                                [](const QVariantMap &) -> QWidget * { return new LoginScreen(); }};
        list << RouteDefinition{QStringLiteral("/dashboard"), QStringLiteral("dashboard"), true,
                                [](const QVariantMap &) -> QWidget * { return new DashboardScreen(); }};
        list << RouteDefinition{kVpn, QStringLiteral("vpn"), true,
                                [](const QVariantMap &) -> QWidget * { return new VpnScreen(); }};
        list << RouteDefinition{QStringLiteral("/routing"), QStringLiteral("routing"), true,
                                [](const QVariantMap &) -> QWidget * { return new RoutingScreen(); }};
        list << RouteDefinition{QStringLiteral("/settings"), QStringLiteral("settings"), true,
                                [](const QVariantMap &) -> QWidget * { return new SettingsScreen(); }};
        list << RouteDefinition{QStringLiteral("/profile"), QStringLiteral("profile"), true,
                                [](const QVariantMap &) -> QWidget * { return new ProfileScreen(); }};
        list << RouteDefinition{QStringLiteral("/plans"), QStringLiteral("plans"), true,
                                [](const QVariantMap &) -> QWidget * { return new PlansScreen(); }};
        list << RouteDefinition{QStringLiteral("/payment"), QStringLiteral("payment"), true,
                                [](const QVariantMap &extra) -> QWidget * {
                                    // The caller always passes all four; "invoice_id" stays here.
                                    if (!extra.value(QStringLiteral("url")).canConvert<QString>()
                                        || !extra.contains(QStringLiteral("invoice_id"))
                                        || !extra.contains(QStringLiteral("method"))
                                        || !extra.contains(QStringLiteral("days")))
                                        return nullptr;
                                    return new PaymentWebviewScreen(extra.value(QStringLiteral("url")).toString(),
                                                                    extra.value(QStringLiteral("method")).toString(),
                                                                    extra.value(QStringLiteral("days")).toInt());
                                }};
        list << RouteDefinition{QStringLiteral("/referral"), QStringLiteral("referral"), true,
                                [](const QVariantMap &) -> QWidget * { return new ReferralScreen(); }};
        list << RouteDefinition{kSupport, QStringLiteral("support"), true,
                                [](const QVariantMap &) -> QWidget * { return new SupportScreen(); }};
        list << RouteDefinition{kNetworkLab, QStringLiteral("developer-network-lab"), true,
                                [](const QVariantMap &) -> QWidget * { return new DeveloperNetworkLabScreen(); }};
        list << RouteDefinition{QStringLiteral("/ai"), QStringLiteral("ai"), true,
                                [](const QVariantMap &) -> QWidget * { return new AiChatScreen(); }};
        return list;
    }();
    return table;
}

const RouteDefinition *Router::findRoute(const QString &path)
{
    for (const RouteDefinition &route : routes()) {
        if (route.path == path)
            return &route;
    }
    return nullptr;
}

QString Router::initialLocation(const QString &initialRouteName)
{
    QUrl url(initialRouteName);
    QString path = url.path();
    if (path.isEmpty())
        path = QStringLiteral("/");
    QString location = path;
    if (url.hasQuery())
        location += QLatin1Char('?') + url.query();
    if (location == QLatin1String("/"))
        return kVpn;
    return location;
}

QStackedWidget *Router::createView(QWidget *parent)
{
    if (_view)
        _view->deleteLater();
    _stack.clear();
    _view = new QStackedWidget(parent);
    _view->setObjectName(QStringLiteral("routerView"));
    return _view;
}

QString Router::currentPath() const { return _stack.isEmpty() ? QString() : _stack.last().path; }

QVariantMap Router::currentExtra() const { return _stack.isEmpty() ? QVariantMap() : _stack.last().extra; }

QCoro::Task<std::optional<QString>> Router::redirectFor(QString path)
{
    // One pass settles: "/login" and "/vpn" and "/support" pass the guards
    // themselves. Each await stands alone (no await inside a condition).
    const bool loggedIn = co_await isLoggedIn();
    if (!loggedIn && path != kLogin)
        co_return kLogin;
    if (loggedIn && path == kLogin)
        co_return kVpn;
    if (path == kNetworkLab) {
        const bool allowed = co_await DeveloperNetworkLabService::instance().isAllowed();
        if (!allowed)
            co_return kSupport;
    }
    co_return std::nullopt;
}

QCoro::Task<> Router::go(QString path, QVariantMap extra) { co_await navigate(std::move(path), std::move(extra), false); }

QCoro::Task<> Router::push(QString path, QVariantMap extra) { co_await navigate(std::move(path), std::move(extra), true); }

QWidget *Router::buildPage(const RouteDefinition &route, const QVariantMap &extra)
{
    QWidget *screen = route.build(extra);
    if (!screen)
        return nullptr;
    if (route.inShell && _shellBuilder)
        return _shellBuilder(screen, route.path);
    return screen;
}

QCoro::Task<> Router::navigate(QString path, QVariantMap extra, bool stacked)
{
    QPointer<Router> self(this);
    const quint64 generation = ++_generation;
    const QString requested = path;
    try {
        std::optional<QString> redirect = co_await redirectFor(path);
        if (!self || generation != _generation)
            co_return;
        if (redirect) {
            path = *redirect;
            stacked = false;
        }
    } catch (const std::exception &error) {
        // The stored sign-in could not be read at all: treat as signed out.
        Json data = Json::object();
        data["requested"] = requested.toStdString();
        data["error"] = error.what();
        DiagnosticLogService::instance().log(QStringLiteral("router.guard_failed"), data);
        path = kLogin;
        stacked = false;
    }
    if (!self || generation != _generation || !_view)
        co_return;

    const RouteDefinition *route = findRoute(path);
    QWidget *page = route ? buildPage(*route, extra) : nullptr;
    if (!page) {
        // An unknown path or an incomplete extra value; the client's own
        // navigation never makes one. Go home instead.
        if (path != kVpn) {
            co_await navigate(kVpn, {}, false);
        }
        co_return;
    }
    if (!stacked) {
        for (const Entry &entry : std::as_const(_stack)) {
            if (entry.page) {
                _view->removeWidget(entry.page);
                entry.page->deleteLater();
            }
        }
        _stack.clear();
    }
    _stack.append(Entry{path, extra, page});
    _view->addWidget(page);
    _view->setCurrentWidget(page);

    Json data = Json::object();
    data["requested"] = requested.toStdString();
    data["location"] = path.toStdString();
    data["stacked"] = stacked;
    DiagnosticLogService::instance().log(QStringLiteral("router.navigated"), data);
    Q_EMIT locationChanged(path);
}

bool Router::pop()
{
    if (_stack.size() <= 1 || !_view)
        return false;
    Entry top = _stack.takeLast();
    if (top.page) {
        _view->removeWidget(top.page);
        top.page->deleteLater();
    }
    if (_stack.last().page)
        _view->setCurrentWidget(_stack.last().page);
    Q_EMIT locationChanged(currentPath());
    return true;
}

Router &appRouter() { return Router::instance(); }

QWidget *RootNavigatorKey::currentContext()
{
    QStackedWidget *view = appRouter().view();
    return view ? view->window() : nullptr;
}
