#include "app/routes.h"
#include "core/async_tasks.h"
#include "core/app_paths.h"
#include "core/router.h"
#include "screens/routing/application_picker.h"
#include "screens/routing/routing_controls.h"
#include "screens/routing/routing_screen.h"
#include "services/routing_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"
#include "widgets/bottom_sheet.h"
#include "widgets/main_shell.h"
#include "widgets/routing_paint.h"
#include "widgets/routing_preset_card.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QImage>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <memory>

using application_picker::RouteActionButton;
using application_picker::RunningAppTile;

namespace {

CustomRoutingRule rule(const QString &value, CustomRoutingType type, CustomRoutingTarget target)
{
    return CustomRoutingRule(value, type, target);
}

CustomRoutingRule domain(const QString &value, CustomRoutingType type = CustomRoutingType::proxy)
{
    return rule(value, type, CustomRoutingTarget::domain);
}

QStringList values(const QList<CustomRoutingRule> &rules)
{
    QStringList out;
    for (const CustomRoutingRule &r : rules)
        out << r.value;
    return out;
}

QList<CustomRoutingRule> storedRules() { return awaitValue(RoutingService::loadRules()); }

// The tasks the routing screen let go while a row watched.
QStringList g_routingDetachedTasks;

// A process file system with one directory per named program.
class FakeProc {
public:
    explicit FakeProc(const QStringList &programs)
    {
        int pid = 100;
        for (const QString &program : programs) {
            const QString dir = _dir.filePath(QString::number(pid++));
            QDir().mkpath(dir);
            write(dir + QStringLiteral("/comm"), program.toUtf8() + '\n');
            write(dir + QStringLiteral("/cmdline"), program.toUtf8() + '\0');
        }
        RoutingService::setUseWindowsAppListingForTesting(false);
        RoutingService::setProcRootForTesting(_dir.path());
    }

private:
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QTemporaryDir _dir;
};

// Shows the screen at a size and waits for its first load and listing.
void showAt(RoutingScreen &screen, int width, int height = 900)
{
    screen.resize(width, height);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QTRY_VERIFY(!screen.isLoading());
    QTRY_VERIFY(!screen.appsLoading());
}

// A routing screen at 1200 wide over two saved domain rules, a.com then b.com,
// and the rules version it started from.
struct TwoDomainRules {
    TwoDomainRules()
    {
        awaitTask(RoutingService::saveRules({domain(QStringLiteral("a.com")), domain(QStringLiteral("b.com"))}));
        screen = std::make_unique<RoutingScreen>();
        showAt(*screen, 1200);
        versionBefore = RoutingService::customRulesVersionNotifier().value();
    }

    TestHome home;
    FakeProc proc{QStringList{}};
    std::unique_ptr<RoutingScreen> screen;
    int versionBefore = 0;
};

QRect geometryIn(const QWidget *widget, const QWidget *ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

template<typename T>
T *visibleChild(const QWidget &root, const QString &name)
{
    for (T *child : root.findChildren<T *>(name)) {
        if (child->isVisible())
            return child;
    }
    return nullptr;
}

// Widgets added to a shown page appear on the next pass of the event loop.
template<typename T>
T *shownChild(const QWidget &root, const QString &name)
{
    T *found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = visibleChild<T>(root, name)) != nullptr; }, 3000);
    return found;
}

QDialog *openDialog(const QWidget &root, const QString &name)
{
    for (QDialog *dialog : root.findChildren<QDialog *>(name)) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

void click(QWidget *root, const QString &name)
{
    QAbstractButton *button = shownChild<QAbstractButton>(*root, name);
    QVERIFY2(button, qPrintable(name));
    button->click();
}

application_picker::ApplicationPicker *pickerContent(const RoutingScreen &screen)
{
    BottomSheet *sheet = screen.applicationPicker();
    return sheet ? qobject_cast<application_picker::ApplicationPicker *>(sheet->content()) : nullptr;
}

RunningAppTile *tileFor(const QList<RunningAppTile *> &tiles, const QString &processName)
{
    for (RunningAppTile *tile : tiles) {
        if (tile->app().processName == processName)
            return tile;
    }
    return nullptr;
}

// The page's viewport: what the user sees of the page at a time.
QWidget *pageViewport(const RoutingScreen &screen)
{
    auto *page = visibleChild<QScrollArea>(screen, QStringLiteral("routingPage"));
    return page ? page->viewport() : nullptr;
}

// The titles of the page: the header's actions, the modes, the presets and their badges.
QStringList titleTexts()
{
    QStringList titles{QStringLiteral("Добавить приложение"), QStringLiteral("Spotify, Steam, chrome.exe"),
                       QStringLiteral("Домен или IP")};
    for (const ConnectionMode mode : {ConnectionMode::tun, ConnectionMode::systemProxy, ConnectionMode::proxy})
        titles << RoutingScreen::_modeTitle(mode);
    for (const RoutingPreset &preset : RoutingService::selectablePresets()) {
        const PresetSpec spec = PresetSpec::fromPreset(preset);
        titles << spec.title << spec.badge;
    }
    return titles;
}

// Collects the texts drawn cut with an ellipsis while it lives.
struct CutTexts {
    CutTexts()
    {
        screen_kit::setElisionObserverForTesting([this](const QString &text) { texts << text; });
    }
    ~CutTexts() { screen_kit::setElisionObserverForTesting(nullptr); }
    QStringList texts;
};

// A click that the window system delivers to `window`, as a user's: a window
// blocked by a modal dialog does not get it.
void clickThroughWindow(QWidget *window, QWidget *target)
{
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, target->mapTo(window, target->rect().center()));
}

// A routing screen filling a 1200 x 900 window of its own.
struct ScreenWindow {
    QWidget window;
    QVBoxLayout *column = new QVBoxLayout(&window);
    QPointer<RoutingScreen> screen = new RoutingScreen;

    ScreenWindow()
    {
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(screen);
        window.resize(1200, 900);
    }

    // Shown, exposed, loaded and painted.
    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window) && QTest::qWaitFor([this] { return !screen->isLoading(); })
               && settleForShot(&window);
    }
};

} // namespace

class TstRoutingScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:

    void routeShowsTheScreen()
    {
        TestHome home;
        const RouteDefinition *route = appRouter().findRoute(QStringLiteral("/routing"));
        QVERIFY(route);
        std::unique_ptr<QWidget> page(route->build({}));
        QVERIFY(qobject_cast<RoutingScreen *>(page.get()));
        QCOMPARE(page->objectName(), QStringLiteral("routingScreen"));
    }

    void panelsStandSideBySideFrom980_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("980 wide") << 980 << true;
        QTest::newRow("979 stacked") << 979 << false;
        QTest::newRow("1400 wide") << 1400 << true;
        QTest::newRow("480 stacked") << 480 << false;
    }
    void panelsStandSideBySideFrom980()
    {
        QFETCH(int, width);
        QFETCH(bool, wide);
        TestHome home;
        FakeProc proc({QStringLiteral("steam")});
        RoutingScreen screen;
        // Start on the other side of the breakpoint so the resize itself has to switch.
        showAt(screen, wide ? 700 : 1200);
        screen.resize(width, 900);
        QTRY_COMPARE(screen.isWideLayout(), wide);
        QWidget *rules = screen.rulesPanel();
        QWidget *apps = screen.appsPanel();
        QVERIFY(rules && apps);
        QTRY_VERIFY(rules->isVisible() && apps->isVisible());
        QVERIFY(settleForShot(&screen));
        const QRect r = geometryIn(rules, &screen);
        const QRect a = geometryIn(apps, &screen);
        if (wide) {
            QCOMPARE(a.top(), r.top());
            QVERIFY2(a.left() >= r.right() + 14, qPrintable(QStringLiteral("%1 %2").arg(a.left()).arg(r.right())));
            // Shared 5 : 6.
            QVERIFY(qAbs(r.width() * 6 - a.width() * 5) <= 6 * 2);
        } else {
            QVERIFY(a.top() > r.bottom());
            QCOMPARE(a.left(), r.left());
            QCOMPARE(apps->height(), 354);
            QCOMPARE(rules->height(), 230); // no rules yet
        }
    }

    // The routing screen inside a window of these widths (less the shell's
    // sidebar): nothing reaches past the viewport, fresh or after resizing,
    // and at 1180 no title is cut.
    void pageFitsTheViewport_data()
    {
        QTest::addColumn<QList<int>>("windowWidths");
        QTest::newRow("resized 1180, 800, 900, 1180") << QList<int>{1180, 800, 900, 1180};
        QTest::newRow("fresh 800") << QList<int>{800};
        QTest::newRow("fresh 900") << QList<int>{900};
        QTest::newRow("fresh 1180") << QList<int>{1180};
    }
    void pageFitsTheViewport()
    {
        QFETCH(QList<int>, windowWidths);
        TestHome home;
        FakeProc proc({QStringLiteral("steam"), QStringLiteral("spotify")});
        // With the warning of a mode other than tun on the page.
        awaitTask(RoutingService::setActiveMode(ConnectionMode::systemProxy));
        CutTexts cut;
        RoutingScreen screen;
        bool shown = false;
        for (const int windowWidth : windowWidths) {
            const int width = windowWidth - MainShell::kSidebarWidth;
            if (!shown) {
                showAt(screen, width, 760 - 56);
                shown = true;
            } else {
                screen.resize(width, 760 - 56);
            }
            const QString at = QStringLiteral("window %1").arg(windowWidth);
            QTRY_VERIFY2(pageViewport(screen), qPrintable(at));
            QWidget *viewport = pageViewport(screen);
            QTRY_COMPARE(widgetsOutside(viewport), QStringList());
            QVERIFY(visibleChild<QWidget>(screen, QStringLiteral("tunWarningAllTraffic")));
            auto *title = visibleChild<QLabel>(screen, QStringLiteral("routingTitle"));
            auto *header = visibleChild<QWidget>(screen, QStringLiteral("routingHeader"));
            QVERIFY(title && header);
            const QRect titleBox = geometryIn(title, viewport);
            for (const QString &name : {QStringLiteral("addApplicationButton"), QStringLiteral("addDomainButton")}) {
                auto *button = visibleChild<QWidget>(screen, name);
                QVERIFY2(button, qPrintable(name));
                const QRect box = geometryIn(button, viewport);
                QVERIFY2(viewport->rect().contains(box.topLeft()) && box.right() < viewport->width(),
                         qPrintable(at + QLatin1Char(' ') + name));
                QVERIFY2(!box.intersects(titleBox), qPrintable(at + QLatin1Char(' ') + name));
                if (header->width() >= RoutingScreen::kWideHeaderWidth)
                    QCOMPARE(button->width(), routing_controls::HeaderActionButton::kDefaultWidth);
                else
                    QCOMPARE(button->width(), header->width());
            }
            // Every preset keeps its mark at the end, inside the page.
            for (auto *tile : screen.findChildren<RoutingPresetQuickTile *>()) {
                if (tile->isVisible())
                    QVERIFY(geometryIn(tile, viewport).right() < viewport->width());
            }
            cut.texts.clear();
            const QImage image = screen.grab().toImage();
            image.save(AppPaths::join(qEnvironmentVariable("VELINOR_TEST_SHOTS", home.root()),
                                      QStringLiteral("routing_%1.png").arg(windowWidth)));
            if (windowWidth == 1180) {
                const QStringList titles = titleTexts();
                QStringList cutTitles;
                for (const QString &text : std::as_const(cut.texts)) {
                    if (titles.contains(text))
                        cutTitles << text;
                }
                QVERIFY2(cutTitles.isEmpty(), qPrintable(cutTitles.join(QLatin1Char('|'))));
            }
        }
    }

    // A tapped preset moves first and is built anew: the page stays where it
    // was and the new item has the focus.
    void presetTapKeepsTheScrollPosition()
    {
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, 560, 520);
        screen.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&screen));
        auto *page = visibleChild<QScrollArea>(screen, QStringLiteral("routingPage"));
        QVERIFY(page);
        const QList<RoutingPreset> presets = screen._orderedPresets();
        const QString id = presets.last().id;
        auto *tile = shownChild<RoutingPresetQuickTile>(screen, QStringLiteral("routingPresetQuickTile_") + id);
        QVERIFY(tile);
        page->ensureWidgetVisible(tile, 0, 40);
        const int before = page->verticalScrollBar()->value();
        QVERIFY(before > 0);
        QTest::mouseClick(tile, Qt::LeftButton);
        QTRY_COMPARE(screen.preset().id, id);
        QVERIFY(settleForShot(&screen)); // the page is rebuilt and the tiles have moved
        QCOMPARE(page->verticalScrollBar()->value(), before);
        QWidget *focused = QApplication::focusWidget();
        QVERIFY(focused);
        QCOMPARE(focused->objectName(), QStringLiteral("routingPresetQuickTile_") + id);
    }

    // The rule dialog's rows stand evenly apart and its chips are round pills.
    void ruleDialogLooksEven()
    {
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, 1200);
        click(&screen, QStringLiteral("addDomainButton"));
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog(screen, QStringLiteral("domainRuleDialog"))));
        QVERIFY(settleForShot(dialog));
        const QImage image = dialog->grab().toImage();
        image.save(AppPaths::join(qEnvironmentVariable("VELINOR_TEST_SHOTS", home.root()),
                                  QStringLiteral("rule_dialog.png")));
        auto *content = dialog->findChild<QWidget *>(QStringLiteral("dialogContent"));
        QVERIFY(content);
        QList<QWidget *> rows;
        for (QObject *child : content->children()) {
            if (auto *widget = qobject_cast<QWidget *>(child); widget && widget->isVisible())
                rows << widget;
        }
        std::sort(rows.begin(), rows.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
        QCOMPARE(rows.size(), 4); // caption, field, targets, routes
        // No row takes more height than it needs: nothing spare between them.
        for (QWidget *row : std::as_const(rows)) {
            const int needed = row->hasHeightForWidth() ? row->heightForWidth(row->width())
                                                        : std::max(row->sizeHint().height(), row->minimumHeight());
            QVERIFY2(row->height() <= needed, qPrintable(QStringLiteral("%1 > %2").arg(row->height()).arg(needed)));
        }
        QSet<int> gaps;
        for (int i = 1; i < rows.size(); ++i)
            gaps << rows[i]->y() - (rows[i - 1]->y() + rows[i - 1]->height());
        QCOMPARE(gaps.size(), 1);
        // A chip's corner shows the dialog behind it, its middle the chip.
        auto *chip = dialog->findChild<QPushButton *>(QStringLiteral("segmentChip_proxy"));
        QVERIFY(chip);
        const QPoint topLeft = chip->mapTo(dialog, QPoint(0, 0));
        const QColor corner = image.pixelColor(topLeft + QPoint(1, 1));
        const QColor middle = image.pixelColor(topLeft + QPoint(chip->width() / 2, 3));
        QVERIFY2(corner != middle, qPrintable(corner.name() + QLatin1Char(' ') + middle.name()));
        dialog->reject();
    }

    void domainDialogPutsTheRuleFirst()
    {
        TwoDomainRules fixture;
        RoutingScreen &screen = *fixture.screen;
        const int before = fixture.versionBefore;

        click(&screen, QStringLiteral("addDomainButton"));
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog(screen, QStringLiteral("domainRuleDialog"))));
        QPointer<QDialog> guard(dialog);
        dialog->findChild<QLineEdit *>(QStringLiteral("ruleValueField"))->setText(QStringLiteral("Example.COM "));
        click(dialog, QStringLiteral("segmentChip_direct"));
        click(dialog, QStringLiteral("dialogConfirm"));
        QTRY_VERIFY(!guard || !guard->isVisible());

        QCOMPARE(values(screen.rules()),
                 (QStringList{QStringLiteral("example.com"), QStringLiteral("a.com"), QStringLiteral("b.com")}));
        QCOMPARE(screen.rules().first().type, CustomRoutingType::direct);
        QCOMPARE(screen.rules().first().target, CustomRoutingTarget::domain);
        QCOMPARE(values(storedRules()), values(screen.rules()));
        QCOMPARE(RoutingService::customRulesVersionNotifier().value(), before + 1);

        // The same name again under "Блок" replaces the rule in its place.
        awaitTask(RoutingService::saveRules({domain(QStringLiteral("a.com")), domain(QStringLiteral("example.com"),
                                                                                       CustomRoutingType::direct)}));
        RoutingScreen second;
        showAt(second, 1200);
        click(&second, QStringLiteral("addRuleButton"));
        QTRY_VERIFY((dialog = openDialog(second, QStringLiteral("domainRuleDialog"))));
        dialog->findChild<QLineEdit *>(QStringLiteral("ruleValueField"))->setText(QStringLiteral(" EXAMPLE.com"));
        click(dialog, QStringLiteral("segmentChip_block"));
        click(dialog, QStringLiteral("dialogConfirm"));
        QTRY_COMPARE(storedRules().size(), 2);
        QCOMPARE(values(storedRules()), (QStringList{QStringLiteral("a.com"), QStringLiteral("example.com")}));
        QCOMPARE(storedRules()[1].type, CustomRoutingType::block);
    }

    // The domain dialog goes without its own buttons: "Домен или IP" then
    // opens a new one at the next click. While a dialog is open, the window
    // takes no click and no second dialog opens.
    void domainButtonOpensAgainAfterItsDialogWent_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << QStringLiteral("escape");
        QTest::newRow("closed as a window") << QStringLiteral("close");
        QTest::newRow("its screen replaced") << QStringLiteral("replace");
    }
    void domainButtonOpensAgainAfterItsDialogWent()
    {
        QFETCH(QString, how);
        TestHome home;
        FakeProc proc({});
        ScreenWindow shown;
        QVERIFY(shown.show());
        QWidget &window = shown.window;
        QVBoxLayout *column = shown.column;
        QPointer<RoutingScreen> &screen = shown.screen;
        const auto openDialogs = [&screen] {
            int open = 0;
            for (QDialog *dialog : screen->findChildren<QDialog *>(QStringLiteral("domainRuleDialog")))
                open += dialog->isVisible() ? 1 : 0;
            return open;
        };

        auto *button = shownChild<QAbstractButton>(*screen, QStringLiteral("addDomainButton"));
        QVERIFY(button);
        clickThroughWindow(&window, button);
        QTRY_COMPARE(openDialogs(), 1);
        QPointer<QDialog> first = openDialog(*screen, QStringLiteral("domainRuleDialog"));
        QVERIFY(first);
        clickThroughWindow(&window, button);
        QVERIFY(settleForShot(first));
        QCOMPARE(openDialogs(), 1);

        if (how == QLatin1String("escape")) {
            QTest::keyClick(first, Qt::Key_Escape);
        } else if (how == QLatin1String("close")) {
            first->close();
        } else {
            // As a navigation does: the page goes later, a new one takes its place.
            screen->hide();
            screen->deleteLater();
            screen = new RoutingScreen;
            column->addWidget(screen);
            QTRY_VERIFY(!screen->isLoading());
        }
        QTRY_VERIFY(!first);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(settleForShot(&window));

        button = shownChild<QAbstractButton>(*screen, QStringLiteral("addDomainButton"));
        QVERIFY(button);
        clickThroughWindow(&window, button);
        QTRY_COMPARE(openDialogs(), 1);
        openDialog(*screen, QStringLiteral("domainRuleDialog"))->reject();
        QTRY_COMPARE(screen->findChildren<QDialog *>().size(), 0);
    }

    // Every way out of the domain dialog, taken as the window system hands
    // it to the application (clicks and keys on the dialog's window, the
    // window manager's close), leaves nothing behind: "Домен или IP" opens a
    // new dialog after each, round after round.
    void domainButtonOpensAfterEachWayOut_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("code"); // the dialog's result
        QTest::newRow("OK") << QStringLiteral("ok") << int(QDialog::Accepted);
        QTest::newRow("Cancel") << QStringLiteral("cancel") << int(QDialog::Rejected);
        QTest::newRow("Escape") << QStringLiteral("escape") << int(QDialog::Rejected);
        QTest::newRow("window close") << QStringLiteral("close") << int(QDialog::Rejected);
    }
    void domainButtonOpensAfterEachWayOut()
    {
        QFETCH(QString, way);
        QFETCH(int, code);
        TestHome home;
        FakeProc proc({});
        ScreenWindow shown;
        QVERIFY(shown.show());
        QWidget &window = shown.window;
        RoutingScreen *screen = shown.screen;

        constexpr int kRounds = 4;
        QList<int> codes;
        for (int round = 0; round < kRounds; ++round) {
            auto *button = shownChild<QAbstractButton>(*screen, QStringLiteral("addDomainButton"));
            QVERIFY(button);
            clickThroughWindow(&window, button);
            QPointer<QDialog> dialog;
            QTRY_VERIFY2((dialog = openDialog(*screen, QStringLiteral("domainRuleDialog"))),
                         qPrintable(QStringLiteral("no dialog at round %1").arg(round + 1)));
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QTRY_COMPARE(QApplication::activeModalWidget(), dialog.data());
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("ruleValueField"));
            QVERIFY(field);
            QTRY_VERIFY(field->hasFocus());
            QObject::connect(dialog, &QDialog::finished, dialog, [&codes](int result) { codes << result; });
            QWindow *handle = dialog->windowHandle();
            const auto clickAction = [&](const QString &name) {
                auto *action = dialog->findChild<QPushButton *>(name);
                QVERIFY(action);
                QTest::mouseClick(handle, Qt::LeftButton, {}, action->mapTo(dialog, action->rect().center()));
            };
            if (way == QLatin1String("ok")) {
                for (const char key : QStringLiteral("r%1.example").arg(round).toLatin1())
                    QTest::keyClick(handle, key);
                QCOMPARE(field->text(), QStringLiteral("r%1.example").arg(round));
                clickAction(QStringLiteral("dialogConfirm"));
            } else if (way == QLatin1String("cancel")) {
                clickAction(QStringLiteral("dialogCancel"));
            } else if (way == QLatin1String("escape")) {
                QTest::keyClick(handle, Qt::Key_Escape);
            } else {
                // As the window manager's close reaches the dialog's window.
                QCloseEvent close;
                QCoreApplication::sendEvent(handle, &close);
            }
            QTRY_VERIFY(!dialog);
            QCOMPARE(codes.size(), round + 1);
            QCOMPARE(codes.last(), code);
            QCOMPARE(QApplication::activeModalWidget(), nullptr);
            QVERIFY(settleForShot(&window));
        }
        if (way == QLatin1String("ok"))
            QCOMPARE(values(storedRules()).size(), kRounds);
        QCOMPARE(screen->findChildren<QDialog *>().size(), 0);
    }

    void domainDialogInput_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("staysOpen");
        QTest::newRow("blank keeps the dialog open") << QStringLiteral("   ") << QStringLiteral("domain")
                                                     << QStringList{QStringLiteral("1.2.3.4")} << true;
        QTest::newRow("same text as an IP is another rule")
            << QStringLiteral("1.2.3.4") << QStringLiteral("ip")
            << QStringList{QStringLiteral("1.2.3.4"), QStringLiteral("1.2.3.4")} << false;
        QTest::newRow("form is not checked") << QStringLiteral("not an address") << QStringLiteral("ip")
                                             << QStringList{QStringLiteral("not an address"), QStringLiteral("1.2.3.4")}
                                             << false;
    }
    void domainDialogInput()
    {
        QFETCH(QString, typed);
        QFETCH(QString, target);
        QFETCH(QStringList, expected);
        QFETCH(bool, staysOpen);
        TestHome home;
        FakeProc proc({});
        awaitTask(RoutingService::saveRules({domain(QStringLiteral("1.2.3.4"))}));
        RoutingScreen screen;
        showAt(screen, 1200);
        const int before = RoutingService::customRulesVersionNotifier().value();
        screen._showDomainRuleDialog();
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog(screen, QStringLiteral("domainRuleDialog"))));
        QPointer<QDialog> guard(dialog);
        dialog->findChild<QLineEdit *>(QStringLiteral("ruleValueField"))->setText(typed);
        click(dialog, QStringLiteral("segmentChip_") + target);
        click(dialog, QStringLiteral("dialogConfirm"));
        if (staysOpen) {
            // A close queued by the click would have run by now.
            QVERIFY(settleForShot(guard));
            QVERIFY(guard && guard->isVisible());
            QCOMPARE(RoutingService::customRulesVersionNotifier().value(), before);
            guard->reject();
        } else {
            QTRY_VERIFY(!guard || !guard->isVisible());
            QCOMPARE(RoutingService::customRulesVersionNotifier().value(), before + 1);
        }
        QCOMPARE(values(screen.rules()), expected);
        QCOMPARE(values(storedRules()), expected);
    }

    void applyingASavedSetReplacesTheRules()
    {
        TestHome home;
        FakeProc proc({});
        QList<CustomRoutingRule> five;
        for (int i = 1; i <= 5; ++i)
            five << domain(QStringLiteral("old%1.com").arg(i));
        awaitTask(RoutingService::saveRules(five));
        SavedRoutingRuleSet set;
        set.id = QStringLiteral("42");
        set.name = QStringLiteral("Игры");
        set.rules = {rule(QStringLiteral("steam.exe"), CustomRoutingType::direct, CustomRoutingTarget::process),
                     domain(QStringLiteral("c.com"), CustomRoutingType::block), domain(QStringLiteral("a.com"))};
        awaitTask(RoutingService::saveRuleSet(set));
        RoutingScreen screen;
        showAt(screen, 600);
        QCOMPARE(screen.rules().size(), 5);
        QCOMPARE(screen.rulesPanel()->height(), 330);

        auto *chip = shownChild<routing_controls::SavedRuleSetChip>(screen, QStringLiteral("savedRuleSetChip"));
        QVERIFY(chip);
        click(chip, QStringLiteral("applySet"));
        const QStringList expected{QStringLiteral("steam.exe"), QStringLiteral("c.com"), QStringLiteral("a.com")};
        QTRY_COMPARE(values(screen.rules()), expected);
        QCOMPARE(values(storedRules()), expected);
        QCOMPARE(storedRules()[1].type, CustomRoutingType::block);

        // Deleting the set just applied keeps the rules.
        chip = shownChild<routing_controls::SavedRuleSetChip>(screen, QStringLiteral("savedRuleSetChip"));
        QVERIFY(chip);
        click(chip, QStringLiteral("deleteSet"));
        QTRY_VERIFY(screen.savedSets().isEmpty());
        QVERIFY(awaitValue(RoutingService::loadSavedRuleSets()).isEmpty());
        QCOMPARE(values(storedRules()), expected);
        QTRY_VERIFY(!visibleChild<QWidget>(screen, QStringLiteral("savedRuleSets")));
    }

    void pickerRouteReplacesTheRuleInPlace()
    {
        TestHome home;
        FakeProc proc({QStringLiteral("firefox"), QStringLiteral("steam"), QStringLiteral("telegram")});
        awaitTask(RoutingService::saveRules(
            {domain(QStringLiteral("a.com")),
             rule(QStringLiteral("Steam.exe"), CustomRoutingType::direct, CustomRoutingTarget::process),
             domain(QStringLiteral("b.com"))}));
        RoutingScreen screen;
        showAt(screen, 1200);
        QCOMPARE(screen.runningApps().size(), 3);
        const int before = RoutingService::customRulesVersionNotifier().value();

        click(&screen, QStringLiteral("addApplicationButton"));
        QTRY_VERIFY(pickerContent(screen));
        auto *picker = pickerContent(screen);
        QTRY_COMPARE(picker->tiles().size(), 3);
        // 86 % of the window's height, at most 720 wide.
        QTRY_COMPARE(screen.applicationPicker()->panel()->width(), 720);
        QCOMPARE(screen.applicationPicker()->panel()->height(), int(screen.height() * 0.86));

        picker->searchField()->setText(QStringLiteral("  STEAM "));
        QTRY_COMPARE(picker->tiles().size(), 1);
        RunningAppTile *tile = tileFor(picker->tiles(), QStringLiteral("steam"));
        QVERIFY(tile);
        QVERIFY(tile->routeButton(CustomRoutingType::direct)->isSelected());
        QVERIFY(!tile->routeButton(CustomRoutingType::block)->isSelected());
        QCOMPARE(tile->findChild<routing_controls::RouteBadge *>()->text(), QStringLiteral("Напрямую · Ваше правило"));

        tile->routeButton(CustomRoutingType::block)->click();
        QTRY_VERIFY(!screen.applicationPicker());
        QCOMPARE(values(screen.rules()),
                 (QStringList{QStringLiteral("a.com"), QStringLiteral("steam"), QStringLiteral("b.com")}));
        const CustomRoutingRule changed = storedRules()[1];
        QCOMPARE(changed.value, QStringLiteral("steam"));
        QCOMPARE(changed.type, CustomRoutingType::block);
        QCOMPARE(changed.target, CustomRoutingTarget::process);
        QCOMPARE(changed.label, screen.runningApps()[1].displayName());
        QCOMPARE(RoutingService::customRulesVersionNotifier().value(), before + 1);
    }

    void pickerWidthFollowsTheWindow_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("panel");
        QTest::newRow("600") << 600 << 600;
        QTest::newRow("1000") << 1000 << 720;
    }
    void pickerWidthFollowsTheWindow()
    {
        QFETCH(int, window);
        QFETCH(int, panel);
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, window, 800);
        screen._showAppPickerDialog();
        QTRY_VERIFY(screen.applicationPicker());
        QTRY_COMPARE(screen.applicationPicker()->panel()->width(), panel);
        // An empty listing shows the hint, from which a name can still be typed.
        QVERIFY(shownChild<QWidget>(*screen.applicationPicker(), QStringLiteral("pickerList")));
        QCOMPARE(shownChild<QLabel>(*screen.applicationPicker(), QStringLiteral("emptyHintTitle"))->text(),
                 QStringLiteral("Запущенные приложения не найдены"));
    }

    void manualNameThenPickerRouteReplaceEachOther()
    {
        TestHome home;
        FakeProc proc({QStringLiteral("Stalcraft")});
        RoutingScreen screen;
        showAt(screen, 1200);
        screen._showAppPickerDialog(QStringLiteral("Stalcraft"));
        QTRY_VERIFY(pickerContent(screen));
        click(pickerContent(screen), QStringLiteral("enterProcessName"));
        QTRY_VERIFY(!screen.applicationPicker());
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog(screen, QStringLiteral("manualAppRuleDialog"))));
        // Opened with the picker's query as typed.
        QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("processNameField"))->text(), QStringLiteral("Stalcraft"));
        click(dialog, QStringLiteral("dialogConfirm"));
        QTRY_COMPARE(storedRules().size(), 1);
        QCOMPARE(storedRules()[0].value, QStringLiteral("Stalcraft.exe"));
        QCOMPARE(storedRules()[0].type, CustomRoutingType::direct);
        QCOMPARE(storedRules()[0].target, CustomRoutingTarget::process);

        // The listed application of that name replaces the rule (case and ".exe" ignored).
        awaitTask(RoutingService::saveRules({domain(QStringLiteral("z.com")), storedRules()[0]}));
        RoutingScreen second;
        showAt(second, 1200);
        auto *tile = shownChild<RunningAppTile>(second, QStringLiteral("runningAppTile"));
        QVERIFY(tile);
        tile->routeButton(CustomRoutingType::proxy)->click();
        QTRY_COMPARE(storedRules()[1].type, CustomRoutingType::proxy);
        QCOMPARE(values(storedRules()), (QStringList{QStringLiteral("z.com"), QStringLiteral("Stalcraft")}));
    }

    // Each rule dialog's task goes by its dialog's own name, the name a
    // failure of it is logged under.
    void ruleDialogTasksGoByTheirNames_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("otherTask");
        const QString domainTask = QStringLiteral("routing.domain_rule_dialog");
        const QString appTask = QStringLiteral("routing.app_rule_dialog");
        QTest::newRow("domain") << QStringLiteral("domainRuleDialog") << domainTask << appTask;
        QTest::newRow("application") << QStringLiteral("manualAppRuleDialog") << appTask << domainTask;
    }
    void ruleDialogTasksGoByTheirNames()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, task);
        QFETCH(QString, otherTask);
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, 1200);
        g_routingDetachedTasks.clear();
        setDetachedTaskWatchForTesting([](const QString &name) { g_routingDetachedTasks << name; });
        const auto unwatch = qScopeGuard([] { setDetachedTaskWatchForTesting(nullptr); });

        if (dialog == QLatin1String("domainRuleDialog")) {
            click(&screen, QStringLiteral("addRuleButton"));
        } else {
            screen._showAppPickerDialog(QStringLiteral("game"));
            QTRY_VERIFY(pickerContent(screen));
            click(pickerContent(screen), QStringLiteral("enterProcessName"));
        }
        QDialog *shown = nullptr;
        QTRY_VERIFY((shown = openDialog(screen, dialog)));
        QVERIFY2(g_routingDetachedTasks.contains(task), qPrintable(g_routingDetachedTasks.join(u' ')));
        QVERIFY(!g_routingDetachedTasks.contains(otherTask));
        const QPointer<QDialog> closing(shown);
        shown->reject();
        QTRY_VERIFY(!closing);
    }

    void savingASet()
    {
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, 1200);
        // No rules: a snack bar and no dialog.
        QVERIFY(shownChild<QWidget>(screen, QStringLiteral("addRuleButton")));
        QVERIFY(!visibleChild<QWidget>(screen, QStringLiteral("saveRuleSetButton")));
        awaitTask(screen._saveCurrentRulesAsSet());
        QLabel *snack = screen.findChild<QLabel *>(QStringLiteral("snackBar"));
        QVERIFY(snack);
        QCOMPARE(snack->text(), QStringLiteral("Сначала добавьте хотя бы одно правило"));
        QVERIFY(!openDialog(screen, QStringLiteral("saveRuleSetDialog")));

        screen._upsertRule(domain(QStringLiteral("a.com")));
        for (const QString &name : {QStringLiteral("   "), QStringLiteral(" Работа ")}) {
            click(&screen, QStringLiteral("saveRuleSetButton"));
            QDialog *dialog = nullptr;
            QTRY_VERIFY((dialog = openDialog(screen, QStringLiteral("saveRuleSetDialog"))));
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("ruleSetNameField"));
            QCOMPARE(field->text(), QStringLiteral("Мой набор 1"));
            field->setText(name);
            const QPointer<QDialog> closing(dialog);
            click(dialog, QStringLiteral("dialogConfirm"));
            QTRY_VERIFY(!openDialog(screen, QStringLiteral("saveRuleSetDialog")));
            QTRY_VERIFY(!closing); // gone once the name it asked for was taken
        }
        // The blank name saved nothing; the other one is stored, trimmed, as a copy.
        QTRY_COMPARE(screen.savedSets().size(), 1);
        const SavedRoutingRuleSet stored = awaitValue(RoutingService::loadSavedRuleSets()).first();
        QCOMPARE(stored.name, QStringLiteral("Работа"));
        QCOMPARE(values(stored.rules), QStringList{QStringLiteral("a.com")});
        screen._upsertRule(domain(QStringLiteral("b.com")));
        QCOMPARE(awaitValue(RoutingService::loadSavedRuleSets()).first().rules.size(), 1);
        QVERIFY(shownChild<QWidget>(screen, QStringLiteral("savedRuleSets")));
    }

    void modeStripAndTunWarning()
    {
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, 1200);
        QVERIFY(!visibleChild<QWidget>(screen, QStringLiteral("tunWarning")));
        click(&screen, QStringLiteral("modeButton_systemProxy"));
        QCOMPARE(screen.mode(), ConnectionMode::systemProxy);
        QTRY_COMPARE(awaitValue(RoutingService::getActiveMode()), ConnectionMode::systemProxy);
        QVERIFY(visibleChild<QWidget>(screen, QStringLiteral("tunWarning")));

        // The selected mode again writes nothing.
        int published = 0;
        QPropertyNotifier counter = RoutingService::activeModeNotifier().addNotifier([&published] { ++published; });
        click(&screen, QStringLiteral("modeButton_systemProxy"));
        QCOMPARE(published, 0);

        click(&screen, QStringLiteral("tunWarningAllTraffic"));
        QCOMPARE(screen.mode(), ConnectionMode::tun);
        QCOMPARE(published, 1);
        QTRY_VERIFY(!visibleChild<QWidget>(screen, QStringLiteral("tunWarning")));
    }

    void presetStripColumns_data()
    {
        QTest::addColumn<int>("screenWidth");
        QTest::addColumn<int>("columns");
        // The strip is the page less its margins (24 on each side wide, 16 narrow).
        QTest::newRow("strip 680") << 680 + 32 << 2;
        QTest::newRow("strip 679: tiles") << 679 + 32 << 0;
        QTest::newRow("strip 900") << 900 + 48 << 3;
        QTest::newRow("strip 1220") << 1220 + 48 << 4;
        QTest::newRow("strip 1219") << 1219 + 48 << 3;
    }
    void presetStripColumns()
    {
        QFETCH(int, screenWidth);
        QFETCH(int, columns);
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        // Tall enough that no scroll bar takes width from the strip.
        showAt(screen, screenWidth, 2400);
        QVERIFY(settleForShot(&screen));
        auto *strip = shownChild<QWidget>(screen, QStringLiteral("presetStrip"));
        QVERIFY(strip);
        QCOMPARE(strip->width(), screenWidth - (screen.isWideLayout() ? 48 : 32));
        const auto cards = strip->findChildren<RoutingPresetCard *>();
        const auto tiles = strip->findChildren<RoutingPresetQuickTile *>();
        QList<QWidget *> shown;
        for (QWidget *w : cards)
            if (w->isVisible())
                shown << w;
        for (QWidget *w : tiles)
            if (w->isVisible())
                shown << w;
        QCOMPARE(shown.size(), RoutingService::selectablePresets().size());
        if (columns == 0) {
            for (QWidget *w : shown)
                QVERIFY(qobject_cast<RoutingPresetQuickTile *>(w));
            return;
        }
        QSet<int> lefts;
        for (QWidget *w : shown) {
            auto *card = qobject_cast<RoutingPresetCard *>(w);
            QVERIFY(card);
            QVERIFY(!card->isCompact());
            lefts << w->x();
        }
        QCOMPARE(lefts.size(), columns);
    }

    void chosenPresetMovesFirst()
    {
        TestHome home;
        FakeProc proc({});
        RoutingScreen screen;
        showAt(screen, 1300);
        const QList<RoutingPreset> before = screen._orderedPresets();
        QCOMPARE(before.first().id, QStringLiteral("smart_ru"));
        const QString fourth = before[3].id;
        auto *card = shownChild<RoutingPresetCard>(screen, QStringLiteral("routingPresetCard_") + fourth);
        QVERIFY(card);
        card->click();
        QTRY_COMPARE(screen.preset().id, fourth);
        QCOMPARE(awaitValue(RoutingService::getActivePreset()).id, fourth);
        // The others follow in the store's order.
        QStringList expected{fourth};
        for (const RoutingPreset &p : RoutingService::selectablePresets()) {
            if (p.id != fourth)
                expected << p.id;
        }
        QStringList ids;
        for (const RoutingPreset &p : screen._orderedPresets())
            ids << p.id;
        QCOMPARE(ids, expected);
        QVERIFY(shownChild<RoutingPresetCard>(screen, QStringLiteral("routingPresetCard_") + fourth)->isSelected());
    }

    void launcherPanelSearch_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("status");
        QTest::newRow("no query") << QString() << 2 << QStringLiteral("6 приложений");
        QTest::newRow("blanks only") << QStringLiteral("   ") << 2 << QStringLiteral("6 приложений");
        QTest::newRow("five matches") << QStringLiteral(" GAME") << 2 << QStringLiteral("5 найдено");
        QTest::newRow("one match") << QStringLiteral("steam") << 1 << QStringLiteral("1 найдено");
        QTest::newRow("none") << QStringLiteral("zzz") << 0 << QStringLiteral("0 найдено");
    }
    void launcherPanelSearch()
    {
        QFETCH(QString, query);
        QFETCH(int, rows);
        QFETCH(QString, status);
        TestHome home;
        FakeProc proc({QStringLiteral("game1"), QStringLiteral("game2"), QStringLiteral("game3"), QStringLiteral("game4"),
                       QStringLiteral("game5"), QStringLiteral("steam")});
        RoutingScreen screen;
        showAt(screen, 600);
        auto *search = shownChild<QLineEdit>(screen, QStringLiteral("appSearchField"));
        QVERIFY(search);
        search->setText(query);
        QCOMPARE(screen.appQuery(), query);
        auto *statusLabel = visibleChild<QLabel>(screen, QStringLiteral("appsStatus"));
        QCOMPARE(static_cast<routing_paint::ElidedLabel *>(statusLabel)->fullText(), status);
        QTRY_COMPARE(screen.findChildren<routing_controls::AppPreviewRow *>(QStringLiteral("appPreviewRow")).size(), rows);
        if (rows == 0)
            QVERIFY(shownChild<QWidget>(screen, QStringLiteral("emptyHint")));
    }

    void deletingARuleSavesAtOnce()
    {
        TwoDomainRules fixture;
        RoutingScreen &screen = *fixture.screen;
        const int before = fixture.versionBefore;
        const auto tiles = screen.findChildren<routing_controls::RuleTile *>(QStringLiteral("ruleTile"));
        QCOMPARE(tiles.size(), 2);
        click(tiles[0], QStringLiteral("ruleDelete"));
        QTRY_COMPARE(values(storedRules()), QStringList{QStringLiteral("b.com")});
        QCOMPARE(RoutingService::customRulesVersionNotifier().value(), before + 1);
        QTRY_COMPARE(screen.findChildren<routing_controls::RuleTile *>(QStringLiteral("ruleTile")).size(), 1);
    }
};

VELINOR_TEST(TstRoutingScreen)
#include "tst_routing_screen.moc"
