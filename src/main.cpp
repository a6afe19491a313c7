#include "core/app_paths.h"
#include "platform/preference_store.h"
#include "services/critical_state_service.h"
#include "services/diagnostic_log_service.h"

#include <QApplication>
#include <qcoro/qcorotask.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velinor"));
    QCoreApplication::setApplicationName(QStringLiteral("VELInOr"));

    try {
        CriticalStateService::repairWindowsPreferencesIfNeeded();
    } catch (const std::exception &) {
    }
    PreferenceStore::instance().open();
    try {
        QCoro::waitFor(CriticalStateService::initialize());
        QCoro::waitFor(DiagnosticLogService::instance().init());
    } catch (const std::exception &) {
    }
    return 0;
}
