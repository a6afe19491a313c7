/*
 * Makes one blocking client exchange while still turning the event loop, so a server living in the
 * same thread can answer.
 */
#include "support/loopback_exchange.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

QByteArray loopbackExchange(quint16 port, const QByteArray &request, bool send)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return "<no connection>";
    if (send) {
        socket.write(request);
        socket.flush();
    }
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 4000 && socket.state() == QAbstractSocket::ConnectedState) {
        QTest::qWait(10);
        reply += socket.readAll();
    }
    // Bytes that came in together with the close are still buffered after the loop ends, so they
    // are read here.
    return reply + socket.readAll();
}
