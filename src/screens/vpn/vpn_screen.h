// The home connection screen: the connection's status and the connect control.
#pragma once

#include <QWidget>

class QAbstractButton;
class QLabel;
class VpnScreenState;

class VpnScreen : public QWidget {
    Q_OBJECT
public:
    explicit VpnScreen(QWidget *parent = nullptr);
    ~VpnScreen() override;

    VpnScreenState *state() const { return _state; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Draws the state as it is now.
    void _refresh();
    void _onConnectControlClicked();

    VpnScreenState *_state = nullptr;
    QLabel *_title = nullptr;
    QLabel *_subtitle = nullptr;
    QAbstractButton *_connectControl = nullptr;
    // Busy as last drawn: the control ignores presses until the next drawing.
    bool _controlBusy = false;
    bool _firstFrameSeen = false;
};
