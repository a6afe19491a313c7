// Where the engine executable and the Wintun driver library are looked for.
// The rules are pure functions of the host's facts; current() reads those
// facts from the running process.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>

class NativeTools {
public:
    using Environment = QList<QPair<QString, QString>>;  // in the system's order
    using Exists = std::function<bool(const QString &path)>;

    struct Host {
        bool windows = false;
        QString applicationDir;   // folder of the running executable
        Environment environment;
        bool elevated = false;    // running with administrator (root) rights
        // Windows: the Program Files folders as the known-folder API names
        // them (not from the environment); only administrators can write there.
        QStringList protectedRoots;
    };

    static constexpr const char *kInstallFolderName = "VELInOr";

    // The first name's value when set and not empty, else the second's; else
    // the first entry whose name equals either in any letter case (even when
    // empty); else "".
    static QString envValue(const Environment &environment, const QString &first, const QString &second);

    // Windows: the application folder, then "<LOCALAPPDATA>\Programs\VELInOr",
    // "<ProgramFiles>\VELInOr" and "<ProgramFiles(x86)>\VELInOr" where set;
    // elevated, only the application folder and the protected roots' VELInOr
    // folders (nothing a user can write or an environment variable names).
    // Elsewhere: the application folder, then the PATH entries (elevated: the
    // application folder only). Later copies of a folder are dropped (Windows:
    // in any letter case).
    static QStringList toolDirs(const Host &host);

    // "<folder><separator><fileName>" for every tool folder, in order.
    static QStringList toolPaths(const Host &host, const QString &fileName);
    // The first of toolPaths holding the file; the first folder's path when
    // none does.
    static QString findTool(const Host &host, const QString &fileName, const Exists &exists);

    // The engine's file name: sing-box.exe on Windows, sing-box elsewhere.
    static QString engineFileName(const Host &host);
    static QString singBoxPath(const Host &host, const Exists &exists);
    // Windows: wintun.dll beside the engine when there, else found like a tool.
    // Elsewhere there is no Wintun: empty.
    static QString wintunPath(const Host &host, const Exists &exists);

    // The running process's facts.
    static Host current();
    // A file exists at the path.
    static bool fileExists(const QString &path);

private:
    // The protected Program Files folders (Windows); empty elsewhere.
    static QStringList protectedRoots();
};
