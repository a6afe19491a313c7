// A private home for one test: every application folder lives in a fresh
// temporary directory, and the process-wide stores start empty.
#pragma once

#include <QString>
#include <QTemporaryDir>

class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    QString root() const { return _dir.path(); }
    QString supportDir() const;
    QString prefsFile() const;
    // Writes raw bytes to a file under the support folder (parents created).
    void writeSupportFile(const QString &name, const QByteArray &bytes) const;
    QByteArray readFile(const QString &path) const;

private:
    QTemporaryDir _dir;
};

// Resets every process-wide service that tests touch.
void resetProcessState();
