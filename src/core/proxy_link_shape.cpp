#include "core/proxy_link_shape.h"

namespace {

QString fieldOr(const std::optional<QString> &value, const QString &fallback)
{
    const QString text = value.value_or(QString()).trimmed().toLower();
    return text.isEmpty() ? fallback : text;
}

} // namespace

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
    return shape;
}

std::optional<ProxyLinkShape> ProxyLinkShape::read(const QString &link)
{
    const auto uri = ShareLinkUri::tryParse(link);
    if (!uri)
        return std::nullopt;
    return of(*uri);
}
