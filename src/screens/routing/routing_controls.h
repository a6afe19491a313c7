// The routing screen's small stateless controls: panel, header action button,
// mode button, saved-set chip, rule tile, route badge, application preview row
// and application avatar. Each takes its data and callbacks from the screen.
#pragma once

#include "models/routing_models.h"
#include "models/running_app_info.h"

#include <QAbstractButton>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QToolButton;
class QVariantAnimation;

namespace routing_controls {

// The box of an application: its icon, or a pictogram or letter from its name.
class AppAvatar : public QWidget {
    Q_OBJECT
public:
    AppAvatar(const QString &iconBase64, const QString &name, int size, QWidget *parent = nullptr);

    // A new icon replaces the shown one only once it decodes.
    void setIcon(const QString &iconBase64);
    bool hasImage() const { return !_image.isNull(); }
    QString shownName() const;
    QString letter() const;
    // The pictogram for the name ("language", "forum", ...), or empty for the letter.
    QString fallbackIcon() const;
    QColor fallbackColor() const;

    static QString fallbackIconFor(const QString &name);
    static QColor fallbackColorFor(const QString &name);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage _image;
    QString _name;
    int _size;
};

// A pill with the route's icon and word, then " · " and a label; at most 260 wide.
class RouteBadge : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 260;
    RouteBadge(CustomRoutingType type, const QString &label, QWidget *parent = nullptr);

    static QString routeWord(CustomRoutingType type);
    static QColor routeColor(CustomRoutingType type);
    static QString routeIcon(CustomRoutingType type);

    CustomRoutingType type() const { return _type; }
    QString text() const;       // the full text
    QString shownText() const;  // as drawn at the current width
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRectF textRect() const;
    CustomRoutingType _type;
    QString _label;
};

// A surface box with a header line (title and action), a divider and a body.
// The action stands beside the title when the header is 420 or more wide,
// below it otherwise.
class Panel : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWideHeader = 420;
    Panel(const QString &title, QWidget *action, QWidget *body, QWidget *parent = nullptr);

    QWidget *header() const { return _header; }
    QLabel *titleLabel() const { return _title; }
    QWidget *action() const { return _action; }
    QWidget *body() const { return _body; }
    bool actionBesideTitle() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *_header;
    QLabel *_title;
    QPointer<QWidget> _action;
    QWidget *_body;
};

class HeaderActionButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kDefaultWidth = 210;
    // A width of QWIDGETSIZE_MAX fills the space the layout gives.
    HeaderActionButton(const QString &icon, const QString &title, const QString &subtitle, const QColor &accent,
                       bool highlighted, std::optional<int> width, std::function<void()> onTap,
                       QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _icon, _title, _subtitle;
    QColor _accent;
    bool _highlighted;
    std::function<void()> _onTap;
};

class ModeButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kDefaultWidth = 188;
    ModeButton(const QString &title, const QString &subtitle, const QString &icon, const QColor &accent, bool selected,
               std::optional<int> width, std::function<void()> onTap, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    QString _title, _subtitle, _icon;
    QColor _accent;
    bool _selected;
    qreal _selection;
    QVariantAnimation *_animation;
    std::function<void()> _onTap;
};

class SavedRuleSetChip : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 178;
    SavedRuleSetChip(const SavedRoutingRuleSet &set, std::function<void()> onApply, std::function<void()> onDelete,
                     QWidget *parent = nullptr);
    static QString countText(int rules);

protected:
    void paintEvent(QPaintEvent *event) override;
};

class RuleTile : public QWidget {
    Q_OBJECT
public:
    RuleTile(const CustomRoutingRule &rule, std::function<void(CustomRoutingType)> onRouteChange,
             std::function<void()> onDelete, QWidget *parent = nullptr);

    static QString shownLabel(const CustomRoutingRule &rule);
    static QString subtitleFor(const CustomRoutingRule &rule);
    static QString _targetSubtitle(const CustomRoutingRule &rule);

    QString titleText() const;
    QString subtitleText() const;
    QToolButton *routeButton() const { return _routeButton; }

private:
    QLabel *_title;
    QLabel *_subtitle;
    QToolButton *_routeButton;
};

class AppPreviewRow : public QAbstractButton {
    Q_OBJECT
public:
    AppPreviewRow(const RunningAppInfo &app, const RoutingDecision &decision, std::function<void()> onTap,
                  QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> _onTap;
};

} // namespace routing_controls
