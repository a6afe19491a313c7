// The developer network lab over the real orchestrator: the fake backend
// serves the developer's profile and takes the report upload, five loopback
// entries connect through the fake engine in proxy mode, and the engine's
// controller answers the delay tests from a script keyed by address.
#include "core/clock.h"
#include "core/json.h"
#include "core/state_error.h"
#include "models/routing_models.h"
#include "services/auth_session_storage.h"
#include "services/developer_network_lab_service.h"
#include "services/storage_service.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_connectivity.h"
#include "support/network_lab_bench.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QFloat16>
#include <QMap>
#include <QTimer>
#include <QTest>
#include <memory>

namespace {

using namespace std::chrono_literals;
using network_lab_bench::mixedReplies;

// The bench's home resets the clock: product delays run scaled from here on.
void labTime() { Clock::setDelayScaleForTesting(0.5); }

QStringList labEventNames()
{
    QStringList names = loggedEventNames(QStringLiteral("developer.network_lab."));
    return names;
}

} // namespace

// Run tests share one order of setup: build a NetworkLabBench on the stack, check that its api
// came up, then call labTime(), and only after that script the engine or start a run. Scaling the
// clock earlier would be undone when the bench builds its home. State therefore lives in the bench
// of one test, except for the clock, which cleanup() puts back.
class TstNetworkLabRun : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip the test functions, so a machine without a working openssl
    // shows one clear message instead of a series of failed connects.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup()
    {
        // Qt Test calls this after each test function and after each data row, also when a QVERIFY
        // returned early, so a scaled clock cannot leak into the next one.
        Clock::resetForTesting();
    }

    // The delay call against a running fake engine, one answer per address.
    void controllerAnswers_data()
    {
        // The reply is the script entry for one address: a status, a body as JSON or text, raw
        // bytes in base64, or silence. The other columns say how the probe has to read it.
        QTest::addColumn<Json>("reply");
        QTest::addColumn<bool>("withSecret");
        QTest::addColumn<bool>("ok");
        // The marker for no delay cannot be -1, because the "negative delay" row expects -1 to
        // come back as a delay that was read but does not count as ok.
        QTest::addColumn<int>("delay"); // -100: none
        QTest::addColumn<QString>("error"); // a prefix
        QTest::newRow("Delay") << Json{{"body", {{"Delay", 120}}}} << true << true << 120 << "";
        QTest::newRow("delay as text") << Json{{"body", {{"delay", "95"}}}} << true << true << 95 << "";
        QTest::newRow("no delay") << Json{{"body", {{"message", "Timeout"}}}} << true << false << -100 << "delay_missing";
        // This has the same body as the row above, but the status is looked at first, so the error
        // names 504 and not the missing delay.
        QTest::newRow("status 504") << Json{{"status", 504}, {"body", {{"message", "Timeout"}}}} << true << false << -100
                                    << "controller_status_504";
        // A number was read, so there is no error text; ok is false on the value alone. A caller
        // that looks only at the error would take this probe for a good one.
        QTest::newRow("negative delay") << Json{{"body", {{"delay", -1}}}} << true << false << -1 << "";
        // Rounded to the nearest whole number, not cut: 12.6 gives 13, where cutting would give
        // 12.
        QTest::newRow("fraction rounds") << Json{{"body", {{"Delay", 12.6}}}} << true << true << 13 << "";
        QTest::newRow("delay wins over Delay") << Json{{"body", {{"delay", 5}, {"Delay", 9}}}} << true << true << 5 << "";
        // A null under the first key counts as absent, so the second key is still tried and 7 is
        // found.
        QTest::newRow("null delay falls to Delay") << Json{{"body", {{"delay", nullptr}, {"Delay", 7}}}} << true << true << 7 << "";
        QTest::newRow("text that is no number") << Json{{"body", {{"delay", "abc"}}}} << true << false << -100 << "delay_missing";
        QTest::newRow("not an object") << Json{{"body", Json::array({1, 2})}} << true << false << -100 << "delay_missing";
        QTest::newRow("HTML") << Json{{"body", "<html><body>busy</body></html>"}, {"contentType", "text/html"}} << true << false
                              << -100 << "the controller's answer is not JSON";
        QTest::newRow("empty 200") << Json{{"body", ""}} << true << false << -100 << "the controller's answer is not JSON";
        // Two bytes that are not UTF-8 sit inside the quoted number. They travel in base64 because
        // the script itself is JSON, whose text could not hold them.
        QTest::newRow("bad UTF-8") << Json{{"bodyBase64", QByteArray(R"({"delay":"9)" "\xff\xfe" R"("})").toBase64().toStdString()}}
                                   << true << false << -100 << "the controller's answer is not valid UTF-8";
        // The error column is empty here for another reason than above: the wording is left open,
        // and the test body asks only that there is some text.
        QTest::newRow("silence") << Json{{"silent", true}} << true << false << -100 << "";
        // The scripted delay of 10 must not show up: without the secret the controller answers 401
        // before the script matters.
        QTest::newRow("no bearer secret") << Json{{"body", {{"delay", 10}}}} << false << false << -100 << "controller_status_401";
    }
    void controllerAnswers()
    {
        QFETCH(Json, reply);
        QFETCH(bool, withSecret);
        QFETCH(bool, ok);
        QFETCH(int, delay);
        QFETCH(QString, error);

        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        labTime();
        if (reply.value("silent", false))
            VpnServiceWindows::setControllerLimitForTesting(nullptr); // the row is about the probe's limit
        Json replies = Json::object();
        // The script is keyed by the first address of the bench, while the probe below takes the
        // first lab target. Both lists have to begin with the same address, or the reply would
        // never be served.
        replies[network_lab_bench::urls().first().toStdString()] = reply;
        lab.scriptEngine(replies);
        lab.bench.init();
        // One entry is enough. The connect has to succeed first, since the controller's port and
        // secret used below belong to the running engine.
        QVERIFY(awaitValue(lab.bench.vpn.connect({lab.links.first()}, ConnectionMode::proxy, std::nullopt, lab.entry(0), QString())));
        // With an empty secret the rows that send it would look just like the row that leaves it
        // out, so this is checked before probing.
        QVERIFY(!lab.bench.vpn.localControllerSecret().isEmpty());

        const DeveloperNetworkLabTarget target = DeveloperNetworkLabService::targets().first();
        // The probe is called directly, without a lab run around it. The sample number 2 is only
        // passed through, and is checked below to come back unchanged.
        const DeveloperNetworkLabProbeResult probe = awaitValue(DeveloperNetworkLabService::_probeController(
            lab.bench.vpn.localControllerPort(), withSecret ? lab.bench.vpn.localControllerSecret() : QString(), 2, target));
        QCOMPARE(probe.targetId, QStringLiteral("control"));
        QCOMPARE(probe.targetLabel, QStringLiteral("Cloudflare 204"));
        QCOMPARE(probe.sample, 2);
        QCOMPARE(probe.ok, ok);
        // Turns the marker into an empty optional: -100 means no delay at all, while -1 stays a
        // real value to compare.
        QCOMPARE(probe.delayMs, delay == -100 ? std::nullopt : std::optional<int>(delay));
        // An empty column means the probe must report no error. The silent row goes to the other
        // branch, where startsWith("") holds for any text and only the check for a non-empty error
        // counts.
        if (error.isEmpty() && QByteArray(QTest::currentDataTag()) != "silence")
            QCOMPARE(probe.error, QString());
        else
            QVERIFY2(probe.error.startsWith(error) && !probe.error.isEmpty(), qPrintable(probe.error));
    }

    // Starts disconnected and follows one complete run through its outputs: the report, the
    // progress messages, the event log, endpoint health, the upload and the saved files. They all
    // derive from the same scripted replies, so a change in mixedReplies() moves the numbers in
    // several blocks below.
    void fullRun()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        labTime();
        lab.scriptEngine(mixedReplies());
        QList<DeveloperNetworkLabProgress> progress;
        const DeveloperNetworkLabReport report =
            awaitValue(lab.lab.run([&progress](const DeveloperNetworkLabProgress &step) { progress << step; }));

        QCOMPARE(int(report.endpoints.size()), 5);
        QCOMPARE(report.connectivity, QStringList({QStringLiteral("wifi"), QStringLiteral("ethernet")}));
        QCOMPARE(report.platform, QStringLiteral("windows"));
        QVERIFY(!report.canceled);
        // The id is known only after the upload was answered, so finding it in the report shows
        // that the run waited for that answer.
        QCOMPARE(report.uploadId, QStringLiteral("lab-17"));
        for (int i = 0; i < 5; ++i) {
            const DeveloperNetworkLabEndpointResult &endpoint = report.endpoints.at(i);
            QCOMPARE(endpoint.host, QStringLiteral("127.0.0.%1").arg(11 + i));
            QCOMPARE(endpoint.name, lab.entry(i).name);
            QVERIFY(endpoint.connected);
            // Seven targets sampled twice make 14 probes. Four of the seven answers are good (120,
            // 95, 13 and 200), which makes 8 successes; the -1 is not counted although it has a
            // delay.
            QCOMPARE(int(endpoint.probes.size()), 14);
            QCOMPARE(endpoint.successfulProbeCount(), 8);
            QCOMPARE(endpoint.verdict(), QStringLiteral("failed"));
        }
        // Each sample in target order, with every answer read as it should be.
        const QList<DeveloperNetworkLabProbeResult> probes = report.endpoints.first().probes;
        // The three lists are parallel, one place per target. The fifth place holds a delay of -1
        // with an empty error, the one failed answer here that is not visible from its error.
        const QStringList ids{"control", "velinor_current", "velinor_new", "openai", "discord", "telegram", "youtube"};
        const QList<std::optional<int>> delays{120, 95, std::nullopt, std::nullopt, -1, 13, 200};
        const QStringList errors{"", "", "delay_missing", "controller_status_504", "", "", ""};
        // The probes are stored round by round, not target by target: i % 7 picks the target and i
        // / 7 the round. So i = 9 is the third target, velinor_new, in sample 2.
        for (int i = 0; i < 14; ++i) {
            QCOMPARE(probes.at(i).targetId, ids.at(i % 7));
            QCOMPARE(probes.at(i).sample, 1 + i / 7);
            QCOMPARE(probes.at(i).delayMs, delays.at(i % 7));
            QCOMPARE(probes.at(i).error, errors.at(i % 7));
        }

        // Progress: 75 steps, a connect, seven probes twice, a done per entry, then the upload.
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last().stage, QStringLiteral("uploading"));
        QCOMPARE(progress.last().done, 75);
        // The counter may stand still between two messages but must never go back, hence >= in the
        // loop below. The total has to be 75 from the first message on.
        int lastDone = 0;
        QMap<QString, int> stages;
        for (const DeveloperNetworkLabProgress &step : progress) {
            QCOMPARE(step.total, 75);
            QVERIFY(step.done >= lastDone);
            lastDone = step.done;
            stages[step.stage] += 1;
        }
        // An entry sends 16 messages, one connecting, 14 probing and one endpoint_done, but moves
        // the counter by 15, so counting messages does not give the number of steps.
        QCOMPARE(stages.value(QStringLiteral("connecting")), 5);
        QCOMPARE(stages.value(QStringLiteral("probing")), 70);
        QCOMPARE(stages.value(QStringLiteral("endpoint_done")), 5);
        // Message 0 is the connect of the first entry, so message 1 is the first probe and has to
        // name the first target.
        QCOMPARE(progress.at(1).stage, QStringLiteral("probing"));
        QCOMPARE(progress.at(1).target, QStringLiteral("Cloudflare 204"));

        // The whole list is compared, so a missing, repeated or misplaced event fails, as does an
        // added event with this prefix.
        QCOMPARE(labEventNames(),
                 QStringList({"developer.network_lab.started", "developer.network_lab.endpoint", "developer.network_lab.endpoint",
                              "developer.network_lab.endpoint", "developer.network_lab.endpoint",
                              "developer.network_lab.endpoint", "developer.network_lab.completed"}));
        // The data is compared as a whole object: adding a field to this event breaks the test,
        // unlike the single fields looked up in the events below.
        const Json started = loggedEventData(QStringLiteral("developer.network_lab.started")).first();
        QCOMPARE(started, (Json{{"platform", "windows"}, {"connectivity", {"wifi", "ethernet"}}, {"endpointCount", 5},
                                {"targetCount", 7}, {"samplesPerTarget", 2}}));
        const Json completed = loggedEventData(QStringLiteral("developer.network_lab.completed")).first();
        QCOMPARE(completed["failed"], Json(5));
        QCOMPARE(completed["canceled"], Json(false));
        QCOMPARE(loggedEventData(QStringLiteral("developer.network_lab.endpoint")).first()["verdict"], Json("failed"));

        // Five grades reached endpoint health.
        const QList<Json> applied = loggedEventData(QStringLiteral("vpn.endpoint.health_applied"));
        // The grades go over together: one event for the run with five entries in it, not one
        // event per entry.
        QCOMPARE(int(applied.size()), 1);
        QCOMPARE(applied.first()["quarantined"].size(), 5u);
        QCOMPARE(applied.first()["quarantined"][0]["endpoint"], Json("127.0.0.11:443"));

        // The upload carries the lab section as first saved; the second save has the id.
        const QList<QByteArray> uploads = lab.labUploads();
        QCOMPARE(int(uploads.size()), 1);
        QVERIFY(uploads.first().contains("failed=5\nupload_id=\n"));
        // Read back from storage rather than taken from the returned report, so this covers the
        // second save; the text file is checked on its own below.
        const auto saved = awaitValue(lab.lab.loadLatestReport());
        QVERIFY(saved);
        QCOMPARE(saved->uploadId, QStringLiteral("lab-17"));
        QVERIFY(lab.bench.home.readFile(lab.lab._latestTextFile()).contains("\nupload_id=lab-17\n"));

        // Started disconnected, it ends disconnected: one engine per entry.
        QCOMPARE(lab.bench.vpn.currentStatus(), VpnStatus::disconnected);
        QCOMPARE(int(lab.bench.enginePids().size()), 5);
        QVERIFY(!lab.bench.anyEngineAlive());
    }

    // One dead entry must cost neither the run nor the counter: the entries after it are still
    // tested, and progress ends at 75 as usual.
    void entryThatNeverConnects()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        labTime();
        // The second argument lists the entries, by index from 0, that must not come up; here it
        // is the second one.
        lab.scriptEngine(mixedReplies(), {1});
        QList<DeveloperNetworkLabProgress> progress;
        const DeveloperNetworkLabReport report =
            awaitValue(lab.lab.run([&progress](const DeveloperNetworkLabProgress &step) { progress << step; }));

        QCOMPARE(int(report.endpoints.size()), 5);
        const DeveloperNetworkLabEndpointResult &down = report.endpoints.at(1);
        QVERIFY(!down.connected);
        QCOMPARE(down.connectError, QStringLiteral("connect_failed_or_readiness_timeout"));
        // Without a connection no target is probed, so the list is empty rather than filled with
        // 14 failures.
        QVERIFY(down.probes.isEmpty());
        QVERIFY(report.endpoints.at(2).connected);
        QList<int> connecting;
        QList<int> finished;
        for (const DeveloperNetworkLabProgress &step : progress) {
            if (step.stage == QLatin1String("connecting"))
                connecting << step.done;
            if (step.stage == QLatin1String("endpoint_done"))
                finished << step.done;
        }
        // The third entry starts at 30 although the second sent no probes: the steps that a failed
        // connect skips are added at once when the entry is done.
        QCOMPARE(connecting, QList<int>({0, 15, 30, 45, 60}));
        QCOMPARE(finished, QList<int>({15, 30, 45, 60, 75}));
        // The run was not canceled, so health is still applied, in one event, with an entry that
        // failed to connect among the five.
        QCOMPARE(int(loggedEventNames(QStringLiteral("vpn.endpoint.health_applied")).size()), 1);
    }

    // The stop comes from inside the progress callback, at the first probing message of the fourth
    // entry. It takes effect between rounds: the round under way is finished, and the second one
    // is not begun.
    void cancelDuringTheFourthEntry()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        labTime();
        lab.scriptEngine(mixedReplies());
        const QString fourth = lab.entry(3).name;
        QStringList stagesAfterCancel;
        bool canceled = false;
        const DeveloperNetworkLabReport report = awaitValue(lab.lab.run([&](const DeveloperNetworkLabProgress &step) {
            // This check stands before the one that sets the flag, so the message that triggers
            // the stop is not recorded. That is why 6 probing messages are counted below for a
            // round of 7.
            if (canceled)
                stagesAfterCancel << step.stage;
            if (!canceled && step.stage == QLatin1String("probing") && step.endpoint == fourth) {
                canceled = true;
                lab.lab.cancel();
            }
        }));

        QVERIFY(report.canceled);
        // The fifth entry was never tried and is absent from the report, while the fourth is kept
        // with its single round of 7 probes.
        QCOMPARE(int(report.endpoints.size()), 4);
        QCOMPARE(int(report.endpoints.at(3).probes.size()), 7);
        QCOMPARE(int(report.endpoints.at(2).probes.size()), 14);
        QVERIFY(report.uploadId.isEmpty());
        // The running round still reports its probes; then the entry is done.
        QCOMPARE(stagesAfterCancel.count(QStringLiteral("probing")), 6);
        QCOMPARE(stagesAfterCancel.last(), QStringLiteral("endpoint_done"));
        // A canceled run is neither graded nor uploaded, yet it is logged as completed with the
        // canceled flag, and it is saved.
        QVERIFY(loggedEventNames(QStringLiteral("vpn.endpoint.health_applied")).isEmpty());
        QVERIFY(lab.labUploads().isEmpty());
        QCOMPARE(loggedEventData(QStringLiteral("developer.network_lab.completed")).first()["canceled"], Json(true));
        const auto saved = awaitValue(lab.lab.loadLatestReport());
        QVERIFY(saved && saved->canceled);
        QCOMPARE(lab.bench.vpn.currentStatus(), VpnStatus::disconnected);
    }

    void restoresTheConnectionItFound()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        labTime();
        lab.scriptEngine(mixedReplies());
        lab.bench.init();
        // The third entry is chosen on purpose: the lab ends on the fifth, so merely staying on
        // the last tested entry could not pass for a restore.
        const VpnServer before = lab.entry(2);
        const RoutingPreset smart = RoutingPreset::smartRu();
        QVERIFY(awaitValue(lab.bench.vpn.connect(lab.links, ConnectionMode::proxy, smart, before, lab.subLink)));

        const DeveloperNetworkLabReport report = awaitValue(lab.lab.run({}));
        QCOMPARE(int(report.endpoints.size()), 5);
        QCOMPARE(lab.bench.vpn.currentStatus(), VpnStatus::connected);
        QVERIFY(lab.bench.vpn.lastRequestedServer());
        // Server, preset and mode are checked one by one, because a restore that only reconnects
        // could still lose the routing preset or switch the mode.
        QCOMPARE(lab.bench.vpn.lastRequestedServer()->selectionKey(), before.selectionKey());
        QVERIFY(lab.bench.vpn.lastRequestedPreset);
        QCOMPARE(lab.bench.vpn.lastRequestedPreset->id, smart.id);
        QCOMPARE(lab.bench.vpn.lastRequestedMode, std::optional<ConnectionMode>(ConnectionMode::proxy));
        QVERIFY(loggedEventNames(QStringLiteral("developer.network_lab.restore_failed")).isEmpty());
        // The first connect, five entries, the restore.
        QCOMPARE(int(lab.bench.enginePids().size()), 7);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<Json>("profile");
        QTest::addColumn<QString>("error");
        QTest::newRow("another stored user") << "7" << Json::object() << "Bad state: developer_network_lab_forbidden";
        QTest::newRow("no stored user") << "" << Json::object() << "Bad state: developer_network_lab_forbidden";
        // From here on the stored user is the right one, so the run gets past the first check and
        // is refused for what the profile says.
        QTest::newRow("another user's profile") << network_lab_bench::developerId() << Json{{"user_id", 7}}
                                                << "Bad state: developer_network_lab_profile_unavailable";
        QTest::newRow("no sub_link") << network_lab_bench::developerId() << Json{{"subscription", {{"sub_link", ""}}}}
                                     << "Bad state: developer_network_lab_subscription_unavailable";
        // A missing subscription and one with an empty link end in the same error.
        QTest::newRow("no subscription") << network_lab_bench::developerId() << Json{{"subscription", nullptr}}
                                         << "Bad state: developer_network_lab_subscription_unavailable";
    }
    void refusals()
    {
        QFETCH(QString, storedUser);
        QFETCH(Json, profile);
        QFETCH(QString, error);
        NetworkLabBench lab(profile);
        QVERIFY(lab.bench.api);
        labTime();
        // An empty column means that the key is absent, not that it holds an empty text.
        if (storedUser.isEmpty())
            StorageService::remove(QStringLiteral("user_id"));
        else
            StorageService::write(QStringLiteral("user_id"), storedUser);
        const auto outcome = awaitOutcome(lab.lab.run({}));
        QVERIFY(outcome.failed());
        QCOMPARE(errorText(outcome.error), error);
        // A refusal has to come before any side effect: no engine was started, and the lab is free
        // again, so a later run is not turned away as busy.
        QVERIFY(lab.bench.enginePids().isEmpty());
        QVERIFY(!lab.lab.isRunning());
        // Both rows with the forbidden error are settled by the stored id alone, so the profile
        // must not even be requested.
        if (error.endsWith(QLatin1String("forbidden")))
            QCOMPARE(lab.bench.api->count(QStringLiteral("/api/me")), 0);
    }

    // A second run while one runs fails at once; a stop reaches the running one only.
    void secondRunIsRefused()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        labTime();
        lab.scriptEngine(mixedReplies());
        // The task starts running as soon as it is called, so the lab is busy on the next line
        // although nothing has been awaited yet. The wrapper turns a failure into a value that can
        // be checked later.
        auto first = catching(lab.lab.run({}));
        QVERIFY(lab.lab.isRunning());
        const auto second = awaitOutcome(lab.lab.run({}));
        QVERIFY(second.failed());
        QCOMPARE(errorText(second.error), QStringLiteral("Bad state: developer_network_lab_busy"));
        lab.lab.cancel();
        const auto outcome = QCoro::waitFor(std::move(first));
        QVERIFY(!outcome.failed());
        // Stopped before its first entry: a report without endpoints.
        QVERIFY(outcome.value->canceled);
        QVERIFY(outcome.value->endpoints.isEmpty());
        QVERIFY(!lab.lab.isRunning());
        // Asked while nothing runs, a stop does not reach the next run.
        lab.lab.cancel();
        // The same lab object is used again: five endpoints show that neither the refused call,
        // the canceled run nor the late stop left anything behind.
        const DeveloperNetworkLabReport next = awaitValue(lab.lab.run({}));
        QVERIFY(!next.canceled);
        QCOMPARE(int(next.endpoints.size()), 5);
    }

    // Calls the wait directly, with status signals emitted by hand and no engine. It has three
    // ends: the time runs out, a connected status arrives, or an error status arrives.
    void waitUntilConnected()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);
        VpnService &vpn = VpnService::instance();
        const qint64 before = Clock::nowMicros();
        QVERIFY(!awaitValue(DeveloperNetworkLabService::_waitUntilConnected(&vpn)));
        // A lower bound, so that the wait does not give up early: 12,000,000 microseconds are 12
        // seconds, as Clock counts them.
        QVERIFY(Clock::nowMicros() - before >= 12'000'000);
        // A connected status published meanwhile answers at once.
        QTimer::singleShot(0, &vpn, [&vpn] {
            // The connecting status must not end the wait. If it did, the answer would be false
            // and the check below would fail before connected counted.
            Q_EMIT vpn.statusChanged(VpnStatus::connecting);
            Q_EMIT vpn.statusChanged(VpnStatus::connected);
        });
        QVERIFY(awaitValue(DeveloperNetworkLabService::_waitUntilConnected(&vpn)));
        // The zero timer fires only once the event loop runs, that is, after the wait has begun to
        // listen; a signal emitted before that would be missed.
        QTimer::singleShot(0, &vpn, [&vpn] { Q_EMIT vpn.statusChanged(VpnStatus::error); });
        QVERIFY(!awaitValue(DeveloperNetworkLabService::_waitUntilConnected(&vpn)));
    }
};

VELINOR_TEST(TstNetworkLabRun)
#include "tst_network_lab_run.moc"
