// The support screen with the real services: the cards, the white-list scan
// over loopback targets from the test backend, the saved scan panel, export
// with the file reveal, upload with the id on the clipboard, and the FAQ.
#include "core/clock.h"
#include "core/json.h"
#include "platform/clipboard.h"
#include "platform/preference_store.h"
#include "screens/support/support_screen.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"
#include "services/whitelist_probe_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_file_reveal.h"
#include "support/fake_url_launcher.h"
#include "support/held_ports.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QTimer>
#include <QFile>
#include <QFloat16>
#include <QLabel>
#include <QPointer>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kSupportCatalogPath = QStringLiteral("/api/app/whitelist-targets");

// Builds the screen in the member initializer, before the constructor body sizes and shows it.
// Whatever the screen should find at start, such as the home, a scripted backend, a saved scan or
// a user id, must therefore be ready before a SupportShown is declared.
struct SupportShown {
    std::unique_ptr<SupportScreen> screen = std::make_unique<SupportScreen>();
    explicit SupportShown(QSize size = QSize(480, 900))
    {
        screen->resize(size);
        screen->show();
    }
};

// Searches the whole tree and returns the first match, hidden or not, or null when the name is
// missing.
QWidget *supportChild(const QWidget *root, const QString &name) { return root->findChild<QWidget *>(name); }

QString supportLabel(const QWidget *root, const QString &name)
{
    // A rebuilt panel's old labels are hidden until they go.
    const QList<QLabel *> labels = root->findChildren<QLabel *>(name);
    for (const QLabel *label : labels)
        if (label->isVisibleTo(root))
            return label->text();
    return labels.isEmpty() ? QStringLiteral("<none>") : labels.first()->text();
}

bool supportVisible(const QWidget *root, const QString &name)
{
    const QWidget *widget = supportChild(root, name);
    // isVisibleTo(root) asks whether the widget would show if root did, so the answer does not
    // depend on the window itself being on screen. A missing widget counts as not visible.
    return widget && widget->isVisibleTo(root);
}

// Clicks the centre of the named widget. QVERIFY2 returns only from this helper: a missing widget
// marks the test as failed, but the calling test runs on to its next check.
void supportTap(QWidget *root, const QString &name)
{
    QWidget *widget = supportChild(root, name);
    QVERIFY2(widget, qPrintable(name));
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(widget->width() / 2, widget->height() / 2));
}

QString supportSnack(const QWidget *screen)
{
    // Looked up from the top-level window, so the bar is found even when it is not a child of the
    // screen. No bar gives an empty string, which tests use to check that nothing was announced.
    const auto *snack = screen->window()->findChild<QLabel *>(QStringLiteral("snackBar"));
    return snack ? snack->text() : QString();
}

// Writes name.png into a screenshots folder beside the test executable, creating the folder when
// needed. The result is false when the image could not be saved.
bool saveSupportShot(QWidget &widget, const QString &name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// One catalogue entry for a TCP target on loopback. The entry flag decides whether the target
// counts among the "входов" in the results or only in the total.
Json supportTarget(const QString &id, const QString &label, quint16 port, bool entry)
{
    return Json{{"id", json::toStd(id)},   {"group", "loopback"}, {"label", json::toStd(label)},
                {"host", "127.0.0.1"},     {"port", port},         {"kind", "tcp"},
                {"entryCandidate", entry}};
}

// The widgets of that name that are shown (a rebuilt panel's old ones go later).
template<typename T>
QList<T *> shownChildren(const QWidget *root, const QString &name)
{
    // Old and new widgets can share a name while a panel is being rebuilt, so a plain findChildren
    // would count both. Callers poll the size with QTRY_COMPARE, because the new widgets become
    // visible a little later.
    QList<T *> shown;
    for (T *widget : root->findChildren<T *>(name))
        if (widget->isVisibleTo(root))
            shown << widget;
    return shown;
}

// Takes the desktop's "file" links instead of a file manager.
class DesktopUrlCatcher : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls open() by its name, so it has to stay a slot taking a single QUrl.
    // The catcher must also outlive its registration as a handler.
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

QStringList exportFiles()
{
    // A directory that does not exist yet gives an empty list, so this can be called before the
    // first export.
    return QDir(DiagnosticLogService::instance().exportsDirectory()).entryList(QDir::Files);
}

} // namespace

class TstSupportScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // uploadAnswers shortens the clock's delays. Resetting both before and after each test
    // function and data row keeps that from leaking, even when a failed check leaves the test
    // early.
    void init() { Clock::resetForTesting(); }
    void cleanup() { Clock::resetForTesting(); }

    void pageAndFaq()
    {
        BackendTestHome home;
        SupportShown shown;
        SupportScreen &screen = *shown.screen;
        QCOMPARE(supportLabel(&screen, "supportTitle"), QStringLiteral("Поддержка"));
        QCOMPARE(supportLabel(&screen, "support-scan-title"), QStringLiteral("Скан белого списка"));
        QCOMPARE(supportLabel(&screen, "support-export-title"), QStringLiteral("Выгрузить диагностику"));
        QCOMPARE(supportLabel(&screen, "support-upload-title"), QStringLiteral("Отправить диагностику"));
        QCOMPARE(supportLabel(&screen, "support-telegram-title"), QStringLiteral("Написать в Velinor Support"));
        // Both loaders read local state and have answered before the screen
        // was built; whatever they posted is delivered now.
        QCoreApplication::processEvents();
        QVERIFY(!supportVisible(&screen, "support-scan-panel")); // nothing saved yet
        QVERIFY(!supportVisible(&screen, "support-lab"));
        QVERIFY(partsOutside(&screen).isEmpty());
        QVERIFY(saveSupportShot(screen, "support_idle"));

        for (int n = 1; n <= 5; ++n) {
            // Object names count from 1 and the list from 0: support-faq-1-question shows
            // faq()[0].
            QCOMPARE(supportLabel(&screen, QStringLiteral("support-faq-%1-question").arg(n)), SupportScreen::faq()[n - 1].first);
            QVERIFY(!supportVisible(&screen, QStringLiteral("support-faq-%1-answer").arg(n)));
        }
        QWidget *tile = supportChild(&screen, "support-faq-5");
        // Clicks 20 pixels below the top instead of using supportTap, which aims at the centre.
        // The centre moves when the tile's height changes, while this point stays near the top
        // edge for both the opening and the closing click.
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, QPoint(tile->width() / 2, 20));
        QVERIFY(supportVisible(&screen, "support-faq-5-answer"));
        QVERIFY(supportLabel(&screen, "support-faq-5-answer").contains(QStringLiteral("Hiddify")));
        QVERIFY(saveSupportShot(screen, "support_faq_open"));
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, QPoint(tile->width() / 2, 20));
        QVERIFY(!supportVisible(&screen, "support-faq-5-answer"));

        // The bot link through the URL launcher.
        auto launcher = std::dynamic_pointer_cast<FakeUrlLauncher>(UrlLauncher::shared());
        QVERIFY(launcher);
        supportTap(&screen, "support-telegram");
        QTRY_COMPARE(launcher->requested.size(), 1);
        QCOMPARE(launcher->requested[0].toString(), SupportScreen::supportBotDeepLink());
        QVERIFY(SupportScreen::supportBotDeepLink().startsWith(QStringLiteral("https://")));
        QVERIFY(SupportScreen::supportBotDeepLink().endsWith(QStringLiteral("?start=feedback")));
        // A link that opens is not announced, so there must be no snack bar.
        QCOMPARE(supportSnack(&screen), QString());
    }

    void labCardOnlyForTheDeveloper()
    {
        BackendTestHome home;
        // The id has to be stored before the screen is built, since the screen works out from
        // local state whether the lab card may show.
        PreferenceStore::instance().setString(QStringLiteral("user_id"), DeveloperNetworkLabService::developerUserId());
        SupportShown shown;
        QTRY_VERIFY(shown.screen->developerLabAllowed());
        QVERIFY(supportVisible(shown.screen.get(), "support-lab"));
        QCOMPARE(supportLabel(shown.screen.get(), "support-lab-glyph"), QStringLiteral("LAB"));
    }

    void savedScanShowsThePanel()
    {
        BackendTestHome home;
        Json results = Json::array();
        // Six reachable targets, of which e0 to e4 are entry candidates and e5 is not. The panel
        // must therefore count 5/5 entries and 6/6 targets.
        for (int i = 0; i < 6; ++i)
            results.push_back(Json{{"target", {{"id", "e" + std::to_string(i)}, {"label", "Entry " + std::to_string(i)},
                                               {"host", "h"}, {"entryCandidate", i < 5}}},
                                   {"tcpOk", true}});
        const Json saved{{"startedAt", "2026-01-01T10:00:00.000"}, {"connectivity", {"mobile"}}, {"results", results}};
        // Written before the screen exists, because the screen loads the saved scan as it starts.
        home.writeSupportFile(QStringLiteral("diagnostics/velinor-whitelist-scan-latest.json"), json::dumpPretty(saved));
        SupportShown shown;
        SupportScreen &screen = *shown.screen;
        QTRY_VERIFY(screen.latestScan().has_value());
        QVERIFY(supportVisible(&screen, "support-scan-panel"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-title"), QStringLiteral("Последний скан сохранён"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-connectivity"), QStringLiteral("mobile"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-counts"), QStringLiteral("Доступно входов: 5/5. Всего целей: 6/6."));
        // Five entries are reachable, but the panel shows only three chips.
        QTRY_COMPARE(shownChildren<QWidget>(&screen, QStringLiteral("support-probe-chip")).size(), 3);
    }

    // A failed connectivity query shows in Russian on the card; the saved scan keeps its text.
    void savedScanConnectivity_data()
    {
        QTest::addColumn<QStringList>("connectivity");
        QTest::addColumn<QString>("shown");
        // Several kinds are joined with a comma and no space.
        QTest::newRow("kinds") << QStringList{"wifi", "vpn"} << QStringLiteral("wifi,vpn");
        QTest::newRow("no backend") << QStringList{"error:no network information backend could be loaded"}
                                    << QStringLiteral("сеть не определена");
        // An empty list still needs something on the card, and gets "unknown".
        QTest::newRow("none") << QStringList{} << QStringLiteral("unknown");
    }
    void savedScanConnectivity()
    {
        QFETCH(QStringList, connectivity);
        QFETCH(QString, shown);
        BackendTestHome home;
        // The results are left empty: the panel appears for a saved scan whether or not it holds
        // targets, and only its connectivity text matters here.
        const Json saved{{"startedAt", "2026-01-01T10:00:00.000"}, {"connectivity", json::fromStringList(connectivity)},
                         {"results", Json::array()}};
        home.writeSupportFile(QStringLiteral("diagnostics/velinor-whitelist-scan-latest.json"), json::dumpPretty(saved));
        SupportShown support;
        SupportScreen &screen = *support.screen;
        QTRY_VERIFY(screen.latestScan().has_value());
        QCOMPARE(supportLabel(&screen, "support-scan-panel-connectivity"), shown);
        // The wording for the card is made at display time. The loaded scan must keep the original
        // strings, including the raw "error:" text.
        QCOMPARE(screen.latestScan()->connectivity, connectivity);
    }

    void scanTapsStartOneScan()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        QTcpServer open;
        // Port 0 lets the system choose a free port, and serverPort() reports which one it was.
        QVERIFY(open.listen(QHostAddress::LocalHost, 0));
        // Nothing may listen on this port during the scan: both closed targets must fail for the
        // counts below to hold.
        const quint16 closedPort = quint16(heldFreePort());
        Json targets = Json::array();
        const QStringList labels{"Velinor API domain", "Riga Reality 443", "Очень длинное название входа Austria WebSocket 2096"};
        // With the three targets added after this loop the catalogue holds six: three open
        // entries, one closed entry, one open plain target and one closed plain target. That makes
        // 3 of 4 entries and 4 of 6 targets reachable. The last label is long on purpose, to force
        // a chip to be cut.
        for (int i = 0; i < 3; ++i)
            targets.push_back(supportTarget(QStringLiteral("open-%1").arg(i), labels[i], open.serverPort(), true));
        targets.push_back(supportTarget("closed-entry", "Closed entry", closedPort, true));
        targets.push_back(supportTarget("open-plain", "Yandex", open.serverPort(), false));
        targets.push_back(supportTarget("closed-plain", "Telegram", closedPort, false));
        FakeReply reply = FakeReply::json(Json{{"version", "loop-1"}, {"targets", targets}});
        // Holds the catalogue back long enough for the checks after the taps to see the starting
        // text with 42 targets. Without the delay the total could already have become 6.
        reply.delay = 200ms;
        backend.server->script("GET", kSupportCatalogPath, {reply});

        SupportShown shown;
        SupportScreen &screen = *shown.screen;
        QStringList subtitles;
        bool shotTaken = false;
        bool shotAsked = false;
        // Keeps each subtitle once per run of equal texts, since stateChanged can fire without the
        // subtitle changing. The captured locals are used by reference, so the scan has to end
        // before the test returns.
        connect(&screen, &SupportScreen::stateChanged, &screen, [&] {
            const QString subtitle = supportLabel(&screen, "support-scan-subtitle");
            if (subtitles.isEmpty() || subtitles.last() != subtitle)
                subtitles << subtitle;
            // Waits for a total of 6, so the picture shows the delivered catalogue and not the
            // starting 42. shotAsked is set before the timer runs, which keeps later changes from
            // queuing a second picture.
            if (screen.isScanning() && screen.scanTotal() == 6 && !shotAsked) {
                shotAsked = true;
                // Once the rebuilt panel's widgets are shown.
                QTimer::singleShot(0, &screen, [&] { shotTaken = screen.isScanning() && saveSupportShot(screen, "support_scanning"); });
            }
        });
        // The second tap arrives while the first scan is running and must be ignored. The single
        // catalogue request and the single logged start checked below prove it.
        supportTap(&screen, "support-scan");
        supportTap(&screen, "support-scan");
        // Checked without polling: the first tap must put the screen into its scanning state at
        // once.
        QVERIFY(screen.isScanning());
        QCOMPARE(supportLabel(&screen, "support-scan-title"), QStringLiteral("Проверяю белый список..."));
        QCOMPARE(supportLabel(&screen, "support-scan-subtitle"), QStringLiteral("Проверено 0 из 42 входов"));
        QVERIFY(supportVisible(&screen, "support-scan-panel"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-title"), QStringLiteral("Идёт проверка сети"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-hint"), QStringLiteral("Не закрывай приложение до конца проверки."));

        QTRY_VERIFY_WITH_TIMEOUT(!screen.isScanning(), 20000);
        QVERIFY(shotTaken);
        // Progress moves from 0 to 4 and then to 6, because the six targets are reported as a
        // group of four and a group of two. Only the first four texts are compared, which leaves
        // out whatever the subtitle says after the scan.
        QCOMPARE(subtitles.mid(0, 4), (QStringList{"Проверено 0 из 42 входов", "Проверено 0 из 6 входов",
                                                   "Проверено 4 из 6 входов", "Проверено 6 из 6 входов"}));
        QCOMPARE(backend.server->count(kSupportCatalogPath), 1);
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.scan.started")).size(), 1);
        // Entries only: the three open ones out of four candidates. The panel line below adds the
        // plain targets, 4 of 6.
        QCOMPARE(supportSnack(&screen), QStringLiteral("Скан завершён: входы 3/4"));
        QCOMPARE(supportLabel(&screen, "support-scan-title"), QStringLiteral("Скан белого списка"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-title"), QStringLiteral("Последний скан сохранён"));
        QCOMPARE(supportLabel(&screen, "support-scan-panel-counts"), QStringLiteral("Доступно входов: 3/4. Всего целей: 4/6."));
        // The rebuilt panel's widgets show on the next pass of the event loop.
        QTRY_COMPARE(shownChildren<QLabel>(&screen, QStringLiteral("support-probe-chip-label")).size(), 3);
        const QList<QLabel *> chips = shownChildren<QLabel>(&screen, QStringLiteral("support-probe-chip-label"));
        // Chips follow catalogue order, so the first is the short label and the third is the long
        // one that ends in an ellipsis (U+2026).
        QCOMPARE(chips[0]->text(), QStringLiteral("Velinor API domain"));
        QVERIFY(chips[2]->text().endsWith(QChar(0x2026))); // cut at 170 pixels
        QVERIFY(saveSupportShot(screen, "support_scan_done"));
    }

    // The failure comes from saving, not from probing: a directory is created at the path of the
    // latest-scan file, so that path cannot be opened for writing.
    void scanFailureIsShown()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("GET", kSupportCatalogPath,
                               {FakeReply::json(Json{{"targets", {supportTarget("t", "T", 1, true)}}})});
        // The result files cannot be written.
        QVERIFY(QDir().mkpath(DiagnosticLogService::instance().diagnosticDirectory()
                              + QStringLiteral("/velinor-whitelist-scan-latest.json")));
        SupportShown shown;
        supportTap(shown.screen.get(), "support-scan");
        QTRY_VERIFY_WITH_TIMEOUT(!shown.screen->isScanning(), 20000);
        // Only the fixed start is compared, as the error text after it depends on the system.
        QVERIFY(supportSnack(shown.screen.get()).startsWith(QStringLiteral("Не удалось проверить белый список: ")));
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.scan.failed")).size(), 1);
        // A scan that could not be saved must not be kept as the latest one.
        QVERIFY(!shown.screen->latestScan());
    }

    void exportCopiesThePathAndReveals()
    {
        BackendTestHome home;
        auto reveal = FakeFileReveal::install();
        // A known marker, so a path found on the clipboard later can only have been put there by
        // the export.
        Clipboard::setText(QStringLiteral("before"));
        SupportShown shown;
        SupportScreen &screen = *shown.screen;
        supportTap(&screen, "support-export");
        // The export state must be set within the click itself; the title is read before the event
        // loop is polled.
        QVERIFY(screen.isExporting());
        QCOMPARE(supportLabel(&screen, "support-export-title"), QStringLiteral("Готовлю диагностику..."));
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isExporting(), 20000);
        QCOMPARE(supportSnack(&screen), QStringLiteral("Файл диагностики создан, путь скопирован"));
        QCOMPARE(reveal->revealed.size(), 1);
        QVERIFY(QFile::exists(reveal->revealed[0]));
        // The clipboard gets the path with native separators, backslashes on Windows, while the
        // reveal receives Qt's form with forward slashes.
        QCOMPARE(Clipboard::text(), QDir::toNativeSeparators(reveal->revealed[0]));
        QCOMPARE(supportLabel(&screen, "support-export-title"), QStringLiteral("Выгрузить диагностику"));

    }

    // The folder opens through the desktop; when it cannot, the written file
    // and the copied path still make a finished export.
    void exportRevealsTheFolderThroughTheDesktop()
    {
        BackendTestHome home;
        FileReveal::setForTesting(nullptr); // this platform's
        DesktopUrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        SupportShown shown;
        SupportScreen &screen = *shown.screen;
        supportTap(&screen, "support-export");
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isExporting(), 20000);
        QCOMPARE(supportSnack(&screen), QStringLiteral("Файл диагностики создан, путь скопирован"));
        QCOMPARE(exportFiles().size(), 1);
        // Converted back to forward slashes, so that Qt's file classes can use the copied path.
        const QString written = QDir::fromNativeSeparators(Clipboard::text());
        QVERIFY(QFile::exists(written));
        // The link opened is the folder holding the file, not the file itself.
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(written).absolutePath())});
        // Must happen before the catcher goes out of scope, or the desktop service would keep a
        // pointer to a destroyed object.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

        auto reveal = FakeFileReveal::install();
        // From here the reveal reports an error. The user must still see the success message and
        // get a copied path, and the error goes to the log only.
        reveal->failure = QStringLiteral("no file manager");
        Clipboard::setText(QStringLiteral("before"));
        supportTap(&screen, "support-export");
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isExporting(), 20000);
        QCOMPARE(supportSnack(&screen), QStringLiteral("Файл диагностики создан, путь скопирован"));
        // The second export adds a new file beside the first instead of replacing it.
        QCOMPARE(exportFiles().size(), 2);
        QVERIFY(QFile::exists(QDir::fromNativeSeparators(Clipboard::text())));
        // Log entries may still be waiting to be written, so they are flushed before the events
        // are read.
        awaitValue(DiagnosticLogService::instance().flush());
        QVERIFY(loggedEventData(QStringLiteral("app.task_failed"))
                    .contains(Json{{"task", "support.reveal_export"}, {"error", "no file manager"}}));
        // Removes the fake so that its failure does not carry over into later tests.
        FileReveal::setForTesting(nullptr);
    }

    void closingDuringExportOnlyWritesTheFile()
    {
        BackendTestHome home;
        auto reveal = FakeFileReveal::install();
        Clipboard::setText(QStringLiteral("before"));
        // Held by a pointer so that the screen can be destroyed while its export is still running.
        auto shown = std::make_unique<SupportShown>();
        // Starts from an empty folder, so the one file found later must come from this export.
        QVERIFY(exportFiles().isEmpty());
        supportTap(shown->screen.get(), "support-export");
        shown.reset();
        // The export logs the file it made as it returns to the closed screen.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("diagnostics.export.created")).size(), 1, 20000);
        QCOMPARE(exportFiles().size(), 1);
        // With the screen gone the path is not copied and no folder is revealed; only the file is
        // left.
        QCOMPARE(Clipboard::text(), QStringLiteral("before"));
        QVERIFY(reveal->revealed.isEmpty());
    }

    // Each row gives the server's reply and status, the message the user must see and the text the
    // clipboard must then hold. "before" in the last column means that the clipboard stays
    // untouched.
    void uploadAnswers_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("snack");
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("id") << QByteArray(R"({"id": "diag-42"})") << 200
                            << "Диагностика отправлена, ID скопирован: diag-42" << "diag-42";
        // An id sent as a JSON number is accepted and turned into text, so 77 is copied as "77".
        QTest::newRow("numeric id") << QByteArray(R"({"id": 77})") << 200 << "Диагностика отправлена, ID скопирован: 77"
                                    << "77";
        // Success without an id: the message drops the id part and nothing is copied.
        QTest::newRow("no id") << QByteArray(R"({"ok": true})") << 200 << "Диагностика отправлена" << "before";
        // A failed upload is presented as saved for later sending, and is still logged as a
        // failure.
        QTest::newRow("server error") << QByteArray(R"({"error": "diagnostics_save_failed"})") << 500
                                      << "Диагностика сохранена и будет отправлена после восстановления сети."
                                      << "before";
    }
    void uploadAnswers()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QString, snack);
        QFETCH(QString, clipboard);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("POST", "/api/diagnostics", {FakeReply::text(reply, "application/json", status)});
        Clipboard::setText(QStringLiteral("before"));
        SupportShown shown;
        SupportScreen &screen = *shown.screen;
        supportTap(&screen, "support-upload");
        QVERIFY(screen.isUploading());
        QCOMPARE(supportLabel(&screen, "support-upload-title"), QStringLiteral("Отправляю диагностику..."));
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isUploading(), 30000);
        QCOMPARE(supportSnack(&screen), snack);
        QCOMPARE(Clipboard::text(), clipboard);
        QCOMPARE(loggedEvents(QStringLiteral("diagnostics.upload.failed")).size(), status == 200 ? 0 : 1);
        // Only the server error row goes on. It checks how long the message stays, using a delay
        // scale of 0.01 that turns 5 seconds into 50 milliseconds. A second upload is needed
        // because the first bar was created before the scale was set.
        if (status != 200) {
            // Shown for 5 seconds.
            Clock::setDelayScaleForTesting(0.01);
            // Taken as the upload ends: the bar may be gone by the time the
            // wait below looks again.
            QPointer<QWidget> bar;
            bool taken = false;
            // Stays at -1 when the bar has no timer, so the comparison with 50 fails clearly.
            int shownForMs = -1;
            // The context is the test object, which outlives this function, while the lambda
            // refers to local variables. The connection is therefore kept and cut explicitly once
            // the upload has ended.
            const auto taking = connect(&screen, &SupportScreen::stateChanged, this, [&] {
                // Skips changes made while the upload is running, and those after the bar has been
                // caught. If no bar exists yet, the next change tries again.
                if (screen.isUploading() || taken)
                    return;
                bar = screen.window()->findChild<QWidget *>(QStringLiteral("snackBar"));
                taken = !bar.isNull();
                if (const auto *timer = bar ? bar->findChild<QTimer *>() : nullptr)
                    shownForMs = timer->interval();
            });
            supportTap(&screen, "support-upload");
            QTRY_VERIFY_WITH_TIMEOUT(!screen.isUploading(), 30000);
            disconnect(taking);
            QVERIFY(taken);
            // 5000 ms times 0.01.
            QCOMPARE(shownForMs, 50);
            // The QPointer becomes null when the bar is deleted, so both a hidden bar and a
            // deleted one count as gone.
            QTRY_VERIFY_WITH_TIMEOUT(!bar || !bar->isVisible(), 20000);
        }
    }
};

VELINOR_TEST(TstSupportScreen)
#include "tst_support_screen.moc"
