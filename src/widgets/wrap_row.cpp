/*
 * Wraps child widgets into rows with one pass that either only measures or also sets geometry, so
 * the height reported for a width and the rows placed on resize or relayout() follow the same
 * wrapping.
 */
#include "widgets/wrap_row.h"

WrapRow::WrapRow(int spacing, QWidget *parent) : QWidget(parent), _spacing(spacing) {}

void WrapRow::add(QWidget *child)
{
    child->setParent(this);
    _children << child;
    updateGeometry();
}

void WrapRow::setRowsCentred(bool centred)
{
    _centred = centred;
    relayout();
}

QSize WrapRow::sizeHint() const
{
    int width = 0;
    for (QWidget *child : _children)
        width += child->sizeHint().expandedTo(child->minimumSize()).width() + _spacing;
    return QSize(width, heightForWidth(width));
}

QSize WrapRow::minimumSizeHint() const
{
    int width = 0;
    for (QWidget *child : _children)
        width = qMax(width, child->sizeHint().width());
    return QSize(width, heightForWidth(width));
}

void WrapRow::relayout()
{
    updateGeometry();
    place(width(), true);
}

void WrapRow::resizeEvent(QResizeEvent *) { place(width(), true); }

int WrapRow::place(int width, bool apply) const
{
    int x = 0;
    int y = 0;
    int rowHeight = 0;
    QList<QWidget *> row;
    // A finished row moves right by half of the width it leaves free.
    auto centreRow = [&] {
        if (!apply || !_centred || row.isEmpty())
            return;
        // x ends one spacing past the last child, so that gap is taken off: width 100, spacing 10
        // and two 30-wide children give x = 80, a 70-wide row and a shift of 15.
        const int shift = qMax(0, (width - (x - _spacing)) / 2);
        for (QWidget *child : row)
            child->move(child->x() + shift, child->y());
    };
    for (QWidget *child : _children) {
        // Unlike !isVisible(), isHidden() still counts children whose parent is not shown yet, so
        // the height is right beforehand.
        if (child->isHidden())
            continue;
        const QSize size = child->sizeHint().expandedTo(child->minimumSize());
        // The x > 0 test lets a child wider than the whole width stay first in its row.
        if (x > 0 && x + size.width() > width) {
            centreRow();
            row.clear();
            x = 0;
            y += rowHeight + _spacing;
            rowHeight = 0;
        }
        if (apply)
            child->setGeometry(x, y, size.width(), size.height());
        row << child;
        x += size.width() + _spacing;
        rowHeight = qMax(rowHeight, size.height());
    }
    centreRow();
    return y + rowHeight;
}
