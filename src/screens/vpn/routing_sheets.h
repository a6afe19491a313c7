// The home screen's routing preset and connection mode sheets, and the small
// glyph chips that their rows and the launch settings share.
#pragma once

#include "models/routing_models.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QList>
#include <QWidget>
#include <functional>

// A small chip: a glyph and one line of text, both in one colour, on a faint tint of it.
class GlyphChip : public QWidget {
    Q_OBJECT
public:
    GlyphChip(const QString &glyph, const QString &text, const QColor &color, QWidget *parent = nullptr);
    QString text() const { return _text; }
    QString glyph() const { return _glyph; }
    QColor color() const { return _color; }
    void set(const QString &glyph, const QString &text, const QColor &color);
    // A spinner in place of the glyph.
    void setSpinning(bool spinning);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _glyph;
    QString _text;
    QColor _color;
    QWidget *_spinner = nullptr;
};

// One row of a sheet: a whole-row button, tinted and outlined in its accent
// when selected; its contents are laid out by the builder.
class SheetOptionButton : public QAbstractButton {
    Q_OBJECT
public:
    SheetOptionButton(const QColor &accent, bool selected, const QString &accessibleName, QWidget *parent = nullptr);
    bool isSelected() const { return _selected; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    QColor _accent;
    bool _selected;
};

namespace routing_sheets {

// Closes the bottom sheet that holds `widget`, if any.
void popSheetOf(QWidget *widget);

// The lane badges of a preset row, in order: (glyph, text, colour).
struct LaneBadge {
    QString glyph;
    QString text;
    QColor color;

    bool operator==(const LaneBadge &) const = default;
};
QList<LaneBadge> laneBadges(const RoutingPreset &preset);

} // namespace routing_sheets
