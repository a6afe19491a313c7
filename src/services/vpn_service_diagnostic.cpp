// The orchestrator's current user-facing diagnostic.
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"

// Holds one current diagnostic in the notifier and logs each change: null goes to the clear path,
// silent when nothing is held, and logging comes before the move empties the pointer.
void VpnService::setDiagnostic(VpnDiagnostic::Ptr diagnostic)
{
    if (!diagnostic) {
        clearDiagnostic();
        return;
    }
    DiagnosticLogService::instance().log(QStringLiteral("vpn.diagnostic.set"), diagnostic->toLogData());
    diagnosticNotifier.setValue(std::move(diagnostic));
}

void VpnService::clearDiagnostic()
{
    if (!diagnosticNotifier.value())
        return;
    DiagnosticLogService::instance().log(QStringLiteral("vpn.diagnostic.clear"));
    diagnosticNotifier.setValue(nullptr);
}
