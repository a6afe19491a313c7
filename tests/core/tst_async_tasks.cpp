#include "core/async_tasks.h"
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <QTimer>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Opens when the test says so; tasks wait for it. QCoro resumes a task that
// awaits a signal from the event loop, so opening delivers that too.
class Gate : public QObject {
    Q_OBJECT
public:
    void open(int value = 0)
    {
        Q_EMIT opened(value);
        QCoreApplication::processEvents();
    }
Q_SIGNALS:
    void opened(int value);
};

QCoro::Task<int> afterGate(Gate *gate)
{
    co_return co_await qCoro(gate, &Gate::opened);
}

QCoro::Task<int> failAfterGate(Gate *gate, QString message)
{
    co_await qCoro(gate, &Gate::opened);
    throw std::runtime_error(message.toStdString());
}

QCoro::Task<> failNow(QString message)
{
    throw std::runtime_error(message.toStdString());
    co_return;
}

QCoro::Task<> throwNonStandard(Gate *gate)
{
    co_await qCoro(gate, &Gate::opened);
    throw 42;
}

QList<Json> taskFailures()
{
    awaitValue(DiagnosticLogService::instance().flush());
    return loggedEvents(QStringLiteral("app.task_failed"));
}

int g_reported = 0;

// One shared operation that waits for a gate and counts its starts.
struct GatedOperation {
    Gate gate;
    SharedTask<int> shared;
    int starts = 0;
    QCoro::Task<int> run()
    {
        return shared.run([this] {
            ++starts;
            return afterGate(&gate);
        });
    }
};

} // namespace

class TstAsyncTasks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure of a task nobody awaits is logged once, redacted, and the
    // event loop goes on.
    void detachedFailureIsLogged_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error");
        const QString redacted = QStringLiteral("import failed: vless://<credentials>@host:443");
        QTest::newRow("throws at once") << 0 << redacted;
        QTest::newRow("throws after a suspension") << 1 << redacted;
        QTest::newRow("throws a non-exception") << 2 << QStringLiteral("unknown error");
    }
    void detachedFailureIsLogged()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        TestHome home;
        Gate gate;
        const QString link = QStringLiteral("import failed: vless://1b6a7c2e-4c1d-4f8e-9a3b-0c2d4e6f8a1b@host:443");
        if (kind == 0)
            detachLogged(failNow(link), "test.import");
        else if (kind == 1)
            detachLogged(failAfterGate(&gate, link), "test.import");
        else
            detachLogged(throwNonStandard(&gate), "test.import");
        gate.open();

        // The loop goes on: later work still runs.
        bool later = false;
        QTimer::singleShot(0, this, [&later] { later = true; });
        QTRY_VERIFY(later);

        const QList<Json> failures = taskFailures();
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures[0]["data"]["task"], Json("test.import"));
        QCOMPARE(failures[0]["data"]["error"], Json(error.toStdString()));
    }

    // The home screen's tasks fail under its own event, with the same fields.
    void homeScreenTaskFailureEvent_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("event");
        QTest::newRow("home screen") << QStringLiteral("vpn.ui.connect") << QStringLiteral("vpn.ui.task_failed");
        QTest::newRow("other") << QStringLiteral("vpn.auto_reconnect") << QStringLiteral("app.task_failed");
    }
    void homeScreenTaskFailureEvent()
    {
        QFETCH(QString, task);
        QFETCH(QString, event);
        TestHome home;
        detachLogged(failNow(QStringLiteral("connect failed")), task);
        awaitValue(DiagnosticLogService::instance().flush());
        const QList<Json> failures = loggedEvents(QStringLiteral("app.task_failed")) + loggedEvents(QStringLiteral("vpn.ui.task_failed"));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures[0]["event"], Json(event.toStdString()));
        QCOMPARE(failures[0]["data"], (Json{{"task", task.toStdString()}, {"error", "connect failed"}}));
    }

    void detachedSuccessIsNotLogged()
    {
        TestHome home;
        Gate gate;
        detachLogged(afterGate(&gate), "test.value");
        gate.open(7);
        QVERIFY(taskFailures().isEmpty());
    }

    // A reporter that throws does not take the process down.
    void failingReporterIsNotFatal()
    {
        TestHome home;
        g_reported = 0;
        const auto previous = setTaskFailureReporter([](const QString &, const QString &) {
            ++g_reported;
            throw std::runtime_error("reporter broken");
        });
        detachLogged(failNow(QStringLiteral("boom")), "test.boom");
        setTaskFailureReporter(previous);
        QCOMPARE(g_reported, 1);
    }

    // Three callers of one operation resume in the order they came, all with
    // its one value; the operation ran once.
    void sharedTaskAwaitersInOrder()
    {
        GatedOperation operation;
        QList<std::pair<int, int>> resumed; // caller, value
        auto caller = [&](int id) -> QCoro::Task<> { resumed.append({id, co_await operation.run()}); };
        auto first = caller(1);
        auto second = caller(2);
        auto third = caller(3);
        QVERIFY(operation.shared.isRunning());
        operation.gate.open(42);
        QCOMPARE(resumed, (QList<std::pair<int, int>>{{1, 42}, {2, 42}, {3, 42}}));
        QCOMPARE(operation.starts, 1);
        QVERIFY(!operation.shared.isRunning());

        // The next call starts anew.
        auto fourth = caller(4);
        QCOMPARE(operation.starts, 2);
        operation.gate.open(43);
        QCOMPARE(resumed.last(), std::make_pair(4, 43));
    }

    // Every caller gets the whole value, also of a type that moves.
    void sharedTaskValueReachesAll()
    {
        Gate gate;
        SharedTask<QStringList> shared;
        auto start = [&gate]() -> QCoro::Task<QStringList> {
            const int n = co_await qCoro(&gate, &Gate::opened);
            co_return QStringList(n, QStringLiteral("link"));
        };
        QList<QStringList> received;
        auto caller = [&]() -> QCoro::Task<> { received << co_await shared.run(start); };
        auto a = caller();
        auto b = caller();
        auto c = caller();
        gate.open(2);
        QCOMPARE(received, QList<QStringList>(3, QStringList(2, QStringLiteral("link"))));
    }

    // A failure reaches every caller; the next call starts anew.
    void sharedTaskFailureReachesAll()
    {
        Gate gate;
        SharedTask<int> shared;
        int starts = 0;
        bool fail = true;
        auto start = [&] {
            ++starts;
            return fail ? failAfterGate(&gate, QStringLiteral("refresh failed")) : afterGate(&gate);
        };
        QStringList outcomes;
        auto caller = [&]() -> QCoro::Task<> {
            try {
                outcomes << QString::number(co_await shared.run(start));
            } catch (const std::exception &e) {
                outcomes << QString::fromUtf8(e.what());
            }
        };
        auto a = caller();
        auto b = caller();
        auto c = caller();
        gate.open();
        QCOMPARE(outcomes, QStringList(3, QStringLiteral("refresh failed")));
        QCOMPARE(starts, 1);

        fail = false;
        outcomes.clear();
        auto d = caller();
        gate.open(5);
        QCOMPARE(starts, 2);
        QCOMPARE(outcomes, QStringList{QStringLiteral("5")});
    }

    // A caller that calls again when resumed starts a new operation; the
    // callers after it still get the first value.
    void sharedTaskRerunFromAwaiter()
    {
        GatedOperation operation;
        QList<int> values;
        std::optional<QCoro::Task<int>> again;
        auto callAgain = [&]() -> QCoro::Task<> {
            values << co_await operation.run();
            again.emplace(operation.run());
        };
        auto callOnce = [&]() -> QCoro::Task<> { values << co_await operation.run(); };
        auto first = callAgain();
        auto second = callOnce();
        operation.gate.open(1);
        QCOMPARE(values, (QList<int>{1, 1}));
        QCOMPARE(operation.starts, 2);
        QVERIFY(operation.shared.isRunning());
        operation.gate.open(2);
        QCOMPARE(awaitValue(std::move(*again)), 2);
    }

    // Callers keep what they need: the shared task may go before the operation ends.
    void sharedTaskOutlivesItsOwner()
    {
        Gate gate;
        QList<int> values;
        std::vector<QCoro::Task<>> callers;
        {
            SharedTask<int> shared;
            auto start = [&gate] { return afterGate(&gate); };
            for (int i = 0; i < 2; ++i)
                callers.push_back([](QCoro::Task<int> run, QList<int> *out) -> QCoro::Task<> {
                    *out << co_await std::move(run);
                }(shared.run(start), &values));
        }
        gate.open(9);
        QCOMPARE(values, (QList<int>{9, 9}));
    }

    void sharedTaskOfVoid()
    {
        Gate gate;
        SharedTask<> shared;
        int done = 0;
        auto start = [&gate]() -> QCoro::Task<> { co_await qCoro(&gate, &Gate::opened); };
        auto caller = [&]() -> QCoro::Task<> {
            co_await shared.run(start);
            ++done;
        };
        auto a = caller();
        auto b = caller();
        QCOMPARE(done, 0);
        gate.open();
        QCOMPARE(done, 2);
    }

    // In time: the value or the failure; too late: nothing, and the task runs
    // on without touching what the waiter left behind.
    void withTimeoutInTime()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);
        Gate gate;
        QTimer::singleShot(0, &gate, [&gate] { Q_EMIT gate.opened(3); });
        QCOMPARE(awaitValue(withTimeout(afterGate(&gate), 5s)), std::optional<int>(3));

        QTimer::singleShot(0, &gate, [&gate] { Q_EMIT gate.opened(0); });
        const auto failed = awaitOutcome(withTimeout(failAfterGate(&gate, QStringLiteral("no route")), 5s));
        QCOMPARE(errorText(failed.error), QStringLiteral("no route"));

        // Nothing fires later for a task that ended in time, past both limits.
        awaitValue(Clock::sleep(5s));
        QVERIFY(taskFailures().isEmpty());
    }

    void withTimeoutTooLate()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);
        Gate gate;
        const qint64 start = Clock::elapsedMs();
        int resumed = 0;
        bool timedOut = false;
        bool taskEnded = false;
        auto task = [](Gate *gate, bool *ended) -> QCoro::Task<int> {
            const int value = co_await afterGate(gate);
            *ended = true;
            co_return value;
        };
        auto waiter = [&]() -> QCoro::Task<> {
            // Freed when the waiter ends, long before the task does.
            auto local = std::make_unique<QList<int>>(QList<int>{1, 2, 3});
            const std::optional<int> value = co_await withTimeout(task(&gate, &taskEnded), 5s);
            ++resumed;
            timedOut = !value;
            local->append(4);
        };
        awaitValue(waiter());
        QCOMPARE(resumed, 1);
        QVERIFY(timedOut);
        QVERIFY(Clock::elapsedMs() - start >= 5000);
        // The task ends after its waiter is gone; nothing is resumed twice.
        gate.open(8);
        // The task has ended; whatever its end sets off runs straight after.
        QTRY_VERIFY(taskEnded);
        QCOMPARE(resumed, 1);
        QVERIFY(taskFailures().isEmpty());
    }

    // A failure after the limit is still logged, under the given name.
    void withTimeoutLateFailureIsLogged()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);
        Gate gate;
        QVERIFY(!awaitValue(withTimeout(failAfterGate(&gate, QStringLiteral("late")), 1s, u"test.late")));
        gate.open();
        const QList<Json> failures = taskFailures();
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures[0]["data"]["task"], Json("test.late"));
        QCOMPARE(failures[0]["data"]["error"], Json("late"));
    }

    void withTimeoutOfVoid()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);
        Gate gate;
        auto wait = [&gate]() -> QCoro::Task<> { co_await qCoro(&gate, &Gate::opened); };
        QTimer::singleShot(0, &gate, [&gate] { Q_EMIT gate.opened(0); });
        QCOMPARE(awaitValue(withTimeout(wait(), 5s)), true);
        QCOMPARE(awaitValue(withTimeout(wait(), 5s)), false);
        gate.open();
    }
};

VELINOR_TEST_GUILESS(TstAsyncTasks)
#include "tst_async_tasks.moc"
