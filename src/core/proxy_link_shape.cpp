#include "core/proxy_link_shape.h"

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
        if (cut)
            return refused(true, QStringLiteral("Invalid Shadowsocks link"));
        return std::nullopt;
    }
    return refused(false, QStringLiteral("Unsupported proxy link: ") + shape.scheme);
}

} // namespace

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
    if (!uri)
        return std::nullopt;
    ProxyLinkShape shape = of(*uri);
    shape.text = link;
    const qsizetype colon = link.indexOf(QLatin1Char(':'));
    shape.refusal = verdict(shape, QStringView(link).first(std::max<qsizetype>(colon, 0)));
    return shape;
}
