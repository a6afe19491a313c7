// Windows secure store: values protected with the current user's data-protection
// key (DPAPI), kept in one owner-only file in the application-support folder.
#include "platform/auth_secret_store.h"

#include "core/app_paths.h"
#include "platform/dpapi_win32.h"
#include "platform/protected_file_secret_store.h"

#include <QDir>

namespace {

constexpr auto kFileName = "velinor_secure_store_v1.json";

dpapi::Bytes bytesOf(const QByteArray &bytes) { return dpapi::Bytes(bytes.begin(), bytes.end()); }

QByteArray byteArrayOf(const dpapi::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

ProtectedFileSecretStore::Protector dpapiProtector()
{
    ProtectedFileSecretStore::Protector protector;
    protector.protect = [](const QByteArray &plain, QString *error) -> std::optional<QByteArray> {
        dpapi::Bytes out;
        unsigned long code = 0;
        if (!dpapi::protect(bytesOf(plain), out, &code)) {
            *error = QStringLiteral("Windows error %1").arg(code);
            return std::nullopt;
        }
        return byteArrayOf(out);
    };
    protector.unprotect = [](const QByteArray &protectedBytes, QString *error) -> std::optional<QByteArray> {
        dpapi::Bytes out;
        unsigned long code = 0;
        if (!dpapi::unprotect(bytesOf(protectedBytes), out, &code)) {
            *error = QStringLiteral("Windows error %1").arg(code);
            return std::nullopt;
        }
        QByteArray plain = byteArrayOf(out);
        std::fill(out.begin(), out.end(), 0);
        return plain;
    };
    // The values are already protected; the access list is a second fence and
    // cannot be set on every file system (FAT, some network shares), so its
    // failure does not fail the write.
    protector.restrictToOwner = [](const QString &path) {
        unsigned long code = 0;
        dpapi::restrictToCurrentUser(QDir::toNativeSeparators(path).toStdWString(), &code);
    };
    return protector;
}

ProtectedFileSecretStore fileStore()
{
    return ProtectedFileSecretStore(AppPaths::join(AppPaths::applicationSupportDir(), QLatin1String(kFileName)),
                                    dpapiProtector());
}

} // namespace

// Reads open the file anew: a file set aside or removed ends the session at once.
std::shared_ptr<AuthSecretStore> PlatformAuthSecretStore::forApplication() { return std::make_shared<PlatformAuthSecretStore>(); }

QCoro::Task<std::optional<QString>> PlatformAuthSecretStore::read(QString key)
{
    auto store = fileStore();
    co_return co_await store.read(key);
}

QCoro::Task<> PlatformAuthSecretStore::write(QString key, QString value)
{
    auto store = fileStore();
    co_await store.write(key, value);
}

QCoro::Task<> PlatformAuthSecretStore::remove(QString key)
{
    auto store = fileStore();
    co_await store.remove(key);
}
