#include "app/app_exit.h"

#include "core/async_tasks.h"
#include "core/json.h"
#include "services/diagnostic_log_service.h"

#include <QCoreApplication>

namespace {

bool g_exiting = false;
std::function<void(int)> g_exitForTesting;
std::function<QCoro::Task<>()> g_flushForTesting;

QCoro::Task<> flushLog()
{
    if (g_flushForTesting) {
        QCoro::Task<> flush = g_flushForTesting();
        co_await std::move(flush);
        co_return;
    }
    if (auto *log = DiagnosticLogService::find())
        co_await log->flush();
}

} // namespace

QCoro::Task<> AppExit::quit(int code, QString reason)
{
    if (g_exiting)
        co_return;
    g_exiting = true;
    Json data = Json::object();
    data["code"] = code;
    data["reason"] = reason.toStdString();
    logEventIfOpen("app.exit.requested", data);
    // The log is written out first, but a flush that hangs never keeps the
    // process alive.
    QCoro::Task<> flush = flushLog();
    co_await withTimeout(std::move(flush), kFlushLimit, u"app.exit.flush");
    if (g_exitForTesting)
        g_exitForTesting(code);
    else
        QCoreApplication::exit(code);
}

bool AppExit::isExiting() { return g_exiting; }

void AppExit::setExitForTesting(std::function<void(int)> exit) { g_exitForTesting = std::move(exit); }

void AppExit::setFlushForTesting(std::function<QCoro::Task<>()> flush) { g_flushForTesting = std::move(flush); }

void AppExit::resetForTesting() { g_exiting = false; }
