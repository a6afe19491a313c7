// The one way the application ends itself: the request is logged and the
// diagnostic log written out before the event loop ends.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class AppExit {
public:
    // The longest wait for the diagnostic log (a product delay, see Clock).
    static constexpr std::chrono::milliseconds kFlushLimit{1000};

    // Logs "app.exit.requested" with "code" and "reason", waits for the
    // diagnostic log's flush (at most kFlushLimit), then ends the event loop
    // with `code`. Once an exit has been requested, later requests do nothing.
    static QCoro::Task<> quit(int code, QString reason);
    // True once an exit has been requested.
    static bool isExiting();

    // Test seams. `exit` is called with the code in place of ending the event
    // loop; `flush` replaces the diagnostic log's flush. nullptr restores.
    static void setExitForTesting(std::function<void(int code)> exit);
    static void setFlushForTesting(std::function<QCoro::Task<>()> flush);
    // Forgets an exit already requested.
    static void resetForTesting();
};
