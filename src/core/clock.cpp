#include "core/clock.h"

#include <QElapsedTimer>
#include <QTimeZone>
#include <QTimer>
#include <cmath>
#include <qcoro/qcorotimer.h>

namespace {
qint64 g_offsetMicros = 0;
std::optional<qint64> g_fixedMicros;
double g_delayScale = 1.0;

QElapsedTimer &monotonic()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}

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
        return *g_fixedMicros + g_offsetMicros;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count() + g_offsetMicros;
}

QDateTime Clock::now() { return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000); }
QDateTime Clock::nowUtc() { return QDateTime::fromMSecsSinceEpoch(nowMicros() / 1000, Qt::UTC); }
qint64 Clock::elapsedMs() { return monotonic().elapsed() + g_offsetMicros / 1000; }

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
    co_await QCoro::sleepFor(scaled(delay));
}

void Clock::start(QTimer &timer, std::chrono::milliseconds delay)
{
    timer.start(scaled(delay));
}

void Clock::advanceForTesting(std::chrono::microseconds by) { g_offsetMicros += by.count(); }
void Clock::setNowForTesting(qint64 micros)
{
    g_fixedMicros = micros;
    g_offsetMicros = 0;
}
void Clock::setDelayScaleForTesting(double scale) { g_delayScale = scale < 0 ? 0 : scale; }
void Clock::resetForTesting()
{
    g_offsetMicros = 0;
    g_fixedMicros.reset();
    g_delayScale = 1.0;
}
