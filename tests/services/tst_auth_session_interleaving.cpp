#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/session_backend.h"
#include "support/session_keys.h"
#include "support/test_runner.h"

#include <QElapsedTimer>
#include <QTest>
#include <random>

namespace {

enum class SessionStep { fetchApp, fetchScreen, expireAccess, signOut, signIn, slowReplies, release, quiet };

const char *stepName(SessionStep step)
{
    switch (step) {
    case SessionStep::fetchApp: return "profile fetch (application's client)";
    case SessionStep::fetchScreen: return "profile fetch (screen's client)";
    case SessionStep::expireAccess: return "backend expires the access token";
    case SessionStep::signOut: return "sign-out";
    case SessionStep::signIn: return "sign-in";
    case SessionStep::slowReplies: return "exchange and refresh replies slow/fast";
    case SessionStep::release: return "release slow replies";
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

// One seeded run of overlapping profile fetches, sign-outs, sign-ins and slow
// replies against a backend that rotates refresh tokens; the invariants are
// checked at every quiet point. Returns the first violation with the schedule.
class SessionSchedule {
public:
    explicit SessionSchedule(quint32 seed) : _random(seed) {}

    QString run()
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
        bool expectSignedIn = true;
        QList<BackgroundTask<std::optional<UserModel>>> fetches;

        static const SessionStep weighted[] = {
            SessionStep::fetchApp,    SessionStep::fetchApp,     SessionStep::fetchScreen, SessionStep::fetchScreen,
            SessionStep::expireAccess, SessionStep::expireAccess, SessionStep::signOut,    SessionStep::signIn,
            SessionStep::slowReplies, SessionStep::release,      SessionStep::quiet,
        };
        std::uniform_int_distribution<int> pick(0, int(std::size(weighted)) - 1);
        for (int i = 0; i <= kSteps; ++i) {
            const SessionStep step = i == kSteps ? SessionStep::quiet : weighted[pick(_random)];
            _schedule << QString::fromLatin1(stepName(step));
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
                if (awaitOutcome(ApiService::clearStoredAuth("manual_logout")).failed())
                    return failure(QStringLiteral("the sign-out failed"));
                expectSignedIn = false;
                break;
            case SessionStep::signIn:
                if (awaitOutcome(AuthSessionStorage::storeLoginToken(session.issueLogin(), "7")).failed())
                    return failure(QStringLiteral("the sign-in failed"));
                expectSignedIn = true;
                break;
            case SessionStep::slowReplies:
                session.holdRefreshes = session.holdExchanges = !session.holdRefreshes;
                break;
            case SessionStep::release:
                backend.server->releaseHeld();
                break;
            case SessionStep::quiet: {
                // Everything that was started ends once slow replies are let go.
                QElapsedTimer guard;
                guard.start();
                const auto allDone = [&fetches] {
                    return std::all_of(fetches.cbegin(), fetches.cend(), [](const auto &fetch) { return fetch.done(); });
                };
                while (!(allDone() && !fakeSecretStoresBusy())) {
                    if (guard.elapsed() > 120000)
                        return failure(QStringLiteral("the operations never ended"));
                    backend.server->releaseHeld();
                    QTest::qWait(5);
                }
                if (ApiService::refreshInFlight() || ApiService::exchangeInFlight())
                    return failure(QStringLiteral("a refresh or exchange still runs at a quiet point"));
                if (const QString stored = storedSignInProblem(*home.secrets, expectSignedIn); !stored.isEmpty())
                    return failure(stored);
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
    void init() { QVERIFY(TestPki::shared().isValid()); }

    void seededSchedulesKeepTheInvariants()
    {
        for (const quint32 seed : sessionSeeds(30)) {
            const QString problem = SessionSchedule(seed).run();
            if (!problem.isEmpty())
                QFAIL(qPrintable(QStringLiteral("seed %1 (replay: VELINOR_INVARIANT_SEED=%1): %2").arg(seed).arg(problem)));
        }
    }
};

VELINOR_TEST_GUILESS(TstAuthSessionInterleaving)
#include "tst_auth_session_interleaving.moc"
