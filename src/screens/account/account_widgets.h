// Small pieces shared by the account screens (plans, payment, dashboard,
// referral): fonts and colours from the theme, the service's Telegram links, a
// busy spinner and a fade-in.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace AccountUi {

QFont font(int pixelSize, int weight = 400);
QString css(const QColor &color);
QColor withAlpha(QColor color, qreal alpha);
// The theme's primary accent and main text colour.
QColor primary();
QColor textPrimary();

// A transparent label in the given type and colour.
QLabel *label(const QString &text, int pixelSize, int weight, const QColor &color, QWidget *parent,
              const QString &objectName = QString());

// The support bot (payment help) and the service's bot, as https links.
QString supportBotLink();
QString serviceBotLink();

// Fades a widget in over `durationMs` after `delayMs`; the effect is removed
// at the end so the widget draws normally afterwards.
void fadeIn(QWidget *widget, int delayMs, int durationMs);

} // namespace AccountUi

// A small rotating arc that says "working".
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(int size, QColor color, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(_size, _size); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int _size;
    QColor _color;
    qreal _angle = 0;
    QVariantAnimation *_spin = nullptr;
};
