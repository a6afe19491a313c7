/*
 * Keeps a JSON copy of a fixed set of preference keys and puts values back from it. Repair works
 * on the preference file itself, so it has to run before the store opens that file: it moves a
 * corrupt file aside and writes a new one from the best snapshot. Initialization then fills gaps
 * through the opened store and takes a new snapshot. A snapshot is written to a temporary file,
 * read back and swapped in, and readers try the current file, the temporary one and the backup in
 * that order.
 */
#include "services/critical_state_service.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "platform/preference_store.h"
#include "services/storage_service.h"
#include "services/vpn_service_windows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace {
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The keys that initialize() restores even when some protected keys are still in the store.
const QStringList &routingKeys()
{
    static const QStringList keys = {QStringLiteral("custom_routing_rules"),
                                     QStringLiteral("saved_routing_rule_sets_v1"),
                                     QStringLiteral("active_routing_preset")};
    return keys;
}

// Kept with the protected keys, though no part of them: what a take-back of
// the system proxy needs after a crash.
const QStringList &companionKeys()
{
    static const QStringList keys = {QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey)};
    return keys;
}

bool isSnapshotKey(const QString &key) { return StorageService::isProtected(key) || companionKeys().contains(key); }

QString snapshotIn(const QString &directory)
{
    return AppPaths::join(directory, QLatin1String(CriticalStateService::kSnapshotFileName));
}

// Requires version 1 and an object under "values", so callers can index and walk the values
// without another check. A snapshot with version 2, or with a list as its values, counts as
// absent.
bool isValidSnapshot(const Json &value)
{
    if (!value.is_object())
        return false;
    const auto version = value.find("version");
    const auto values = value.find("values");
    return version != value.end() && *version == Json(1) && values != value.end() && values->is_object();
}

// Values of the types the preference store keeps; lists only of strings.
bool isRestorableValue(const Json &value) { return PreferenceStore::isStorable(value); }

// The old snapshot is not touched until the new bytes have been written and read back. From then
// on, a stop between two steps still leaves a full snapshot under one of the names
// _readBestSnapshotSync() tries.
void writeSnapshotAtomically(const QString &path, const QByteArray &bytes)
{
    const QString tmp = path + QStringLiteral(".tmp");
    const QString bak = path + QStringLiteral(".bak");
    if (!AppPaths::isRegularFileOrAbsent(tmp))
        throw std::runtime_error("the snapshot's .tmp is not a regular file");
    {
        QFile file(tmp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerOnly))
            throw std::runtime_error(file.errorString().toStdString());
        AppPaths::makeOwnerOnly(tmp); // also when an older ".tmp" was left behind
        const bool written = file.write(bytes) == bytes.size() && file.flush();
        file.close();
        if (!written)
            throw std::runtime_error("snapshot write failed");
    }
    {
        // The check has its own scope so that the file is closed before the rename below; Windows
        // does not rename a file that is held open this way.
        QFile check(tmp);
        if (!check.open(QIODevice::ReadOnly))
            throw FormatError(QStringLiteral("Invalid critical state snapshot"));
        auto parsed = json::parse(check.readAll());
        if (!parsed || !parsed->is_object() || !parsed->contains("version")
            || (*parsed)["version"] != Json(1))
            throw FormatError(QStringLiteral("Invalid critical state snapshot"));
    }
    // QFile::rename() does not replace an existing file, so the old backup has to go before the
    // current snapshot can take its name.
    if (QFile::exists(bak))
        QFile::remove(bak);
    if (QFile::exists(path))
        QFile::rename(path, bak);
    // If the new file cannot move in, the backup goes back, but only when nothing stands under the
    // current name.
    if (!QFile::rename(tmp, path)) {
        if (!QFile::exists(path) && QFile::exists(bak))
            QFile::rename(bak, path);
        throw std::runtime_error("snapshot rename failed");
    }
}

// Only fills gaps: a key the store already holds keeps its value, and a snapshot key outside the
// allowed list is skipped.
void restoreInto(const QStringList &allowed)
{
    auto best = CriticalStateService::_readBestSnapshotSync(AppPaths::applicationSupportDir());
    if (!best)
        return;
    auto &store = PreferenceStore::instance();
    const Json &values = (*best)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString key = json::toQ(it.key());
        if (!allowed.contains(key) || store.contains(key))
            continue;
        if (isRestorableValue(it.value()))
            store.setValue(key, it.value());
    }
}
} // namespace

QString CriticalStateService::snapshotPath() { return snapshotIn(AppPaths::applicationSupportDir()); }

bool CriticalStateService::looksCorruptPreferences(const QByteArray &bytes)
{
    // An empty file, or one with nothing left after trimming, is not corrupt, so no repair starts
    // for it.
    if (bytes.isEmpty())
        return false;
    // Stateless decoding makes a character cut off at the end of the file an error instead of a
    // remainder waiting for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return true;
    text = json::trimDocumentText(text);
    if (text.isEmpty())
        return false;
    if (text.startsWith(QLatin1Char('{'))) {
        auto parsed = json::parse(text.toUtf8());
        return !parsed || !parsed->is_object();
    }
    // Text that starts with anything but "{" cannot be a preference object: "[1]" is valid JSON
    // and still corrupt here.
    return true;
}

QString CriticalStateService::_fileStamp()
{
    QString stamp = Clock::isoLocal(Clock::nowMicros());
    // The stamp becomes part of a file name, and Windows allows no colon there: "10:20:30.5" turns
    // into "10-20-30-5".
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    return stamp;
}

std::optional<Json> CriticalStateService::_readSnapshotFile(const QString &path)
{
    if (!AppPaths::isRegularFileOrAbsent(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto parsed = json::parse(file.readAll());
    if (!parsed || !isValidSnapshot(*parsed))
        return std::nullopt;
    return parsed;
}

std::optional<Json> CriticalStateService::_readBestSnapshotSync(const QString &directory)
{
    const QString current = snapshotIn(directory);
    // The temporary file comes before the backup because it holds the newer values when a write
    // stopped between its two renames.
    for (const QString &candidate : QStringList{current, current + QStringLiteral(".tmp"), current + QStringLiteral(".bak")}) {
        if (auto snapshot = _readSnapshotFile(candidate))
            return snapshot;
    }
    return std::nullopt;
}

std::optional<QString> CriticalStateService::repairWindowsPreferencesIfNeeded()
{
#ifdef Q_OS_WIN
    if (qEnvironmentVariable("APPDATA").isEmpty())
        return std::nullopt;
#endif
    const QString path = PreferenceStore::filePath();
    const QString folder = QFileInfo(path).absolutePath();
    QFile file(path);
    // exists() follows links and is false for a link whose target is gone. Such a link must not
    // pass as a missing file, so it goes on to the check below.
    if (!file.exists() && !QFileInfo(path).isSymLink())
        return std::nullopt;
    if (!AppPaths::isRegularFileOrAbsent(path))
        throw std::runtime_error("the preference file is not a regular file");
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the preference file: " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    file.close();
    if (!looksCorruptPreferences(bytes))
        return std::nullopt;

    AppPaths::ensureDir(folder);
    const QString aside = path + QStringLiteral(".corrupt-") + _fileStamp() + QStringLiteral(".bak");
    if (!QFile::rename(path, aside)) {
        // Copy and remove is the second way when the rename fails. The original is removed only
        // after the copy has succeeded.
        if (!QFile::copy(path, aside))
            throw std::runtime_error("cannot set the corrupt preference file aside");
        if (!QFile::remove(path))
            throw std::runtime_error("cannot remove the corrupt preference file");
    }

    Json rebuilt = Json::object();
    if (auto snapshot = _readBestSnapshotSync(folder)) {
        const Json &values = (*snapshot)["values"];
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (isSnapshotKey(json::toQ(it.key())) && isRestorableValue(it.value()))
                rebuilt[std::string(PreferenceStore::kKeyPrefix) + it.key()] = it.value();
        }
    }
    // The old file has been moved away: create a new one, replacing nothing.
    QFile out(path);
    // NewOnly makes the open fail if a file has appeared under this name in the meantime.
    if (!out.open(QIODevice::NewOnly | QIODevice::WriteOnly, kOwnerOnly))
        throw std::runtime_error("cannot create the preference file: " + out.errorString().toStdString());
    const QByteArray text = json::dumpCompact(rebuilt);
    const bool written = out.write(text) == text.size() && out.flush();
    out.close();
    if (!written)
        throw std::runtime_error("cannot write the preference file: " + out.errorString().toStdString());
    if (rebuilt.empty())
        return QStringLiteral("empty:") + aside;
    return QStringLiteral("snapshot:%1:%2").arg(rebuilt.size()).arg(aside);
}

QCoro::Task<> CriticalStateService::initialize()
{
    auto &store = PreferenceStore::instance();
    store.open();
    bool anyProtected = false;
    for (const QString &key : StorageService::protectedKeys())
        anyProtected = anyProtected || store.value(key).has_value();
    // With at least one protected key present, only the routing and companion keys are filled in;
    // other missing protected keys stay missing. With none present, the full set is restored.
    restoreInto((anyProtected ? routingKeys() : StorageService::protectedKeys()) + companionKeys());
    // Must follow the restore: a snapshot taken first would lack the missing keys and replace the
    // copy that still has them.
    snapshotFromPreferences();
    co_return;
}

int CriticalStateService::snapshotCountForTesting() { return instance()._snapshotCount; }

void CriticalStateService::snapshotFromPreferences()
{
    // Counted before any work, so requests that fail or return early are included.
    ++instance()._snapshotCount;
    try {
        auto &store = PreferenceStore::instance();
        Json values = Json::object();
        for (const QString &key : StorageService::protectedKeys() + companionKeys()) {
            // Absent keys are left out rather than stored as null, so a later restore does not see
            // them at all.
            if (auto value = store.value(key))
                values[json::toStd(key)] = *value;
        }
        const QString directory = AppPaths::applicationSupportDir();
        if (!AppPaths::ensureDir(directory))
            return;
        Json snapshot = Json::object();
        snapshot["version"] = 1;
        snapshot["savedAt"] = json::toStd(Clock::isoUtc(Clock::nowMicros()));
        snapshot["values"] = std::move(values);
        writeSnapshotAtomically(snapshotIn(directory), json::dumpCompact(snapshot));
    } catch (...) {
        // The previous snapshot stays in place; the next change tries again.
    }
}
