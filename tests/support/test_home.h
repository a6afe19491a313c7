// A private home for one test: every application folder lives in a fresh
// temporary directory, a fresh application context owns the services (ended
// with the home) and the secure store is an in-memory one.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <memory>

class AppContext;
class InMemorySecretStore;

// Puts process-wide seams that reach outside in their offline test state: the
// report's network probes and the backend's routes go to a closed loopback
// port, and real programs run with time limits no loaded machine reaches.
void resetProcessState();
inline constexpr std::chrono::milliseconds kProgramLimitOutOfReach{60000};
// For a request to a fake engine's controller: far past its answer on a busy
// machine, and short of the 30 s a test's home waits for requests at its end.
inline constexpr std::chrono::milliseconds kControllerLimitOutOfReach{20000};
// A product limit given to a limit seam, kept out of a loaded machine's reach.
inline std::chrono::milliseconds limitOutOfReach(std::chrono::milliseconds limit)
{
    return std::max(limit, kProgramLimitOutOfReach);
}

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
    // The diagnostic log as written so far, and how many lines carry `event`.
    QByteArray diagnosticLog() const;
    int countLogEvents(const QString &event) const;
    // The in-memory secure store installed for this test.
    InMemorySecretStore &secrets() const { return *_secrets; }

private:
    QTemporaryDir _dir;
    std::unique_ptr<AppContext> _context;
    std::shared_ptr<InMemorySecretStore> _secrets;
};
