#include "core/proxy_link_shape.h"

#include "core/format_error.h"
#include "vardel_vless/base64_text.h"

#include <QRegularExpression>
#include <array>

namespace {

QString fieldOr(const std::optional<QString> &value, const QString &fallback)
{
    const QString text = value.value_or(QString()).trimmed().toLower();
    return text.isEmpty() ? fallback : text;
}

constexpr std::array<QLatin1StringView, 5> kVlessTransports = {
    QLatin1StringView("tcp"), QLatin1StringView("ws"), QLatin1StringView("grpc"), QLatin1StringView("httpupgrade"),
    QLatin1StringView("http")};

// The Shadowsocks methods the engine's outbound runs, and "plain" (read as
// "none").
constexpr std::array<QLatin1StringView, 19> kShadowsocksMethods = {
    QLatin1StringView("2022-blake3-aes-128-gcm"), QLatin1StringView("2022-blake3-aes-256-gcm"),
    QLatin1StringView("2022-blake3-chacha20-poly1305"), QLatin1StringView("none"), QLatin1StringView("plain"),
    QLatin1StringView("aes-128-gcm"), QLatin1StringView("aes-192-gcm"), QLatin1StringView("aes-256-gcm"),
    QLatin1StringView("chacha20-ietf-poly1305"), QLatin1StringView("xchacha20-ietf-poly1305"),
    QLatin1StringView("aes-128-ctr"), QLatin1StringView("aes-192-ctr"), QLatin1StringView("aes-256-ctr"),
    QLatin1StringView("aes-128-cfb"), QLatin1StringView("aes-192-cfb"), QLatin1StringView("aes-256-cfb"),
    QLatin1StringView("rc4-md5"), QLatin1StringView("chacha20-ietf"), QLatin1StringView("xchacha20")};

ProxyLinkShape::Refusal refused(bool format, QString text) { return ProxyLinkShape::Refusal{format, std::move(text)}; }

// What the engine's reader says of the link; Shadowsocks is its reader's alone.
std::optional<ProxyLinkShape::Refusal> verdict(const ProxyLinkShape &shape, QStringView writtenScheme)
{
    const bool written = writtenScheme == shape.scheme;
    const bool cut = ProxyLinkShape::blankBeforeLabel(shape.text);
    if (shape.isVless()) {
        if (!written)
            return refused(false, QStringLiteral("Unsupported proxy link: vless"));
        if (shape.userInfo.isEmpty() || shape.host.isEmpty() || shape.port <= 0 || cut)
            return refused(true, QStringLiteral("Invalid VLESS link"));
        if (!shape.knownTransport())
            return refused(false, QStringLiteral("Unsupported VLESS transport: ")
                                      + shape.writtenType.value_or(shape.transport));
        if (!shape.knownSecurity())
            return refused(false, QStringLiteral("Unsupported VLESS security: ")
                                      + shape.writtenSecurity.value_or(shape.security));
        return std::nullopt;
    }
    if (shape.isHysteria2()) {
        if (!written)
            return refused(false, QStringLiteral("Unsupported proxy link: ") + shape.scheme);
        if (shape.userInfo.isEmpty() || shape.host.isEmpty() || shape.port <= 0 || cut)
            return refused(true, QStringLiteral("Invalid Hysteria2 link"));
        return std::nullopt;
    }
    if (shape.isShadowsocks()) {
        if (!written)
            return refused(false, QStringLiteral("Unsupported proxy link: ss"));
        if (cut || shape.method.isEmpty() || shape.password.isEmpty() || shape.host.isEmpty() || shape.port <= 0)
            return refused(true, QStringLiteral("Invalid Shadowsocks link"));
        if (!shape.knownMethod())
            return refused(false, QStringLiteral("Unsupported Shadowsocks method: ") + shape.method);
        return std::nullopt;
    }
    return refused(false, QStringLiteral("Unsupported proxy link: ") + shape.scheme);
}

std::optional<QString> base64Text(QStringView text)
{
    QString padded = text.trimmed().toString();
    while (padded.size() % 4 != 0)
        padded += QLatin1Char('=');
    return base64_text::decodeUtf8(padded);
}

// "method:password", split at its first colon; the password keeps later colons.
void takeCredentials(ProxyLinkShape &shape, const QString &text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    shape.method = (colon < 0 ? text : text.left(colon)).trimmed().toLower();
    shape.password = colon < 0 ? QString() : text.mid(colon + 1);
}

int decimalPort(QStringView text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : 0;
}

QString withoutBrackets(QString host)
{
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host.toLower();
}

// A Shadowsocks link's method, password and endpoint, from any of its forms:
// "ss://<method:password, percent-encoded or base64>@host:port", or the whole
// body before "#" in base64 ("method:password@host:port").
void readShadowsocks(ProxyLinkShape &shape, const ShareLinkUri *uri)
{
    QStringView body(shape.text);
    if (const qsizetype scheme = body.indexOf(QLatin1String("://")); scheme >= 0)
        body = body.mid(scheme + 3);
    if (const qsizetype hash = body.indexOf(QLatin1Char('#')); hash >= 0)
        body = body.first(hash);
    try {
        if (uri && !uri->host.isEmpty() && uri->port) {
            QString credentials = ShareLinkUri::percentDecodeStrict(uri->userInfo.value_or(QString()));
            if (!credentials.contains(QLatin1Char(':')))
                credentials = base64Text(credentials).value_or(QString());
            takeCredentials(shape, credentials);
            return;
        }
    } catch (const FormatError &) {
        return;
    }
    if (const qsizetype at = body.indexOf(QLatin1Char('@')); at >= 0) {
        takeCredentials(shape, base64Text(body.first(at)).value_or(QString()));
        const QStringView address = body.mid(at + 1);
        const qsizetype colon = address.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return;
        QStringView port = address.mid(colon + 1);
        if (const qsizetype query = port.indexOf(QLatin1Char('?')); query >= 0)
            port = port.first(query);
        shape.host = withoutBrackets(address.first(colon).toString());
        shape.port = decimalPort(port);
        shape.portWritten = shape.port > 0;
        return;
    }
    static const QRegularExpression legacy(QStringLiteral("^(.+?):(.+?)@(.+?):([0-9]+)$"));
    const QRegularExpressionMatch match = legacy.match(base64Text(body).value_or(QString()));
    if (!match.hasMatch())
        return;
    shape.method = match.captured(1).trimmed().toLower();
    shape.password = match.captured(2);
    shape.host = withoutBrackets(match.captured(3));
    shape.port = decimalPort(match.captured(4));
    shape.portWritten = shape.port > 0;
}

} // namespace

bool ProxyLinkShape::knownMethod() const
{
    for (QLatin1StringView known : kShadowsocksMethods)
        if (method == known)
            return true;
    return false;
}

bool ProxyLinkShape::blankBeforeLabel(QStringView text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('#'))
            return false;
        if (c.isSpace())
            return true;
    }
    return false;
}

QString ProxyLinkShape::transportOf(const std::optional<QString> &type)
{
    const QString transport = fieldOr(type, QStringLiteral("tcp"));
    return transport == QLatin1String("raw") ? QStringLiteral("tcp") : transport;
}

QString ProxyLinkShape::securityOf(const std::optional<QString> &security)
{
    return fieldOr(security, QStringLiteral("none"));
}

std::optional<int> ProxyLinkShape::defaultPort(QStringView scheme)
{
    if (scheme.compare(QLatin1String("vless"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("hy2"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("hysteria2"), Qt::CaseInsensitive) == 0)
        return 443;
    return std::nullopt;
}

bool ProxyLinkShape::knownTransport() const
{
    for (QLatin1StringView known : kVlessTransports)
        if (transport == known)
            return true;
    return false;
}

ProxyLinkShape ProxyLinkShape::of(const ShareLinkUri &uri)
{
    ProxyLinkShape shape;
    shape.scheme = uri.scheme;
    shape.host = uri.host;
    shape.portWritten = uri.port.has_value();
    if (uri.port)
        shape.port = *uri.port;
    else if (!uri.host.isEmpty())
        shape.port = defaultPort(uri.scheme).value_or(0);
    shape.query = uri.formQuery();
    shape.writtenType = shape.query.value(u"type");
    shape.writtenSecurity = shape.query.value(u"security");
    shape.transport = transportOf(shape.writtenType);
    shape.security = securityOf(shape.writtenSecurity);
    shape.userInfo = uri.userInfo.value_or(QString());
    shape.label = uri.fragmentDecoded().trimmed();
    return shape;
}

std::optional<ProxyLinkShape> ProxyLinkShape::read(const QString &link)
{
    const auto uri = ShareLinkUri::tryParse(link);
    const qsizetype colon = link.indexOf(QLatin1Char(':'));
    const QStringView writtenScheme = QStringView(link).first(std::max<qsizetype>(colon, 0));
    ProxyLinkShape shape;
    if (uri) {
        shape = of(*uri);
    } else if (writtenScheme.compare(QLatin1String("ss"), Qt::CaseInsensitive) == 0
               && QStringView(link).mid(colon).startsWith(QLatin1String("://"))) {
        shape.scheme = QStringLiteral("ss");
        const qsizetype hash = link.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            shape.label = ShareLinkUri::percentDecode(QStringView(link).mid(hash + 1), false).trimmed();
    } else {
        return std::nullopt;
    }
    shape.text = link;
    if (shape.isShadowsocks())
        readShadowsocks(shape, uri ? &*uri : nullptr);
    shape.refusal = verdict(shape, writtenScheme);
    return shape;
}
