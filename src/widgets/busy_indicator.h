// A small circular progress indicator: a spinning arc in one colour.
#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(int diameter, const QColor &color, QWidget *parent = nullptr);

    void setColor(const QColor &color);
    QSize sizeHint() const override { return QSize(_diameter, _diameter); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int _diameter;
    QColor _color;
    // Degrees clockwise from twelve o'clock, written by the animation and read when painting.
    qreal _angle = 0;
    // A child of this widget, so Qt deletes it; started on show and stopped on hide.
    QVariantAnimation *_spin = nullptr;
};
