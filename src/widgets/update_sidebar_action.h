// The update action of the navigation shell: the offered version and the
// transfer's progress, in a compact form (sidebar, more sheet) and a prominent
// one (top of the narrow layout).
#pragma once

#include "services/update_transfer.h"

#include <QPropertyNotifier>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

// What the action shows for a progress.
struct UpdateActionLook {
    QString title;
    QString detail;
    bool busy = false;
};

class UpdateSidebarAction : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kActionColor = 0xFF33D6A6;

    UpdateSidebarAction(AvailableUpdateInfo update, std::function<void()> onTap, bool prominent,
                        QWidget *parent = nullptr);

    static UpdateActionLook look(const UpdateProgress &progress, const AvailableUpdateInfo &update, bool prominent);

    QString title() const { return _look.title; }
    QString detail() const { return _look.detail; }
    bool isBusy() const { return _look.busy; }
    // Runs the tap action unless busy.
    void tap();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void _buildAction();

    AvailableUpdateInfo _update;
    std::function<void()> _onTap;
    bool _prominent = false;
    UpdateActionLook _look;
    UpdateProgress _progress;
    QLabel *_title = nullptr;
    QLabel *_detail = nullptr;
    QPropertyNotifier _progressWatch;
};

// The narrow layout's body: the prominent action above the body while an
// update is offered, the body alone otherwise.
class MobileUpdateSurface : public QWidget {
    Q_OBJECT
public:
    explicit MobileUpdateSurface(QWidget *body, QWidget *parent = nullptr);
    UpdateSidebarAction *action() const { return _action; }

private:
    void follow();

    QVBoxLayout *_layout = nullptr;
    QWidget *_holder = nullptr;
    UpdateSidebarAction *_action = nullptr;
    QPropertyNotifier _offerWatch;
};

// A holder that shows the compact action while an update is offered.
class CompactUpdateSlot : public QWidget {
    Q_OBJECT
public:
    explicit CompactUpdateSlot(QWidget *parent = nullptr);
    UpdateSidebarAction *action() const { return _action; }

private:
    void follow();

    QVBoxLayout *_layout = nullptr;
    UpdateSidebarAction *_action = nullptr;
    QPropertyNotifier _offerWatch;
};
