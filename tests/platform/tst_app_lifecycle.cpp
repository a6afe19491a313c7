/*
 * Feeds sequences of Qt application states into the one shared AppLifecycle object and compares
 * what it reports with the expected lifecycle states. Each row gives the states fed in, the
 * stateChanged values they should cause, and how often resumed should fire. The object outlives a
 * row, so every run first brings it to the active state.
 */
#include "platform/app_lifecycle.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QSignalSpy>
#include <QTest>

using LifecycleStates = QList<AppLifecycle::State>;

class TstAppLifecycle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each change of the application's state is reported once as a lifecycle
    // state; "resumed" still fires only on becoming active again.
    void statesFollowTheApplication_data()
    {
        QTest::addColumn<QList<int>>("changes");
        QTest::addColumn<LifecycleStates>("reported");
        QTest::addColumn<int>("resumedCount");
        using S = AppLifecycle::State;
        QTest::newRow("hidden then active") << QList<int>{Qt::ApplicationHidden, Qt::ApplicationActive}
                                            << LifecycleStates{S::hidden, S::resumed} << 1;
        QTest::newRow("suspended then active") << QList<int>{Qt::ApplicationSuspended, Qt::ApplicationActive}
                                               << LifecycleStates{S::paused, S::resumed} << 1;
        // Inactive is reported but does not count as a return, and no active state follows, so
        // resumed must not fire.
        QTest::newRow("inactive is other") << QList<int>{Qt::ApplicationInactive, Qt::ApplicationHidden}
                                           << LifecycleStates{S::other, S::hidden} << 0;
        // The first Active equals the starting state and adds nothing. Of the five changes only
        // the first Hidden and the Active after it are reported.
        QTest::newRow("repeats say nothing")
            << QList<int>{Qt::ApplicationActive, Qt::ApplicationHidden, Qt::ApplicationHidden, Qt::ApplicationActive,
                          Qt::ApplicationActive}
            << LifecycleStates{S::hidden, S::resumed} << 1;
    }
    void statesFollowTheApplication()
    {
        QFETCH(QList<int>, changes);
        QFETCH(LifecycleStates, reported);
        QFETCH(int, resumedCount);
        TestHome home;
        AppLifecycle &lifecycle = AppLifecycle::instance();
        // Gives each row the same starting point, whatever state the previous one ended in.
        lifecycle.handleStateChange(Qt::ApplicationActive);
        LifecycleStates seen;
        connect(&lifecycle, &AppLifecycle::stateChanged, this, [&seen](AppLifecycle::State state) { seen << state; });
        QSignalSpy resumed(&lifecycle, &AppLifecycle::resumed);
        for (int change : changes)
            lifecycle.handleStateChange(Qt::ApplicationState(change));
        QCOMPARE(seen, reported);
        QCOMPARE(resumed.size(), resumedCount);
        // The stored state must agree with the last one reported, or still be resumed if nothing
        // was.
        QCOMPARE(lifecycle.lifecycleState(), reported.isEmpty() ? AppLifecycle::State::resumed : reported.last());
    }
};

VELINOR_TEST(TstAppLifecycle)
#include "tst_app_lifecycle.moc"
