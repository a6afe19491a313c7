#include "support/fake_powershell.h"

#include "core/app_paths.h"
#include "platform/bounded_process.h"
#include "platform/powershell_runner.h"
#include "services/vpn_service_windows.h"
#include "support/held_ports.h"

#include <QFile>
#include <QSaveFile>
#include <QHostAddress>
#include <QTcpServer>

namespace {
FakePowerShell *g_currentPowerShell = nullptr;
} // namespace

QString FakePowerShell::toolPath() { return QStringLiteral(VELINOR_TEST_TOOLS_DIR "/powershell"); }

FakePowerShell::FakePowerShell()
{
    _oldScenario = qgetenv("FAKE_POWERSHELL_SCENARIO");
    _oldRecord = qgetenv("FAKE_POWERSHELL_RECORD");
    _oldState = qgetenv("FAKE_POWERSHELL_STATE");
    qputenv("FAKE_POWERSHELL_SCENARIO", QFile::encodeName(_dir.filePath(QStringLiteral("scenario.json"))));
    qputenv("FAKE_POWERSHELL_RECORD", QFile::encodeName(_dir.filePath(QStringLiteral("calls.jsonl"))));
    qputenv("FAKE_POWERSHELL_STATE", QFile::encodeName(_dir.filePath(QStringLiteral("state.json"))));
    PowerShellRunner::setExecutablePathForTesting(toolPath());
    _previous = std::exchange(g_currentPowerShell, this);
    answer(QString());
}

FakePowerShell::~FakePowerShell()
{
    PowerShellRunner::setExecutablePathForTesting(QString());
    g_currentPowerShell = _previous;
    qputenv("FAKE_POWERSHELL_SCENARIO", _oldScenario);
    qputenv("FAKE_POWERSHELL_RECORD", _oldRecord);
    qputenv("FAKE_POWERSHELL_STATE", _oldState);
}

namespace {
// Replaced whole: a fake run reading it meanwhile sees the old or the new one.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
        file.commit();
    }
}
} // namespace

void FakePowerShell::answer(const QString &stdoutText, int exitCode, const QString &stderrText, int sleepMs)
{
    Json scenario = Json::object();
    scenario["stdout"] = stdoutText.toStdString();
    scenario["stderr"] = stderrText.toStdString();
    scenario["exitCode"] = exitCode;
    scenario["sleepMs"] = sleepMs;
    this->scenario(scenario);
}

void FakePowerShell::scenario(const Json &scenario)
{
    _heldTurns.clear();
    _answerCount = 0;
    writeFile(_dir.filePath(QStringLiteral("scenario.json")), json::dumpCompact(held(scenario, QStringLiteral("scenario"))));
}

void FakePowerShell::setState(const Json &state)
{
    writeFile(_dir.filePath(QStringLiteral("state.json")), json::dumpPretty(state));
}

Json FakePowerShell::state() const
{
    QFile file(_dir.filePath(QStringLiteral("state.json")));
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return json::parse(file.readAll()).value_or(Json());
}

void FakePowerShell::answerInTurn(const QList<Answer> &answers)
{
    Json list = Json::array();
    _runsSeen = 0;
    _heldTurns.clear();
    _answerCount = int(answers.size());
    for (const Answer &a : answers) {
        Json one = Json::object();
        one["stdout"] = a.stdoutText.toStdString();
        one["exitCode"] = a.exitCode;
        one["sleepMs"] = a.sleepMs;
        if (a.held) {
            one["goFile"] = goFile(QStringLiteral("answer%1").arg(list.size())).toStdString();
            _heldTurns.insert(int(list.size()));
        }
        list.push_back(one);
    }
    Json scenario = Json::object();
    scenario["answers"] = list;
    this->scenario(scenario);
}

void FakePowerShell::setScriptBehaviour(const char *name, const Json &behaviour)
{
    Json state = this->state();
    if (!state.is_object())
        state = Json::object();
    state["scripts"][name] = held(behaviour, QString::fromLatin1(name));
    setState(state);
}

Json FakePowerShell::held(Json behaviour, const QString &name)
{
    _held.remove(name);
    if (behaviour.is_object() && behaviour.contains("hold")) {
        behaviour.erase("hold");
        behaviour["goFile"] = goFile(name).toStdString();
        _held.insert(name);
    }
    return behaviour;
}

bool FakePowerShell::holdsPastItsLimit(const BoundedProcessOptions &run)
{
    const FakePowerShell *fake = g_currentPowerShell;
    if (!fake || run.program != toolPath())
        return false;
    // Answers in turn: the n-th run takes the n-th (the last past the end).
    const int turn = std::min(g_currentPowerShell->_runsSeen++, std::max(fake->_answerCount - 1, 0));
    if (fake->_heldTurns.contains(turn))
        return true;
    if (fake->_held.contains(QStringLiteral("scenario")))
        return true;
    // The script's marker line: "# velinor:<name>" (UTF-16LE in base64).
    const qsizetype at = run.arguments.indexOf(QStringLiteral("-EncodedCommand"));
    const QByteArray bytes = QByteArray::fromBase64(run.arguments.value(at + 1).toLatin1());
    const QString script =
        QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
    const QString marker = script.section(QLatin1Char('\n'), 0, 0);
    return marker.startsWith(QLatin1String("# velinor:")) && fake->_held.contains(marker.mid(10).trimmed());
}

QString FakePowerShell::goFile(const QString &name) const { return _dir.filePath(name + QStringLiteral(".go")); }

void FakePowerShell::release(const QString &name) const { writeFile(goFile(name), QByteArray()); }

void FakePowerShell::releaseAll() const
{
    for (const QString &name : _held)
        release(name);
    for (int turn : _heldTurns)
        release(QStringLiteral("answer%1").arg(turn));
}

int FakePowerShell::runsOf(const QString &name) const
{
    const QString marker = QStringLiteral("# velinor:") + name + QLatin1Char('\n');
    int count = 0;
    for (const Json &call : calls())
        count += QString::fromStdString(call.value("script", std::string())).startsWith(marker);
    return count;
}

QList<Json> FakePowerShell::calls() const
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

void recordSingleInstanceHooks(QStringList &hooks)
{
    VpnServiceWindows::instance().singleInstanceReleaseHook = [&hooks]() -> QCoro::Task<> {
        hooks << QStringLiteral("release");
        co_return;
    };
    VpnServiceWindows::instance().singleInstanceReacquireHook = [&hooks]() -> QCoro::Task<> {
        hooks << QStringLiteral("reacquire");
        co_return;
    };
}

quint16 freeLoopbackPort() { return quint16(heldFreePort()); }
