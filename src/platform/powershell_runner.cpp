/*
 * Builds a PowerShell command line from a script and hands it to BoundedProcess, which runs it.
 * The script is encoded, placed behind the fixed switches and passed on with the timeout,
 * environment and limits from RunOptions. The path is looked up again for each run, so an override
 * held in the file's one global applies from the next run on.
 */
#include "platform/powershell_runner.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString g_testPath;

QString defaultPath()
{
#ifdef Q_OS_WIN
    const QString root = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
    return QDir::toNativeSeparators(root + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe"));
#else
    return QString();
#endif
}
} // namespace

QString PowerShellRunner::executablePath() { return g_testPath.isEmpty() ? defaultPath() : g_testPath; }

bool PowerShellRunner::isAvailable() { return !executablePath().isEmpty(); }

void PowerShellRunner::setExecutablePathForTesting(const QString &path) { g_testPath = path; }

QString PowerShellRunner::encodeScript(const QString &script)
{
    // Writes each UTF-16 unit low byte first, whatever the machine's byte order. For example "A"
    // (0x0041) becomes the bytes 41 00 and then "QQA=". A character outside the basic plane is
    // already two units in a QString and needs no special case.
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    for (QChar c : script) {
        const char16_t unit = c.unicode();
        bytes.append(char(unit & 0xFF));
        bytes.append(char((unit >> 8) & 0xFF));
    }
    return QString::fromLatin1(bytes.toBase64());
}

QStringList PowerShellRunner::scriptArguments(const QString &script, bool singleThreadedApartment)
{
    QStringList args{QStringLiteral("-NoProfile")};
    if (singleThreadedApartment)
        args << QStringLiteral("-STA");
    // -EncodedCommand takes the argument right after it, so this pair must stay together. Base64
    // contains no spaces or quotes, so command-line quoting cannot alter the script.
    args << QStringLiteral("-NonInteractive") << QStringLiteral("-ExecutionPolicy") << QStringLiteral("Bypass")
         << QStringLiteral("-EncodedCommand") << encodeScript(script);
    return args;
}

QCoro::Task<ProcessResult> PowerShellRunner::run(QString script, std::chrono::milliseconds timeout,
                                                 QMap<QString, QString> environment)
{
    co_return co_await run(std::move(script), timeout, std::move(environment), RunOptions{});
}

QCoro::Task<ProcessResult> PowerShellRunner::run(QString script, std::chrono::milliseconds timeout,
                                                 QMap<QString, QString> environment, RunOptions runOptions)
{
    const QString program = executablePath();
    // Thrown inside the coroutine, so the caller gets it when awaiting the task, like other start
    // failures.
    if (program.isEmpty())
        throw BoundedProcessError(BoundedProcessError::Kind::failedToStart,
                                  QStringLiteral("PowerShell is not available on this platform"));
    BoundedProcessOptions options;
    options.program = program;
    options.arguments = scriptArguments(script, runOptions.singleThreadedApartment);
    options.maxOutputBytes = runOptions.maxOutputBytes;
    options.killProcessTree = runOptions.killProcessTree;
    options.owner = runOptions.owner;
    options.environment = std::move(environment);
    options.timeout = timeout;
    co_return co_await BoundedProcess::run(std::move(options));
}
