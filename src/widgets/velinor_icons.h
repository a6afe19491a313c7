// A small set of line icons painted with QPainter, named as in the common
// icon set ("vpn_lock", "public", "chevron_right", ...), so that every screen
// draws the same pictograms without image files.
#pragma once

class QAbstractButton;

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

class VelinorIcons {
public:
    // Paints the named icon into `box` (a 24-unit design grid scaled to fit).
    // An unknown name paints nothing.
    static void paint(QPainter &painter, const QRectF &box, const QString &name, const QColor &color);
    static bool has(const QString &name);
    static QPixmap pixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio = 1.0);
    static QIcon icon(const QString &name, int size, const QColor &color);
    // Gives a button with text the icon followed by `gap` pixels of space: a
    // button drawn by a style sheet puts its text right against the icon.
    static void setButtonIcon(QAbstractButton *button, const QString &name, int size, const QColor &color,
                              int gap = 8);
};
