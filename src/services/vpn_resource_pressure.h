// Windows socket pressure of the engine process: the samples of its TCP
// sockets, the detector that confirms pressure, the signal the orchestrator
// receives and the rule that lets it repair by reconnecting.
#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

enum class VpnResourcePressureKind { windowsSockets };

// The engine's TCP sockets at one moment.
struct WindowsSocketPressureSnapshot {
    int total = 0;
    int established = 0;
    int closeWait = 0;
    int timeWait = 0;
    QDateTime observedAt;  // local time of the sample

    // "total", "established", "closeWait", "timeWait", "observedAt" (UTC, ISO-8601).
    Json toJson() const;
};

// Confirmed socket pressure, as handed to the orchestrator.
struct VpnResourcePressureSignal {
    VpnResourcePressureKind kind = VpnResourcePressureKind::windowsSockets;
    QDateTime observedAt;
    QString source;     // "warmup", "periodic" or "wsaenobufs_log"
    bool hard = false;  // raised by an engine socket-exhaustion message
    int totalSockets = 0;
    int closeWaitSockets = 0;

    // "kind", "observedAt" (UTC, ISO-8601), "source", "hard", "totalSockets", "closeWaitSockets".
    Json toJson() const;
};

// Confirms pressure: a hard sample once per clear; soft pressure by a second
// sample at or above the threshold within the window of the one before.
class WindowsSocketPressureDetector {
public:
    static constexpr int closeWaitThreshold = 32;
    static constexpr qint64 confirmationWindowSecs = 600;

    // True when pressure is confirmed by this sample.
    bool record(int closeWait, bool hard, const QDateTime &observedAt);
    void clear();

    std::optional<QDateTime> lastObservedAt() const { return _lastObservedAt; }
    bool softConfirmed() const { return _softConfirmed; }
    bool hardConfirmed() const { return _hardConfirmed; }

private:
    std::optional<QDateTime> _lastObservedAt;
    bool _softConfirmed = false;
    bool _hardConfirmed = false;
};

class VpnResourcePressurePolicy {
public:
    // The engine says Windows ran out of socket buffers.
    static bool isWindowsSocketPressureLog(const QString &chunk);

    // Whether the orchestrator may repair by reconnecting: only a fresh hard
    // signal (at most 60 s old) while connected and idle, with a traffic
    // sample at most 15 s old and at most 128 KiB/s, fewer than two repairs
    // in the last 24 hours, none in the last 30 minutes and none in the future.
    static bool canRepair(const QList<QDateTime> &repairTimes, bool connected, bool busy, const QDateTime &now,
                          const VpnResourcePressureSignal &signal, const std::optional<QDateTime> &lastTrafficSampleAt,
                          double trafficBytesPerSecond);
};

// Samples the engine's sockets while connected: 120 s after the start, then
// every 300 s, and on demand; one sample at a time. A confirmed case goes to
// the callback.
class SocketPressureMonitor : public QObject {
    Q_OBJECT
public:
    using PidSource = std::function<qint64()>;  // the running engine's pid; 0 when none runs
    using ConnectedTest = std::function<bool()>;
    using PressureCallback = std::function<void(const VpnResourcePressureSignal &)>;

    static constexpr std::chrono::seconds kWarmup{120};
    static constexpr std::chrono::seconds kPeriod{300};

    SocketPressureMonitor(PidSource enginePid, ConnectedTest isConnected, PressureCallback onPressure,
                          QObject *parent = nullptr);

    // Stops a running monitor and clears the detector, then arms both timers.
    void start();
    // Cancels both timers and clears the detector.
    void stop();
    bool isRunning() const;

    // One sample for the source; nothing while the engine is not running and
    // connected or another sample is in progress. Never fails.
    QCoro::Task<> sample(QString source, bool hardSignal = false);

    const WindowsSocketPressureDetector &detector() const { return _detector; }

    // The engine's TCP sockets as netstat lists them (2 s, then killed).
    // Nothing for a pid below 1, without netstat, at the time limit or on a
    // non-zero exit; a netstat that cannot be started throws.
    static QCoro::Task<std::optional<WindowsSocketPressureSnapshot>> _readOwnedSocketPressureSnapshot(qint64 pid);
    // Counts the TCP lines of `netstat -ano -p tcp` owned by the pid.
    static WindowsSocketPressureSnapshot parseNetstatSockets(const QString &output, qint64 pid);

    // %SystemRoot%\System32\NETSTAT.EXE on Windows; none elsewhere.
    static QString netstatPath();
    // Points the snapshot at another executable (a fake in tests); empty restores the default.
    static void setNetstatPathForTesting(const QString &path);

private:
    PidSource _enginePid;
    ConnectedTest _isConnected;
    PressureCallback _onPressure;
    QTimer _warmupTimer;
    QTimer _periodicTimer;
    bool _sampleInFlight = false;
    WindowsSocketPressureDetector _detector;
};
