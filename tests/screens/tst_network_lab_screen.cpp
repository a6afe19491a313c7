// The developer network lab page with the real lab service: access, a real
// run over the fake engine followed stage by stage, stopping, a failed run,
// the saved report's tiles and rows, the id button and the narrow layout.
#include "core/clock.h"
#include "core/json.h"
#include "models/developer_network_lab_report.h"
#include "platform/clipboard.h"
#include "screens/support/developer_network_lab_screen.h"
#include "services/developer_network_lab_service.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/network_lab_bench.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace {

// Returns the first descendant with this object name that is not hidden relative to root, or null.
// isVisibleTo() looks only at the chain up to root, so the answer does not depend on root itself
// being on screen.
QWidget *labChild(const QWidget *root, const QString &name)
{
    // A rebuilt report's old widgets are hidden until they go.
    for (QWidget *widget : root->findChildren<QWidget *>(name))
        if (widget->isVisibleTo(root))
            return widget;
    // Null covers both a name that does not exist and one whose widgets are all hidden. Callers
    // that use the result directly must expect the part to be shown.
    return nullptr;
}

// Lets queued shows and layout requests of a rebuilt page run.
void labSettle()
{
    // Handling one posted event can queue the next, for example a show that asks for a new layout,
    // so one pass may leave the page half arranged. The number of passes is fixed, so this is no
    // wait for a run or a load; those need QTRY_ checks first.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool labShown(const QWidget *root, const QString &name) { return labChild(root, name) != nullptr; }

QString labText(const QWidget *root, const QString &name)
{
    if (auto *label = qobject_cast<QLabel *>(labChild(root, name)))
        return label->text();
    if (auto *button = qobject_cast<QPushButton *>(labChild(root, name)))
        return button->text();
    return QStringLiteral("<none>");
}

// The search starts at the top-level window rather than at the screen, so a snack bar placed
// beside the page is found too. No snack bar reads as an empty string.
QString labSnack(const QWidget *screen)
{
    const auto *snack = screen->window()->findChild<QLabel *>(QStringLiteral("snackBar"));
    return snack ? snack->text() : QString();
}

// Writes a PNG into a screenshots folder next to the test binary. mkpath() also succeeds when the
// folder exists, and the result of save() is returned so that a test can fail on a picture that
// was not written.
bool saveLabShot(QWidget &widget, const QString &name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// A failed probe passes std::nullopt as its delay, which keeps "no measurement" apart from a delay
// of 0 ms.
DeveloperNetworkLabProbeResult labScreenProbe(const QString &id, const QString &label, int sample, bool ok,
                                              std::optional<int> delay, const QString &error = QString())
{
    DeveloperNetworkLabProbeResult probe;
    probe.targetId = id;
    probe.targetLabel = label;
    probe.sample = sample;
    probe.ok = ok;
    probe.delayMs = delay;
    probe.error = error;
    return probe;
}

// A saved report: a healthy entry with seven targets probed twice, one
// with a mixed target, one that never connected.
DeveloperNetworkLabReport labScreenReport()
{
    DeveloperNetworkLabReport report;
    // 300'000'000 microseconds puts the start five minutes before the finish.
    report.startedAtMicros = Clock::nowMicros() - 300'000'000;
    report.finishedAtMicros = Clock::nowMicros();
    report.platform = QStringLiteral("windows");
    report.connectivity = {QStringLiteral("wifi")};
    report.uploadId = QStringLiteral("diag-2f9c41");

    const QList<DeveloperNetworkLabTarget> targets = DeveloperNetworkLabService::targets();
    DeveloperNetworkLabEndpointResult healthy;
    // The length matters: savedReportTiles expects this title to be cut with an ellipsis, so a
    // shorter name would break that check.
    healthy.name = QStringLiteral("Нидерланды · TCP Reality · основной вход с очень длинным названием, которое не помещается в одну строку плитки");
    healthy.host = QStringLiteral("127.0.0.11");
    healthy.port = 443;
    healthy.transport = QStringLiteral("tcp");
    healthy.connected = true;
    healthy.connectMs = 840;
    // Samples are the outer loop, so a full pass over the targets is followed by a second one.
    // Target 1 gets 99 + sample, that is 100 and then 101 ms, to exercise rounding of the mean.
    // The others get the same delay twice: 120 ms for target 0, 140 ms for target 2.
    for (int sample = 1; sample <= 2; ++sample)
        for (qsizetype i = 0; i < targets.size(); ++i)
            healthy.probes << labScreenProbe(targets.at(i).id, targets.at(i).label, sample, true,
                                             i == 1 ? 99 + sample : 120 + int(i) * 10);

    // One success at 130 ms and one failure without a delay for the same target. The tests expect
    // this entry to count as failed, not as degraded, while still showing 130 ms.
    DeveloperNetworkLabEndpointResult mixed;
    mixed.name = QStringLiteral("Германия · WebSocket");
    mixed.host = QStringLiteral("127.0.0.12");
    mixed.port = 8443;
    mixed.transport = QStringLiteral("ws");
    mixed.connected = true;
    mixed.connectMs = 1310;
    mixed.probes << labScreenProbe(QStringLiteral("openai"), QStringLiteral("ChatGPT"), 1, true, 130)
                 << labScreenProbe(QStringLiteral("openai"), QStringLiteral("ChatGPT"), 2, false, std::nullopt,
                                   QStringLiteral("controller_status_504"));

    // There are no probes here and connected is not set, yet connectMs is filled in: the time
    // spent on the failed attempt is still shown in the details.
    DeveloperNetworkLabEndpointResult down;
    down.name = QStringLiteral("Финляндия · gRPC");
    down.host = QStringLiteral("127.0.0.13");
    down.port = 2096;
    down.transport = QStringLiteral("grpc");
    down.connectMs = 12004;
    down.connectError = QStringLiteral("connect_failed_or_readiness_timeout");
    report.endpoints << healthy << mixed << down;
    return report;
}

// The detail rows of a tile: "label=value" with "+" for ok and "-" for failed.
QStringList labRows(const QWidget *root, int tile)
{
    // A collapsed or missing tile gives an empty list. The values come from the row widgets'
    // properties rather than from painted text, so shortening a label to fit does not change the
    // result.
    QStringList rows;
    const QWidget *details = labChild(root, QStringLiteral("network-lab-tile-%1-details").arg(tile));
    if (!details)
        return rows;
    for (const QWidget *row : details->findChildren<QWidget *>(QStringLiteral("network-lab-detail")))
        rows << QStringLiteral("%1 %2=%3")
                    .arg(row->property("ok").toBool() ? QLatin1Char('+') : QLatin1Char('-'))
                    .arg(row->property("label").toString(), row->property("value").toString());
    return rows;
}

// The click toggles, so a second call on the same tile closes it again. A failed QVERIFY leaves
// only this helper; the calling test carries on, already marked as failed.
void expandLabTile(QWidget *root, int tile)
{
    QWidget *head = labChild(root, QStringLiteral("network-lab-tile-%1-head").arg(tile));
    QVERIFY(head);
    QTest::mouseClick(head, Qt::LeftButton, Qt::NoModifier, QPoint(head->width() / 3, head->height() / 2));
    labSettle();
}

} // namespace

// Each test that shows a page first prepares a home or a bench, then the account and any saved
// report, and only then the screen. Access and the report arrive asynchronously, so the tests wait
// on allowed() or report() with QTRY_VERIFY and call labSettle() before looking at widgets. The
// screen is declared after the home or bench and is therefore destroyed before it.
class TstNetworkLabScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the other functions, and a failure here skips them all.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    // Runs before each test function and again before each data row, so the delay scale is set
    // afresh every time.
    void init() { Clock::setDelayScaleForTesting(0.5); }
    // Qt Test also calls this after a failed check has left a test early, so the clock settings
    // and the developer id override do not leak into the next test.
    void cleanup()
    {
        Clock::resetForTesting();
        DeveloperNetworkLabService::setDeveloperUserIdForTesting(std::nullopt);
    }

    // The stored account is 7 while the developer id is set to the bench's one, so the page must
    // show the refusal and not build its scroll area.
    void deniedToOtherAccounts()
    {
        BackendTestHome home;
        DeveloperNetworkLabService::setDeveloperUserIdForTesting(network_lab_bench::developerId());
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("7"));
        DeveloperNetworkLabScreen screen;
        screen.resize(480, 760);
        screen.show();
        // allowed() is an optional that stays empty until the access check has answered. Waiting
        // for a value first keeps "not known yet" from passing as "denied".
        QTRY_VERIFY(screen.allowed().has_value());
        labSettle();
        QVERIFY(!*screen.allowed());
        QCOMPARE(labText(&screen, "network-lab-denied"), QStringLiteral("Лаборатория доступна только разработчику."));
        QVERIFY(!labShown(&screen, "developer-network-lab-scroll"));
        QVERIFY(saveLabShot(screen, "lab_denied"));
    }

    // The account matches but nothing has been saved, so only the run button is offered: no stop
    // button, progress, error or report.
    void idleWithoutAReport()
    {
        BackendTestHome home;
        DeveloperNetworkLabService::setDeveloperUserIdForTesting(network_lab_bench::developerId());
        StorageService::write(QStringLiteral("user_id"), network_lab_bench::developerId());
        DeveloperNetworkLabScreen screen;
        screen.resize(900, 760);
        screen.show();
        // An empty optional differs from one holding true, so this waits through the unanswered
        // state as well as failing on a refusal.
        QTRY_VERIFY(screen.allowed() == std::optional<bool>(true));
        labSettle();
        QVERIFY(labShown(&screen, "developer-network-lab-scroll"));
        QCOMPARE(labText(&screen, "network-lab-run"), QStringLiteral("Запустить тест"));
        QVERIFY(labChild(&screen, "network-lab-run")->isEnabled());
        QVERIFY(!labShown(&screen, "network-lab-cancel"));
        QVERIFY(!labShown(&screen, "network-lab-progress"));
        QVERIFY(!labShown(&screen, "network-lab-error"));
        QVERIFY(!labShown(&screen, "network-lab-report"));
        QVERIFY(screen.isWide());
        QVERIFY(partsOutside(&screen).isEmpty());
        QVERIFY(saveLabShot(screen, "lab_idle"));
    }

    // Qt Test pairs this table with stageTexts() by the _data suffix and runs that function once
    // per row. The last row passes the stage "warming", which has no text of its own and falls
    // back to the preparing text.
    void stageTexts_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("text");
        QTest::newRow("connecting") << "connecting" << "Подключаю Lab 2";
        QTest::newRow("probing") << "probing" << "Проверяю Lab 2 · ChatGPT";
        QTest::newRow("endpoint_done") << "endpoint_done" << "Lab 2: готово";
        QTest::newRow("uploading") << "uploading" << "Отправляю итоговую диагностику";
        QTest::newRow("canceling") << "canceling" << "Останавливаю и восстанавливаю подключение";
        QTest::newRow("preparing") << "preparing" << "Подготавливаю проверку";
        QTest::newRow("unknown") << "warming" << "Подготавливаю проверку";
    }
    // stageText() is called on the class with a hand-made progress value, so this needs neither a
    // screen nor an engine.
    void stageTexts()
    {
        QFETCH(QString, stage);
        QFETCH(QString, text);
        const DeveloperNetworkLabProgress step{3, 75, stage, QStringLiteral("Lab 2"), QStringLiteral("ChatGPT")};
        QCOMPARE(DeveloperNetworkLabScreen::stageText(step), text);
    }

    // A real run: the stage line follows every event in order, then the report shows.
    void runFollowsTheStages()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        // The replies have to be scripted before the run button is clicked, since the run draws on
        // them.
        lab.scriptEngine(network_lab_bench::steadyReplies(140));
        DeveloperNetworkLabScreen screen;
        screen.resize(900, 900);
        screen.show();
        QTRY_VERIFY(screen.allowed() == std::optional<bool>(true));
        labSettle();

        QStringList stages;
        QStringList steps;
        bool shot = false;
        // Connected before the click so that the first state is caught as well. Changes outside a
        // run, or while the progress block is hidden, are ignored. A stage line is stored only
        // when it differs from the previous one, but the step counter is stored every time, so its
        // last element is the final count shown.
        connect(&screen, &DeveloperNetworkLabScreen::stateChanged, &screen, [&] {
            if (!screen.isRunning() || !labShown(&screen, "network-lab-progress"))
                return;
            const QString stage = labText(&screen, "network-lab-stage");
            if (stages.isEmpty() || stages.last() != stage)
                stages << stage;
            steps << labText(&screen, "network-lab-steps");
            // Takes one picture in mid-run. An entry has 1 connect step and 14 probe steps, so a
            // count of 20 is already past the first entry's 15.
            if (!shot && screen.progress()->done >= 20 && screen.progress()->target == QLatin1String("Telegram")) {
                shot = true;
                QVERIFY(saveLabShot(screen, "lab_running"));
            }
        });
        QTest::mouseClick(labChild(&screen, "network-lab-run"), Qt::LeftButton);
        // No event loop runs between the click and these checks, so the click itself must switch
        // the page to its running state.
        QVERIFY(screen.isRunning());
        QCOMPARE(labText(&screen, "network-lab-run"), QStringLiteral("Проверка идёт"));
        QVERIFY(!labChild(&screen, "network-lab-run")->isEnabled());
        QVERIFY(labShown(&screen, "network-lab-cancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isRunning(), 120000);
        labSettle();

        QVERIFY(shot);
        QCOMPARE(stages.first(), QStringLiteral("Подготавливаю проверку"));
        // The real total is not known before the first event, so the counter starts at 0 of 1.
        QCOMPARE(steps.first(), QStringLiteral("0 из 1 шага"));
        // Builds the stage lines in the order of the run: for each of the five entries a
        // connecting line, two passes over the targets and a done line, then one line for the
        // upload.
        QStringList expected{QStringLiteral("Подготавливаю проверку")};
        for (int entry = 1; entry <= 5; ++entry) {
            const QString name = lab.entry(entry - 1).name;
            expected << QStringLiteral("Подключаю ") + name;
            for (int sample = 0; sample < 2; ++sample)
                for (const DeveloperNetworkLabTarget &target : DeveloperNetworkLabService::targets())
                    expected << QStringLiteral("Проверяю ") + name + QStringLiteral(" · ") + target.label;
            expected << name + QStringLiteral(": готово");
        }
        expected << QStringLiteral("Отправляю итоговую диагностику");
        // The same target twice in a row collapses to one line.
        expected.removeDuplicates();
        // removeDuplicates() drops every later repeat, not just neighbouring ones, so the second
        // pass over the seven targets vanishes from both lists. The expected list shrinks from 1 +
        // 5 × 16 + 1 = 82 lines to 1 + 5 × 9 + 1 = 47. What is compared is the order of first
        // appearance, not how often a line came.
        QStringList seen = stages;
        seen.removeDuplicates();
        QCOMPARE(seen, expected);
        // 75 is five entries times 15 steps: one connect and two probes for each of seven targets.
        // Changing the number of targets or samples changes this figure.
        QCOMPARE(steps.last(), QStringLiteral("75 из 75 шагов"));

        QVERIFY(!labShown(&screen, "network-lab-progress"));
        QVERIFY(screen.report());
        QCOMPARE(labText(&screen, "network-lab-pill-healthy"), QStringLiteral("Стабильно 5"));
        QCOMPARE(labText(&screen, "network-lab-copy-id"), QStringLiteral("ID lab-17"));
        QVERIFY(labShown(&screen, "network-lab-tile-4"));
        QCOMPARE(labText(&screen, "network-lab-tile-0-subtitle"), QStringLiteral("127.0.0.11:443 · TCP · 140 мс"));
    }

    // Run and stop are clicked with no event loop in between, so the stop arrives while the
    // counter still reads 0 of 1. The canceled run then replaces the saved report with an empty
    // one that has no id to copy, and it is not shown as an error.
    void stopBeforeTheFirstEvent()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        lab.scriptEngine(network_lab_bench::steadyReplies(140));
        awaitValue(lab.lab._saveReport(labScreenReport()));
        DeveloperNetworkLabScreen screen;
        screen.resize(480, 900);
        screen.show();
        QTRY_VERIFY(screen.report().has_value());
        labSettle();

        QTest::mouseClick(labChild(&screen, "network-lab-run"), Qt::LeftButton);
        QVERIFY(screen.isRunning());
        QTest::mouseClick(labChild(&screen, "network-lab-cancel"), Qt::LeftButton);
        QCOMPARE(labText(&screen, "network-lab-stage"), QStringLiteral("Останавливаю и восстанавливаю подключение"));
        QCOMPARE(labText(&screen, "network-lab-steps"), QStringLiteral("0 из 1 шага"));
        // The previous report stays below until the run returns.
        QCOMPARE(screen.report()->uploadId, QStringLiteral("diag-2f9c41"));
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isRunning(), 60000);
        labSettle();
        QVERIFY(screen.report()->canceled);
        QVERIFY(screen.report()->endpoints.isEmpty());
        QVERIFY(!labShown(&screen, "network-lab-copy-id"));
        QVERIFY(screen.error().isEmpty());
    }

    // Stops from inside the state signal, at the first probing event, and checks what the page
    // shows from then on.
    void stopDuringAProbe()
    {
        NetworkLabBench lab;
        QVERIFY(lab.bench.api);
        lab.scriptEngine(network_lab_bench::steadyReplies(140));
        DeveloperNetworkLabScreen screen;
        screen.resize(480, 900);
        screen.show();
        QTRY_VERIFY(screen.allowed() == std::optional<bool>(true));
        labSettle();

        QStringList afterStop;
        bool stopped = false;
        connect(&screen, &DeveloperNetworkLabScreen::stateChanged, &screen, [&] {
            if (!screen.isRunning() || !screen.progress())
                return;
            if (stopped) {
                afterStop << labText(&screen, "network-lab-stage");
                return;
            }
            if (screen.progress()->stage == QLatin1String("probing")) {
                // Set before the click because the click can emit stateChanged again while this
                // handler is still running. The nested call must land in the recording branch
                // above; otherwise it would press stop again.
                stopped = true;
                QTest::mouseClick(labChild(&screen, "network-lab-cancel"), Qt::LeftButton);
            }
        });
        QTest::mouseClick(labChild(&screen, "network-lab-run"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isRunning(), 60000);
        labSettle();
        QVERIFY(!afterStop.isEmpty());
        QCOMPARE(afterStop.first(), QStringLiteral("Останавливаю и восстанавливаю подключение"));
        // A later event of the same run replaces the line.
        QVERIFY(afterStop.contains(lab.entry(0).name + QStringLiteral(": готово")));
        QVERIFY(screen.report()->canceled);
        QCOMPARE(int(screen.report()->endpoints.size()), 1);
        // The pass under way is kept whole: seven probes, one per target, out of the 14 a finished
        // entry has.
        QCOMPARE(int(screen.report()->endpoints.first().probes.size()), 7);
        QVERIFY(!labShown(&screen, "network-lab-copy-id"));
    }

    // Two ways for a run to be refused: a profile that belongs to another user, and a service that
    // is already running a test.
    void failedRunShowsTheError_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("text");
        QTest::newRow("another user's profile")
            << false << "Не удалось завершить проверку: Bad state: developer_network_lab_profile_unavailable";
        QTest::newRow("a run already going on")
            << true << "Не удалось завершить проверку: Bad state: developer_network_lab_busy";
    }
    void failedRunShowsTheError()
    {
        QFETCH(bool, busy);
        QFETCH(QString, text);
        // The busy row keeps the bench's usual profile. The other row overrides user_id with 7, so
        // the run fails on the profile even though the page itself was opened.
        NetworkLabBench lab(busy ? Json::object() : Json{{"user_id", 7}});
        QVERIFY(lab.bench.api);
        lab.scriptEngine(network_lab_bench::steadyReplies(140));
        awaitValue(lab.lab._saveReport(labScreenReport()));
        DeveloperNetworkLabScreen screen;
        screen.resize(480, 900);
        screen.show();
        QTRY_VERIFY(screen.report().has_value());
        labSettle();

        // Holds the competing run for the busy row only. A QCoro task starts as soon as it is
        // called, so the service is already occupied when the button is clicked. The task has to
        // stay alive until it is awaited at the end.
        std::optional<QCoro::Task<Outcome<DeveloperNetworkLabReport>>> other;
        if (busy)
            other.emplace(catching(lab.lab.run({})));
        QTest::mouseClick(labChild(&screen, "network-lab-run"), Qt::LeftButton);
        QTRY_VERIFY(!screen.isRunning());
        labSettle();
        QCOMPARE(labText(&screen, "network-lab-error-text"), text);
        // The previous report stays.
        QCOMPARE(screen.report()->uploadId, QStringLiteral("diag-2f9c41"));
        QVERIFY(labShown(&screen, "network-lab-tile-2"));
        // Both rows would write the same file name, so only the profile row takes the picture.
        if (!busy)
            QVERIFY(saveLabShot(screen, "lab_error"));
        // The competing run is stopped and awaited before the bench goes out of scope, so it does
        // not outlive the objects it uses. Cancelling ends it with a report, not with a failure.
        if (other) {
            lab.lab.cancel();
            const auto outcome = QCoro::waitFor(std::move(*other));
            QVERIFY(!outcome.failed());
        }
    }

    // Checks the tiles, rows and id button against labScreenReport(), so the numbers here and in
    // that fixture must change together.
    void savedReportTiles()
    {
        BackendTestHome home;
        DeveloperNetworkLabService::setDeveloperUserIdForTesting(network_lab_bench::developerId());
        StorageService::write(QStringLiteral("user_id"), network_lab_bench::developerId());
        awaitValue(DeveloperNetworkLabService::instance()._saveReport(labScreenReport()));
        DeveloperNetworkLabScreen screen;
        screen.resize(900, 1400);
        screen.show();
        QTRY_VERIFY(screen.report().has_value());
        labSettle();

        QCOMPARE(labText(&screen, "network-lab-report-title"), QStringLiteral("Последний результат"));
        // Of the three entries only the first is stable. The one with a failed probe and the one
        // that never connected both count as errors, which gives 1, 0 and 2.
        QCOMPARE(labText(&screen, "network-lab-pill-healthy"), QStringLiteral("Стабильно 1"));
        QCOMPARE(labText(&screen, "network-lab-pill-degraded"), QStringLiteral("Нестабильно 0"));
        QCOMPARE(labText(&screen, "network-lab-pill-failed"), QStringLiteral("Ошибка 2"));
        QCOMPARE(labText(&screen, "network-lab-tile-0-pill"), QStringLiteral("стабильно"));
        // Only successful probes enter the delay: 130 ms alone gives 130, whereas counting the
        // failed one as 0 would give 65.
        QCOMPARE(labText(&screen, "network-lab-tile-1-subtitle"), QStringLiteral("127.0.0.12:8443 · WS · 130 мс"));
        // With no successful probe there is nothing to average, so a dash takes the place of the
        // delay.
        QCOMPARE(labText(&screen, "network-lab-tile-2-subtitle"), QStringLiteral("127.0.0.13:2096 · GRPC · —"));
        QCOMPARE(labText(&screen, "network-lab-tile-2-pill"), QStringLiteral("ошибка"));
        // Collapsed at first; the long name is cut to one line.
        QVERIFY(!labShown(&screen, "network-lab-tile-0-details"));
        // 0x2026 is the ellipsis character. The fixture's name does not end with it, so finding it
        // shows that the title was shortened.
        QVERIFY(labText(&screen, "network-lab-tile-0-title").endsWith(QChar(0x2026)));

        expandLabTile(&screen, 0);
        const QStringList healthyRows = labRows(&screen, 0);
        // Seven target rows, each merging its two samples, plus the row for the connection to the
        // entry.
        QCOMPARE(healthyRows.size(), 8);
        QCOMPARE(healthyRows.at(0), QStringLiteral("+ Cloudflare 204=2/2 · 120 мс"));
        // 100 and 101: the mean rounds half away from zero.
        QCOMPARE(healthyRows.at(1), QStringLiteral("+ Velinor API · текущий=2/2 · 101 мс"));
        QCOMPARE(healthyRows.last(), QStringLiteral("+ Подключение входа=840 мс"));

        expandLabTile(&screen, 1);
        // One failure out of two is enough to mark the row as failed, although it still shows the
        // delay of the successful sample.
        QCOMPARE(labRows(&screen, 1),
                 QStringList({QStringLiteral("- ChatGPT=1/2 · 130 мс"), QStringLiteral("+ Подключение входа=1310 мс")}));
        expandLabTile(&screen, 2);
        // An entry without probes shows its connect error in place of target rows, and its connect
        // time is marked as failed too.
        QCOMPARE(labRows(&screen, 2), QStringList({QStringLiteral("- Подключение=connect_failed_or_readiness_timeout"),
                                                   QStringLiteral("- Подключение входа=12004 мс")}));
        // The second click on each of these tiles closes it, so only tile 0 stays open for the
        // picture.
        expandLabTile(&screen, 1);
        expandLabTile(&screen, 2);
        QVERIFY(!labShown(&screen, "network-lab-tile-1-details"));
        QVERIFY(partsOutside(&screen).isEmpty());
        QVERIFY(saveLabShot(screen, "lab_report"));

        // The id button copies and says so.
        Clipboard::setText(QStringLiteral("before"));
        QTest::mouseClick(labChild(&screen, "network-lab-copy-id"), Qt::LeftButton);
        QCOMPARE(Clipboard::text(), QStringLiteral("diag-2f9c41"));
        // Retried rather than read once, because the message may appear only after the event loop
        // has run.
        QTRY_COMPARE(labSnack(&screen), QStringLiteral("ID диагностики скопирован"));
    }

    // The rows sit on both sides of the layout switch: 759 is still narrow, 760 is already wide.
    void idButtonUnderThePillsWhenNarrow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("759") << 759 << false;
        QTest::newRow("760") << 760 << true;
        QTest::newRow("1200") << 1200 << true;
    }
    void idButtonUnderThePillsWhenNarrow()
    {
        QFETCH(int, width);
        QFETCH(bool, wide);
        BackendTestHome home;
        DeveloperNetworkLabService::setDeveloperUserIdForTesting(network_lab_bench::developerId());
        StorageService::write(QStringLiteral("user_id"), network_lab_bench::developerId());
        awaitValue(DeveloperNetworkLabService::instance()._saveReport(labScreenReport()));
        DeveloperNetworkLabScreen screen;
        screen.resize(width, 900);
        screen.show();
        QTRY_VERIFY(screen.report().has_value());
        labSettle();
        QCOMPARE(screen.isWide(), wide);
        QWidget *button = labChild(&screen, "network-lab-copy-id");
        QWidget *pill = labChild(&screen, "network-lab-pill-failed");
        QVERIFY(button && pill);
        // The button and the pill may have different parents, so both are mapped to the screen's
        // coordinates before their positions are compared.
        const QRect buttonBox(button->mapTo(&screen, QPoint(0, 0)), button->size());
        const QRect pillBox(pill->mapTo(&screen, QPoint(0, 0)), pill->size());
        if (wide) {
            // QRect::right() is left + width - 1, so a pill at 100 that is 50 wide ends at 149 and
            // the button must start at 150 or later. The next check asks for some vertical
            // overlap, which puts both on the same line without requiring equal heights.
            QVERIFY(buttonBox.left() > pillBox.right());
            QVERIFY(buttonBox.top() < pillBox.bottom() && buttonBox.bottom() > pillBox.top());
        } else {
            QVERIFY(buttonBox.top() >= pillBox.bottom());
        }
        // The column never grows past its limit.
        QVERIFY(labChild(&screen, "network-lab-column")->width() <= DeveloperNetworkLabScreen::kMaxColumnWidth);
        QVERIFY(partsOutside(&screen).isEmpty());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated .moc file is included below, after
// the class definition it depends on.
VELINOR_TEST(TstNetworkLabScreen)
#include "tst_network_lab_screen.moc"
