// Per-user folders of the application and owner-only file helpers.
#pragma once

#include <QByteArray>
#include <QString>

class AppPaths {
public:
    // Roaming application-support folder: %APPDATA%\Velinor\VELInOr on Windows,
    // $XDG_DATA_HOME/Velinor/VELInOr on Linux. Not created.
    static QString applicationSupportDir();
    // Local (non-roaming) data folder: %LOCALAPPDATA%\Velinor\VELInOr on Windows,
    // $XDG_STATE_HOME/Velinor/VELInOr on Linux. Not created.
    static QString localDataDir();
    // A per-user temporary folder owned by this user (never a shared folder).
    static QString temporaryDir();

    // Joins path pieces with the platform separator.
    static QString join(const QString &a, const QString &b);
    static QString join(const QString &a, const QString &b, const QString &c);

    // Creates a folder and its parents, owner-only; true when it exists afterwards.
    static bool ensureDir(const QString &path);
    // True when nothing or a regular file stands at `path`. A FIFO, device,
    // folder or link there is refused before anything opens it: opening a
    // FIFO blocks, and a link leads elsewhere.
    static bool isRegularFileOrAbsent(const QString &path);
    // Atomic owner-only replace of a file (write to a sibling, then rename).
    // Refuses a path that is not a regular file.
    static bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);
    // Appends to a file, creating it owner-only; true on success. Refuses a
    // path that is not a regular file.
    static bool appendToFile(const QString &path, const QByteArray &bytes, QString *error = nullptr);
    // Restricts an existing file to its owner.
    static void makeOwnerOnly(const QString &path);

    // Every folder moves under root (support/, local/, tmp/); empty restores the defaults.
    static void setRootForTesting(const QString &root);
};
