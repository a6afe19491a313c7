#include "support/subscription_bodies.h"

#include "models/vpn_server.h"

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

QString crlfText()
{
    QString text = QStringLiteral("# Velinor subscription\r\n\r\n");
    const QStringList links = servedLinks();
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

QByteArray htmlPage()
{
    QByteArray page = "<!DOCTYPE html><html><head><title>Velinor</title></head><body><ul>\n";
    const QStringList links = servedLinks();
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

QByteArray body(const QString &form)
{
    if (form == QLatin1String("plain"))
        return servedLinks().join(QLatin1Char('\n')).toUtf8() + '\n';
    if (form == QLatin1String("crlf"))
        return crlfText().toUtf8();
    if (form == QLatin1String("html"))
        return htmlPage();
    if (form == QLatin1String("empty"))
        return QByteArray();
    return wrappedBase64(crlfText().toUtf8());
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
