// What the connection orchestrator uses of the white-list transport.
#pragma once

#include "vardel_vless_platform_interface/src/vless_status.h"

#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class WhitelistTransport : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WhitelistTransport() override = default;

    // Prepares the native core, once.
    virtual QCoro::Task<> init() = 0;
    // The core considers itself to run this transport's connection.
    virtual bool nativeActive() const = 0;
    // Stops the core and waits for its confirmation; throws when none comes.
    virtual QCoro::Task<> stop() = 0;
    // Starts the profile's connection on the core: true once the core reports
    // connected in time, false otherwise; throws for profile and core errors.
    virtual QCoro::Task<bool> connect(QString profileLink, QString profileSelector) = 0;
    // A few delay probes through the running connection: the first positive
    // delay in milliseconds, else -1.
    virtual QCoro::Task<int> waitUntilRouteReady() = 0;
    // A probe of the profile's configuration, independent of the connection;
    // throws for profile problems.
    virtual QCoro::Task<int> measureDelay(QString profileLink, QString profileSelector) = 0;
    // A probe of a share link's configuration; -1 when no probe succeeds.
    virtual QCoro::Task<int> measureShareLinkDelay(QString link, bool allowFallback,
                                                   std::optional<QString> probeGroupId) = 0;
    // Through the running connection; -1 while not active.
    virtual QCoro::Task<int> measureConnectedDelay() = 0;

Q_SIGNALS:
    // Every status event of the core.
    void statusChanged(const VlessStatus &status);
};
