/*
 * Draws two fists that bump once per animation period and puts them on the button that starts or
 * stops a latency sweep. The controller's value in 0..1 becomes milliseconds, which the timing
 * functions turn into a fist shift and a sparkle opacity, and the indicator's paintEvent draws
 * that frame. The button reads the sweep fields of VpnScreenState through a refresh callback, so
 * it changes in place while results arrive. _refreshPings keeps the controller going for the
 * length of a sweep and sets it back to zero afterwards.
 */
#include "screens/vpn/server_ping_all_indicator.h"

#include "core/async_tasks.h"
#include "platform/haptics.h"
#include "platform/reduce_motion.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/vpn_screen_state.h"
#include "widgets/screen_kit.h"

#include <QAbstractButton>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>

namespace {

// The bump, in milliseconds of the period: draw back, meet, bounce apart, settle.
constexpr qreal kPingAllDrawBackEndMs = 90;
// The phase ends must rise strictly: pingAllFistShiftAt tests them in order and pingAllTween
// divides by the distance between neighbours. From 460 ms to the end of the 840 ms period the
// fists stand still.
constexpr qreal kPingAllMeetMs = 250;
constexpr qreal kPingAllBounceMs = 300;
constexpr qreal kPingAllSettleMs = 460;
// The sparkle is timed around the meeting at 250 ms: it starts 15 ms before, peaks 20 ms after and
// is gone 15 ms into the settling phase.
constexpr qreal kPingAllSparkleStartMs = 235;
constexpr qreal kPingAllSparklePeakMs = 270;
constexpr qreal kPingAllSparkleEndMs = 315;

// Negative shifts move a fist away from the middle, so both of these open the gap beyond its rest
// width.
constexpr qreal kPingAllDrawBack = -1.5;
constexpr qreal kPingAllBounce = -1.0;

// `from` → `to` over [start, end] at `ms`, eased by `curve`.
qreal pingAllTween(qreal ms, qreal start, qreal end, qreal from, qreal to, QEasingCurve::Type curve)
{
    // The clamp holds the result on `from` or `to` outside the span. At 45 ms of the 0..90
    // draw-back, progress is 0.5, OutCubic makes it 0.875, and the shift is -1.5 * 0.875 =
    // -1.3125.
    const qreal progress = std::clamp((ms - start) / (end - start), 0.0, 1.0);
    return from + (to - from) * QEasingCurve(curve).valueForProgress(progress);
}

// Each phase starts at the shift where the one before ended (0, -1.5, 2.5, -1, 0), so the fists
// never jump. A boundary moment belongs to the later phase, which has progress 0 there: 250 ms
// gives exactly kMeetShift.
qreal pingAllFistShiftAt(qreal ms)
{
    if (ms < kPingAllDrawBackEndMs)
        return pingAllTween(ms, 0, kPingAllDrawBackEndMs, 0, kPingAllDrawBack, QEasingCurve::OutCubic);
    // InCubic speeds the fists up until contact: halfway, at 170 ms, they are only at -1.5 + 4 *
    // 0.125 = -1.
    if (ms < kPingAllMeetMs)
        return pingAllTween(ms, kPingAllDrawBackEndMs, kPingAllMeetMs, kPingAllDrawBack, ServerPingAllIndicator::kMeetShift,
                     QEasingCurve::InCubic);
    if (ms < kPingAllBounceMs)
        return pingAllTween(ms, kPingAllMeetMs, kPingAllBounceMs, ServerPingAllIndicator::kMeetShift, kPingAllBounce, QEasingCurve::OutCubic);
    if (ms < kPingAllSettleMs)
        return pingAllTween(ms, kPingAllBounceMs, kPingAllSettleMs, kPingAllBounce, 0, QEasingCurve::InOutCubic);
    return 0;
}

qreal pingAllSparkleAt(qreal ms)
{
    // Both ends are excluded and give a plain 0, which lets paintEvent skip the star altogether.
    if (ms <= kPingAllSparkleStartMs || ms >= kPingAllSparkleEndMs)
        return 0;
    if (ms <= kPingAllSparklePeakMs)
        return pingAllTween(ms, kPingAllSparkleStartMs, kPingAllSparklePeakMs, 0, 1, QEasingCurve::OutCubic);
    return pingAllTween(ms, kPingAllSparklePeakMs, kPingAllSparkleEndMs, 1, 0, QEasingCurve::InCubic);
}

// A four-pointed star.
QPainterPath pingAllSparklePath(QPointF centre, qreal radius)
{
    QPainterPath path;
    // The control points sit close to the centre and pull the sides inwards. At half the radius
    // they would lie on the straight lines between the tips and the star would become a diamond.
    const qreal waist = radius * 0.28;
    path.moveTo(centre.x(), centre.y() - radius);
    path.quadTo(centre.x() + waist, centre.y() - waist, centre.x() + radius, centre.y());
    path.quadTo(centre.x() + waist, centre.y() + waist, centre.x(), centre.y() + radius);
    path.quadTo(centre.x() - waist, centre.y() + waist, centre.x() - radius, centre.y());
    path.quadTo(centre.x() - waist, centre.y() - waist, centre.x(), centre.y() - radius);
    path.closeSubpath();
    return path;
}

// The ping-all button: the indicator and one line of text in the accent
// colour, enabled or not.
class ServerPingAllButton : public QAbstractButton {
public:
    ServerPingAllButton(QWidget *indicator, const QString &text, const QColor &accent, bool expanded)
        : _accent(accent)
    {
        setObjectName(QStringLiteral("server-ping-all"));
        setCursor(Qt::PointingHandCursor);
        setText(text);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(expanded ? 14 : 8, 4, expanded ? 14 : 10, 4);
        row->setSpacing(6);
        if (expanded)
            row->addStretch(1);
        // The button adopts the indicator here and frees it with its other children.
        indicator->setParent(this);
        // Presses on the icon, and likewise on the label below, have to reach the button itself.
        indicator->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(indicator, 0, Qt::AlignVCenter);
        _label = screen_kit::label(text, home_views::font(12.5, 800), accent, this);
        _label->setWordWrap(false);
        _label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(_label, 0, Qt::AlignVCenter);
        if (expanded)
            row->addStretch(1);
        setSizePolicy(expanded ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
        setMinimumHeight(34);
    }

    QSize sizeHint() const override { return layout()->sizeHint().expandedTo(QSize(0, 34)); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

    void setRefresh(std::function<void()> refresh) { _refresh = std::move(refresh); }
    // Does nothing until setRefresh has supplied a callback, so it may be called right after
    // construction.
    void refresh()
    {
        if (_refresh)
            _refresh();
    }
    // The caption is held twice: as the button's text, which is compared here, and in the label,
    // which is what shows, since paintEvent draws no text. Both must change together.
    void setCaption(const QString &text)
    {
        if (text == this->text())
            return;
        setText(text);
        _label->setText(text);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pressed wins over hovered, as the pointer is normally over the button in both cases.
        const qreal fill = isDown() ? 0.20 : underMouse() ? 0.14 : 0.08;
        painter.setPen(QPen(screen_kit::withAlpha(_accent, 0.35), 1));
        painter.setBrush(screen_kit::withAlpha(_accent, fill));
        // The half-pixel inset centres the 1 px pen on the outer pixels, so the outline stays
        // sharp and is not cut at the edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    QColor _accent;
    QLabel *_label = nullptr;
    std::function<void()> _refresh;
};

} // namespace

// --- The emoji and the indicator ------------------------------------------------

void ServerPingEmoji::paint(QPainter &painter, const QRectF &box) const
{
    QFont font = painter.font();
    // The glyph is smaller than its box: a 20 px box gives a 16 px font.
    font.setPixelSize(int(std::round(box.height() * 0.8)));
    painter.setFont(font);
    painter.drawText(box, Qt::AlignCenter, glyph);
}

ServerPingAllIndicator::ServerPingAllIndicator(QVariantAnimation *controller, bool running, int completed, int total,
                                               const QColor &color, QWidget *parent)
    : QWidget(parent), _controller(controller), _running(running), _color(color)
{
    setObjectName(QStringLiteral("server-ping-all-indicator"));
    setFixedSize(sizeHint());
    setAccessibleName(accessibleLabel(running, completed, total));
    setAccessibleDescription(accessibleValue(running, completed, total));
    // Each new animation value asks for a repaint. Without a controller the fists simply stay at
    // rest, because paintEvent then uses 0.
    if (controller)
        connect(controller, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

// The counts reach only the accessible texts, and the picture depends on `running` alone. A new
// result therefore changes the texts without a repaint, and equal texts are not set again.
void ServerPingAllIndicator::setProgress(bool running, int completed, int total)
{
    const QString name = accessibleLabel(running, completed, total);
    const QString value = accessibleValue(running, completed, total);
    if (accessibleName() != name)
        setAccessibleName(name);
    if (accessibleDescription() != value)
        setAccessibleDescription(value);
    if (_running != running) {
        _running = running;
        update();
    }
}

ServerPingAllFrame ServerPingAllIndicator::debugFrameAt(bool running, bool reduceMotion, qreal t)
{
    // A default frame is the rest pose, so reduced motion shows the same still fists as an idle
    // button.
    if (!running || reduceMotion)
        return {};
    // Milliseconds into the period, kept to a microsecond so that a value
    // computed from a whole millisecond lands on it.
    const qreal ms = std::round(std::clamp(t, 0.0, 1.0) * kPeriodMs * 1000.0) / 1000.0;
    ServerPingAllFrame frame;
    // One shift serves both fists because it is measured towards the middle; paintEvent adds it on
    // the left and subtracts it on the right. For t = 0.5 this is 420 ms, near the end of
    // settling, with a shift of -0.0625.
    frame.leftOffset = pingAllFistShiftAt(ms);
    frame.rightOffset = frame.leftOffset;
    frame.sparkleOpacity = pingAllSparkleAt(ms);
    return frame;
}

QString ServerPingAllIndicator::accessibleLabel(bool running, int completed, int total)
{
    if (!running)
        return QStringLiteral("Проверить все серверы");
    QString label = QStringLiteral("Проверка серверов");
    // The counts are left out while there is no total, so "0 из 0" is not read out.
    if (total > 0)
        label += QStringLiteral(", %1 из %2").arg(completed).arg(total);
    return label;
}

QString ServerPingAllIndicator::accessibleValue(bool running, int completed, int total)
{
    if (!running || total <= 0)
        return QString();
    return QStringLiteral("%1/%2").arg(completed).arg(total);
}

void ServerPingAllIndicator::paintEvent(QPaintEvent *)
{
    const qreal t = _controller ? _controller->currentValue().toDouble() : 0.0;
    const ServerPingAllFrame frame = debugFrameAt(_running, ReduceMotion::enabled(), t);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const qreal side = height();
    const qreal gap = 2 * kMeetShift; // at rest; the fists touch when both have moved by kMeetShift
    const qreal centre = width() / 2.0;
    // At 38 by 20 the centre is 19 and the gap 5, so at rest the left box ends at 16.5 and the
    // right one starts at 21.5. With both shifted by 2.5 they touch at 19.
    const QRectF left(centre - gap / 2 - side + frame.leftOffset, 0, side, side);
    const QRectF right(centre + gap / 2 - frame.rightOffset, 0, side, side);
    ServerPingEmoji(QStringLiteral("🤜")).paint(painter, left);
    ServerPingEmoji(QStringLiteral("🤛")).paint(painter, right);
    if (frame.sparkleOpacity > 0) {
        painter.setOpacity(frame.sparkleOpacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(_color.lighter(130));
        painter.drawPath(pingAllSparklePath(QPointF(centre, side * 0.28), side * 0.3));
        painter.setOpacity(1);
    }
}

// --- The button and its start action ----------------------------------------------

QWidget *VpnScreenState::_buildServerPingAllButton(const QColor &accent, std::function<void()> start, bool expanded)
{
    // Reads the fields at each call, so the refresh callback gets current counts: 3 of 12 gives
    // "Стоп 3/12".
    const auto caption = [this] {
        return _pingSweepRunning && _pingSweepTotal > 0
            ? QStringLiteral("Стоп %1/%2").arg(_pingSweepCompleted).arg(_pingSweepTotal)
            : QStringLiteral("Проверить все");
    };
    auto *indicator = new ServerPingAllIndicator(&_serverPingRefreshController, _pingSweepRunning,
                                                 _pingSweepCompleted, _pingSweepTotal, accent);
    auto *button = new ServerPingAllButton(indicator, caption(), accent, expanded);
    // The same button follows the sweep, so a press that spans a result lands.
    button->setRefresh([this, button, indicator, caption] {
        // The indicator goes first, because the button then copies its accessible texts from it.
        indicator->setProgress(_pingSweepRunning, _pingSweepCompleted, _pingSweepTotal);
        button->setCaption(caption());
        if (button->accessibleName() != indicator->accessibleName())
            button->setAccessibleName(indicator->accessibleName());
        if (button->accessibleDescription() != indicator->accessibleDescription())
            button->setAccessibleDescription(indicator->accessibleDescription());
    });
    _bindRefresh(button, [button] { button->refresh(); });
    QPointer<VpnScreenState> self(this);
    // What a press does is decided at the click, not when the button is built, so the same button
    // both starts and stops a sweep. The QPointer covers a state that is gone by then.
    connect(button, &QAbstractButton::clicked, button, [self, start = std::move(start)] {
        if (!self)
            return;
        if (self->_pingSweepRunning)
            self->_cancelLatencySweep();
        else if (start)
            start();
    });
    return button;
}

QCoro::Task<> VpnScreenState::_refreshPings(SheetRebuild rebuild)
{
    QPointer<VpnScreenState> self(this);
    Haptics::mediumImpact();
    // A controller that is already running is left alone, so the fists do not jump back to the
    // start of their period. The loop count of -1 repeats until stop().
    if (!ReduceMotion::enabled() && _serverPingRefreshController.state() != QAbstractAnimation::Running) {
        _serverPingRefreshController.setLoopCount(-1);
        _serverPingRefreshController.start();
    }
    // A QCoro task starts running at once, up to its first suspension, so the rebuild that follows
    // already sees what the sweep has set by then.
    QCoro::Task<> sweep = _measureAllPings(true, rebuild);
    rebuild();
    std::exception_ptr failure;
    try {
        co_await std::move(sweep);
    } catch (...) {
        // The failure is kept until the end so that the animation is stopped and the view rebuilt
        // after a failed sweep too.
        failure = std::current_exception();
    }
    // The state may have been destroyed during the await, so its members are touched only behind
    // this check. `rebuild` lives in the coroutine's own frame.
    if (self) {
        _serverPingRefreshController.stop();
        // stop() leaves the value where it was; going back to time 0 returns it to the start of
        // the period.
        _serverPingRefreshController.setCurrentTime(0);
    }
    rebuild();
    Haptics::selectionClick();
    if (failure)
        std::rethrow_exception(failure);
}

void refreshServerPingAllButton(QWidget *button)
{
    // The button class is local to this source, so callers hold a plain QWidget. It has no
    // Q_OBJECT, hence dynamic_cast, which also turns a null pointer into null.
    if (auto *pingAll = dynamic_cast<ServerPingAllButton *>(button))
        pingAll->refresh();
}
