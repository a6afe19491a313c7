// Subscription bodies as the service serves them: the full stable matrix of
// the build's catalogue plus a Shadowsocks, a Hysteria2 and a VMess link.
//   GET /sub/<token>      the links in the form the token's suffix names:
//                         -plain, -crlf, -base64, -html, -empty; any other
//                         token gets -base64
//   GET /sub-lab/<token>  200 with no body
#pragma once

#include "support/fake_backend.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace subscription_bodies {

// Every link served, in order (the VMess link among them).
QStringList servedLinks();
// What a client that reads vless, ss, hy2 and hysteria2 links takes from any form.
QStringList readableLinks();
// The body of one form: "plain", "crlf", "base64", "html" or "empty"; of
// the served links or of `links`.
QByteArray body(const QString &form);
QByteArray body(const QString &form, const QStringList &links);
// The link with its server on loopback at `port`: an IPv4 address keeps its
// last number (192.0.2.12 becomes 127.0.0.12), a host name becomes
// 127.0.0.1. A link without "@host:port" stays as it is.
QString onLoopback(const QString &link, int port);
// The loopback address onLoopback gives the link's server; "" without one.
QString loopbackAddress(const QString &link);
// The answer to GET /sub/<token>.
FakeReply subscriptionReply(const QString &token);
// Installs the two routes.
void serve(FakeBackend &backend);

} // namespace subscription_bodies
