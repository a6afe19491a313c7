// The one seam for reading the time and waiting: tests move the time and
// scale every delay of product logic.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <qcoro/qcorotask.h>

class QObject;
class QTimer;

class Clock {
public:
    // Microseconds since the epoch (UTC), including any test offset.
    static qint64 nowMicros();
    static QDateTime now();     // local time, millisecond precision
    static QDateTime nowUtc();  // UTC, millisecond precision
    // Monotonic milliseconds for measuring durations.
    static qint64 elapsedMs();

    // ISO-8601 with milliseconds, plus microseconds when those are not zero.
    // Local time has no zone designator; UTC ends with "Z".
    static QString isoLocal(qint64 micros);
    static QString isoUtc(qint64 micros);

    // A product delay as it runs now (scaled in tests, at least 0 ms).
    static std::chrono::milliseconds scaled(std::chrono::milliseconds delay);
    // Waits for a product delay on the event loop.
    static QCoro::Task<> sleep(std::chrono::milliseconds delay);
    // The same wait, ended when `owner` is destroyed (resumed once that
    // destruction is over): nothing stays suspended behind an owner that has
    // gone. True when the delay passed.
    static QCoro::Task<bool> sleep(std::chrono::milliseconds delay, const QObject *owner);
    // Starts a timer with a product delay, made precise: a coarse timer may
    // fire up to 5 % early, and a limit never ends before its time. In virtual
    // time every timeout of the timer counts as a wait of the full delay, seen
    // by its timeout handlers; restart such a timer through start() again.
    static void start(QTimer &timer, std::chrono::milliseconds delay);
    // The same, the timer running `interval` in place of the scaled delay (a
    // test's limit); in virtual time a timeout still counts as the full delay.
    static void start(QTimer &timer, std::chrono::milliseconds delay, std::chrono::milliseconds interval);

    // Test seams.
    static void advanceForTesting(std::chrono::microseconds by);
    static void setNowForTesting(qint64 micros);
    // Scales every product delay and, for any scale but 1, runs virtual time:
    // when a wait through sleep() or start() ends, every reading is moved to at
    // least its reading at the wait's start plus the full, unscaled delay.
    // Readings never go back, so overlapping waits move them by the longest one.
    static void setDelayScaleForTesting(double scale);
    // Readings stop following real time: only waits through sleep() and
    // start() (virtual time, at any scale) and the seams above move them, so
    // a test sees the same durations however busy the machine is. Until
    // resetForTesting().
    static void freezeForTesting();
    static void resetForTesting();
};
