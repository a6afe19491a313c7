// The application picker: a bottom sheet listing the running applications with
// the route each would take, a search, a file browser and a manual entry. Its
// tile and route buttons also serve the routing screen's applications panel.
#pragma once

#include "models/routing_models.h"
#include "models/running_app_info.h"

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>

class BottomSheet;
class QLineEdit;
class QVBoxLayout;
class RoutingScreen;

namespace application_picker {

// One route choice of a tile: the route's icon and caption, tinted when selected.
class RouteActionButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 86;
    RouteActionButton(CustomRoutingType type, bool selected, std::function<void()> onTap, QWidget *parent = nullptr);
    CustomRoutingType type() const { return _type; }
    bool isSelected() const { return _selected; }
    // Set by the row: true when the button shares a row of equal buttons.
    bool expands() const { return _expand; }
    void setExpands(bool expand) { _expand = expand; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    CustomRoutingType _type;
    bool _selected;
    bool _expand;
    std::function<void()> _onTap;
};

// The three route buttons of a tile: one row of equal buttons from a content
// width of 300, else a wrap of buttons at their own widths.
class RouteButtonRow : public QWidget {
public:
    static constexpr int kRowWidth = 300;
    RouteButtonRow(CustomRoutingType selected, std::function<void(CustomRoutingType)> onRoute,
                   QWidget *parent = nullptr);
    QList<RouteActionButton *> buttons() const { return _buttons; }
    bool inOneRow() const { return width() >= kRowWidth; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int place(int width, bool apply);
    QList<RouteActionButton *> _buttons;
    CustomRoutingType _selected;
    std::function<void(CustomRoutingType)> _onRoute;
};

// A running application with its avatar, names, the route it takes now and
// the three route buttons.
class RunningAppTile : public QFrame {
    Q_OBJECT
public:
    RunningAppTile(const RunningAppInfo &app, const RoutingDecision &decision,
                   std::function<void(CustomRoutingType)> onRoute, QWidget *parent = nullptr);
    const RunningAppInfo &app() const { return _app; }
    RouteButtonRow *routeButtons() const { return _routeButtons; }
    RouteActionButton *routeButton(CustomRoutingType type) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    RunningAppInfo _app;
    RouteButtonRow *_routeButtons;
};

// The new process rule for an application given a route.
CustomRoutingRule ruleForApp(const RunningAppInfo &app, CustomRoutingType type);

// The content of the picker sheet. It reads the screen's applications, loading
// flag, rules and preset whenever it redraws; its query is its own.
class ApplicationPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 720;
    static constexpr double kHeightFraction = 0.86;

    // Opens the picker over the screen's window.
    static BottomSheet *open(RoutingScreen *screen, const QString &initialQuery);

    ApplicationPicker(RoutingScreen *screen, const QString &initialQuery, QWidget *parent = nullptr);
    QString query() const { return _query; }
    QLineEdit *searchField() const { return _search; }
    QList<RunningAppTile *> tiles() const;

    QCoro::Task<> browseForExecutable();
    QCoro::Task<> refresh();
    void enterManually();
    void redraw();

private:
    void close();

    QPointer<RoutingScreen> _screen;
    QPointer<BottomSheet> _sheet;
    QString _query;
    QLineEdit *_search = nullptr;
    QVBoxLayout *_listSlot = nullptr;
    QPointer<QWidget> _list;
};

} // namespace application_picker
