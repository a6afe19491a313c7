// A stand-in for powershell.exe. It records how it was called (arguments, the
// decoded script and the VELINOR_* environment) as one JSON line appended to
// the file named by FAKE_POWERSHELL_RECORD, then answers from the scenario file
// named by FAKE_POWERSHELL_SCENARIO:
//   {"stdout": "...", "stderr": "...", "exitCode": 0, "sleepMs": 0}
// ("stdoutBase64" gives output bytes that are not text)
// or, for answers that differ by call, {"answers": [{...}, {...}]}: the n-th
// call takes the n-th answer, and calls past the end the last one. With
// "hangMs" it waits that long after printing, as a script that hangs; with
// "goFile" it exits only once that file exists.
// When FAKE_POWERSHELL_STATE names an existing file, scripts with a known
// marker line act on that state instead (see state_mode.cpp).
#include "core/json.h"
#include "state_mode.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    Json call = Json::object();
    call["args"] = json::fromStringList(args);
    call["script"] = decodeEncodedCommand(args).toStdString();
    Json vars = Json::object();
    for (const QString &key : env.keys()) {
        if (key.startsWith(QLatin1String("VELINOR_")))
            vars[key.toStdString()] = env.value(key).toStdString();
    }
    call["env"] = vars;
    const QString recordPath = env.value(QStringLiteral("FAKE_POWERSHELL_RECORD"));
    qsizetype previousCalls = 0;
    if (!recordPath.isEmpty()) {
        QFile earlier(recordPath);
        if (earlier.open(QIODevice::ReadOnly))
            previousCalls = earlier.readAll().count('\n');
        QFile record(recordPath);
        if (record.open(QIODevice::WriteOnly | QIODevice::Append))
            record.write(json::dumpCompact(call) + '\n');
    }

    if (const auto answer = runInStateMode(env.value(QStringLiteral("FAKE_POWERSHELL_STATE")), decodeEncodedCommand(args), env)) {
        fwrite(answer->stdoutBytes.constData(), 1, size_t(answer->stdoutBytes.size()), stdout);
        fwrite(answer->stderrBytes.constData(), 1, size_t(answer->stderrBytes.size()), stderr);
        fflush(stdout);
        fflush(stderr);
        return answer->exitCode;
    }

    Json scenario = Json::object();
    QFile file(env.value(QStringLiteral("FAKE_POWERSHELL_SCENARIO")));
    if (file.open(QIODevice::ReadOnly)) {
        if (auto parsed = json::parse(file.readAll()); parsed && parsed->is_object())
            scenario = *parsed;
    }
    if (scenario.contains("answers") && scenario["answers"].is_array() && !scenario["answers"].empty()) {
        const Json &answers = scenario["answers"];
        const Json pick = answers.at(std::min<size_t>(size_t(previousCalls), answers.size() - 1));
        scenario = pick.is_object() ? pick : Json::object();
    }
    const int sleepMs = scenario.value("sleepMs", 0);
    if (sleepMs > 0)
        QThread::msleep(sleepMs);
    std::string out = scenario.value("stdout", std::string());
    if (scenario.contains("stdoutBase64"))
        out = QByteArray::fromBase64(QByteArray::fromStdString(scenario.value("stdoutBase64", std::string()))).toStdString();
    const std::string err = scenario.value("stderr", std::string());
    fwrite(out.data(), 1, out.size(), stdout);
    fwrite(err.data(), 1, err.size(), stderr);
    fflush(stdout);
    fflush(stderr);
    if (const int hangMs = scenario.value("hangMs", 0); hangMs > 0)
        QThread::msleep(hangMs);
    waitForGoFile(QString::fromStdString(scenario.value("goFile", std::string())));
    return scenario.value("exitCode", 0);
}
