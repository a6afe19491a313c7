/*
 * Fetches the update manifest, compares its version with the running package and publishes a newer
 * one as an offer in process-wide state. The manifest helpers pick the build number, links, digest
 * and size for the installed or portable kind, dropping values that are unusable. A manual check,
 * or a later call to showAvailableUpdate(), hands the offer to UpdateTransfer. The remaining
 * functions judge a download: whether a file matches the expected size and digest, and whether a
 * failed request is worth repeating.
 */
#include "services/update_service.h"

#include "core/format_error.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/update_transfer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

const QString UpdateService::kSizeMismatchMessage =
    QStringLiteral("Файл обновления скачался не полностью. Повторите загрузку.");
const QString UpdateService::kDigestMismatchMessage =
    QStringLiteral("Файл обновления не прошёл проверку. Повторите загрузку.");

namespace {

// A manifest member of the wrong type.
class ManifestTypeError : public std::exception {
public:
    // The exception owns its text, so the pointer from what() stays valid as long as the exception
    // does.
    explicit ManifestTypeError(QByteArray text) : _text(std::move(text)) {}
    const char *what() const noexcept override { return _text.constData(); }

private:
    QByteArray _text;
};

// A positive integer from a number or a numeric text.
std::optional<qint64> positiveInteger(const Json &value)
{
    // This test must come before the signed one, because the JSON library counts unsigned values
    // as integers too. A value above the signed 64-bit maximum would otherwise turn negative in
    // the conversion.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > 0 && n <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(n);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n > 0 ? std::optional<qint64>(n) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double n = value.get<double>();
        // The limit sits just under 2^63, about 9.223e18, since converting a larger double to
        // qint64 is undefined. Fractions are cut: 412.9 gives 412, and 0.5 gives 0 and so no
        // value.
        if (!std::isfinite(n) || n <= 0 || n >= 9.2e18)
            return std::nullopt;
        const auto cut = qint64(n);
        return cut > 0 ? std::optional<qint64>(cut) : std::nullopt;
    }
    if (value.is_string()) {
        bool ok = false;
        // Text such as " 412 " is accepted, but "412.0" is not, because the whole trimmed text
        // must be an integer.
        const qint64 n = json::toQ(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok && n > 0)
            return n;
    }
    return std::nullopt;
}

// The result points into the given object, so it is valid only while that object lives unchanged.
// A member holding JSON null is found and returned; nullptr means the member is absent or the
// value is not an object.
const Json *findMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Looks up a value two levels down, as in {"download_size": {"windows": 5}}. The temporary UTF-8
// key lives until the inner lookup has finished.
const Json *kindMember(const Json &manifest, const char *key, const QString &kind)
{
    const Json *map = findMember(manifest, key);
    if (!map || !map->is_object())
        return nullptr;
    return findMember(*map, kind.toUtf8().constData());
}

bool isSecureDownloadUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && !url.authority().isEmpty() && !url.host().isEmpty();
}

QString manifestErrorTypeName(const std::exception &error)
{
    if (dynamic_cast<const HttpClientError *>(&error))
        return QStringLiteral("HttpClientError");
    if (dynamic_cast<const FormatError *>(&error))
        return QStringLiteral("FormatError");
    if (dynamic_cast<const ManifestTypeError *>(&error))
        return QStringLiteral("TypeError");
    return QStringLiteral("Exception");
}

QString errorMessage(const std::exception &error)
{
    if (const auto *format = dynamic_cast<const FormatError *>(&error))
        return format->message();
    return QString::fromUtf8(error.what());
}

// An unknown build is logged as null, which keeps it distinct from a number.
Json optionalNumber(std::optional<qint64> value) { return value ? Json(*value) : Json(); }

} // namespace

UpdateService::UpdateService(ApiService &api) : _api(api) {}

UpdateService::~UpdateService() = default;

QProperty<std::optional<AvailableUpdateInfo>> &UpdateService::availableUpdate()
{
    return State::instance().availableUpdate;
}

// Logging must not decide the outcome of a check. The handlers in _checkForUpdate also log through
// here, and an exception thrown there would escape to the awaiting caller.
void UpdateService::_logCheck(const QString &event, const Json &data)
{
    try {
        DiagnosticLogService::instance().log(event, data);
    } catch (...) {
    }
}

// Exceptions end as a logged failure, so callers see only the three results. The early failure
// returns leave availableUpdate alone, so an offer found by an earlier check remains. The
// requester is a QPointer because its object may be destroyed while the manifest is being fetched.
QCoro::Task<UpdateCheckResult> UpdateService::_checkForUpdate(QPointer<QObject> requester, bool showUpdate)
{
    try {
        const Json manifest = co_await _api.getUpdateManifest();
        if (!manifest.is_object()) {
            Json data = Json::object();
            data["platform"] = "windows";
            data["reason"] = "invalid_manifest";
            _logCheck(QStringLiteral("update.check.failed"), data);
            co_return UpdateCheckResult::failed;
        }
        const auto [localVersion, localBuildText] = ApiService::packageVersionAndBuild();
        std::optional<qint64> localBuild;
        {
            bool ok = false;
            const qint64 parsed = localBuildText.trimmed().toLongLong(&ok);
            // Build text that is not a number leaves the local build unknown, and equal versions
            // then count as up to date.
            if (ok)
                localBuild = parsed;
        }
        const Json *versionValue = findMember(manifest, "version");
        const QString serverVersion = versionValue ? json::text(*versionValue).trimmed() : QString();
        // A missing version becomes empty text, which has no valid parts and ends here as well.
        if (!_versionParts(serverVersion)) {
            Json data = Json::object();
            data["platform"] = "windows";
            data["reason"] = "invalid_version";
            _logCheck(QStringLiteral("update.check.failed"), data);
            co_return UpdateCheckResult::failed;
        }
        const std::optional<qint64> serverBuild = buildNumberFor(manifest);
        // Absent and null are both accepted. The type checks run before the offer is touched, so a
        // malformed manifest cannot replace an earlier one.
        if (const Json *force = findMember(manifest, "force_update"); force && !force->is_null() && !force->is_boolean())
            throw ManifestTypeError("\"force_update\" is not a boolean");
        if (const Json *changelog = findMember(manifest, "changelog"); changelog && !changelog->is_null()
                                                                    && !changelog->is_string())
            throw ManifestTypeError("\"changelog\" is not a text");

        Json data = Json::object();
        data["platform"] = "windows";
        if (updateAvailableForVersions(localBuild, localVersion, serverBuild, serverVersion)) {
            const QString &dirForTesting = State::instance().executableDirForTesting;
            const QString exeDir = dirForTesting.isEmpty() ? QCoreApplication::applicationDirPath() : dirForTesting;
            // An uninstaller beside the executable marks an installed copy. The kind chosen from
            // it selects the links, digest and size together, so the digest belongs to the same
            // package as the link.
            const bool portable = !QFileInfo::exists(QDir(exeDir).filePath(QStringLiteral("unins000.exe")));
            const QString kind = portable ? QStringLiteral("windows_portable") : QStringLiteral("windows");
            AvailableUpdateInfo info;
            info.displayVersion = _displayServerVersion(serverVersion, localVersion, localBuild, serverBuild);
            info.downloadUrls = downloadUrlsFor(manifest, kind);
            info.portable = portable;
            info.expectedSha256 = expectedSha256For(manifest, kind);
            info.expectedSize = expectedSizeFor(manifest, kind);
            availableUpdate() = info;
            // If the requester has gone, the offer stays published but the transfer is not
            // activated.
            if (showUpdate && requester)
                showAvailableUpdate();
            data["result"] = "update_available";
        } else {
            // Withdraws an offer from an earlier check once the manifest no longer has anything
            // newer.
            availableUpdate() = std::nullopt;
            data["result"] = "up_to_date";
        }
        data["localVersion"] = json::toStd(localVersion);
        data["localBuild"] = optionalNumber(localBuild);
        data["serverVersion"] = json::toStd(serverVersion);
        data["serverBuild"] = optionalNumber(serverBuild);
        _logCheck(QStringLiteral("update.check.result"), data);
        co_return data["result"] == "update_available" ? UpdateCheckResult::updateAvailable
                                                       : UpdateCheckResult::upToDate;
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["platform"] = "windows";
        data["reason"] = json::toStd(manifestErrorTypeName(error));
        data["message"] = json::toStd(errorMessage(error));
        _logCheck(QStringLiteral("update.check.failed"), data);
    } catch (...) {
        Json data = Json::object();
        data["platform"] = "windows";
        data["reason"] = "Exception";
        data["message"] = "";
        _logCheck(QStringLiteral("update.check.failed"), data);
    }
    co_return UpdateCheckResult::failed;
}

// Publishes the offer without activating it. False covers both an up-to-date package and a failed
// check.
QCoro::Task<bool> UpdateService::checkForUpdate()
{
    const UpdateCheckResult result = co_await _checkForUpdate(nullptr, false);
    co_return result == UpdateCheckResult::updateAvailable;
}

QCoro::Task<UpdateCheckResult> UpdateService::manualCheckForUpdate(QPointer<QObject> requester)
{
    co_return co_await _checkForUpdate(requester, true);
}

QString UpdateService::manualCheckMessage(UpdateCheckResult result)
{
    return result == UpdateCheckResult::upToDate
        ? QStringLiteral("У вас последняя версия")
        : QStringLiteral("Не удалось проверить обновление. Проверьте интернет и повторите.");
}

void UpdateService::showAvailableUpdate()
{
    const std::optional<AvailableUpdateInfo> update = availableUpdate().value();
    if (!update)
        return;
    // The lambda captures nothing and takes the update by value, so the copy lives in the
    // coroutine's frame. A capture would die with the temporary lambda while the transfer is still
    // suspended. Nobody awaits this task, so its exceptions are swallowed inside.
    [](AvailableUpdateInfo update) -> QCoro::Task<> {
        try {
            co_await UpdateTransfer::instance().activate(update);
        } catch (...) {
        }
    }(*update);
}

// A platform number takes precedence even when it is unusable: with "abc" for windows and a
// general build of 412, the result is no build. The general number serves only when the platform
// entry is absent.
std::optional<qint64> UpdateService::buildNumberFor(const Json &manifest)
{
    if (const Json *platform = kindMember(manifest, "platform_build_numbers", QStringLiteral("windows")))
        return positiveInteger(*platform);
    if (const Json *build = findMember(manifest, "build_number"))
        return positiveInteger(*build);
    return std::nullopt;
}

// The main link comes first, then the fallbacks in manifest order. With main link A and fallbacks
// A, an http link and C, the result is A, C. The list may be empty.
QStringList UpdateService::downloadUrlsFor(const Json &manifest, const QString &kind)
{
    QStringList urls;
    auto consider = [&urls](const Json &candidate) {
        const QString text = json::text(candidate).trimmed();
        if (isSecureDownloadUrl(text) && !urls.contains(text))
            urls << text;
    };
    if (const Json *first = kindMember(manifest, "downloads", kind))
        consider(*first);
    if (const Json *fallbacks = kindMember(manifest, "download_fallbacks", kind); fallbacks && fallbacks->is_array()) {
        for (const Json &candidate : *fallbacks)
            consider(candidate);
    }
    return urls;
}

std::optional<QString> UpdateService::expectedSha256For(const Json &manifest, const QString &kind)
{
    const Json *value = kindMember(manifest, "download_sha256", kind);
    if (!value)
        return std::nullopt;
    // Lower-casing first lets an upper-case digest pass the pattern. Anything but 64 hex digits
    // counts as no digest, and downloadIntegrityIssue() then refuses the file.
    const QString digest = json::text(*value).trimmed().toLower();
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{64}$"));
    if (!pattern.match(digest).hasMatch())
        return std::nullopt;
    return digest;
}

std::optional<qint64> UpdateService::expectedSizeFor(const Json &manifest, const QString &kind)
{
    const Json *value = kindMember(manifest, "download_size", kind);
    return value ? positiveInteger(*value) : std::nullopt;
}

// Cuts off the build suffix and reads one to three non-negative numbers: "1.4.2+37" gives 1, 4, 2.
// Four parts, an empty part or a label as in "1.4-beta" give none.
std::optional<QList<qint64>> UpdateService::_versionParts(const QString &version)
{
    const QString core = version.section(QLatin1Char('+'), 0, 0).trimmed();
    const QStringList pieces = core.split(QLatin1Char('.'));
    if (pieces.isEmpty() || pieces.size() > 3)
        return std::nullopt;
    QList<qint64> parts;
    for (const QString &piece : pieces) {
        bool ok = false;
        const qint64 n = piece.trimmed().toLongLong(&ok);
        if (!ok || n < 0)
            return std::nullopt;
        parts << n;
    }
    return parts;
}

bool UpdateService::updateAvailableForVersions(std::optional<qint64> localBuild, const QString &localVersion,
                                               std::optional<qint64> serverBuild, const QString &serverVersion)
{
    const auto local = _versionParts(localVersion);
    const auto server = _versionParts(serverVersion);
    if (!local || !server)
        return false;
    // Missing parts count as 0, so "1.4" equals "1.4.0". Parts compare as numbers, so 1.10.0 is
    // newer than 1.9.0. The first difference decides, so a lower server version is not offered
    // even with a higher build.
    for (int i = 0; i < 3; ++i) {
        const qint64 l = local->value(i, 0);
        const qint64 s = server->value(i, 0);
        if (s != l)
            return s > l;
    }
    // With equal versions, local build 36 against server build 37 is an update; if either build is
    // unknown, it is not.
    return localBuild && serverBuild && *localBuild < *serverBuild;
}

QString UpdateService::_displayServerVersion(const QString &serverVersion, const QString &localVersion,
                                             std::optional<qint64> localBuild, std::optional<qint64> serverBuild)
{
    // Without the suffix, a build-only update would show the same version the user already has.
    // The texts must be identical, so "1.4" against "1.4.0" gets no suffix.
    if (serverVersion == localVersion && localBuild && serverBuild && *localBuild < *serverBuild)
        return serverVersion + QStringLiteral(" (новая сборка)");
    return serverVersion;
}

// Returns no value when the file passes, otherwise the message to show. The parameters are taken
// by value because the coroutine suspends while hashing and the caller's arguments may be gone by
// then.
QCoro::Task<std::optional<QString>> UpdateService::downloadIntegrityIssue(QString file,
                                                                          std::optional<QString> expectedSha256,
                                                                          std::optional<qint64> expectedSize)
{
    QFile input(file);
    // The size is compared first, which rejects a cut-off download without reading it. A missing
    // file has size 0 and so fails here when a positive size is expected.
    if (expectedSize && QFileInfo(file).size() != *expectedSize)
        co_return kSizeMismatchMessage;
    // Nothing unverified is ever started.
    if (!expectedSha256 || !input.open(QIODevice::ReadOnly))
        co_return kDigestMismatchMessage;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reading 1 MiB at a time bounds memory use. Control is yielded after every 8 MiB, so a 100
    // MiB file yields 12 times.
    constexpr qint64 kChunk = 1 << 20;
    qint64 sinceYield = 0;
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(kChunk);
        // An empty read before the end would otherwise loop forever; the error test below handles
        // the failure.
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
        sinceYield += chunk.size();
        if (sinceYield >= 8 * kChunk) {
            // Let the interface breathe between large pieces.
            sinceYield = 0;
            co_await QCoro::sleepFor(0ms);
        }
    }
    if (input.error() != QFileDevice::NoError)
        co_return kDigestMismatchMessage;
    // toHex() gives lower-case digits, so the expected digest is lowered as well for callers that
    // pass it in upper case.
    if (QString::fromLatin1(hash.result().toHex()) != expectedSha256->toLower())
        co_return kDigestMismatchMessage;
    co_return std::nullopt;
}

// Server errors from 500 up may pass and are retried. A 404, or an error without a status, is
// retried only if ApiService counts it as a network error.
bool UpdateService::isRetryableDownloadError(const HttpClientError &error)
{
    if (ApiService::isRetryableNetworkError(error))
        return true;
    const auto status = error.statusCode();
    return status && *status >= 500;
}

// Applies to the whole process until changed; an empty text restores the application's own folder.
void UpdateService::setExecutableDirForTesting(const QString &dir) { State::instance().executableDirForTesting = dir; }
