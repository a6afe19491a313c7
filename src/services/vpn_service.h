// The connection orchestrator: the process-wide connection status and the stop
// that the quit paths call.
#pragma once

#include "models/vpn_server.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class VpnService : public QObject {
    Q_OBJECT
public:
    static VpnService &instance();

    VpnStatus currentStatus() const { return _currentStatus; }

    // Ends any running attempt and stops the active engine. Errors of the stop
    // reach the caller.
    QCoro::Task<> disconnect();

    void resetForTesting();

Q_SIGNALS:
    void statusChanged(VpnStatus status);

private:
    VpnService() = default;

    VpnStatus _currentStatus = VpnStatus::disconnected;
    qint64 _activeConnectAttemptId = 0;
    bool _manualDisconnectInProgress = false;
};
