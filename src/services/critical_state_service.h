// A second copy of the protected preference keys, used to rebuild a corrupt
// preference file at start and to restore lost keys during start-up.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

// Static operations; the object the application context owns counts the snapshots.
class CriticalStateService : public ServiceInstance<CriticalStateService> {
public:
    static constexpr const char *kSnapshotFileName = "critical_state_v1.json";

    // First thing in the process, before the preference store is opened.
    // Returns "empty:<aside>" or "snapshot:<n>:<aside>", or nothing when no repair
    // was needed. Throws std::runtime_error when the file could not be set aside.
    static std::optional<QString> repairWindowsPreferencesIfNeeded();
    static bool looksCorruptPreferences(const QByteArray &bytes);

    // Start-up step: restores missing protected keys and takes a fresh snapshot.
    static QCoro::Task<> initialize();

    // Writes a snapshot of the protected keys now. Never fails to the caller.
    static void snapshotFromPreferences();
    // How many snapshots were requested since the application context started.
    static int snapshotCountForTesting();

    // The first valid snapshot of the current, ".tmp" and ".bak" files.
    static std::optional<Json> _readBestSnapshotSync(const QString &directory);
    static std::optional<Json> _readSnapshotFile(const QString &path);
    static QString _fileStamp();
    static QString snapshotPath();

private:
    int _snapshotCount = 0;
};
