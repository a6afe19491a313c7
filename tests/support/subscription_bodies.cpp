#include "support/subscription_bodies.h"

#include "models/vpn_server.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace subscription_bodies {

namespace {

const QString kClientId = QStringLiteral("00000000-0000-4000-8000-000000000001");
const QString kReality = QStringLiteral("security=reality&sni=www.example.com&fp=chrome"
                                        "&pbk=trialpublickeytrialpublickeytrialpublic1&sid=ab12");

QString linkFor(const VpnServer &server)
{
    const QString host = server.host.value_or(QString());
    const int port = server.port.value_or(443);
    const QString transport = server.transport.value_or(QStringLiteral("tcp"));
    QString query;
    if (transport == QLatin1String("tcp"))
        query = kReality + QStringLiteral("&type=tcp&flow=xtls-rprx-vision");
    else if (transport == QLatin1String("grpc"))
        query = kReality + QStringLiteral("&type=grpc&serviceName=grpc");
    else
        query = QStringLiteral("security=tls&sni=%1&type=ws&host=%1&path=%2Fws").arg(host);
    return QStringLiteral("vless://%1@%2:%3?encryption=none&%4#%5")
        .arg(kClientId, host)
        .arg(port)
        .arg(query, QString::fromLatin1(QUrl::toPercentEncoding(server.name)));
}

QString vmessLink()
{
    const QByteArray document = R"({"v":"2","ps":"VMess","add":"vm.velinor.example","port":"443",)"
                                R"("id":"00000000-0000-4000-8000-000000000001","net":"tcp","tls":"tls"})";
    return QStringLiteral("vmess://") + QString::fromLatin1(document.toBase64());
}

// "@host:port" of a link.
QRegularExpressionMatch serverOf(const QString &link)
{
    static const QRegularExpression endpoint(QStringLiteral("@([^@:/?#\\[\\]]+):(\\d+)"));
    return endpoint.match(link);
}

QString crlfText(const QStringList &links)
{
    QString text = QStringLiteral("# Velinor subscription\r\n\r\n");
    for (qsizetype i = 0; i < links.size(); ++i) {
        text += links[i];
        if (i % 3 == 0)
            text += QStringLiteral(" remark %1").arg(i);
        text += i % 4 == 1 ? QStringLiteral("\r\n\r\n\r\n") : QStringLiteral("\r\n");
        if (i == 5)
            text += QStringLiteral("#") + links[i] + QStringLiteral("\r\n");
    }
    return text;
}

QByteArray wrappedBase64(const QByteArray &bytes)
{
    QByteArray encoded = bytes.toBase64();
    while (encoded.endsWith('='))
        encoded.chop(1);
    QByteArray out;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + '\n';
    return out;
}

QByteArray htmlPage(const QStringList &links)
{
    QByteArray page = "<!DOCTYPE html><html><head><title>Velinor</title></head><body><ul>\n";
    for (qsizetype i = 0; i < links.size(); ++i) {
        const QByteArray link = links[i].toUtf8();
        page += i % 2 ? "<li><a href=\"" + link + "\">key</a></li>\n"
                      : "<li><button data-link='" + link + "'>copy</button></li>\n";
    }
    return page + "</ul></body></html>\n";
}

} // namespace

QStringList servedLinks()
{
    QStringList links;
    for (const VpnServer &server : VpnServer::_legacyDefaults())
        if (server.host)
            links << linkFor(server);
    links << QStringLiteral("ss://%1@ss.velinor.example:8388#SS")
                 .arg(QString::fromLatin1(QByteArray("aes-128-gcm:trial-pass").toBase64()));
    links << QStringLiteral("hy2://trial-auth@hy.velinor.example:8443?sni=hy.velinor.example#HY2");
    links << vmessLink();
    return links;
}

QStringList readableLinks()
{
    QStringList links = servedLinks();
    links.removeIf([](const QString &link) { return link.startsWith(QLatin1String("vmess://")); });
    return links;
}

QByteArray body(const QString &form) { return body(form, servedLinks()); }

QByteArray body(const QString &form, const QStringList &links)
{
    if (form == QLatin1String("plain"))
        return links.join(QLatin1Char('\n')).toUtf8() + '\n';
    if (form == QLatin1String("crlf"))
        return crlfText(links).toUtf8();
    if (form == QLatin1String("html"))
        return htmlPage(links);
    if (form == QLatin1String("empty"))
        return QByteArray();
    return wrappedBase64(crlfText(links).toUtf8());
}

QString loopbackAddress(const QString &link)
{
    const QRegularExpressionMatch match = serverOf(link);
    if (!match.hasMatch())
        return QString();
    QHostAddress address;
    if (address.setAddress(match.captured(1)) && address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 last = address.toIPv4Address() & 0xff;
        if (last > 0 && last < 255)
            return QStringLiteral("127.0.0.%1").arg(last);
    }
    return QStringLiteral("127.0.0.1");
}

QString onLoopback(const QString &link, int port)
{
    const QRegularExpressionMatch match = serverOf(link);
    if (!match.hasMatch())
        return link;
    QString out = link;
    out.replace(match.capturedStart(), match.capturedLength(),
                QLatin1Char('@') + loopbackAddress(link) + QLatin1Char(':') + QString::number(port));
    return out;
}

FakeReply subscriptionReply(const QString &token)
{
    const QString form = token.section(QLatin1Char('-'), -1);
    const bool known = QStringList{QStringLiteral("plain"), QStringLiteral("crlf"), QStringLiteral("html"),
                                   QStringLiteral("empty"), QStringLiteral("base64")}
                           .contains(form);
    const QByteArray type = form == QLatin1String("html") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    return FakeReply::text(body(known ? form : QStringLiteral("base64")), type);
}

void serve(FakeBackend &backend)
{
    backend.onPrefix("GET", QStringLiteral("/sub/"), [](const RecordedRequest &request) {
        return subscriptionReply(request.path.mid(int(qstrlen("/sub/"))));
    });
    backend.onPrefix("GET", QStringLiteral("/sub-lab/"),
                     [](const RecordedRequest &) { return FakeReply::text(QByteArray(), "text/plain"); });
}

} // namespace subscription_bodies
