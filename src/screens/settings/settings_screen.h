// The settings screen: the connection mode and the routing preset as two lists
// of large selectable tiles, both kept by the routing store.
#pragma once

#include "models/routing_models.h"

#include <QAbstractButton>
#include <QPointer>
#include <QPropertyNotifier>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

// One large selectable row: a leading element, a title above a description and,
// when selected, a check mark.
class SettingsTile : public QAbstractButton {
    Q_OBJECT
public:
    // `icon` names a VelinorIcons icon (28); without one, `glyph` is shown (24).
    SettingsTile(const QString &icon, const QString &glyph, const QString &title, const QString &description,
                 bool selected, QWidget *parent = nullptr);
    bool isSelected() const { return _selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    bool _selected;
    QLabel *_check;
};

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(QWidget *parent = nullptr);

    ConnectionMode mode() const { return _mode; }
    const RoutingPreset &preset() const { return _preset; }
    SettingsTile *modeTile(ConnectionMode mode) const;
    SettingsTile *presetTile(const QString &presetId) const;

    QCoro::Task<> _loadSettings();
    QCoro::Task<> _onModeChanged(ConnectionMode mode);
    QCoro::Task<> _onPresetChanged(RoutingPreset preset);
    void _syncPresetFromService();

private:
    SettingsTile *_buildModeTile(ConnectionMode mode);
    SettingsTile *_buildPresetTile(const RoutingPreset &preset);
    void rebuild();

    ConnectionMode _mode = ConnectionMode::tun;
    RoutingPreset _preset;
    QVBoxLayout *_list = nullptr;
    QWidget *_content = nullptr;
    QPropertyNotifier _presetListener;
};
