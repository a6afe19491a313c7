#include "core/clock.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/in_memory_secret_store.h"
#include "support/session_backend.h"
#include "support/session_keys.h"
#include "support/test_runner.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>
#include <functional>
#include <QTest>
#include <random>

namespace {

enum class SessionStep {
    fetchApp, fetchScreen, expireAccess, signOut, signIn, slowReplies, release, signOutDuringRefresh, holdWrites, quiet
};

const char *stepName(SessionStep step)
{
    switch (step) {
    case SessionStep::fetchApp: return "profile fetch (application's client)";
    case SessionStep::fetchScreen: return "profile fetch (screen's client)";
    case SessionStep::expireAccess: return "backend expires the access token";
    case SessionStep::signOut: return "sign-out";
    case SessionStep::signIn: return "sign-in";
    case SessionStep::slowReplies: return "exchange and refresh replies slow/fast";
    case SessionStep::release: return "release slow replies and held keyring writes";
    case SessionStep::signOutDuringRefresh: return "sign-out during a refresh";
    case SessionStep::holdWrites: return "keyring holds its writes";
    case SessionStep::quiet: return "quiet point";
    }
    return "?";
}

// The seeds to run: VELINOR_INVARIANT_SEED replays one, VELINOR_INVARIANT_SEEDS
// sets how many (from 1).
QList<quint32> sessionSeeds(int byDefault)
{
    bool ok = false;
    const quint32 one = qEnvironmentVariable("VELINOR_INVARIANT_SEED").toUInt(&ok);
    if (ok)
        return {one};
    int count = qEnvironmentVariableIntValue("VELINOR_INVARIANT_SEEDS", &ok);
    if (!ok || count < 1)
        count = byDefault;
    QList<quint32> seeds;
    for (int seed = 1; seed <= count; ++seed)
        seeds << quint32(seed);
    return seeds;
}

// What the seeds reached.
struct SessionReached {
    int refreshInFlight = 0;
    int signOutDuringRefresh = 0;
    int heldWrite = 0;
};

// Runs the event loop until the condition holds or the guard ends; whether it holds.
bool sessionWaitUntil(const std::function<bool()> &condition, int guardMs = 120000)
{
    return QTest::qWaitFor(condition, guardMs);
}

// One seeded run of overlapping profile fetches, sign-outs (one of them while
// a refresh runs), sign-ins, slow replies and a keyring that holds its
// writes, against a backend that rotates refresh tokens; the invariants are
// checked at every quiet point, once every flight has ended. Returns the
// first violation with the schedule.
class SessionSchedule {
public:
    explicit SessionSchedule(quint32 seed) : _random(seed) {}

    QString run(SessionReached &reached)
    {
        BackendTestHome home;
        RoutedBackend backend;
        if (!backend.server)
            return QStringLiteral("no backend");
        SessionBackend session(*backend.server);
        home.secrets->values.insert(kAccess, "access-0");
        home.secrets->values.insert(kRefresh, "refresh-0");
        StorageService::write("user_id", "7");
        session.setSession("access-0", "refresh-0");
        ApiService screenApi;
        // What the stored sign-in must be at the next quiet point: after a
        // sign-in or sign-out that failed, whole or absent.
        enum class StoredSignIn { whole, absent, either };
        StoredSignIn expected = StoredSignIn::whole;
        QList<BackgroundTask<std::optional<UserModel>>> fetches;
        // Sign-ins (true) and sign-outs (false) in the order asked.
        QList<std::pair<bool, BackgroundTask<void>>> changes;
        bool sawRefresh = false;
        bool sawHeldWrite = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            sawRefresh = sawRefresh || ApiService::refreshInFlight();
            sawHeldWrite = sawHeldWrite || home.secrets->heldWrites() > 0;
        });
        watch.start(1);
        const auto cleanup = qScopeGuard([&] {
            home.secrets->releaseHeldWrites();
            backend.server->releaseHeld();
            reached.refreshInFlight += sawRefresh;
            reached.heldWrite += sawHeldWrite;
        });

        static const SessionStep weighted[] = {
            SessionStep::fetchApp,     SessionStep::fetchApp,     SessionStep::fetchScreen, SessionStep::fetchScreen,
            SessionStep::expireAccess, SessionStep::expireAccess, SessionStep::signOut,     SessionStep::signIn,
            SessionStep::slowReplies,  SessionStep::release,      SessionStep::quiet,       SessionStep::signOutDuringRefresh,
            SessionStep::signOutDuringRefresh, SessionStep::holdWrites,
        };
        std::uniform_int_distribution<int> pick(0, int(std::size(weighted)) - 1);
        bool counted = false;
        for (int i = 0; i <= kSteps; ++i) {
            const SessionStep step = i == kSteps ? SessionStep::quiet : weighted[pick(_random)];
            _schedule << QString::fromLatin1(stepName(step));
            if (qEnvironmentVariableIsSet("VELINOR_INVARIANT_TIMES"))
                qInfo().noquote() << QStringLiteral("%1 ms: %2").arg(Clock::elapsedMs()).arg(_schedule.last());
            switch (step) {
            case SessionStep::fetchApp:
                fetches.append(BackgroundTask<std::optional<UserModel>>(ApiService::instance().getMe()));
                break;
            case SessionStep::fetchScreen:
                fetches.append(BackgroundTask<std::optional<UserModel>>(screenApi.getMe()));
                break;
            case SessionStep::expireAccess:
                session.expireAccess();
                break;
            case SessionStep::signOut:
                changes.append({false, BackgroundTask<void>(ApiService::clearStoredAuth("manual_logout"))});
                break;
            case SessionStep::signIn:
                changes.append({true, BackgroundTask<void>(AuthSessionStorage::storeLoginToken(session.issueLogin(), "7"))});
                break;
            case SessionStep::signOutDuringRefresh: {
                // A 401 makes the application's client refresh; the backend
                // keeps the reply back until the sign-out has begun.
                session.expireAccess();
                const bool held = session.holdRefreshes;
                session.holdRefreshes = true;
                const bool heldExchanges = std::exchange(session.holdExchanges, false);
                backend.server->releaseHeld();
                const BackgroundTask<std::optional<UserModel>> fetch(ApiService::instance().getMe());
                fetches.append(fetch);
                // Nothing to refresh (signed out): no refresh comes.
                sessionWaitUntil([&fetch] { return ApiService::refreshInFlight() || fetch.done(); });
                session.holdExchanges = heldExchanges;
                if (!ApiService::refreshInFlight()) {
                    session.holdRefreshes = held;
                    break;
                }
                changes.append({false, BackgroundTask<void>(ApiService::clearStoredAuth("manual_logout"))});
                session.holdRefreshes = held;
                if (!counted)
                    ++reached.signOutDuringRefresh;
                counted = true;
                break;
            }
            case SessionStep::holdWrites:
                home.secrets->holdWrites = true;
                break;
            case SessionStep::slowReplies:
                session.holdRefreshes = session.holdExchanges = !session.holdRefreshes;
                break;
            case SessionStep::release:
                sawHeldWrite = sawHeldWrite || home.secrets->heldWrites() > 0;
                backend.server->releaseHeld();
                home.secrets->releaseHeldWrites();
                break;
            case SessionStep::quiet: {
                // A sign-out ends while the keyring still holds a write: its
                // waits on the store have a bound.
                const auto signOutsDone = [&] {
                    backend.server->releaseHeld();
                    return std::all_of(changes.cbegin(), changes.cend(),
                                       [](const auto &change) { return change.first || change.second.done(); });
                };
                if (!sessionWaitUntil(signOutsDone, 30000))
                    return failure(QStringLiteral("a sign-out never ended while the keyring held a write"));
                // Everything that was started ends once slow replies and held
                // writes are let go; a refresh nobody waits for any more ends too.
                const auto allDone = [&] {
                    sawHeldWrite = sawHeldWrite || home.secrets->heldWrites() > 0;
                    backend.server->releaseHeld();
                    home.secrets->releaseHeldWrites();
                    return std::all_of(fetches.cbegin(), fetches.cend(), [](const auto &fetch) { return fetch.done(); })
                           && std::all_of(changes.cbegin(), changes.cend(), [](const auto &change) { return change.second.done(); })
                           && !ApiService::refreshInFlight() && !ApiService::exchangeInFlight() && !fakeSecretStoresBusy();
                };
                if (!sessionWaitUntil(allDone))
                    return failure(QStringLiteral("the operations never ended"));
                // The last sign-in or sign-out decides, unless it failed.
                if (!changes.isEmpty()) {
                    const auto &[signIn, change] = changes.constLast();
                    if (change.outcome->value().failed())
                        expected = StoredSignIn::either;
                    else
                        expected = signIn ? StoredSignIn::whole : StoredSignIn::absent;
                }
                changes.clear();
                fetches.clear();
                const QString whole = storedSignInProblem(*home.secrets, true);
                const QString absent = storedSignInProblem(*home.secrets, false);
                if (expected == StoredSignIn::whole && !whole.isEmpty())
                    return failure(whole);
                if (expected == StoredSignIn::absent && !absent.isEmpty())
                    return failure(absent);
                if (expected == StoredSignIn::either && !whole.isEmpty() && !absent.isEmpty())
                    return failure(whole);
                expected = whole.isEmpty() ? StoredSignIn::whole : StoredSignIn::absent;
                break;
            }
            }
            if (session.mostRefreshesAtOnce > 1)
                return failure(QStringLiteral("%1 refresh requests in flight at once").arg(session.mostRefreshesAtOnce));
        }
        return QString();
    }

private:
    static constexpr int kSteps = 14;

    QString failure(const QString &what) const
    {
        return what + QStringLiteral("\n  schedule: ") + _schedule.join(QStringLiteral(" → "));
    }

    std::mt19937 _random;
    QStringList _schedule;
};

} // namespace

// Device-session refreshes, exchanges, sign-outs and sign-ins overlapping in
// seeded orders: one refresh at a time for the whole process, and the stored
// sign-in whole while signed in and absent once signed out.
class TstAuthSessionInterleaving : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(TestPki::shared().isValid());
        // The bounds on the secret store run on the virtual clock.
        Clock::setDelayScaleForTesting(0.02);
    }
    void cleanup() { Clock::resetForTesting(); }

    void seededSchedulesKeepTheInvariants()
    {
        const QList<quint32> seeds = sessionSeeds(30);
        SessionReached reached;
        for (const quint32 seed : seeds) {
            const QString problem = SessionSchedule(seed).run(reached);
            if (!problem.isEmpty())
                QFAIL(qPrintable(QStringLiteral("seed %1 (replay: VELINOR_INVARIANT_SEED=%1): %2").arg(seed).arg(problem)));
        }
        qInfo().noquote() << QStringLiteral("%1 seeds reached: refresh in flight %2, sign-out during a refresh %3, "
                                            "a held keyring write %4")
                                 .arg(seeds.size())
                                 .arg(reached.refreshInFlight)
                                 .arg(reached.signOutDuringRefresh)
                                 .arg(reached.heldWrite);
        // The mix is written to sign out during a refresh in most seeds.
        if (seeds.size() >= 10) {
            QVERIFY2(reached.signOutDuringRefresh * 3 >= seeds.size(), "sign-out during a refresh reached too seldom");
            QVERIFY2(reached.refreshInFlight * 2 >= seeds.size(), "a refresh ran too seldom");
        }
    }
};

VELINOR_TEST_GUILESS(TstAuthSessionInterleaving)
#include "tst_auth_session_interleaving.moc"
