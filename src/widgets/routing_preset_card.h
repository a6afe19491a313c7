// The routing screen's preset strip: a preset as a card (wide layouts) or as a
// quick tile (narrow layouts). Both are stateless: the caller says whether the
// preset is selected and what a tap does.
#pragma once

#include "models/routing_models.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QString>
#include <functional>

class QVariantAnimation;

enum class PresetFlowTone { vpn, direct, automatic, strict };

struct PresetFlow {
    QString title; // the lane word
    QString text;  // what takes that lane
    PresetFlowTone tone = PresetFlowTone::vpn;

    QString line() const { return title + QStringLiteral(": ") + text; }
};

// How a preset is presented. Every call of fromPreset makes a new spec (with an
// identity of its own), so a rebuilt control repaints.
class PresetSpec {
public:
    QString id;
    QString title;
    QString badge;
    QString description;
    QString icon; // a name of VelinorIcons
    QColor accent;
    QColor secondColor;
    QList<PresetFlow> flows;

    static PresetSpec fromPreset(const RoutingPreset &preset);
    static QColor _toneColor(PresetFlowTone tone);

    bool sameAs(const PresetSpec &other) const { return _identity == other._identity; }

private:
    quint64 _identity = 0;
};

enum class RoutingPresetCardDensity { compact, comfortable };

// Shared base: a tap target exposed as a checkable button whose check state the
// caller sets; the selection look is animated.
class PresetButtonBase : public QAbstractButton {
    Q_OBJECT
public:
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    const PresetSpec &spec() const { return _spec; }

protected:
    PresetButtonBase(const RoutingPreset &preset, bool selected, std::function<void()> onTap, QWidget *parent);
    void nextCheckState() override {}
    qreal selection() const { return _selection; }
    void setSpec(PresetSpec spec) { _spec = std::move(spec); }
    virtual void updateAccessibleText() = 0;

private:
    PresetSpec _spec;
    bool _selected = false;
    qreal _selection = 0;
    QVariantAnimation *_animation = nullptr;
    std::function<void()> _onTap;
};

class RoutingPresetCard : public PresetButtonBase {
    Q_OBJECT
public:
    RoutingPresetCard(const RoutingPreset &preset, bool selected, std::function<void()> onTap, int width,
                      RoutingPresetCardDensity density, QWidget *parent = nullptr);

    RoutingPresetCardDensity density() const { return _density; }
    bool isCompact() const { return _density == RoutingPresetCardDensity::compact; }
    QList<PresetFlow> visibleFlows() const;
    bool badgeShown() const { return !isSelected() && !isCompact(); }
    int descriptionMaxLines() const { return isCompact() ? 1 : 2; }
    // The badge stands on a line of its own below the title when the two do
    // not fit side by side at the card's width.
    bool badgeBelowTitle() const;
    // The card's height for its width and density.
    int cardHeight() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void updateAccessibleText() override;

private:
    RoutingPresetCardDensity _density;
};

class RoutingPresetQuickTile : public PresetButtonBase {
    Q_OBJECT
public:
    RoutingPresetQuickTile(const RoutingPreset &preset, bool selected, std::function<void()> onTap, int width,
                           bool dense, QWidget *parent = nullptr);

    static QString _quickTitle(const PresetSpec &spec);
    static QString _quickCaption(const PresetSpec &spec);

    bool isDense() const { return _dense; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void updateAccessibleText() override;

private:
    bool _dense;
};

// The quick tile's background picture: a glow and a motif chosen by the preset id.
class PresetQuickArtPainter {
public:
    enum class Motif { radar, orbit, city, track, fork, globe };

    PresetQuickArtPainter(PresetSpec spec, bool selected) : _spec(std::move(spec)), _selected(selected) {}

    static Motif motifFor(const QString &presetId);
    // Paints over the rectangle (0, 0, size); false when there is nothing to paint.
    bool paint(QPainter &painter, const QSizeF &size) const;
    bool shouldRepaint(const PresetQuickArtPainter &previous) const;

    void _paintRadar(QPainter &p, const QRectF &area, const QColor &ink) const;
    void _paintOrbit(QPainter &p, const QRectF &area, const QColor &ink) const;
    void _paintCity(QPainter &p, const QRectF &area, const QColor &ink) const;
    void _paintTrack(QPainter &p, const QRectF &area, const QColor &ink) const;
    void _paintFork(QPainter &p, const QRectF &area, const QColor &ink) const;
    void _paintGlobe(QPainter &p, const QRectF &area, const QColor &ink) const;

private:
    PresetSpec _spec;
    bool _selected;
};
