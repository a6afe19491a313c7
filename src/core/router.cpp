#include "core/router.h"

#include <QUrl>

const RouteDefinition *Router::findRoute(const QString &path) const
{
    for (const RouteDefinition &route : _table.routes) {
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
        return appRouter()._table.home;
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
    // A copy: the table may be replaced while the guards run.
    const auto guards = _table.redirect;
    try {
        std::optional<QString> redirect;
        if (guards)
            redirect = co_await guards(path);
        if (!self || generation != _generation)
            co_return;
        if (redirect) {
            path = *redirect;
            stacked = false;
        }
    } catch (const std::exception &error) {
        // The guards could not decide (the stored sign-in could not be read).
        Json data = Json::object();
        data["requested"] = requested.toStdString();
        data["error"] = error.what();
        log(QStringLiteral("router.guard_failed"), data);
        path = _table.guardFailure;
        stacked = false;
    }
    if (!self || generation != _generation || !_view)
        co_return;

    const RouteDefinition *route = findRoute(path);
    QWidget *page = route ? buildPage(*route, extra) : nullptr;
    if (!page) {
        // An unknown path or an incomplete extra value; the client's own
        // navigation never makes one. Go home instead.
        if (path != _table.home) {
            co_await navigate(_table.home, {}, false);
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
    log(QStringLiteral("router.navigated"), data);
    Q_EMIT locationChanged(path);
}

void Router::log(const QString &event, const Json &data) const
{
    if (_table.log)
        _table.log(event, data);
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
