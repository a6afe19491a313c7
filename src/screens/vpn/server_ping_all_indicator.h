// The icon of the picker's ping-all button: two fists that bump once per
// period of the screen's ping-refresh controller while a sweep runs, with a
// sparkle where they meet.
#pragma once

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

class QPainter;
class QVariantAnimation;

// Where the fists and the sparkle stand at one moment.
struct ServerPingAllFrame {
    // Shift of each fist from its rest place, positive towards the middle.
    qreal leftOffset = 0;
    qreal rightOffset = 0;
    qreal sparkleOpacity = 0;

    bool atRest() const { return leftOffset == 0 && rightOffset == 0 && sparkleOpacity == 0; }
};

// One emoji glyph, drawn centred in a box.
class ServerPingEmoji {
public:
    explicit ServerPingEmoji(QString glyph) : glyph(std::move(glyph)) {}
    void paint(QPainter &painter, const QRectF &box) const;

    QString glyph;
};

class ServerPingAllIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 840;
    // How far the fists come together from their rest places when they meet.
    static constexpr qreal kMeetShift = 2.5;

    ServerPingAllIndicator(QVariantAnimation *controller, bool running, int completed, int total,
                           const QColor &color, QWidget *parent = nullptr);

    // The frame at animation value `t` (0..1 of one period).
    static ServerPingAllFrame debugFrameAt(bool running, bool reduceMotion, qreal t);
    // "Проверка серверов[, c из t]" while running, else "Проверить все серверы".
    static QString accessibleLabel(bool running, int completed, int total);
    // "c/t" while running with a total, else empty.
    static QString accessibleValue(bool running, int completed, int total);

    // Follows the sweep without being made again.
    void setProgress(bool running, int completed, int total);

    QSize sizeHint() const override { return QSize(38, 20); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<QVariantAnimation> _controller;
    bool _running;
    QColor _color;
};

// Shows the sweep fields as they are now on a button that
// VpnScreenState::_buildServerPingAllButton made; any other widget is left alone.
void refreshServerPingAllButton(QWidget *button);
