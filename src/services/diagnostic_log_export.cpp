// The text diagnostic report: a head, then the tail of the diagnostic log,
// fitted to a byte limit so that the head and the newest lines survive.
#include "services/diagnostic_log_service.h"

#include "core/app_paths.h"
#include "core/clock.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cmath>

namespace {
// Builds the diagnostic report as one string, fits it to an optional byte limit and writes it to a
// new file. exportReport gathers the head sections first and the redacted log excerpts last,
// because the fitting step keeps text before the logs marker from its start and text after it from
// its end. Excerpts are limited in lines, the finished report in UTF-8 bytes, and these markers
// are the only link between the two steps: the byte fitting searches for the same strings that the
// excerpt and log steps wrote. Changing their order or text changes what survives a trim.
const QString kLogsMarker = QStringLiteral("== logs ==");
const QString kRecentMarker = QStringLiteral("== recent app log tail ==");
const QString kPreservedMarker = QStringLiteral("== preserved important app events before recent tail ==");

// Budgets count UTF-8 bytes, while QString::size() counts UTF-16 units: one Cyrillic letter has
// size 1 but costs 2 bytes here.
qint64 utf8Length(const QString &text) { return text.toUtf8().size(); }

// The mask keeps the top two bits; 10 there marks a byte inside a multi-byte character, where no
// cut may fall.
bool isContinuationByte(char c) { return (uchar(c) & 0xC0) == 0x80; }

// The log file's text, bad bytes as U+FFFD; nothing when it cannot be opened
// (`error` says why).
std::optional<QString> readLogLenient(const QString &path, QString &error)
{
    // A FIFO or device here would block the read for good.
    if (!AppPaths::isRegularFileOrAbsent(path))
        throw std::runtime_error(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return QString::fromUtf8(file.readAll());
}

// Creates the report file under `base` + ".txt", or "-2.txt", "-3.txt", ...
// when that name is taken, never replacing a file; writes and flushes it.
QString writeNewReportFile(const QString &base, const QByteArray &bytes)
{
    for (int n = 1; n < 1000; ++n) {
        const QString path = base + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".txt");
        QFile file(path);
        // NewOnly makes the existence check and the creation one step, so another export running
        // at the same time cannot be overwritten between them.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // A taken name moves on to the next number; another failure, such as missing rights,
            // would repeat for each name and so throws. The symlink test catches a link whose
            // target is gone, which exists() reports as absent.
            if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
                continue;
            throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
        }
        // Access is narrowed while the file is still empty, before report text goes in.
        AppPaths::makeOwnerOnly(path);
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            // The error text is taken before close(), which can clear it. The file is closed
            // before removal because Windows does not delete it while this handle is open.
            const QString error = file.errorString();
            file.close();
            QFile::remove(path);
            throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, error).toStdString());
        }
        file.close();
        return path;
    }
    throw std::runtime_error(QStringLiteral("cannot write %1.txt: too many reports with this name").arg(base).toStdString());
}
} // namespace

QString DiagnosticLogService::exportsDirectory()
{
    const QString folder = diagnosticDirectory();
    return folder.isEmpty() ? QString() : AppPaths::join(folder, QStringLiteral("exports"));
}

// Must accept each name that exportReport and writeNewReportFile can produce: a stamp with three
// or six fraction digits, then an optional counter up to -999, as in
// velinor-diagnostics-2024-05-01T12-30-45-123-2.txt. A change to the stamp or the counter has to
// be made here too.
bool DiagnosticLogService::isExportFileName(const QString &name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^velinor-diagnostics-\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}-\\d{3}(\\d{3})?(-[1-9]\\d{0,2})?\\.txt$"));
    return pattern.match(name).hasMatch();
}

// Colons are not allowed in Windows file names, so 12:30:45.123 becomes 12-30-45-123.
QString DiagnosticLogService::_fileStamp(qint64 micros)
{
    QString stamp = Clock::isoLocal(micros);
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    return stamp;
}

// Ends a line at LF, CR or CRLF, the pair counting once. A final line end adds no empty line:
// "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
QStringList DiagnosticLogService::_splitLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            lines << text.mid(start, i - start);
            if (c == QLatin1Char('\r') && i + 1 < size && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
    }
    if (start < size)
        lines << text.mid(start);
    return lines;
}

QStringList DiagnosticLogService::_tailLinesFromList(const QStringList &lines, int count)
{
    if (count <= 0)
        return {};
    if (lines.size() <= count)
        return lines;
    return lines.mid(lines.size() - count);
}

// Decides which older lines outlive the plain tail. Lines that are not JSON objects or have no
// event name are not kept.
bool DiagnosticLogService::_isImportantDiagnosticLogLine(const QString &line)
{
    const auto parsed = json::parse(QByteArrayView(line.toUtf8()));
    if (!parsed || !parsed->is_object())
        return false;
    const auto eventIt = parsed->find("event");
    QString event;
    if (eventIt != parsed->end())
        event = eventIt->is_string() ? json::toQ(eventIt->get<std::string>()) : json::toQ(eventIt->dump());
    if (event.isEmpty())
        return false;
    // This test has to come before the prefixes: engine output under a name such as
    // "vpn.sing_box.log" would otherwise be kept for its "vpn." alone and crowd out rarer events.
    // Here the message must hold one of the words, in any case and also as part of a longer word.
    if (event.endsWith(QLatin1String(".sing_box.stderr")) || event.endsWith(QLatin1String(".sing_box.log"))) {
        static const QRegularExpression words(QStringLiteral("fatal|panic|exception|timeout|failed|refused|error"),
                                              QRegularExpression::CaseInsensitiveOption);
        const auto dataIt = parsed->find("data");
        if (dataIt == parsed->end() || !dataIt->is_object())
            return false;
        const auto messageIt = dataIt->find("message");
        if (messageIt == dataIt->end())
            return false;
        const QString message = messageIt->is_string() ? json::toQ(messageIt->get<std::string>())
                                                       : json::toQ(messageIt->dump());
        return words.match(message).hasMatch();
    }
    for (const char *prefix : {"vpn.", "windows.", "api.", "diagnostics.", "routing.", "app."})
        if (event.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

QString DiagnosticLogService::_diagnosticLogExcerpt(const QString &text, int n)
{
    if (n < 1)
        return QString();
    const QStringList lines = _splitLines(text);
    if (lines.size() <= n)
        return lines.join(QLatin1Char('\n'));
    if (n < 24)
        return _tailLinesFromList(lines, n).join(QLatin1Char('\n'));
    // Two lines are set aside for the markers, and about 72% of the others go to the recent tail.
    // For n = 100, a is 98, r is 70, and up to 28 important lines are kept, 100 in all.
    const int a = n - 2;
    const int r = std::clamp(int(std::floor(a * 0.72)), 12, a);
    const QStringList tail = _tailLinesFromList(lines, r);
    QStringList important;
    // Only lines before the tail are examined, so no line appears in both parts.
    const qsizetype before = lines.size() - r;
    for (qsizetype i = 0; i < before; ++i)
        if (_isImportantDiagnosticLogLine(lines.at(i)))
            important << lines.at(i);
    // When there are too many important lines, the newest ones win.
    important = _tailLinesFromList(important, a - r);
    if (important.isEmpty())
        return tail.join(QLatin1Char('\n'));
    QStringList out;
    out << kPreservedMarker << important << kRecentMarker << tail;
    return out.join(QLatin1Char('\n'));
}

// Both cuts fall on a character boundary: a character the cut would break is
// left out whole, so the result is never longer than the budget.
QString DiagnosticLogService::_utf8Prefix(const QString &text, qint64 budget)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= budget)
        return text;
    qsizetype end = qsizetype(std::max<qint64>(0, budget));
    // Looks at the first byte left out: if it continues a character, the cut moves back to that
    // character's lead byte. "aé" is 3 bytes; a budget of 2 gives "a".
    while (end > 0 && isContinuationByte(bytes.at(end)))
        --end;
    return QString::fromUtf8(bytes.constData(), end);
}

QString DiagnosticLogService::_utf8Suffix(const QString &text, qint64 budget)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= budget)
        return text;
    qsizetype start = bytes.size() - qsizetype(std::max<qint64>(0, budget));
    // Moves forward here, dropping the rest of a character whose lead byte was cut off.
    while (start < bytes.size() && isContinuationByte(bytes.at(start)))
        ++start;
    return QString::fromUtf8(bytes.constData() + start, bytes.size() - start);
}

// Keeps as many whole lines from the end as fit. Only a last line that is too long by itself is
// cut inside, keeping its end.
QString DiagnosticLogService::_tailTextByBytes(const QString &text, qint64 budget)
{
    if (budget < 1)
        return QString();
    const QStringList lines = _splitLines(text);
    if (lines.isEmpty())
        return QString();
    const qint64 lastCost = utf8Length(lines.last());
    if (lastCost > budget)
        return _utf8Suffix(lines.last(), budget);
    qint64 total = 0;
    qsizetype first = lines.size();
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        // Each line after the first one taken also costs the newline that joins it. With lines of
        // 5, 5 and 3 bytes and a budget of 9, the last two fit exactly: 3 + 5 + 1.
        const qint64 cost = utf8Length(lines.at(i)) + (first < lines.size() ? 1 : 0);
        if (total + cost > budget)
            break;
        total += cost;
        first = i;
    }
    return lines.mid(first).join(QLatin1Char('\n'));
}

QString DiagnosticLogService::_fitLogsToBytes(const QString &logs, qint64 b)
{
    if (b < 1)
        return QString();
    if (utf8Length(logs) <= b)
        return logs;
    // The last marker belongs to the newest file that has one, since the current log is appended
    // after the rotated one. Everything before it counts as head.
    const qsizetype marker = logs.lastIndexOf(kRecentMarker);
    if (marker < 0)
        return _tailTextByBytes(logs, b);
    QString head = logs.left(marker + kRecentMarker.size());
    const qint64 h = utf8Length(head);
    QString rest;
    qint64 c = 0;
    // A head above 45% of the budget would squeeze the recent lines, so they get 72% and the head
    // keeps only its end. For b = 1000 and h = 600, the tail gets 720, the head 279 and the
    // joining newline 1. With h = 300 the head stays whole and the tail gets 699.
    if (h > qint64(std::floor(0.45 * double(b)))) {
        c = qint64(std::floor(0.72 * double(b)));
        if (b - c - 1 <= 0)
            return _tailTextByBytes(logs, b);
        head = _tailTextByBytes(head, b - c - 1);
        rest = logs.mid(marker);
    } else {
        c = b - h - 1;
        if (c <= 0)
            return _utf8Prefix(head, b);
        rest = logs.mid(marker + kRecentMarker.size());
    }
    return head + QLatin1Char('\n') + _tailTextByBytes(rest, c);
}

// Spends the limit on everything before the logs first, plus a notice of the trim, and gives the
// logs what is left. With m = 200000 and a front of 30000 bytes, the logs get 170000.
QString DiagnosticLogService::_fitReportToMaxBytes(const QString &report, qint64 m)
{
    if (m < 1)
        return QString();
    const qint64 length = utf8Length(report);
    if (length <= m)
        return report;
    const qsizetype logsAt = report.indexOf(kLogsMarker);
    if (logsAt < 0)
        return _utf8Prefix(report, m);
    const QString front = report.left(logsAt) + QStringLiteral("== report trimmed ==\n")
        + QStringLiteral("original_bytes=%1\n").arg(length) + QStringLiteral("max_bytes=%1\n").arg(m)
        + QStringLiteral("kept_recent_logs=true\n\n");
    const qint64 c = m - utf8Length(front);
    // With 512 bytes or fewer left, the logs are dropped altogether and the front is cut to the
    // limit.
    if (c <= 512)
        return _utf8Prefix(front, m);
    const QString result = front + _fitLogsToBytes(report.mid(logsAt), c);
    if (utf8Length(result) <= m)
        return result;
    return _utf8Prefix(result, m);
}

QCoro::Task<> DiagnosticLogService::_appendLogFiles(QString &buffer, int lineBudget)
{
    // Written even when there is no log file, so _fitReportToMaxBytes still finds where the head
    // ends.
    buffer += kLogsMarker + QLatin1Char('\n');
    const QString logFile = _logFile();
    if (logFile.isEmpty())
        co_return;
    // The rotated file comes first so that the newest lines end the report, where trimming keeps
    // them. The line budget applies to each file separately.
    for (const QString &file : {logFile + QStringLiteral(".1"), logFile}) {
        if (!QFileInfo::exists(file))
            continue;
        buffer += QStringLiteral("-- ") + file + QLatin1Char('\n');
        QString error;
        const std::optional<QString> text = readLogLenient(file, error);
        // A file that cannot be opened leaves its reason in the report, and the loop goes on to
        // the next one.
        if (!text) {
            buffer += QStringLiteral("log_read_error=") + _shortError(error) + QLatin1Char('\n');
            continue;
        }
        // Redaction must precede the cuts: a later byte cut can remove a member's name and leave
        // its value, which the patterns would no longer recognise.
        buffer += _diagnosticLogExcerpt(_redactString(*text), lineBudget);
        buffer += QLatin1Char('\n');
    }
}

QCoro::Task<QString> DiagnosticLogService::exportReport(int logTailLines, std::optional<qint64> maxBytes)
{
    // Logged before the files are read, so the request shows up in the report's own log tail.
    log(QStringLiteral("diagnostics.export.requested"));
    // A failed flush may cost the newest lines but must not stop the export.
    try {
        co_await flush();
    } catch (...) {
    }

    const QString folder = exportsDirectory();
    if (folder.isEmpty() || !AppPaths::ensureDir(folder))
        throw std::runtime_error("cannot create the diagnostics exports folder");
    const QString base = AppPaths::join(folder, QStringLiteral("velinor-diagnostics-") + _fileStamp(Clock::nowMicros()));

    QString report;
    report += QStringLiteral("VELINOR DIAGNOSTIC REPORT\n");
    report += QStringLiteral("generated_at=") + Clock::isoLocal(Clock::nowMicros()) + QLatin1Char('\n');
    report += QLatin1Char('\n');

    co_await _appendRuntimeMetadata(report);
    co_await _appendRoutingState(report);
    co_await _appendLatestWhitelistScan(report);
    co_await _appendLatestDeveloperNetworkLab(report);
    co_await _appendNetworkProbes(report);
    co_await _appendWindowsSnapshot(report);
    co_await _appendLatestTempConfigs(report);
    co_await _appendWindowsControllerSnapshot(report);
    co_await _appendLogFiles(report, logTailLines);

    if (maxBytes)
        report = _fitReportToMaxBytes(report, *maxBytes);

    const QByteArray bytes = report.toUtf8();
    const QString path = writeNewReportFile(base, bytes);

    Json data = Json::object();
    data["path"] = path.toStdString();
    data["size"] = bytes.size();
    if (maxBytes)
        data["maxBytes"] = *maxBytes;
    // Comes after the write, so the event names the path really used, including a counter, and is
    // not part of this report.
    log(QStringLiteral("diagnostics.export.created"), data);
    co_return path;
}
