// The engine's output as the client reads it. After its first four bytes the
// input is what the engine writes, split into reads at NUL bytes; the reads
// are decoded across their borders and made into lines as the engine process
// does, and every line goes through every rule that reads it: what is logged
// and how it is grouped, start-up words, abnormal closes and proxy-chain
// failures, the diagnostic and the short error. The first four bytes plant
// a line with credentials (a share link's UUID, REALITY key and short id, a
// JSON member, hy2's obfuscation password) at the start of a line they
// choose, split between two reads at a place they choose inside it. The
// lines must not depend on the reads, the planted line must arrive whole, and
// no piece of its secrets may survive in anything logged, shown or reported.
#include "fuzz_input.h"
#include "platform/sing_box_engine.h"
#include "services/diagnostic_log_service.h"
#include "services/sing_box_output.h"
#include "services/vpn_resource_pressure.h"

#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace {

// Secrets are checked in pieces of this many characters.
constexpr qsizetype kPiece = 8;

struct Plant {
    QByteArray line;     // without its line end
    QStringList secrets; // what must not come out
};

// A small generator of secret text, seeded from the input.
struct Chars {
    quint32 state;
    QString from(QLatin1StringView alphabet, int length)
    {
        QString out;
        for (int i = 0; i < length; ++i) {
            state = state * 1664525u + 1013904223u;
            out += QLatin1Char(alphabet[qsizetype((state >> 8) % quint32(alphabet.size()))]);
        }
        return out;
    }
    QString hex(int length) { return from(QLatin1StringView("0123456789abcdef"), length); }
    QString key(int length)
    {
        return from(QLatin1StringView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"), length);
    }
};

Plant plant(quint8 kind, Chars &chars)
{
    const QString id = chars.hex(8) + u'-' + chars.hex(4) + u'-' + chars.hex(4) + u'-' + chars.hex(4) + u'-' + chars.hex(12);
    const QString pbk = chars.key(43), sid = chars.hex(8 + 2 * (kind % 5));
    QString line;
    switch (kind % 4) {
    case 0:
        line = QStringLiteral("vless://") + id + QStringLiteral("@h.example:443?security=reality&pbk=") + pbk
            + QStringLiteral("&sid=") + sid + QStringLiteral(" FATAL[0042] dial: i/o timeout");
        break;
    case 1:
        line = QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to a:443 using outbound/vless[proxy]: "
                              "dial tcp 203.0.113.7:443: vless://")
            + id + QStringLiteral("@h:443?pbk=") + pbk + QStringLiteral("&sid=") + sid + QStringLiteral(" i/o timeout");
        break;
    case 2:
        line = QStringLiteral("WARN config {\"uuid\":\"") + id + QStringLiteral("\",\"reality\":{\"public_key\":\"") + pbk
            + QStringLiteral("\",\"short_id\":\"") + sid + QStringLiteral("\"}} failed");
        break;
    default:
        line = QStringLiteral("ERROR dial hy2://") + id + QStringLiteral("@203.0.113.9:443?obfs=salamander&obfs-password=")
            + pbk + QStringLiteral("&sni=c.example: connection refused");
        return {line.toUtf8(), {id, pbk}};
    }
    return {line.toUtf8(), {id, pbk, sid}};
}

// The lines of the reads, as the engine process hands them on.
QStringList linesOf(const QList<QByteArray> &reads)
{
    Utf8Reads text;
    LineAssembler lines(EngineProcess::kLineLimit);
    QStringList out;
    for (const QByteArray &read : reads)
        out << lines.add(text.decode(read));
    out << lines.add(text.finish());
    if (QString rest = lines.finish(); !rest.isEmpty())
        out << rest;
    return out;
}

[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "%s:\n%s\n", what, qPrintable(detail.left(4000)));
    std::abort();
}

// Whether a piece of text could come from what redaction writes in place of a secret.
bool inPlaceholder(QStringView piece)
{
    for (const char *placeholder : {"<redacted>", "<credentials>", "<uuid>", "...<truncated>"})
        if (QLatin1StringView(placeholder).contains(piece))
            return true;
    return false;
}

// Each piece of each secret occurs in `out` no more often than in `line`
// apart from the planted secrets (`planted`: the line is the plant).
void checkNoSecret(const char *way, const QString &out, const QString &line, bool planted, const Plant &plant)
{
    for (const QString &secret : plant.secrets) {
        for (qsizetype at = 0; at + kPiece <= secret.size(); ++at) {
            const QStringView piece = QStringView(secret).sliced(at, kPiece);
            if (inPlaceholder(piece))
                continue;
            const qsizetype allowed = planted ? 0 : line.count(piece);
            if (out.count(piece) > allowed)
                fail(way, QStringLiteral("secret %1 survived in: %2").arg(secret, out));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const QByteArray filler(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4));
    Chars chars{quint32(data[0]) << 24 ^ quint32(data[1]) << 16 ^ quint32(data[2]) << 8 ^ quint32(data[3])};
    const Plant planted = plant(data[0], chars);

    // The plant starts a line of the filler and is split between two reads.
    QList<qsizetype> lineStarts{0};
    for (qsizetype i = 0; i < filler.size(); ++i)
        if (filler[i] == '\n')
            lineStarts << i + 1;
    const qsizetype at = lineStarts[qsizetype((quint32(data[2]) << 8 | data[3]) % quint32(lineStarts.size()))];
    const qsizetype split = 1 + qsizetype((quint32(data[0]) << 8 | data[1]) % quint32(planted.line.size() - 1));
    const QByteArray stream =
        filler.left(at) + planted.line.left(split) + '\0' + planted.line.mid(split) + '\n' + filler.mid(at);

    const QStringList lines = linesOf(stream.split('\0'));
    // Any reads give the lines of the output read at once.
    QByteArray whole = stream;
    whole.replace('\0', QByteArray());
    if (linesOf({whole}) != lines)
        fail("the lines depend on the reads", QString::fromUtf8(whole));
    if (!lines.contains(QString::fromUtf8(planted.line)))
        fail("the planted line did not arrive whole", lines.join(u'\n'));

    SingBoxSignatureCounts signatures;
    SingBoxConnectionTracker tracked;
    const ProxyEndpointMap endpoints{{QStringLiteral("proxy"), QStringLiteral("203.0.113.7:443")},
                                     {QStringLiteral("proxy-2"), QStringLiteral("[2001:db8::1]:8443")}};
    const QSet<QString> known{QStringLiteral("203.0.113.7:443"), QStringLiteral("[2001:db8::1]:8443")};
    bool plantSeen = false;
    for (const QString &line : lines) {
        const bool isPlant = !plantSeen && line == QString::fromUtf8(planted.line);
        plantSeen = plantSeen || isPlant;
        if (line.size() > EngineProcess::kLineLimit)
            fail("a line over the limit", line.left(200));
        if (SingBoxOutput::_shouldLogSingBoxOutput(line)) {
            const auto signature = SingBoxOutput::_singBoxOutputSignature(line);
            const int repeat = SingBoxOutput::_noteSingBoxOutputSignature(signatures, signature);
            if (SingBoxOutput::_shouldEmitSingBoxOutput(line, repeat)) {
                // The console line and the logged message.
                const QString shown = DiagnosticLogService::_redactString(line);
                checkNoSecret("the console line", shown, line, isPlant, planted);
                checkNoSecret("the logged message",
                              DiagnosticLogService::_truncate(shown.trimmed(), DiagnosticLogService::kMaxStringLength),
                              line, isPlant, planted);
            }
        }
        if (SingBoxOutput::_isStartupSignalLog(line))
            checkNoSecret("the start-up sample", DiagnosticLogService::redactedCut(line.simplified(), 240), line, isPlant,
                          planted);
        (void)VpnResourcePressurePolicy::isWindowsSocketPressureLog(line);
        if (const auto closed = SingBoxOutput::_proxyConnectionClosedFromOutput(line, tracked, endpoints))
            checkNoSecret("a connection close", closed->reason, line, isPlant, planted);
        if (const auto failure = SingBoxOutput::_proxyChainFailureFromOutput(line, known))
            checkNoSecret("a chain failure", failure->reason, line, isPlant, planted);
        (void)SingBoxOutput::_connectionIdFromSingBoxLine(line);
        (void)SingBoxOutput::_connectionDurationFromSingBoxLine(line);
        if (line.contains(QLatin1String("fatal"), Qt::CaseInsensitive))
            checkNoSecret("the diagnostic", DiagnosticLogService::redactedCut(line.trimmed(), 900), line, isPlant, planted);
        checkNoSecret("the short error", SingBoxOutput::_shortDiagnosticError(line), line, isPlant, planted);
    }
    (void)signatures.toLogJson();
    return 0;
}
