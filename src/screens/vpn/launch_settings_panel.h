// "Настройки запуска": the server, the routing preset and the connection mode
// a connect uses, as cards in a grid (wide) or dense tiles (compact). The panel
// follows the screen state's `changed()` and updates its widgets in place.
#pragma once

#include "models/routing_models.h"
#include "screens/vpn/routing_sheets.h"
#include "screens/vpn/vpn_screen_state.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class ClampedLabel;

namespace routing_paint {
class ElidedLabel;
class WrapBox;
} // namespace routing_paint

namespace launch_settings {

// The route texts of a preset, by its id.
QString routeCaption(const RoutingPreset &preset);
QString routeProxyBadge(const RoutingPreset &preset);
std::optional<QString> routeDirectBadge(const RoutingPreset &preset);
// The caption shown: the preset's description when it has no rules, else its route caption.
QString routeCaptionShown(const RoutingPreset &preset, int ruleCount);
// The mode's caption and short sign.
QString modeCaption(ConnectionMode mode);
QString modeSign(ConnectionMode mode);
// Grid columns for an available width.
int columnsFor(int width);

} // namespace launch_settings

// One setting: a whole-card button with the step, the picture, the label over
// the title, the caption, badges and an optional footer.
class LaunchSettingCard : public QAbstractButton {
    Q_OBJECT
public:
    LaunchSettingCard(const QString &step, bool compact, QWidget *parent = nullptr);

    // Texts and colour; the accessible name is the label, a space and the title.
    void setContent(const QString &label, const QString &title, const QString &caption, const QColor &color);
    // The picture: `visual` (owned from here on) or, when null, the glyph in the card colour.
    void setPicture(const QString &glyph, QWidget *visual = nullptr);
    void setBadges(const QList<routing_sheets::LaneBadge> &badges);
    // The compact tile's chip at the end of the title line.
    void setChip(const routing_sheets::LaneBadge &chip);
    void setFooter(QWidget *footer);
    void setDensity(CompactHomeDensity density);

    QString label() const;
    QString title() const;
    QString caption() const;
    QList<routing_sheets::LaneBadge> badges() const { return _badges; }
    routing_sheets::LaneBadge chip() const { return _chipValue; }
    QWidget *picture() const { return _picture; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    bool _compact;
    QColor _color;
    QLabel *_step = nullptr;
    QWidget *_pictureSlot = nullptr;
    QWidget *_picture = nullptr;
    QString _glyph;
    routing_paint::ElidedLabel *_label = nullptr;
    routing_paint::ElidedLabel *_title = nullptr;
    ClampedLabel *_caption = nullptr;
    QVBoxLayout *_texts = nullptr;
    routing_paint::WrapBox *_badgeBox = nullptr;
    QList<routing_sheets::LaneBadge> _badges;
    GlyphChip *_chip = nullptr;
    routing_sheets::LaneBadge _chipValue;
    QWidget *_footer = nullptr;
};

class LaunchSettingsPanel : public QWidget {
    Q_OBJECT
public:
    LaunchSettingsPanel(VpnScreenState &state, bool compact, CompactHomeDensity density, QWidget *parent = nullptr);
    void sync();

    int columns() const { return _columns; }
    LaunchSettingCard *serverCard() const { return _server; }
    LaunchSettingCard *routeCard() const { return _route; }
    LaunchSettingCard *modeCard() const { return _mode; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange(int columns);
    void syncServer(VpnScreenState &state);
    void syncRoute(VpnScreenState &state);
    void syncMode(VpnScreenState &state);

    QPointer<VpnScreenState> _state;
    bool _compact;
    CompactHomeDensity _density;
    int _columns = 0;
    QGridLayout *_grid = nullptr;
    LaunchSettingCard *_server = nullptr;
    LaunchSettingCard *_route = nullptr;
    LaunchSettingCard *_mode = nullptr;
    QPushButton *_admin = nullptr;
    QWidget *_adminSpinner = nullptr;
    // What the server picture shows now; a new one is built only when it changes.
    QString _pictureKey;
};
