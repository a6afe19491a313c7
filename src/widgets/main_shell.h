// The frame around every routed screen but sign-in: a sidebar on a wide
// window, a bottom bar with swipes and a "more" sheet on a narrow one, the
// update action, the version, and the shell's schedule (update checks, access
// refresh).
#pragma once

#include "widgets/shell_icons.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QVBoxLayout;
class CompactUpdateSlot;
class MobileUpdateSurface;

struct ShellNavItem {
    ShellIcon icon;
    QString label;
    QString path;
    QString subtitle;
    QRgb accent;
};

// Sums a horizontal drag from its start (after a small slop) and measures the
// end velocity in pixels per second.
class HorizontalDragTracker {
public:
    void press(QPointF global);
    void move(QPointF global);
    // The summed distance and end velocity when a horizontal drag ended.
    std::optional<std::pair<double, double>> release(QPointF global);
    // Whether the pointer has moved far enough sideways to count as a drag.
    bool isDragging() const { return _dragging; }

private:
    struct Sample {
        double x;
        qint64 ms;
    };
    bool _pressed = false;
    bool _dragging = false;
    QPointF _start;
    double _distance = 0;
    QList<Sample> _samples;
    QElapsedTimer _clock;
};

// The state of the shell while any shell route is shown: the update check
// schedule, the running mark, and the one-time start of access refresh.
class MainShellState : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kCheckInterval{60};

    // The live state, or nothing while no shell is shown.
    static MainShellState *current();

    // One silent update check; skipped when no shell is shown or one runs.
    QCoro::Task<> _checkUpdate();
    bool isCheckRunning() const { return _checkRunning; }
    int checksStarted() const { return _checksStarted; }

private:
    friend class MainShell;
    MainShellState();
    ~MainShellState() override;
    static void attach(QWidget *shell);
    static void detach(QWidget *shell);
    void start();

    QList<QPointer<QWidget>> _shells;
    QTimer _timer;
    bool _started = false;
    bool _checkRunning = false;
    int _checksStarted = 0;
};

class MainShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNarrowBelow = 700;
    static constexpr int kSidebarWidth = 220;

    MainShell(QWidget *screen, QString currentPath, QWidget *parent = nullptr);
    ~MainShell() override;

    static const QList<ShellNavItem> &sidebarItems();
    static const QList<ShellNavItem> &mobileMainItems();
    static const QList<ShellNavItem> &mobileMoreItems();
    static QString _navComparablePath(const QString &path);
    static bool _isNavActive(const QString &currentPath, const QString &itemPath);
    static std::optional<ShellNavItem> _activeMoreNavItemForPath(const QString &currentPath);
    static constexpr const char *kMorePath = "__more__";

    QString currentPath() const { return _currentPath; }
    QString versionText() const { return _versionText; }
    bool isNarrow() const { return _narrow; }
    QWidget *screen() const { return _screen; }

    // The bottom bar's selected slot (0-4) for the current path.
    int selectedMobileSlot() const;
    // The body's current slot, or nothing on a path of no slot.
    std::optional<int> bodySlot() const;
    // Ends of horizontal drags on the bar and on the body.
    void barSwipeEnded(double distance, double velocity);
    void bodySwipeEnded(double distance, double velocity);
    // Goes to a bottom-bar slot (4 opens the more sheet).
    void goToMobileSlot(int slot);
    void showMoreSheet();
    QWidget *moreSheet() const { return _moreSheet; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    QWidget *buildSidebar();
    QWidget *buildBottomNav();
    void navigate(const ShellNavItem &item, const char *surface, const char *event = "shell.nav.selected");
    void closeMoreSheet();

    QPointer<QWidget> _screen;
    QString _currentPath;
    QString _versionText;
    bool _narrow = false;
    bool _sized = false;
    bool _attached = false;
    QWidget *_frame = nullptr;
    QPointer<QWidget> _moreSheet;
    HorizontalDragTracker _barDrag;
    HorizontalDragTracker _bodyDrag;
    QPointer<QWidget> _bottomNav;
    QPointer<QWidget> _body;
};
