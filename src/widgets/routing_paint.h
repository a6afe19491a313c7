// Painting helpers and small widgets shared by the routing screen, its
// controls, dialogs and application picker, and the preset cards.
#pragma once

#include "widgets/screen_kit.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QWidget>

class QPainter;
class QScrollArea;
class QToolButton;

namespace routing_paint {

using namespace screen_kit;

// Linear blend from `a` (t = 0) to `b` (t = 1), alpha included.
QColor mix(const QColor &a, const QColor &b, qreal t);
void drawElided(QPainter &painter, const QRectF &box, const QString &text, const QFont &font,
                Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);

// A round, borderless 30 x 30 button with an icon, its tooltip as accessible name.
QToolButton *makeIconButton(const QString &icon, const QColor &color, const QString &tooltip, QWidget *parent);

// A frameless, transparent scroll area over `content` in one direction, with thin
// scroll bars. Vertically, `content` always has the viewport's width.
QScrollArea *makeScrollArea(Qt::Orientation orientation, QWidget *content, QWidget *parent);

// Hides a widget that is being replaced and deletes it once its events are done
// (it may be the one whose click is being handled).
void retireWidget(QWidget *widget);

// A one-line label that ends in an ellipsis when it does not fit.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
    QString fullText() const { return _full; }
    void setFullText(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _full;
};

// Boxes for items of the given sizes laid out left to right in `width`, a new
// run started when the next item does not fit; an item is never wider than
// `width`. Each run stands at the left, or at the right with Qt::AlignRight.
// `height` receives the height of all runs.
QList<QRect> flowBoxes(const QList<QSize> &sizes, int width, int spacing, int runSpacing, Qt::Alignment align,
                       int *height);

// Lays its children out left to right and starts a new line when the next one
// does not fit; its height follows its width.
class WrapBox : public QWidget {
public:
    explicit WrapBox(int spacing, int runSpacing, QWidget *parent = nullptr);
    void addWidget(QWidget *widget);
    QList<QWidget *> items() const { return _items; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int place(int width, bool apply) const;
    QList<QWidget *> _items;
    int _spacing;
    int _runSpacing;
};

} // namespace routing_paint
