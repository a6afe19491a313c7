// The connection orchestrator: the process-wide connection status and the stop
// that the quit paths call.
#pragma once

#include "core/service_instance.h"
#include "models/vpn_server.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class VpnService : public QObject, public ServiceInstance<VpnService> {
    Q_OBJECT
public:
    VpnService() = default;

    VpnStatus currentStatus() const { return _currentStatus; }

    // Ends any running attempt and stops the active engine. Errors of the stop
    // reach the caller.
    QCoro::Task<> disconnect();

Q_SIGNALS:
    void statusChanged(VpnStatus status);

private:

    VpnStatus _currentStatus = VpnStatus::disconnected;
    qint64 _activeConnectAttemptId = 0;
    bool _manualDisconnectInProgress = false;
};
