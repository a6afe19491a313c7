// Navigation by route paths: one router for the process that runs the route
// table the application gives it. "go" replaces the current location; "push"
// stacks one route on top (the support screen's network lab).
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

struct RouteDefinition {
    QString path;
    QString name;
    bool inShell = true;
    // Builds the screen for a match; nothing when the extra value is incomplete.
    std::function<QWidget *(const QVariantMap &extra)> build;
};

// What the application gives the router: its routes, the guards and where
// navigation that finds no page ends.
struct RouteTable {
    QList<RouteDefinition> routes;
    // The location of "/" and of any path that no route builds.
    QString home;
    // The guards' answer for a requested path: the path to show instead, or
    // nothing. A guard that throws sends the user to `guardFailure`.
    std::function<QCoro::Task<std::optional<QString>>(QString path)> redirect;
    QString guardFailure;
    // Receives the router's diagnostic events.
    std::function<void(const QString &event, const Json &data)> log;
};

class Router : public QObject, public ServiceInstance<Router> {
    Q_OBJECT
public:
    // Runs `table` from the next navigation on; empty until the application sets one.
    void setTable(RouteTable table) { _table = std::move(table); }
    const RouteDefinition *findRoute(const QString &path) const;

    // The location a start begins at, from the platform's initial route name;
    // "/" is the process router's home.
    static QString initialLocation(const QString &initialRouteName = QString());

    // The widget that shows the routed pages; made once per root view (a new
    // call replaces the previous view).
    QStackedWidget *createView(QWidget *parent);
    QStackedWidget *view() const { return _view; }

    // The path of the current (top) location; empty before the first navigation.
    QString currentPath() const;
    QVariantMap currentExtra() const;
    int stackDepth() const { return int(_stack.size()); }

    // Replaces the whole location with `path` after the guards.
    QCoro::Task<> go(QString path, QVariantMap extra = {});
    // Stacks `path` on the current location after the guards.
    QCoro::Task<> push(QString path, QVariantMap extra = {});
    // Removes the top stacked location; false when only one is left.
    bool pop();

    // Puts shell routes inside the navigation shell; without one they stand alone.
    using ShellBuilder = std::function<QWidget *(QWidget *screen, const QString &path)>;
    void setShellBuilder(ShellBuilder builder) { _shellBuilder = std::move(builder); }

Q_SIGNALS:
    void locationChanged(const QString &path);

private:
    struct Entry {
        QString path;
        QVariantMap extra;
        QPointer<QWidget> page;
    };
    QCoro::Task<> navigate(QString path, QVariantMap extra, bool stacked);
    QWidget *buildPage(const RouteDefinition &route, const QVariantMap &extra);
    void log(const QString &event, const Json &data) const;

    RouteTable _table;

    QPointer<QStackedWidget> _view;
    QList<Entry> _stack;
    quint64 _generation = 0;
    ShellBuilder _shellBuilder;
};

// The one router of the process (the application context owns it).
Router &appRouter();

// The router's root navigator: the widget above every route that dialogs use
// as their parent.
class RootNavigatorKey {
public:
    // The window that holds the router's view, or nothing while there is none.
    static QWidget *currentContext();
};
