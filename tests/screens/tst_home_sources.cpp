/*
 * Drives the home screen's connection-source strip, its add dialog, its picker and its private tab
 * through real widgets, with a test bench standing behind them for the API, the engine and the
 * secret store. A test first puts sources or a private subscription in place, then calls show(),
 * which loads the profile and builds the strip, and after that clicks and waits for the effect.
 * Results are read from four sides: what the widgets show, the screen's state, the stored values
 * with their read and write counts, and the logged connect events with the engine runs. The
 * connection service is a process-wide singleton, so both the tests and the screen follow its
 * active source. Most effects arrive asynchronously, so a check that something did not happen
 * needs a settled point first.
 */
#include "core/async_tasks.h"
#include "core/app_paths.h"
#include "core/clock.h"
#include "screens/profile/connection_sources_card.h"
#include "screens/vpn/connection_source_views.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/external_connection_service.h"
#include "support/await.h"
#include "support/home_fixture.h"
#include "support/in_memory_secret_store.h"
#include "support/test_runner.h"
#include "widgets/routing_paint.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

namespace {

// Taken from the service's own constants, so that preparing, failing and counting in the fake
// store address the same entries the service uses.
const QString kSourcesStoreKey = QString::fromLatin1(ExternalConnectionService::kSourcesKey);
const QString kActiveStoreKey = QString::fromLatin1(ExternalConnectionService::kActiveKey);

// The environment variable picks the folder; when it is unset or empty, a folder beside the test
// binary is used. The folder is created here because saving an image does not create missing
// directories.
QString sourcesShotPath(const QString &name)
{
    QString folder = qEnvironmentVariable("VELINOR_TEST_SHOTS");
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return QDir(folder).filePath(name);
}

// The private source of the trial account: a subscription of two loopback servers.
void givePrivateSource(HomeFixture &home)
{
    // Call this before show(), so that the profile the screen loads already carries the link. The
    // two servers served here are the 2 that the private-tab tests expect as bootstrapLinkCount.
    const QString url = home.bench.serveSubscription(
        QStringLiteral("private-nl"),
        {OrchestratorBench::link(QStringLiteral("127.0.0.6")), OrchestratorBench::link(QStringLiteral("127.0.0.7"), 8443)});
    home.profile["subscription"]["private_nl_available"] = true;
    home.profile["subscription"]["private_nl_link"] = url.toStdString();
}

// The index fixes both the id and the port: index 1 gives id "5001" and port 1001, and the picker
// tests find the tile by that id. Without a name it becomes "Резерв 1". The creation time is
// constant, so the stored JSON is the same on every run.
ExternalConnectionSource keysSource(int index, const QString &name = QString())
{
    ExternalConnectionSource source;
    source.id = QString::number(5000 + index);
    source.name = name.isEmpty() ? QStringLiteral("Резерв %1").arg(index) : name;
    source.kind = ExternalConnectionKind::keys;
    source.secret = OrchestratorBench::link(QStringLiteral("127.0.0.8"), 1000 + index);
    source.createdAt = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    return source;
}

// Writes the list straight into the fake store, past the service and its checks, so it belongs
// before show(). An empty list is stored as "[]", which is not the same as leaving the key absent.
void storeSources(HomeFixture &home, const QList<ExternalConnectionSource> &sources)
{
    Json list = Json::array();
    for (const ExternalConnectionSource &source : sources)
        list.push_back(source.toJson());
    home.bench.home.secrets->values.insert(kSourcesStoreKey, QString::fromUtf8(json::dumpCompact(list)));
}

// Searches the whole home window by object name. The result is null when the window is gone or has
// no such child of type T.
template <typename T> T *homeChild(const HomeFixture &home, const QString &name)
{
    return home.window ? home.window->findChild<T *>(name) : nullptr;
}

// Types `text` at the cursor (QTest::keyClicks takes Latin-1 only).
void typeText(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->insert(text);
}

// Pastes `text` from the clipboard into `edit`, as a user would.
void pasteInto(QLineEdit *edit, const QString &text)
{
    // Goes through the clipboard and the paste shortcut instead of setText(), so the field's own
    // paste handling runs. Selecting everything first makes the paste replace the old text rather
    // than add to it.
    QGuiApplication::clipboard()->setText(text);
    edit->setFocus();
    edit->selectAll();
    QTest::keySequence(edit, QKeySequence::Paste);
}

// The home screen, shown and settled, with the source strip in a window of its own.
struct SourcesHome {
    // Members are destroyed in reverse order, so the strip goes before the fixture whose state
    // built it. The destructor's body, with its wait, runs before either.
    HomeFixture home;
    std::unique_ptr<QWidget> strip;

    // Done on construction so that it comes before any subscription a test serves or fetches.
    SourcesHome() { home.trustTestCa(); }
    // The screen's pending secure-store reads finish before the services go.
    ~SourcesHome()
    {
        // Being in the destructor, this wait also runs when a failed check has returned early from
        // the test. A timeout is recorded as a failure and the teardown still goes on.
        if (!QTest::qWaitFor([] { return !fakeSecretStoresBusy(); }, 30000))
            QTest::qFail("a secure-store read was still waiting when the test ended", __FILE__, __LINE__);
    }

    // Reports trouble through its result, so callers wrap it in QVERIFY. The strip is null until
    // this succeeds, and stripChild() and both open functions depend on it.
    bool show()
    {
        if (!home.bench.api || !home.show())
            return false;
        VpnScreenState &state = *home.state();
        // The administrator flag is an optional: this waits until the check has answered,
        // whichever way, and not for the answer to be yes.
        if (!QTest::qWaitFor([&state] { return !state._userLoading && state._isRunningAsAdministrator; }, 20000))
            return false;
        // The builder hands over a raw pointer and the unique_ptr takes ownership. A test that
        // closes the screen early resets the strip itself first.
        strip.reset(state._buildConnectionSourceStrip());
        strip->resize(720, strip->sizeHint().height());
        strip->show();
        return true;
    }
    VpnScreenState &state() const { return *home.state(); }
    template <typename T> T *stripChild(const QString &name) const { return strip->findChild<T *>(name); }
    // The button sits in the strip but the dialog is looked up under the home window, anew on each
    // poll, since the click need not create it at once. The wait's result is dropped: if no dialog
    // turns up the pointer stays null, which the callers check. They keep it in a QPointer because
    // a closed dialog is deleted, and that is how they detect the closing.
    AddConnectionSourceDialog *openAddDialog()
    {
        stripChild<QAbstractButton>(QStringLiteral("home-connection-source-add"))->click();
        AddConnectionSourceDialog *dialog = nullptr;
        (void)QTest::qWaitFor([&] {
            dialog = homeChild<AddConnectionSourceDialog>(home, QStringLiteral("home-external-source-dialog"));
            return dialog && dialog->isVisible();
        });
        return dialog;
    }
    // Clicking a disabled button does nothing, so the picker would simply not appear without the
    // wait for the enabled state. A button that stays disabled gives null, as does a picker that
    // is not found.
    ConnectionSourcePickerDialog *openPicker()
    {
        // Enabled once the screen has drawn the settled state.
        if (!QTest::qWaitFor([this] { return stripChild<QAbstractButton>(QStringLiteral("home-connection-source-select"))->isEnabled(); }))
            return nullptr;
        stripChild<QAbstractButton>(QStringLiteral("home-connection-source-select"))->click();
        ConnectionSourcePickerDialog *dialog = nullptr;
        (void)QTest::qWaitFor([&] {
            dialog = homeChild<ConnectionSourcePickerDialog>(home, QStringLiteral("connection-source-picker"));
            return dialog && dialog->isVisible();
        });
        return dialog;
    }
};

// After a source change that leaves the VPN off: once the change's loads
// are over (each waits on the store, none on anything else), no connect or
// reconnect has started and the first engine is the only one.
void expectNoReconnect(const SourcesHome &f)
{
    // The wait has to come first: checked too early, the absence of a reconnect would prove
    // nothing. A failure in here returns from this helper alone, so a caller with further steps
    // must look at currentTestFailed() itself.
    QTRY_VERIFY(!fakeSecretStoresBusy());
    QVERIFY(!f.state()._reconnectInFlight);
    // The single press is the test's own _doConnect(), so this helper fits only tests that
    // connected exactly once. The engine count of 1 below rests on the same condition.
    QCOMPARE(HomeFixture::connectPhases().count(QStringLiteral("start_pressed")), 1);
    QCOMPARE(f.home.bench.vpn.currentStatus(), VpnStatus::disconnected);
    QCOMPARE(f.home.bench.enginePids().size(), 1);
}

} // namespace

// Each test builds a SourcesHome of its own, while the connection service and the clock are shared
// by the whole process. cleanup() puts the clock back after each test and each data row.
class TstHomeSources : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // When this check fails, Qt Test runs none of the test functions, so missing certificates show
    // up as one clear failure.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    // The service's refusals stand under the text field; the dialog stays open
    // with what was typed and nothing is stored.
    void addDialogRefusals_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("secret");
        // How many sources are stored beforehand. The private source comes on top of them in every
        // row.
        QTest::addColumn<int>("saved");
        QTest::addColumn<bool>("storeFails");
        QTest::addColumn<QString>("error");
        const QString link = OrchestratorBench::link();
        // The name is three spaces and not an empty string: whitespace alone must not count as a
        // name.
        QTest::newRow("blank name") << "   " << link << 0 << false << "Название должно быть от 1 до 40 символов.";
        // One character more than 65536, with a good name, so that the size is what gets refused.
        QTest::newRow("65537 characters") << "Большой" << QString(65537, QLatin1Char('k')) << 0 << false
                                          << "Ссылка или ключ имеют неверный размер.";
        QTest::newRow("plain http") << "Сайт" << "http://x" << 0 << false
                                    << "Нужна HTTPS-ссылка подписки или ключ VLESS, Shadowsocks либо Hysteria2.";
        // Nine stored sources and the private one make ten, so this valid link would be the
        // eleventh.
        QTest::newRow("eleventh with the private one") << "Ещё" << link << 9 << false
                                                       << "Можно сохранить не больше 10 источников.";
        // Name and link are both acceptable here; the refusal comes from the failing write alone
        // and shows the general message.
        QTest::newRow("store refuses the write") << "Мой" << link << 0 << true
                                                 << "Не удалось добавить источник. Отключи VPN и попробуй ещё раз.";
    }
    void addDialogRefusals()
    {
        QFETCH(QString, name);
        QFETCH(QString, secret);
        QFETCH(int, saved);
        QFETCH(bool, storeFails);
        QFETCH(QString, error);
        SourcesHome f;
        givePrivateSource(f.home);
        QList<ExternalConnectionSource> stored;
        for (int i = 0; i < saved; ++i)
            stored << keysSource(i);
        storeSources(f.home, stored);
        QVERIFY(f.show());
        // The private source has to be known before the dialog is used. In the row with nine
        // stored sources it is the tenth; without it the new source would still fit and no refusal
        // would come.
        QTRY_VERIFY(ExternalConnectionService::instance().managedPrivateSource());
        if (storeFails) {
            // Switched on only after start-up, and for the sources key alone, so that just the
            // write of the new source fails.
            f.home.bench.home.secrets->failing = FailingSecretStore::Write;
            f.home.bench.home.secrets->failingKeys = {kSourcesStoreKey};
        }
        // The exact stored text, "[]" when nothing was saved. It is compared again after the
        // refusal, which catches a rewrite that keeps the number of sources but changes their
        // contents.
        const QString before = f.home.bench.home.secrets->values.value(kSourcesStoreKey);

        QPointer<AddConnectionSourceDialog> dialog = f.openAddDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("home-external-source-note"))->text(),
                 QStringLiteral("Данные хранятся только в защищённом хранилище устройства."));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("home-external-source-intro"))->text(),
                 QStringLiteral("Вставь HTTPS-ссылку подписки или ключи VLESS, Shadowsocks, Hysteria2."));
        auto *nameField = dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-name"));
        typeText(nameField, name);
        pasteInto(dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-secret")), secret);
        dialog->findChild<QPushButton *>(QStringLiteral("home-external-source-save"))->click();

        // The service answers asynchronously, so the error is waited for. Once it is there, the
        // following checks can read the dialog directly.
        QTRY_COMPARE(dialog->errorText(), error);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->findChild<QLabel *>(QStringLiteral("home-external-source-error"))->isVisible());
        QCOMPARE(dialog->name(), name);
        QCOMPARE(dialog->secret(), secret);
        QCOMPARE(f.home.bench.home.secrets->values.value(kSourcesStoreKey), before);
        QVERIFY(!f.state()._externalSource);
        // One row is enough for a picture of the error state; the others would overwrite the same
        // file.
        if (QByteArray(QTest::currentDataTag()) == "plain http")
            QVERIFY(dialog->grab().save(sourcesShotPath(QStringLiteral("add_source_error.png"))));
        dialog->reject();
        QTRY_VERIFY(!dialog);
    }

    // A double click saves one source; the screen then loads it as the active
    // source. Pasted line breaks reach the service, hidden or shown.
    void addSavesOnceWithLineBreaks_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("hidden") << false;
        QTest::newRow("shown") << true;
    }
    void addSavesOnceWithLineBreaks()
    {
        QFETCH(bool, shown);
        SourcesHome f;
        QVERIFY(f.show());
        QPointer<AddConnectionSourceDialog> dialog = f.openAddDialog();
        QVERIFY(dialog);
        const QString first = OrchestratorBench::link(QStringLiteral("127.0.0.8"), 1001);
        const QString second = OrchestratorBench::link(QStringLiteral("127.0.0.8"), 1002);
        // The text is " A\r\nB\r\n" for links A and B. The dialog keeps the outer space and the
        // last break, while the stored secret must be "A\r\nB", or "A\nB" when the field was
        // shown.
        const QString pasted = QStringLiteral(" ") + first + QStringLiteral("\r\n") + second + QStringLiteral("\r\n");
        typeText(dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-name")),
                         QStringLiteral("Два ключа"));
        pasteInto(dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-secret")), pasted);
        // A multi-line editor keeps lines, not their CR.
        const QString lineBreak = shown ? QStringLiteral("\n") : QStringLiteral("\r\n");
        // Toggled after the paste, so the text is carried over from the hidden field to the
        // visible editor, and its breaks must survive that move.
        if (shown)
            dialog->findChild<QAbstractButton *>(QStringLiteral("home-external-source-secret-toggle"))->click();
        QCOMPARE(dialog->secret(), QString(pasted).replace(QStringLiteral("\r\n"), lineBreak));

        auto *save = dialog->findChild<QPushButton *>(QStringLiteral("home-external-source-save"));
        // A double click and then one more click, with no wait for the save between them. They
        // must still end in a single save.
        QTest::mouseDClick(save, Qt::LeftButton);
        save->click();
        QTRY_VERIFY(!dialog);

        const QList<ExternalConnectionSource> sources = awaitValue(ExternalConnectionService::instance().loadSources());
        QCOMPARE(sources.size(), 1);
        // The list size alone would not reveal a second save that wrote the same list again, so
        // the writes are counted as well.
        QCOMPARE(f.home.bench.home.secrets->writes.value(kSourcesStoreKey), 1);
        QCOMPARE(sources[0].secret, first + lineBreak + second);
        // Two links parsed from one secret show that the break between them was kept as a
        // separator.
        QCOMPARE(sources[0].bootstrapLinks().size(), 2);
        QTRY_COMPARE(f.state()._externalEndpoints.size(), 2);
        QCOMPARE(f.state()._externalSource->id, sources[0].id);
        QTRY_COMPARE(f.stripChild<routing_paint::ElidedLabel>(QStringLiteral("home-connection-source-caption"))->fullText(),
                     QStringLiteral("Ключи · 2 входа · Сменить"));
    }

    // "Отмена" closes the dialog without reloading anything.
    void addCancelledLoadsNothing()
    {
        SourcesHome f;
        QVERIFY(f.show());
        // The start-up reads the active source twice: the stored one, and
        // again once the profile (without a private source) is in.
        QTRY_VERIFY(f.home.bench.home.secrets->reads.value(kActiveStoreKey) >= 2 && !fakeSecretStoresBusy());
        // Taken once start-up has settled. A baseline read earlier would let the late second
        // start-up read look like a reload caused by the cancel.
        const int reads = f.home.bench.home.secrets->reads.value(kActiveStoreKey);
        QPointer<AddConnectionSourceDialog> dialog = f.openAddDialog();
        QVERIFY(dialog);
        typeText(dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-name")), QStringLiteral("x"));
        dialog->findChild<QPushButton *>(QStringLiteral("home-external-source-cancel"))->click();
        // The screen has its answer before the dialog goes; a load it started
        // then is waiting on the store.
        QTRY_VERIFY(!dialog);
        QTRY_VERIFY(!fakeSecretStoresBusy());
        QCOMPARE(f.home.bench.home.secrets->reads.value(kActiveStoreKey), reads);
        // This test stores no list beforehand, so the key must be absent altogether; even an empty
        // list would mean that cancelling had written something.
        QVERIFY(!f.home.bench.home.secrets->values.contains(kSourcesStoreKey));
    }

    // Adding while connected: the note says so, the VPN goes down first, then
    // the source is saved and active; nothing connects again.
    void addWhileConnectedDisconnectsFirst()
    {
        SourcesHome f;
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        QVERIFY(awaitValue(state._doConnect()));
        // The connect call can finish before the screen has heard of the new status, hence the
        // wait.
        QTRY_COMPARE(state._status, VpnStatus::connected);
        QPointer<AddConnectionSourceDialog> dialog = f.openAddDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("home-external-source-note"))->text(),
                 QStringLiteral("При добавлении VPN отключится. Данные хранятся только на устройстве."));
        typeText(dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-name")), QStringLiteral("Мой"));
        pasteInto(dialog->findChild<QLineEdit *>(QStringLiteral("home-external-source-secret")), OrchestratorBench::link());
        dialog->findChild<QPushButton *>(QStringLiteral("home-external-source-save"))->click();
        // The dialog closes only after the VPN is down and the source is saved, so it gets longer
        // than the default wait.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, 20000);
        // Compared without waiting on purpose: the VPN must already be off at the moment the
        // dialog is gone.
        QCOMPARE(f.home.bench.vpn.currentStatus(), VpnStatus::disconnected);
        QTRY_VERIFY(state._externalSource && state._externalSource->name == QStringLiteral("Мой"));
        expectNoReconnect(f);
    }

    // The private tab while connected: down, the private source, up again on
    // its catalogue (a second engine run with the private servers' links).
    // While the private source is active only the tabs are shown.
    void privateTabReconnects()
    {
        SourcesHome f;
        givePrivateSource(f.home);
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        QTRY_VERIFY(ExternalConnectionService::instance().managedPrivateSource());
        auto *tabs = f.strip->findChild<PrivateConnectionTabs *>();
        QTRY_VERIFY(tabs->isVisible());
        QVERIFY(tabs->sharedSelected() && !tabs->privateSelected());
        QVERIFY(awaitValue(state._doConnect()));
        QTRY_COMPARE(state._status, VpnStatus::connected);

        // The chip has to be enabled again after the connect, as a click on a disabled one is
        // ignored.
        QTRY_VERIFY(tabs->privateChip()->isEnabled());
        tabs->privateChip()->click();
        // Waits for the new source and for the end of the whole action, reconnect included. That
        // is why the status, the engine runs and the events below are compared directly.
        QTRY_VERIFY_WITH_TIMEOUT(state._isPrivateSource() && !state._sourceActionInFlight, 30000);
        QCOMPARE(state._status, VpnStatus::connected);
        // One engine run from the test's own connect and one from the switch.
        QCOMPARE(f.home.bench.enginePids().size(), 2);
        const QList<Json> requested = loggedEventData(QStringLiteral("vpn.connect.requested"));
        QCOMPARE(requested.size(), 2);
        QCOMPARE(requested[1]["bootstrapLinkCount"], Json(2));
        QCOMPARE(requested[1]["server"]["tag"], Json("MOBILE_RESCUE"));
        QCOMPARE(state._selectedServer->serverTag, QStringLiteral("MOBILE_RESCUE"));

        QTRY_VERIFY(tabs->privateSelected());
        QVERIFY(!tabs->sharedSelected());
        QVERIFY(tabs->isVisible());
        QVERIFY(!f.stripChild<QWidget>(QStringLiteral("home-connection-source-body"))->isVisible());
        // A child normally appears together with its parent unless it was hidden explicitly.
        // Putting the controls under a shown parent therefore makes isHidden() prove that they
        // were hidden on purpose. The local parent also owns and deletes them.
        QWidget header;
        QWidget *compact = state._buildCompactConnectionSourceControls();
        compact->setParent(&header);
        header.show();
        QVERIFY(compact->isHidden());
        // The tab in use again does nothing.
        tabs->privateChip()->click();
        // Checked right after the click: an action that starts sets this flag at once, as the
        // refresh test relies on too.
        QVERIFY(!state._sourceActionInFlight);
    }

    // The private tab chosen while connected and the screen left at once: the
    // switch still ends connected on the private source's servers.
    void privateTabReconnectOutlivesScreen()
    {
        SourcesHome f;
        givePrivateSource(f.home);
        QVERIFY(f.show());
        // Watches the state without owning it: it must still be alive just after the screen
        // closes, and must be gone once the switch is over.
        QPointer<VpnScreenState> state(&f.state());
        QTRY_VERIFY(ExternalConnectionService::instance().managedPrivateSource());
        const QString privateId = ExternalConnectionService::instance().managedPrivateSource()->id;
        QVERIFY(awaitValue(state->_doConnect()));
        QTRY_COMPARE(state->_status, VpnStatus::connected);

        // Starts the switch and lets it run without anyone awaiting it. The strip and then the
        // screen are closed while it is under way, so the reconnect has to finish with no widgets
        // left.
        detachLogged(state->_selectPrivateTab(privateId), "test.private_tab");
        f.strip.reset();
        f.home.closeScreen();
        QVERIFY(state);
        // Both conditions are needed: the status could still be the old connection's, and the
        // second request alone does not show that it succeeded.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return loggedEventData(QStringLiteral("vpn.connect.requested")).size() == 2
                    && f.home.bench.vpn.currentStatus() == VpnStatus::connected;
            },
            30000));
        QTRY_VERIFY_WITH_TIMEOUT(!state, 20000);
        const QList<Json> requested = loggedEventData(QStringLiteral("vpn.connect.requested"));
        QCOMPARE(requested[1]["bootstrapLinkCount"], Json(2));
        QCOMPARE(ExternalConnectionService::instance().activeSource.value()->id, privateId);
    }

    // The picker while connected switches and leaves the VPN off.
    void pickerSwitchLeavesDisconnected()
    {
        SourcesHome f;
        // Markup in a name must appear literally, so the tile and the strip are both checked for
        // the plain text format and for the unchanged text.
        const QString htmlName = QStringLiteral("<img src=\"/etc/hosts\"><b>Мой</b>");
        storeSources(f.home, {keysSource(1, htmlName)});
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        QVERIFY(awaitValue(state._doConnect()));
        QTRY_COMPARE(state._status, VpnStatus::connected);

        QPointer<ConnectionSourcePickerDialog> picker = f.openPicker();
        QVERIFY(picker);
        QCOMPARE(picker->findChild<QLabel *>(QStringLiteral("connection-source-picker-intro"))->text(),
                 QStringLiteral("При смене источника VPN отключится. Затем подключись к выбранному источнику."));
        auto *own = picker->findChild<ConnectionSourceTile *>(QStringLiteral("connection-source-option-velinor"));
        auto *option = picker->findChild<ConnectionSourceTile *>(QStringLiteral("connection-source-option-5001"));
        QVERIFY(own && option);
        // No active source was stored, so the account's own entry is the selected one at first.
        QVERIFY(own->isSelected() && !option->isSelected());
        QCOMPARE(option->subtitle(), QStringLiteral("Сохранённые ключи"));
        auto *title = option->findChild<QLabel *>(QStringLiteral("sourceTitle"));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QCOMPARE(title->text(), htmlName);
        QVERIFY(!picker->findChild<QLabel *>(QStringLiteral("connection-source-picker-empty")));
        QVERIFY(picker->grab().save(sourcesShotPath(QStringLiteral("source_picker.png"))));

        QTest::mouseClick(option, Qt::LeftButton);
        QTRY_VERIFY(!picker);
        QTRY_VERIFY_WITH_TIMEOUT(!state._sourceActionInFlight, 20000);
        QCOMPARE(f.home.snackText(), QStringLiteral("Источник выбран. Нажми подключение, чтобы включить VPN."));
        QCOMPARE(f.home.bench.vpn.currentStatus(), VpnStatus::disconnected);
        QTRY_COMPARE(state._externalSource->id, QStringLiteral("5001"));
        QTRY_COMPARE(state._externalEndpoints.size(), 1);
        expectNoReconnect(f);
        // A failure inside the helper does not leave this test by itself, so it stops here.
        if (QTest::currentTestFailed())
            return;
        auto *stripTitle = f.stripChild<routing_paint::ElidedLabel>(QStringLiteral("home-connection-source-title"));
        QCOMPARE(stripTitle->textFormat(), Qt::PlainText);
        QCOMPARE(stripTitle->fullText(), QStringLiteral("Источник: ") + htmlName + QStringLiteral(" ▾"));
        QVERIFY(f.strip->grab().save(sourcesShotPath(QStringLiteral("source_strip.png"))));

        // The active option again: nothing happens.
        picker = f.openPicker();
        QVERIFY(picker);
        QTest::mouseClick(picker->findChild<ConnectionSourceTile *>(QStringLiteral("connection-source-option-5001")),
                          Qt::LeftButton);
        QTRY_VERIFY(!picker);
        QVERIFY(!state._sourceActionInFlight);
    }

    // With the orchestrator in error the tab refuses (it wants the VPN down),
    // the picker goes ahead.
    void statusErrorTabFailsPickerGoesAhead()
    {
        SourcesHome f;
        givePrivateSource(f.home);
        storeSources(f.home, {keysSource(2)});
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        QTRY_VERIFY(ExternalConnectionService::instance().managedPrivateSource());
        // Publishes the error status directly, so no engine has to be run into a real failure.
        f.home.bench.vpn._syncBackendAcceptedStatus(VpnStatus::error, QStringLiteral("test"));
        QTRY_COMPARE(state._status, VpnStatus::error);

        auto *tabs = f.strip->findChild<PrivateConnectionTabs *>();
        QTRY_VERIFY(tabs->isVisible() && tabs->privateChip()->isEnabled());
        tabs->privateChip()->click();
        QTRY_COMPARE(f.home.snackText(), QStringLiteral("Не удалось переключить вкладку. Попробуй ещё раз."));
        QTRY_VERIFY(!state._sourceActionInFlight);
        // The refused tab must leave the selection as it was: still no external source.
        QVERIFY(!state._externalSource);

        QPointer<ConnectionSourcePickerDialog> picker = f.openPicker();
        QVERIFY(picker);
        QTest::mouseClick(picker->findChild<ConnectionSourceTile *>(QStringLiteral("connection-source-option-5002")),
                          Qt::LeftButton);
        QTRY_COMPARE(f.home.snackText(), QStringLiteral("Источник выбран. Нажми подключение, чтобы включить VPN."));
        QTRY_VERIFY(state._externalSource && state._externalSource->id == QStringLiteral("5002"));
    }

    // Two refreshes in a row, announce false then true: one fetch and no
    // count message. The strip's refresh reports its outcome; a failed fetch
    // keeps the servers and shows the error on the strip.
    void refreshes()
    {
        SourcesHome f;
        const QString url = f.home.bench.serveSubscription(
            QStringLiteral("own"), {OrchestratorBench::link(QStringLiteral("127.0.0.8"), 2001),
                                    OrchestratorBench::link(QStringLiteral("127.0.0.8"), 2002)});
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        // Added through the service and not the dialog; the screen picks the new source up by
        // following the service.
        awaitValue(ExternalConnectionService::instance().add(QStringLiteral("Подписка"), url));
        // The first load must be over before the baseline below is taken, otherwise its fetch
        // could be counted as one of the refreshes.
        QTRY_VERIFY(state._externalSource && state._externalEndpoints.size() == 2 && !state._externalCatalogLoading);
        const int fetches = f.home.bench.api->count(QStringLiteral("/sub/own"));

        // Both tasks start running when they are called, so the second finds the first still under
        // way and shares its fetch. Awaiting the first before starting the second would give two
        // fetches.
        QCoro::Task<QList<ExternalConnectionEndpoint>> quiet = state._refreshExternalCatalog(false);
        QCoro::Task<QList<ExternalConnectionEndpoint>> announced = state._refreshExternalCatalog(true);
        QCOMPARE(awaitValue(std::move(quiet)).size(), 2);
        QCOMPARE(awaitValue(std::move(announced)).size(), 2);
        QCOMPARE(f.home.bench.api->count(QStringLiteral("/sub/own")), fetches + 1);
        // A refresh shows its count before it ends.
        QVERIFY(!f.home.snackText().startsWith(QStringLiteral("Загружено входов: ")));

        auto *refresh = f.stripChild<SourceRefreshButton>(QStringLiteral("home-connection-source-refresh"));
        refresh->click();
        QVERIFY(state._sourceActionInFlight);
        QTRY_COMPARE(f.home.snackText(), QStringLiteral("Источник подключения обновлён"));
        QTRY_VERIFY(!refresh->isBusy());
        QCOMPARE(f.home.bench.api->count(QStringLiteral("/sub/own")), fetches + 2);

        FakeReply slowFailure = FakeReply::error(500);
        // The delay keeps the refresh running long enough for the polling check to see the busy
        // button.
        slowFailure.delay = std::chrono::milliseconds(300);
        f.home.bench.api->script("GET", QStringLiteral("/sub/own"), {slowFailure});
        refresh->click();
        // The spinner stands in for the icon while the fetch runs.
        QTRY_VERIFY(refresh->isBusy() && !refresh->isEnabled());
        QTRY_COMPARE(f.home.snackText(), QStringLiteral("Не удалось обновить источник. Проверь сеть и ссылку."));
        QCOMPARE(f.home.snackTone(), QStringLiteral("warning"));
        QTRY_VERIFY(!state._sourceActionInFlight);
        // The two servers from the last good fetch must survive the failed one.
        QCOMPARE(state._externalEndpoints.size(), 2);
        QTRY_COMPARE(f.stripChild<routing_paint::ElidedLabel>(QStringLiteral("home-connection-source-caption"))->fullText(),
                     QStringLiteral("Не удалось загрузить серверы. Проверь сеть и обнови ещё раз."));

        // The account's own subscription refreshes the profile.
        awaitValue(ExternalConnectionService::instance().setActive(std::nullopt));
        QTRY_VERIFY(!state._externalSource);
        // Counted after the switch back to the account's subscription, so the one further request
        // belongs to the refresh.
        const int profiles = f.home.bench.api->count(QStringLiteral("/api/me"));
        refresh->click();
        QTRY_COMPARE(f.home.snackText(), QStringLiteral("Источник подключения обновлён"));
        QCOMPARE(f.home.bench.api->count(QStringLiteral("/api/me")), profiles + 1);
        QTRY_COMPARE(f.stripChild<routing_paint::ElidedLabel>(QStringLiteral("home-connection-source-caption"))->fullText(),
                     QStringLiteral("Основная подписка · Сменить"));
    }
};

// The moc output is included after this line because the Q_OBJECT class is defined in a .cpp file
// and not in a header.
VELINOR_TEST(TstHomeSources)
#include "tst_home_sources.moc"
