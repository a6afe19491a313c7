// Redaction of log text. The input's first four bytes plant one secret (a
// link with credentials, the plain "ss://method:password@" form, hy2's
// "obfs-password", "password=", "pbk=", "sid=", a bearer token, a JSON
// member, a UUID, ...) at a place they choose in the rest, taken as UTF-16
// units (half surrogate pairs too). The text then goes each way the product
// takes text into the log: redacted and cut as the log cuts messages, as a
// member of logged data (and the export's second pass over the line), and
// through each short error text that is logged; a JSON member's name and
// value also go in as a logged data key. No piece of the secret may survive
// any of them. Redaction fails closed: its answer never holds half a pair.
#include "core/json.h"
#include "fuzz_input.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"
#include "services/sing_box_output.h"
#include "services/vpn_service.h"
#include "services/whitelist_probe_service.h"

#include <QStringList>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

// Secrets are checked in pieces of this many characters.
constexpr qsizetype kPiece = 8;

// The texts redaction writes in place of what it hides.
const std::array<QLatin1StringView, 6> kPlaceholders = {
    QLatin1StringView("<redacted>"), QLatin1StringView("<credentials>"), QLatin1StringView("<uuid>"),
    QLatin1StringView("...<truncated>"), QLatin1StringView("auth_<redacted>"), QLatin1StringView("vmess://")};

// A small generator of secret text, seeded from the input.
struct Chars {
    quint32 state;
    quint32 next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    QString from(QLatin1StringView alphabet, int length)
    {
        QString out;
        for (int i = 0; i < length; ++i)
            out += QLatin1Char(alphabet[qsizetype(next() % quint32(alphabet.size()))]);
        return out;
    }
    QString alnum(int length)
    {
        return from(QLatin1StringView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), length);
    }
    QString hex(int length) { return from(QLatin1StringView("0123456789abcdef"), length); }
    QString base64(int length)
    {
        return from(QLatin1StringView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), length);
    }
    QString base64url(int length)
    {
        return from(QLatin1StringView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"), length);
    }
    QString uuid(bool upper)
    {
        const QString text = hex(8) + u'-' + hex(4) + u'-' + hex(4) + u'-' + hex(4) + u'-' + hex(12);
        return upper ? text.toUpper() : text;
    }
};

// A key name as written: lower case, upper case or capitalised.
QString written(const QString &name, quint8 style)
{
    switch (style % 3) {
    case 1:
        return name.toUpper();
    case 2:
        return name.left(1).toUpper() + name.mid(1);
    default:
        return name;
    }
}

struct Plant {
    QString text;        // what goes into the input
    QStringList secrets; // what must not come out
    bool json = false;   // a JSON member: the text before it holds no quote
    QString key = {};    // a JSON member's name
};

Plant plant(quint8 kind, quint8 style, Chars &chars)
{
    // Names of secrets, planted as query or form parameters and as JSON members.
    static const std::array<const char *, 21> secretNames = {
        "token", "access_token", "refreshToken", "password", "passwd", "pass", "secret", "uuid", "pbk", "sid",
        "short_id", "publicKey", "private_key", "shortId", "auth", "key", "preSharedKey", "psk", "pre-shared-key",
        "obfs-password", "public-key"};
    const bool upper = style & 0x80;
    switch (kind % 18) {
    case 0: {
        const QString id = chars.uuid(upper), pbk = chars.base64url(43), sid = chars.hex(8 + 2 * int(style % 5));
        return {written(QStringLiteral("vless"), style) + QStringLiteral("://") + id
                    + QStringLiteral("@edge.example:443?encryption=none&security=reality&sni=a.example&fp=chrome&pbk=")
                    + pbk + QStringLiteral("&sid=") + sid + QStringLiteral("&type=tcp&flow=xtls-rprx-vision#node"),
                {id, pbk, sid}};
    }
    case 1: {
        const QString password = chars.alnum(16 + int(style % 17));
        static const std::array<const char *, 5> schemes = {"trojan", "hy2", "hysteria2", "tuic", "anytls"};
        return {written(QLatin1String(schemes[style % schemes.size()]), style >> 3) + QStringLiteral("://")
                    + password + QStringLiteral("@203.0.113.7:8443?sni=b.example#x"),
                {password}};
    }
    case 2: {
        const QString user = chars.base64(24 + int(style % 20));
        return {QStringLiteral("ss://") + user + QStringLiteral("@198.51.100.4:8388#ss"), {user}};
    }
    case 3: {
        // The legacy form: method, password and host in one payload.
        const QString payload = chars.base64(32 + int(style % 24));
        return {QStringLiteral("ss://") + payload + QStringLiteral("#legacy"), {payload}};
    }
    case 4: {
        const QString payload = chars.base64(48 + int(style % 32));
        return {QStringLiteral("vmess://") + payload, {payload}};
    }
    case 5: {
        const QString password = chars.alnum(16 + int(style % 9));
        return {QStringLiteral("socks5://user:") + password + QStringLiteral("@192.0.2.1:1080"), {password}};
    }
    case 6: {
        const QString key = QLatin1String(secretNames[style % secretNames.size()]);
        const QString value = chars.alnum(16 + int(style % 13));
        return {written(key, style >> 4) + u'=' + value, {value}};
    }
    case 7: {
        const QString value = chars.base64url(43);
        return {QStringLiteral("&pbk=") + value, {value}};
    }
    case 8: {
        const QString value = chars.alnum(24 + int(style % 40));
        return {written(QStringLiteral("bearer"), style) + QString(1 + style % 3, QLatin1Char(' ')) + value, {value}};
    }
    case 9:
    case 10: {
        const QString key = QLatin1String(secretNames[style % secretNames.size()]);
        const QString value = chars.alnum(16 + int(style % 21));
        const QString blank(style % 2, QLatin1Char(' '));
        const QString text = kind % 18 == 9
            ? u'"' + key + u'"' + blank + u':' + blank + u'"' + value + u'"'
            : QStringLiteral("\\\"") + key + QStringLiteral("\\\"") + blank + u':' + blank + QStringLiteral("\\\"")
                + value + QStringLiteral("\\\"");
        return {text, {value}, true, key};
    }
    case 11: {
        const QString id = chars.uuid(upper);
        return {id, {id}};
    }
    case 12: {
        const QString token = chars.alnum(20 + int(style % 20));
        return {QStringLiteral("https://panel.example/sub/") + token + QStringLiteral("?flag=1"), {token}};
    }
    case 13: {
        const QString hash = chars.hex(8 + int(style % 57));
        return {QStringLiteral("auth_") + hash, {hash}};
    }
    case 14: {
        // A link inside a JSON member of a configuration text.
        const QString id = chars.uuid(upper);
        return {QStringLiteral("{\"link\":\"vless://") + id + QStringLiteral("@h.example:443?type=ws#a\"}"), {id}};
    }
    case 16: {
        // A Shadowsocks link in the plain form: method and password before "@".
        static const std::array<const char *, 3> methods = {"aes-256-gcm", "chacha20-ietf-poly1305",
                                                            "2022-blake3-aes-128-gcm"};
        const QString password = chars.alnum(12 + int(style % 20));
        return {written(QStringLiteral("ss"), style) + QStringLiteral("://")
                    + QLatin1String(methods[style % methods.size()]) + u':' + password
                    + QStringLiteral("@198.51.100.4:8388#plain"),
                {password}};
    }
    case 17: {
        // A hy2 link with an obfuscation password in its query.
        const QString auth = chars.alnum(16 + int(style % 9));
        const QString obfs = chars.alnum(16 + int(style % 13));
        return {written(QStringLiteral("hy2"), style) + QStringLiteral("://") + auth
                    + QStringLiteral("@203.0.113.9:443?obfs=salamander&") + written(QStringLiteral("obfs-password"), style >> 2)
                    + u'=' + obfs + QStringLiteral("&sni=c.example#h"),
                {auth, obfs}};
    }
    default: {
        const QString token = chars.alnum(16 + int(style % 12));
        return {QStringLiteral("https://panel.example/api/hiddify/") + token + QStringLiteral("/"), {token}};
    }
    }
}

// Characters that end a word, a link and an assignment's value.
QChar separator(quint8 pick)
{
    static constexpr char16_t kSeparators[] = {u' ', u'\n', u'\t', u'\r'};
    return QChar(kSeparators[pick % std::size(kSeparators)]);
}

bool inPlaceholder(QStringView piece)
{
    for (const QLatin1StringView placeholder : kPlaceholders)
        if (QStringView(QString(placeholder)).contains(piece))
            return true;
    return false;
}

[[noreturn]] void leaked(const char *way, const QString &secret, const QString &out)
{
    std::fprintf(stderr, "secret %s survived %s in:\n%s\n", qPrintable(secret), way, qPrintable(out.left(4000)));
    std::abort();
}

// Every piece of every secret occurs in `out` no more often than in the
// text around the plant (which the fuzzer may have filled with it).
void checkNoSecret(const char *way, const QString &out, const Plant &planted, const QString &before,
                   const QString &after)
{
    for (const QString &secret : planted.secrets) {
        const qsizetype pieceLength = std::min(kPiece, secret.size());
        for (qsizetype at = 0; at + pieceLength <= secret.size(); ++at) {
            const QStringView piece = QStringView(secret).sliced(at, pieceLength);
            if (!out.contains(piece) || inPlaceholder(piece))
                continue;
            if (out.count(piece) > before.count(piece) + after.count(piece))
                leaked(way, secret, out);
        }
    }
}

void checkWholePairs(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isLowSurrogate() || (c.isHighSurrogate() && !(i + 1 < text.size() && text.at(++i).isLowSurrogate())))
            std::abort();
    }
}

// A text as a logged data member reaches the log file, then the export.
QString loggedMember(const QString &text)
{
    const Json line = DiagnosticLogService::_sanitize(Json{{"event", "fuzz"}, {"data", {{"error", json::toStd(text)}}}});
    return DiagnosticLogService::_redactString(QString::fromUtf8(json::dumpCompact(line)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        checkWholePairs(DiagnosticLogService::_redactString(fuzz_input::utf16(data, size)));
        return 0;
    }
    const quint8 kind = data[0], style = data[1];
    const QString filler = fuzz_input::utf16(data + 4, size - 4);
    const qsizetype at = filler.isEmpty() ? 0 : qsizetype((quint32(data[2]) << 8 | data[3]) % quint32(filler.size() + 1));
    Chars chars{quint32(data[2]) * 2654435761u ^ quint32(data[3]) << 16 ^ quint32(filler.size())};
    const Plant planted = plant(kind, style, chars);

    QString before = filler.left(at);
    // Half a pair split by the plant would be read as U+FFFD either way.
    const QString after = filler.mid(at);
    if (planted.json) {
        // A quote left open before a member makes it part of another string:
        // that text is no JSON, and no rule can read the member out of it.
        before.replace(u'"', u'\'').replace(u'\\', u'/');
    }
    const QString text = before + separator(style >> 2) + planted.text + separator(style >> 4) + after;

    // A message: redacted whole, then cut.
    const QString redacted = DiagnosticLogService::_redactString(text);
    checkWholePairs(redacted);
    checkNoSecret("the redaction", redacted, planted, before, after);
    const QString message =
        DiagnosticLogService::_truncate(DiagnosticLogService::_redactString(text.trimmed()), DiagnosticLogService::kMaxStringLength);
    checkNoSecret("a logged message", message, planted, before, after);
    checkNoSecret("a logged data member", loggedMember(text), planted, before, after);
    checkNoSecret("a report's short error", DiagnosticLogService::_shortError(text), planted, before, after);
    if (!planted.key.isEmpty()) {
        // The member as a logged data key: the log and the export know the same names.
        const QString value = planted.secrets.first();
        const Json line = DiagnosticLogService::_sanitize(Json{{json::toStd(planted.key), json::toStd(value)}});
        checkNoSecret("a logged data key", QString::fromUtf8(json::dumpCompact(line)), planted, before, after);
    }
    if (const auto document = json::parse(fuzz_input::bytes(data, size)))
        (void)json::dumpCompact(DiagnosticLogService::_sanitize(*document));

    // Short error texts that are cut and then logged as data members.
    // FUZZ_SKIP_SHORT_ERRORS=1 leaves them out (to fuzz the rest while a cut
    // there is known to leak).
    static const bool skipShortErrors = qEnvironmentVariableIntValue("FUZZ_SKIP_SHORT_ERRORS") == 1;
    if (skipShortErrors)
        return 0;
    checkNoSecret("VpnService::_shortDiagnosticError", loggedMember(VpnService::_shortDiagnosticError(text)), planted,
                  before, after);
    checkNoSecret("SingBoxOutput::_shortDiagnosticError", loggedMember(SingBoxOutput::_shortDiagnosticError(text)),
                  planted, before, after);
    checkNoSecret("WhitelistProbeService::_shortError", loggedMember(WhitelistProbeService::_shortError(text)), planted,
                  before, after);
    checkNoSecret("DeveloperNetworkLabService::_shortError", loggedMember(DeveloperNetworkLabService::_shortError(text)),
                  planted, before, after);

    return 0;
}
