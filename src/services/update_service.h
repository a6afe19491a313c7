// The update check: asks the backend for the current Windows version, compares
// it with the running package and publishes the offered update.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"
#include "services/http_client.h"

#include <QList>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;

struct AvailableUpdateInfo {
    QString displayVersion;
    QStringList downloadUrls;
    bool portable = false;
    std::optional<QString> expectedSha256;
    std::optional<qint64> expectedSize;

    bool operator==(const AvailableUpdateInfo &) const = default;
};

enum class UpdateCheckResult { updateAvailable, upToDate, failed };

class UpdateService {
public:
    // What the checks keep for the whole process; the application context owns it.
    struct State : ServiceInstance<State> {
        QProperty<std::optional<AvailableUpdateInfo>> availableUpdate;
        QString executableDirForTesting;
    };

    // Checks through the process's backend client.
    explicit UpdateService(ApiService &api);
    ~UpdateService();

    // The offered update of the whole process; none until a check offers one.
    static QProperty<std::optional<AvailableUpdateInfo>> &availableUpdate();

    // Silent check; true when an update is available.
    QCoro::Task<bool> checkForUpdate();
    // Check that starts the transfer of an offered update at once while
    // `requester` still exists; otherwise the requester shows the outcome.
    QCoro::Task<UpdateCheckResult> manualCheckForUpdate(QPointer<QObject> requester);
    // The outcome of a manual check that offered no update.
    static QString manualCheckMessage(UpdateCheckResult result);
    // The check itself; never throws.
    QCoro::Task<UpdateCheckResult> _checkForUpdate(QPointer<QObject> requester, bool showUpdate = false);

    // Hands the offered update to the transfer; nothing without one.
    static void showAvailableUpdate();

    static std::optional<qint64> buildNumberFor(const Json &manifest);
    static QStringList downloadUrlsFor(const Json &manifest, const QString &kind);
    static std::optional<QString> expectedSha256For(const Json &manifest, const QString &kind);
    static std::optional<qint64> expectedSizeFor(const Json &manifest, const QString &kind);
    static bool updateAvailableForVersions(std::optional<qint64> localBuild, const QString &localVersion,
                                           std::optional<qint64> serverBuild, const QString &serverVersion);
    static std::optional<QList<qint64>> _versionParts(const QString &version);
    static QString _displayServerVersion(const QString &serverVersion, const QString &localVersion,
                                         std::optional<qint64> localBuild, std::optional<qint64> serverBuild);

    // A message when the file does not match the expected size or digest, else
    // nothing. A file without an expected digest never passes.
    static QCoro::Task<std::optional<QString>> downloadIntegrityIssue(QString file, std::optional<QString> expectedSha256,
                                                                      std::optional<qint64> expectedSize);
    static bool isRetryableDownloadError(const HttpClientError &error);

    static const QString kSizeMismatchMessage;
    static const QString kDigestMismatchMessage;

    // The folder where the uninstaller of an installed copy lies; empty
    // restores the running executable's folder.
    static void setExecutableDirForTesting(const QString &dir);

private:
    static void _logCheck(const QString &event, const Json &data);
    ApiService &_api;
};
