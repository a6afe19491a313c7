// Waits for a task in a test and rethrows its failure (QCoro::waitFor never
// returns when the task fails).
#pragma once

#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

// A wrapper coroutine catches the failure and so ends normally, which lets waitFor return; the
// exception is then rethrown in the caller.
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        // The lambda captures nothing and takes the locals by reference. They stay alive because
        // waitFor blocks here until the wrapper has ended.
        QCoro::waitFor([](QCoro::Task<T> task, std::exception_ptr &failure) -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (...) {
                failure = std::current_exception();
            }
        }(std::move(task), failure));
        if (failure)
            std::rethrow_exception(failure);
    } else {
        // The optional spares T a default constructor, and it is filled whenever no failure was
        // stored.
        std::optional<T> result;
        QCoro::waitFor([](QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &failure) -> QCoro::Task<> {
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                failure = std::current_exception();
            }
        }(std::move(task), result, failure));
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}
