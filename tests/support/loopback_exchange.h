// One request over a loopback TCP connection, for tests of local servers.
#pragma once

#include <QByteArray>

// Sends `request` (or nothing) to 127.0.0.1:`port` and returns what the server
// answered before it closed the connection (at most 4 s, events processed
// meanwhile); "<no connection>" when it could not connect.
QByteArray loopbackExchange(quint16 port, const QByteArray &request, bool send = true);
