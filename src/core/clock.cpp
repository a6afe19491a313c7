#include "core/clock.h"

#include "core/async_tasks.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimeZone>
#include <QTimer>
#include <QTimerEvent>
#include <cmath>
#include <coroutine>
#include <memory>
#include <optional>
#include <qcoro/qcorotimer.h>

namespace {
qint64 g_offsetMicros = 0;
std::optional<qint64> g_fixedMicros;
double g_delayScale = 1.0;
// Set while readings stand still between waits: the real readings they keep.
std::optional<qint64> g_frozenMonotonicMicros;
std::optional<qint64> g_frozenWallMicros;
// Virtual time: how far waits have moved each reading beyond real time.
qint64 g_virtualWallMicros = 0;
qint64 g_virtualElapsedMicros = 0;
// Bumped when readings are set or reset, so a wait begun before does not
// measure its end against a reading from another basis.
quint64 g_epoch = 0;

QElapsedTimer &monotonic()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}


qint64 monotonicMicros() { return g_frozenMonotonicMicros ? *g_frozenMonotonicMicros : monotonic().nsecsElapsed() / 1000; }

qint64 elapsedMicros() { return monotonicMicros() + g_offsetMicros + g_virtualElapsedMicros; }

// The readings at the start of a wait; nothing outside virtual time.
struct WaitMark {
    quint64 epoch;
    qint64 wallMicros;
    qint64 elapsedMicros;
};

std::optional<WaitMark> markWait()
{
    if (g_delayScale == 1.0 && !g_frozenMonotonicMicros)
        return std::nullopt;
    return WaitMark{g_epoch, Clock::nowMicros(), elapsedMicros()};
}

// Moves each reading to at least its mark plus the delay.
void completeWait(const std::optional<WaitMark> &mark, std::chrono::milliseconds delay)
{
    if (!mark || mark->epoch != g_epoch || delay.count() <= 0)
        return;
    const qint64 delayMicros = std::chrono::microseconds(delay).count();
    const qint64 wallBehind = mark->wallMicros + delayMicros - Clock::nowMicros();
    if (wallBehind > 0)
        g_virtualWallMicros += wallBehind;
    const qint64 elapsedBehind = mark->elapsedMicros + delayMicros - elapsedMicros();
    if (elapsedBehind > 0)
        g_virtualElapsedMicros += elapsedBehind;
}

// Rides on a timer started through Clock::start and completes a virtual wait
// on each of its timeouts, before the timeout handlers run.
class VirtualTimerWait : public QObject {
    Q_OBJECT
public:
    explicit VirtualTimerWait(QTimer *timer)
        : QObject(timer)
    {
        timer->installEventFilter(this);
    }

    void begin(std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    {
        _delay = delay;
        _interval = interval;
        _mark = markWait();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Timer)
            return false;
        auto *timer = static_cast<QTimer *>(watched);
        // A timer restarted with another interval without Clock::start is not ours to count.
        if (static_cast<QTimerEvent *>(event)->timerId() != timer->timerId()
            || timer->intervalAsDuration() != _interval)
            return false;
        completeWait(_mark, _delay);
        _mark = markWait();
        return false;
    }

private:
    std::chrono::milliseconds _delay{0};
    std::chrono::milliseconds _interval{0};
    std::optional<WaitMark> _mark;
};

// Resumes its waiter when the timer times out or, once its destruction is
// over, when the owner is destroyed. Both connections end with the timer,
// which the waiting frame holds.
class OwnedTimeout {
public:
    OwnedTimeout(const QObject *owner, std::chrono::milliseconds interval)
        : _owner(owner), _interval(interval), _timer(std::make_unique<QTimer>())
    {
        _timer->setTimerType(Qt::PreciseTimer);
        _timer->setSingleShot(true);
    }

    bool await_ready() const noexcept { return _owner.isNull(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        _waiter = waiter;
        QObject::connect(_timer.get(), &QTimer::timeout, _timer.get(), [this] {
            _elapsed = true;
            finish();
        });
        QObject::connect(_owner.data(), &QObject::destroyed, _timer.get(), [this] { finish(true); });
        _timer->start(_interval);
    }

    bool await_resume() const noexcept { return _elapsed; }

private:
    void finish(bool afterDestruction = false)
    {
        _timer->stop();
        QObject::disconnect(_timer.get(), nullptr, nullptr, nullptr);
        if (_owner)
            QObject::disconnect(_owner.data(), nullptr, _timer.get(), nullptr);
        if (auto waiter = std::exchange(_waiter, {})) {
            if (afterDestruction)
                resumeAfterDestruction(waiter);
            else
                waiter.resume();
        }
    }

    QPointer<const QObject> _owner;
    std::chrono::milliseconds _interval;
    std::unique_ptr<QTimer> _timer;
    std::coroutine_handle<> _waiter;
    bool _elapsed = false;
};

QString iso(qint64 micros, bool utc)
{
    const qint64 ms = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    const int subMicros = int(micros - ms * 1000);
    const QDateTime dt = utc ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                             : QDateTime::fromMSecsSinceEpoch(ms);
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (subMicros != 0)
        text += QStringLiteral("%1").arg(subMicros, 3, 10, QLatin1Char('0'));
    if (utc)
        text += QLatin1Char('Z');
    return text;
}
} // namespace

qint64 Clock::nowMicros()
{
    if (g_fixedMicros)
        return *g_fixedMicros + g_offsetMicros + g_virtualWallMicros;
    if (g_frozenWallMicros)
        return *g_frozenWallMicros + g_offsetMicros + g_virtualWallMicros;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count() + g_offsetMicros
        + g_virtualWallMicros;
}

QDateTime Clock::now() { return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000); }
QDateTime Clock::nowUtc() { return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000, Qt::UTC); }
qint64 Clock::elapsedMs() { return elapsedMicros() / 1000; }

QString Clock::isoLocal(qint64 micros) { return iso(micros, false); }
QString Clock::isoUtc(qint64 micros) { return iso(micros, true); }

std::chrono::milliseconds Clock::scaled(std::chrono::milliseconds delay)
{
    if (delay.count() <= 0)
        return std::chrono::milliseconds(0);
    if (g_delayScale == 1.0)
        return delay;
    return std::chrono::milliseconds(qint64(std::llround(double(delay.count()) * g_delayScale)));
}

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay)
{
    const auto mark = markWait();
    // A coarse timer may fire up to 5 % early; a product wait never ends before its delay.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(scaled(delay));
    co_await timer;
    completeWait(mark, delay);
}

QCoro::Task<bool> Clock::sleep(std::chrono::milliseconds delay, const QObject *owner)
{
    const auto mark = markWait();
    const bool elapsed = co_await OwnedTimeout(owner, scaled(delay));
    if (elapsed)
        completeWait(mark, delay);
    co_return elapsed;
}

void Clock::start(QTimer &timer, std::chrono::milliseconds delay) { start(timer, delay, scaled(delay)); }

void Clock::start(QTimer &timer, std::chrono::milliseconds delay, std::chrono::milliseconds interval)
{
    auto *wait = timer.findChild<VirtualTimerWait *>(QString(), Qt::FindDirectChildrenOnly);
    if (!wait && (g_delayScale != 1.0 || g_frozenMonotonicMicros))
        wait = new VirtualTimerWait(&timer);
    if (wait)
        wait->begin(delay, interval);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(interval);
}

void Clock::advanceForTesting(std::chrono::microseconds by) { g_offsetMicros += by.count(); }
void Clock::setNowForTesting(qint64 micros)
{
    g_fixedMicros = micros;
    g_offsetMicros = 0;
    g_virtualWallMicros = 0;
    ++g_epoch;
}
void Clock::setDelayScaleForTesting(double scale) { g_delayScale = scale < 0 ? 0 : scale; }
void Clock::freezeForTesting()
{
    if (g_frozenMonotonicMicros)
        return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    g_frozenWallMicros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    g_frozenMonotonicMicros = monotonic().nsecsElapsed() / 1000;
}
void Clock::resetForTesting()
{
    g_offsetMicros = 0;
    g_fixedMicros.reset();
    g_delayScale = 1.0;
    g_virtualWallMicros = 0;
    g_virtualElapsedMicros = 0;
    g_frozenMonotonicMicros.reset();
    g_frozenWallMicros.reset();
    ++g_epoch;
}

#include "clock.moc"
