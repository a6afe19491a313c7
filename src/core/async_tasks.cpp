#include "core/async_tasks.h"

#include <QTimer>
#include <QtGlobal>

namespace {

// Resumes its waiter when it is deleted.
class DeferredResume : public QObject {
public:
    explicit DeferredResume(std::coroutine_handle<> waiter) : _waiter(waiter) {}
    ~DeferredResume() override
    {
        if (_waiter)
            _waiter.resume();
    }

private:
    std::coroutine_handle<> _waiter;
};

} // namespace

void resumeAfterDestruction(std::coroutine_handle<> waiter)
{
    (new DeferredResume(waiter))->deleteLater();
}

namespace {

DetachedTaskWatch g_detachedWatch = nullptr;

} // namespace

void setDetachedTaskWatchForTesting(DetachedTaskWatch watch) { g_detachedWatch = watch; }

namespace async_detail {

void noteDetached(const QString &name)
{
    if (g_detachedWatch)
        g_detachedWatch(name);
}

WaitContext::WaitContext(std::chrono::milliseconds limit, bool productDelay, std::function<void()> limitEnded)
    : _object(new QObject)
{
    if (limit.count() < 0)
        return;
    _limit = new QTimer(_object);
    _limit->setTimerType(Qt::PreciseTimer);
    _limit->setSingleShot(true);
    QObject *object = _object;
    QObject::connect(_limit, &QTimer::timeout, object, [object, ended = std::move(limitEnded)] {
        QMetaObject::invokeMethod(object, ended, Qt::QueuedConnection);
    });
    if (productDelay)
        Clock::start(*_limit, limit);
    else
        _limit->start(limit);
}

void WaitContext::release()
{
    if (auto *limit = std::exchange(_limit, nullptr))
        limit->stop();
    if (auto *object = std::exchange(_object, nullptr))
        object->deleteLater();
}

} // namespace async_detail

namespace {

void warn(const QString &task, const QString &error)
{
    qWarning("task %s failed: %s", qUtf8Printable(task), qUtf8Printable(error));
}

TaskFailureReporter g_reporter = warn;

} // namespace

QString exceptionText(const std::exception_ptr &error)
{
    if (!error)
        return QStringLiteral("unknown error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

TaskFailureReporter setTaskFailureReporter(TaskFailureReporter reporter)
{
    return std::exchange(g_reporter, reporter ? reporter : warn);
}

void reportTaskFailure(const QString &task, const std::exception_ptr &error) noexcept
{
    try {
        g_reporter(task, exceptionText(error));
    } catch (...) {
    }
}

QCoro::Task<bool> withTimeout(QCoro::Task<> task, std::chrono::milliseconds limit, QAnyStringView name)
{
    // The name is copied before the first suspension, while the view is valid.
    const auto finished = co_await async_detail::awaitWithin(std::move(task), limit, name.toString());
    co_return finished.has_value();
}
