// What the operating system says about the network connection, and a bounded
// TCP connect probe, behind a seam so that tests answer from a table.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// The connectivity query could not answer; the text says why.
class ConnectivityError : public std::runtime_error {
public:
    explicit ConnectivityError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

class Connectivity {
public:
    virtual ~Connectivity() = default;

    // The kinds of the current connections: "wifi", "ethernet", "mobile",
    // "vpn", "bluetooth", "other" or "none". Throws ConnectivityError when
    // the system gives no answer.
    virtual QCoro::Task<QStringList> currentKinds() = 0;

    // The system's query (QNetworkInformation); it fails with a clear message
    // when no backend loads.
    static std::shared_ptr<Connectivity> system();
};

// Connects to `host` (a name or an address) and `port` within `limit` (a
// product delay) and closes at once. Nothing on success, else the reason.
QCoro::Task<std::optional<QString>> tcpConnectFailure(QString host, int port, std::chrono::milliseconds limit);
