// Secure-store fakes: an in-memory store, one whose chosen operations fail, and
// one whose writes never answer.
#pragma once

#include "platform/auth_secret_store.h"

#include <QHash>
#include <QString>
#include <chrono>
#include <coroutine>
#include <vector>

// True while an operation of a fake store below waits for the event loop.
bool fakeSecretStoresBusy();

// Keeps values in memory. Each operation first yields to the event loop, as the
// platform stores do, so overlapping operations really interleave.
class InMemorySecretStore : public AuthSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // Direct access for tests (no yielding, not counted).
    QHash<QString, QString> values;
    // Operation counts per key.
    QHash<QString, int> reads, writes, removes;
    bool yieldToEventLoop = true;
    // Each operation answers after this much product time (instead of one turn).
    std::chrono::milliseconds answerDelay{0};
    // While set, writes wait (unanswered, as a keyring behind an unseen
    // prompt) until releaseHeldWrites(), which lets them finish as asked.
    bool holdWrites = false;
    int heldWrites() const { return int(_heldWrites.size()); }
    void releaseHeldWrites();

private:
    std::vector<std::coroutine_handle<>> _heldWrites;
};

// An in-memory store whose selected operations throw SecureStoreError.
class FailingSecretStore : public InMemorySecretStore {
public:
    enum Operation { Read = 1, Write = 2, Remove = 4, All = 7 };
    explicit FailingSecretStore(int failing = All) : failing(failing) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    int failing;
    // When not empty, only these keys fail.
    QStringList failingKeys;

private:
    bool fails(Operation operation, const QString &key) const;
};

// A store whose writes never answer, like a keyring waiting for a prompt (to
// create or unlock its collection) that nobody sees; reads and removals answer.
class SilentSecretStore : public InMemorySecretStore {
public:
    QCoro::Task<> write(QString key, QString value) override;
    // False: later writes answer again (the prompt was seen to at last).
    bool silent = true;
    // Fails the writes held so far, as a prompt dismissed at last would, so
    // that none stays suspended when the test ends.
    void failHeldWrites();

    // Writes started so far.
    int writesStarted = 0;

private:
    std::vector<std::coroutine_handle<>> _held;
};
