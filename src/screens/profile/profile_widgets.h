// Small pieces shared by the account screen and its cards: text cut with an
// ellipsis, the card frame, the tinted icon square and fonts.
#pragma once

#include "widgets/screen_kit.h"
#include "widgets/wrap_row.h"

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>

// A label that keeps its whole text but paints at most `maxLines` lines, the
// last one cut with an ellipsis. It never asks for more width than it gets.
class ClampedLabel : public QLabel {
    Q_OBJECT
public:
    ClampedLabel(const QString &text, int maxLines, QWidget *parent = nullptr);
    // Breaks lines anywhere (links have no spaces) instead of between words.
    void setBreakAnywhere(bool anywhere);
    // Whether the whole text would stand on one line `width` wide in `font`,
    // broken as the label breaks it when it paints.
    bool fitsOneLine(const QFont &font, int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStringList visibleLines(int width) const;

    int _maxLines;
    bool _anywhere = false;
    // The lines last laid out: painting and layout ask again and again for
    // the same text at the same width.
    struct Laid {
        QString text;
        QFont font;
        int width = -1;
        bool anywhere = false;
        QStringList lines;
    };
    mutable Laid _laid;
};

namespace profileui {

using namespace screen_kit;

QFont monospaceFont(int pixelSize);

// A rounded card on the theme's surface; `highlighted` uses the accent gradient
// and an accent border.
QFrame *card(const QString &objectName, bool highlighted, QWidget *parent);
// The icon in a small rounded square tinted with `color`.
QLabel *iconSquare(const QString &icon, const QColor &color, int side, int iconSize, QWidget *parent);

} // namespace profileui
