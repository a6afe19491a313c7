// Runs a coroutine to its end in a test and keeps its result or its exception
// (QCoro::waitFor alone never returns when the task throws).
#pragma once

#include "core/format_error.h"
#include "platform/auth_secret_store.h"

#include <QString>
#include <exception>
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
