// Runs a coroutine to its end in a test and keeps its result or its exception
// (QCoro::waitFor alone never returns when the task throws).
#pragma once

#include "core/format_error.h"
#include "platform/auth_secret_store.h"

#include <QString>
#include <QStringList>
#include <QTest>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

template<typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool failed() const { return bool(error); }
};

template<>
struct Outcome<void> {
    std::exception_ptr error;
    bool failed() const { return bool(error); }
};

// The text of a failure: a FormatError's or SecureStoreError's message, else what().
inline QString errorText(const std::exception_ptr &error)
{
    if (!error)
        return QString();
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &e) {
        return e.message();
    } catch (const SecureStoreError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

template<typename T>
QCoro::Task<Outcome<T>> catching(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            outcome.value = co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

template<typename T>
Outcome<T> awaitOutcome(QCoro::Task<T> task)
{
    return QCoro::waitFor(catching(std::move(task)));
}

// The task's value; a failure fails the test with its text.
template<typename T>
T awaitValue(QCoro::Task<T> task)
{
    auto outcome = awaitOutcome(std::move(task));
    if (outcome.error)
        qFatal("unexpected failure: %s", qPrintable(errorText(outcome.error)));
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

// Runs the task for at most `limitMs` of wall time: true once it has ended
// (a failure counts as an end), false when it runs on past the limit.
template<typename T>
bool awaitEndWithin(QCoro::Task<T> task, int limitMs)
{
    auto ended = std::make_shared<bool>(false);
    [](QCoro::Task<T> running, std::shared_ptr<bool> done) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
        }
        *done = true;
    }(std::move(task), ended);
    return QTest::qWaitFor([ended] { return *ended; }, limitMs);
}

// Waits, 30 s at most, until `busyWith` names nothing that `owner` started;
// else the test fails with what still runs. The guard is for a loaded machine.
inline void waitUntilEnded(const std::function<QStringList()> &busyWith, const char *owner)
{
    if (QTest::qWaitFor([&busyWith] { return busyWith().isEmpty(); }, 30000))
        return;
    const QByteArray message = QByteArray("still running when ") + owner
        + " ended: " + busyWith().join(QStringLiteral(", ")).toUtf8();
    QTest::qFail(message.constData(), __FILE__, __LINE__);
}

// The task's value; its failure is rethrown to the test.
template<typename T>
T awaitTask(QCoro::Task<T> task)
{
    auto outcome = awaitOutcome(std::move(task));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}
