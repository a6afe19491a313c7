#include "support/fake_netstat.h"

#include "platform/bounded_process.h"
#include "services/vpn_resource_pressure.h"

#include <QFile>

namespace {
FakeNetstat *g_currentNetstat = nullptr;
} // namespace

QString FakeNetstat::toolPath() { return QStringLiteral(VELINOR_TEST_TOOLS_DIR "/netstat"); }

FakeNetstat::FakeNetstat()
{
    _oldScenario = qgetenv("FAKE_NETSTAT_SCENARIO");
    _oldRecord = qgetenv("FAKE_NETSTAT_RECORD");
    qputenv("FAKE_NETSTAT_SCENARIO", QFile::encodeName(_dir.filePath(QStringLiteral("scenario.json"))));
    qputenv("FAKE_NETSTAT_RECORD", QFile::encodeName(_dir.filePath(QStringLiteral("calls.jsonl"))));
    SocketPressureMonitor::setNetstatPathForTesting(toolPath());
    _previous = std::exchange(g_currentNetstat, this);
    answer(QString());
}

FakeNetstat::~FakeNetstat()
{
    SocketPressureMonitor::setNetstatPathForTesting(QString());
    g_currentNetstat = _previous;
    qputenv("FAKE_NETSTAT_SCENARIO", _oldScenario);
    qputenv("FAKE_NETSTAT_RECORD", _oldRecord);
}

void FakeNetstat::answer(const QString &stdoutText, int exitCode, int delayMs)
{
    _held = false;
    const Json scenario{{"stdout", stdoutText.toStdString()}, {"exitCode", exitCode}, {"delayMs", delayMs}};
    QFile file(_dir.filePath(QStringLiteral("scenario.json")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(json::dumpCompact(scenario));
}

bool FakeNetstat::holdsPastItsLimit(const BoundedProcessOptions &run)
{
    return g_currentNetstat && g_currentNetstat->_held && run.program == toolPath();
}

void FakeNetstat::hold()
{
    _held = true;
    const Json scenario{{"goFile", _dir.filePath(QStringLiteral("never.go")).toStdString()}};
    QFile file(_dir.filePath(QStringLiteral("scenario.json")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(json::dumpCompact(scenario));
}

QList<Json> FakeNetstat::calls() const
{
    QList<Json> out;
    QFile file(_dir.filePath(QStringLiteral("calls.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (auto parsed = json::parse(line))
            out.append(*parsed);
    }
    return out;
}

QString FakeNetstat::listing(qint64 pid, int established, int closeWait, int timeWait)
{
    QString out = QStringLiteral("\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n");
    const QString own = QString::number(pid);
    auto line = [&out](int localPort, const QString &remote, const char *state, const QString &owner) {
        out += QStringLiteral("  TCP    127.0.0.1:%1        %2        %3     %4\r\n")
                   .arg(localPort)
                   .arg(remote, QLatin1String(state), owner);
    };
    line(2080, QStringLiteral("0.0.0.0:0"), "LISTENING", own);
    int port = 50000;
    for (int i = 0; i < established; ++i)
        line(port++, QStringLiteral("203.0.113.10:443"), "ESTABLISHED", own);
    for (int i = 0; i < closeWait; ++i)
        line(port++, QStringLiteral("203.0.113.10:443"), "CLOSE_WAIT", own);
    for (int i = 0; i < timeWait; ++i)
        line(port++, QStringLiteral("203.0.113.10:443"), "TIME_WAIT", own);
    line(port++, QStringLiteral("203.0.113.10:443"), "CLOSE_WAIT", QString::number(pid + 1));
    out += QStringLiteral("  UDP    0.0.0.0:5353           *:*                                    %1\r\n").arg(own);
    return out;
}
