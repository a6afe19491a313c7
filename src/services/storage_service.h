// String facade over the preference store. Writes and deletes of the protected
// keys are followed by a critical-state snapshot.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class StorageService {
public:
    // The protected keys, in snapshot order.
    static const QStringList &protectedKeys();
    static bool isProtected(const QString &key);

    static std::optional<QString> read(const QString &key);
    // False when the preference file could not be written (the value is kept in
    // memory). A snapshot failure is never reported here.
    static bool write(const QString &key, const QString &value);
    static bool remove(const QString &key);
};
