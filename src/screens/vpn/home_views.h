// Widgets of the home screen's views: the flag, the connect control, metric
// tiles and the arrangements that follow their own width.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

class QBoxLayout;
class QLabel;
class QPainter;
class QVariantAnimation;

namespace home_views {

// A font of the home screen: `pixelSize` times the text scale factor.
QFont font(qreal pixelSize, int weight = 400);
// Sets a label's text (and colour) only when it changed, so that a refresh
// with the same values lays nothing out again.
void setLabel(QLabel *label, const QString &text, const QColor &color);
// A plain-text label of at most `maxLines` lines, the last one ending in an
// ellipsis when the text does not fit.
QLabel *clampedText(const QString &text, int maxLines, const QFont &font, const QColor &color,
                    const QString &objectName, QWidget *parent);
// Takes a widget out of use: hidden, its name and its children's names
// cleared (lookups find only the new ones), deleted once its events are done.
void retire(QWidget *widget);

} // namespace home_views

// Paints one flag by its country code; a simplified national flag for "AT",
// "NL", "DE", "FI" and "US", theme-coloured bands for any other code.
class CountryFlagPainter {
public:
    explicit CountryFlagPainter(QString code) : _code(std::move(code)) {}
    QString code() const { return _code; }
    void paint(QPainter &painter, const QSizeF &size) const;
    // A new painter needs a repaint only for another code.
    bool shouldRepaint(const CountryFlagPainter &old) const { return old._code != _code; }

private:
    QString _code;
};

// A small rounded flag; its accessible name is the country's name.
class CountryFlag : public QWidget {
    Q_OBJECT
public:
    CountryFlag(const CountryFlagPainter &painter, const QSize &size, QWidget *parent = nullptr);
    QString code() const { return _painter.code(); }
    void setPainter(const CountryFlagPainter &painter);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CountryFlagPainter _painter;
};

// The round connect control. While busy its ring turns with `motion` and it
// takes neither clicks nor keys.
class HomeConnectControl : public QAbstractButton {
    Q_OBJECT
public:
    HomeConnectControl(int side, QVariantAnimation *motion, QWidget *parent = nullptr);

    void setLook(const QColor &color, bool connected, bool busy, bool mutedIcon, bool pressed);
    bool isBusy() const { return _busy; }
    QColor color() const { return _color; }
    QSize sizeHint() const override { return QSize(_side, _side); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    void paintLook(QPainter &painter);

    int _side;
    QPointer<QVariantAnimation> _motion;
    // The look at rest, drawn once per look.
    QPixmap _rest;
    QString _restKey;
    QColor _color;
    bool _connected = false;
    bool _busy = false;
    bool _mutedIcon = true;
    bool _pressed = false;
};

// One figure of the panel: glyph, label, value and an optional second line.
// With a tap action it is a button (a refresh mark shows it); without one it
// takes no clicks.
class HomeMetricTile : public QAbstractButton {
    Q_OBJECT
public:
    HomeMetricTile(const QString &objectName, bool compact, QWidget *parent = nullptr);

    void setContent(const QString &icon, const QString &label, const QString &value, const QString &second,
                    const QColor &color);
    // Replaces the glyph by `badge` (the tile owns it); nullptr shows the glyph again.
    void setBadge(QWidget *badge);
    QWidget *badge() const { return _badge; }
    void setTapAction(std::function<void()> action);
    bool isTappable() const { return bool(_tap); }
    QString value() const;
    QString second() const;
    QColor color() const { return _color; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    bool _compact;
    QString _icon;
    QColor _color;
    QLabel *_glyph = nullptr;
    QLabel *_label = nullptr;
    QLabel *_value = nullptr;
    QLabel *_second = nullptr;
    QLabel *_refreshMark = nullptr;
    QWidget *_badge = nullptr;
    bool _hasSecond = false;
    std::function<void()> _tap;
};

// Lays its tiles out in rows: `wideColumns` when it is at least `threshold`
// wide, else `narrowColumns`. Its height follows its width.
class HomeTileGrid : public QWidget {
    Q_OBJECT
public:
    HomeTileGrid(int threshold, int wideColumns, int narrowColumns, int spacing, QWidget *parent = nullptr);
    void addTile(QWidget *tile);
    int columns() const { return columnsFor(width()); }
    int columnsFor(int width) const { return width >= _threshold ? _wide : _narrow; }
    QList<QWidget *> tiles() const { return _tiles; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int place(int width, bool apply) const;

    QList<QWidget *> _tiles;
    int _threshold;
    int _wide;
    int _narrow;
    int _spacing;
};

// A frame whose content is made for its inner width: `build` is called with
// the arrangement that `arrangementFor` picks (first for `initialInnerWidth`,
// until the frame has a size), and again only when the arrangement changes.
// The new content is made before the old one goes, so that it can take over
// widgets of the old one.
class HomeAdaptiveFrame : public QFrame {
    Q_OBJECT
public:
    using Arrangement = std::function<int(int innerWidth)>;
    using Builder = std::function<QWidget *(int arrangement)>;
    HomeAdaptiveFrame(const QString &objectName, Arrangement arrangementFor, Builder build, int initialInnerWidth,
                      QWidget *parent = nullptr);
    int arrangement() const { return _arrangement; }
    QWidget *content() const { return _content; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange(int innerWidth);

    Arrangement _arrangementFor;
    Builder _build;
    int _arrangement = -1;
    QPointer<QWidget> _content;
    QBoxLayout *_layout = nullptr;
};

// Holds one label that changes often (a clock): a new text repaints the label
// and lays out nothing else unless the label's height or least width changes.
class HomeSteadyText : public QWidget {
    Q_OBJECT
public:
    explicit HomeSteadyText(QLabel *label, QWidget *parent = nullptr);
    QLabel *label() const { return _label; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *_label;
    QSize _shownMinimum;
    int _shownHeight = -1;
};

// A frame whose box layout runs in a row from `threshold` wide, in a column below.
class HomeRowOrColumn : public QFrame {
    Q_OBJECT
public:
    HomeRowOrColumn(int threshold, QWidget *parent = nullptr);
    QBoxLayout *boxLayout() const { return _layout; }
    bool isRow() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void arrange(int width);

    int _threshold;
    QBoxLayout *_layout;
};
