/*
 * Counts the engine's TCP sockets with netstat, decides when the counts amount to pressure, and
 * states when a repair may follow. A timer or a caller starts sample(), which reads a snapshot,
 * hands its CLOSE_WAIT count to the detector, logs the result and calls the callback on
 * confirmation. The detector remembers the previous reading and what it has confirmed until it is
 * cleared. The repair rule keeps no state and judges by its arguments alone.
 */
#include "services/vpn_resource_pressure.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/bounded_process.h"
#include "services/diagnostic_log_service.h"
#include "services/sing_box_output.h"

#include <QDir>
#include <QPointer>
#include <chrono>

namespace {
using namespace std::chrono_literals;

// Shared by the whole process; while it is empty, netstatPath() falls back to the platform's own
// path.
QString g_netstatTestPath;

// Clock::isoUtc takes microseconds, hence the factor 1000 on Qt's milliseconds.
QString utcIso(const QDateTime &time) { return Clock::isoUtc(time.toMSecsSinceEpoch() * 1000); }

// Signed: a negative result means `to` lies before `from`, which canRepair treats as a clock that
// went back.
qint64 msBetween(const QDateTime &from, const QDateTime &to) { return from.msecsTo(to); }
} // namespace

Json WindowsSocketPressureSnapshot::toJson() const
{
    Json out = Json::object();
    out["total"] = total;
    out["established"] = established;
    out["closeWait"] = closeWait;
    out["timeWait"] = timeWait;
    out["observedAt"] = utcIso(observedAt).toStdString();
    return out;
}

Json VpnResourcePressureSignal::toJson() const
{
    Json out = Json::object();
    out["kind"] = "windowsSockets";
    out["observedAt"] = utcIso(observedAt).toStdString();
    out["source"] = source.toStdString();
    out["hard"] = hard;
    out["totalSockets"] = totalSockets;
    out["closeWaitSockets"] = closeWaitSockets;
    return out;
}

// Two soft samples of 40 taken 300 s apart give false, then true; a third gives false, because a
// confirmed case stays silent until clear().
bool WindowsSocketPressureDetector::record(int closeWait, bool hard, const QDateTime &observedAt)
{
    if (hard) {
        _lastObservedAt = observedAt;
        if (_hardConfirmed)
            return false;
        _hardConfirmed = true;
        // A hard confirmation uses up the soft one too, so later soft samples stay silent. The
        // reverse does not hold: after a soft confirmation a hard sample still returns true.
        _softConfirmed = true;
        return true;
    }
    // A soft sample of 31 ends the case and drops both flags, so pressure that comes back is
    // confirmed anew.
    if (closeWait < closeWaitThreshold) {
        clear();
        return false;
    }
    if (_softConfirmed)
        return false;
    if (_lastObservedAt) {
        const qint64 sinceMs = _lastObservedAt->msecsTo(observedAt);
        // The window is inclusive, up to 600,000 ms. A negative distance means the clock was set
        // back, and the sample then counts as a first one.
        if (sinceMs >= 0 && sinceMs <= confirmationWindowSecs * 1000) {
            _lastObservedAt = observedAt;
            _softConfirmed = true;
            return true;
        }
    }
    // The sample becomes the new first one. With samples at 0 s, 700 s and 1000 s, the second is
    // too late to confirm, but the third confirms against the second.
    _lastObservedAt = observedAt;
    return false;
}

void WindowsSocketPressureDetector::clear()
{
    _lastObservedAt.reset();
    _softConfirmed = false;
    _hardConfirmed = false;
}

bool VpnResourcePressurePolicy::isWindowsSocketPressureLog(const QString &chunk)
{
    const QString lower = chunk.toLower();
    return lower.contains(QLatin1String("wsaenobufs")) || lower.contains(QLatin1String("lacked sufficient buffer space"))
        || lower.contains(QLatin1String("because a queue was full"));
}

bool VpnResourcePressurePolicy::canRepair(const QList<QDateTime> &repairTimes, bool connected, bool busy,
                                          const QDateTime &now, const VpnResourcePressureSignal &signal,
                                          const std::optional<QDateTime> &lastTrafficSampleAt,
                                          double trafficBytesPerSecond)
{
    constexpr qint64 kSignalMaxAgeMs = 60'000;
    constexpr qint64 kTrafficMaxAgeMs = 15'000;
    constexpr double kMaxTrafficBytesPerSecond = 131'072;
    constexpr qint64 kDayMs = 24 * 3600 * 1000LL;
    constexpr qint64 kQuietMs = 30 * 60 * 1000LL;

    if (!signal.hard)
        return false;
    const qint64 signalAge = msBetween(signal.observedAt, now);
    // The validity test is needed because msecsTo gives 0 for an invalid time, which would pass as
    // a brand-new signal.
    if (!signal.observedAt.isValid() || signalAge < 0 || signalAge > kSignalMaxAgeMs)
        return false;
    if (!connected || busy)
        return false;
    if (!lastTrafficSampleAt || !lastTrafficSampleAt->isValid())
        return false;
    const qint64 trafficAge = msBetween(*lastTrafficSampleAt, now);
    if (trafficAge < 0 || trafficAge > kTrafficMaxAgeMs)
        return false;
    // Written as a negated comparison so that NaN is refused as well.
    if (!(trafficBytesPerSecond <= kMaxTrafficBytesPerSecond))
        return false;
    int recent = 0;
    // Repairs 2 h and 20 h ago make two recent ones and refuse; 2 h and 25 h ago make one and
    // allow. An age of exactly 30 minutes is no longer too soon, while one of exactly 24 hours
    // still counts.
    for (const QDateTime &repair : repairTimes) {
        const qint64 age = msBetween(repair, now);
        if (age < 0)
            return false;  // a repair in the future: the clock went back
        if (age <= kDayMs) {
            ++recent;
            if (age < kQuietMs)
                return false;
        }
    }
    return recent < 2;
}

SocketPressureMonitor::SocketPressureMonitor(PidSource enginePid, ConnectedTest isConnected,
                                             PressureCallback onPressure, QObject *parent)
    : QObject(parent), _enginePid(std::move(enginePid)), _isConnected(std::move(isConnected)),
      _onPressure(std::move(onPressure))
{
    // The warm-up fires once per start; the periodic timer keeps QTimer's default and repeats.
    _warmupTimer.setSingleShot(true);
    connect(&_warmupTimer, &QTimer::timeout, this,
            [this] { detachLogged(sample(QStringLiteral("warmup")), "windows.socket_pressure.warmup"); });
    connect(&_periodicTimer, &QTimer::timeout, this,
            [this] { detachLogged(sample(QStringLiteral("periodic")), "windows.socket_pressure.periodic"); });
}

void SocketPressureMonitor::start()
{
    // Readings recorded before do not count for the new run. With the timers at 120 s and 300 s,
    // the first two samples are 180 s apart, so steady soft pressure can be confirmed by the
    // second.
    stop();
    Clock::start(_warmupTimer, kWarmup);
    Clock::start(_periodicTimer, kPeriod);
}

void SocketPressureMonitor::stop()
{
    _warmupTimer.stop();
    _periodicTimer.stop();
    _detector.clear();
}

// After the warm-up has fired, the periodic timer alone keeps this true.
bool SocketPressureMonitor::isRunning() const { return _warmupTimer.isActive() || _periodicTimer.isActive(); }

QCoro::Task<> SocketPressureMonitor::sample(QString source, bool hardSignal)
{
    const qint64 pid = _enginePid ? _enginePid() : 0;
    if (pid <= 0 || !_isConnected || !_isConnected() || _sampleInFlight)
        co_return;
    _sampleInFlight = true;
    // The monitor may be destroyed while netstat runs; members may be touched after the wait only
    // if this is still set.
    QPointer<SocketPressureMonitor> self(this);
    try {
        const std::optional<WindowsSocketPressureSnapshot> snapshot = co_await _readOwnedSocketPressureSnapshot(pid);
        if (!self)
            co_return;
        // If the engine ended or was restarted during the wait, the counts belong to another
        // process and are dropped.
        if (snapshot && _enginePid() == pid) {
            const bool confirmed = _detector.record(snapshot->closeWait, hardSignal, snapshot->observedAt);
            Json data = Json::object();
            data["pid"] = pid;
            data["source"] = source.toStdString();
            data["hardSignal"] = hardSignal;
            data["confirmed"] = confirmed;
            data.update(snapshot->toJson());
            DiagnosticLogService::instance().log(QStringLiteral("windows.socket_pressure.snapshot"), data);
            if (confirmed && _onPressure) {
                VpnResourcePressureSignal signal;
                signal.observedAt = snapshot->observedAt;
                signal.source = source;
                signal.hard = hardSignal;
                signal.totalSockets = snapshot->total;
                signal.closeWaitSockets = snapshot->closeWait;
                _onPressure(signal);
            }
        }
    } catch (...) {
        // Uses no member, so it also works when the monitor is already gone.
        Json data = Json::object();
        data["source"] = source.toStdString();
        data["error"] = SingBoxOutput::_shortDiagnosticError(exceptionText(std::current_exception())).toStdString();
        DiagnosticLogService::instance().log(QStringLiteral("windows.socket_pressure.failed"), data);
    }
    // Reached after success and failure alike. The early return for a sample already in flight
    // skips it, so that sample's flag stays set.
    if (self)
        _sampleInFlight = false;
}

QString SocketPressureMonitor::netstatPath()
{
    if (!g_netstatTestPath.isEmpty())
        return g_netstatTestPath;
#ifdef Q_OS_WIN
    const QString root = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
    return QDir::toNativeSeparators(root + QStringLiteral("/System32/NETSTAT.EXE"));
#else
    return QString();
#endif
}

void SocketPressureMonitor::setNetstatPathForTesting(const QString &path) { g_netstatTestPath = path; }

QCoro::Task<std::optional<WindowsSocketPressureSnapshot>>
SocketPressureMonitor::_readOwnedSocketPressureSnapshot(qint64 pid)
{
    if (pid < 1)
        co_return std::nullopt;
    const QString program = netstatPath();
    if (program.isEmpty())
        co_return std::nullopt;
    BoundedProcessOptions options;
    options.program = program;
    // -n keeps addresses numeric, and -o adds the owner's pid, which the parser expects as the
    // last field.
    options.arguments = {QStringLiteral("-ano"), QStringLiteral("-p"), QStringLiteral("tcp")};
    options.timeout = 2s;
    ProcessResult result;
    try {
        result = co_await BoundedProcess::run(std::move(options));
    } catch (const BoundedProcessError &error) {
        // Killed at its limit or ended by a signal: this sample is skipped.
        if (error.kind() == BoundedProcessError::Kind::timedOut || error.kind() == BoundedProcessError::Kind::crashed)
            co_return std::nullopt;
        throw;
    }
    if (result.exitCode != 0)
        co_return std::nullopt;
    WindowsSocketPressureSnapshot snapshot = parseNetstatSockets(result.stdoutText, pid);
    // The parser leaves the time unset; it is taken once netstat has ended.
    snapshot.observedAt = Clock::now();
    co_return snapshot;
}

WindowsSocketPressureSnapshot SocketPressureMonitor::parseNetstatSockets(const QString &output, qint64 pid)
{
    WindowsSocketPressureSnapshot snapshot;
    for (QStringView rawLine : QStringView(output).split(QLatin1Char('\n'))) {
        // simplified() collapses the column padding and removes a trailing carriage return, which
        // would otherwise spoil the pid.
        const QStringList fields = rawLine.toString().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 5 || fields.first().toUpper() != QLatin1String("TCP"))
            continue;
        bool isNumber = false;
        const qint64 owner = fields.last().toLongLong(&isNumber);
        if (!isNumber || owner != pid)
            continue;
        // Sockets in other states, such as LISTENING, count here only, so total can exceed the sum
        // of the three states.
        ++snapshot.total;
        const QString state = fields.at(fields.size() - 2).toUpper();
        if (state == QLatin1String("ESTABLISHED"))
            ++snapshot.established;
        else if (state == QLatin1String("CLOSE_WAIT"))
            ++snapshot.closeWait;
        else if (state == QLatin1String("TIME_WAIT"))
            ++snapshot.timeWait;
    }
    return snapshot;
}
