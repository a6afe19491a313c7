#include "core/theme.h"
#include "screens/routing/routing_controls.h"
#include "services/theme_service.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"

#include <QBuffer>
#include <QDir>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>
#include <QTest>

using namespace routing_controls;

Q_DECLARE_METATYPE(CustomRoutingRule)

namespace {
QColor primary() { return ThemeService::instance().currentTheme().primary; }

QString pngBase64(QColor color)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

CustomRoutingRule rule(const QString &value, CustomRoutingTarget target, const QString &label = QString(),
                       const QString &path = QString())
{
    CustomRoutingRule r(value, CustomRoutingType::direct, target);
    r.label = label;
    r.path = path;
    return r;
}
} // namespace

class TstRoutingControls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void avatarFallbacks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("letter");
        QTest::newRow("empty name") << "  " << "" << "cyan" << "A";
        QTest::newRow("telegram") << "Telegram Desktop" << "forum" << "cyan" << "T";
        QTest::newRow("discord") << "Discord" << "forum" << "primary" << "D";
        QTest::newRow("steam") << "Steam" << "sports_esports" << "success" << "S";
        QTest::newRow("vs code") << "VS Code" << "code" << "primary" << "V";
        QTest::newRow("edge browser") << "Microsoft Edge" << "language" << "cyan" << "M";
        QTest::newRow("minecraft is a game, colour default") << "Minecraft Launcher" << "sports_esports" << "cyan" << "M";
        QTest::newRow("explorer") << "Windows Explorer" << "window" << "cyan" << "W";
        QTest::newRow("plain lower-case name") << "notepad" << "" << "cyan" << "N";
        QTest::newRow("cyrillic") << "яндекс" << "" << "cyan" << "Я";
    }
    void avatarFallbacks()
    {
        QFETCH(QString, name);
        QFETCH(QString, icon);
        QFETCH(QString, color);
        QFETCH(QString, letter);
        TestHome home;
        AppAvatar avatar(QString(), name, 34);
        QCOMPARE(avatar.size(), QSize(34, 34));
        QCOMPARE(avatar.fallbackIcon(), icon);
        const QColor expected = color == QLatin1String("primary") ? primary()
                              : color == QLatin1String("success") ? VelinorColors::success()
                                                                  : VelinorColors::cyan();
        QCOMPARE(avatar.fallbackColor(), expected);
        QCOMPARE(avatar.letter(), letter);
        QVERIFY(!avatar.hasImage());
    }

    void avatarImages()
    {
        TestHome home;
        AppAvatar avatar(QStringLiteral("  ") + pngBase64(Qt::red) + QStringLiteral(" "), QStringLiteral("x"), 34);
        QVERIFY(avatar.hasImage());
        avatar.setIcon(QStringLiteral("not base64 at all!"));
        QVERIFY(!avatar.hasImage());
        avatar.setIcon(QString::fromLatin1(QByteArray("plain text, not an image").toBase64()));
        QVERIFY(!avatar.hasImage());
        const QImage shot = avatar.grab().toImage();
        QVERIFY(!shot.isNull());
    }

    void routeBadge()
    {
        TestHome home;
        RouteBadge shortBadge(CustomRoutingType::direct, QStringLiteral("Пресет"));
        QCOMPARE(shortBadge.text(), QStringLiteral("Напрямую · Пресет"));
        QVERIFY(shortBadge.sizeHint().width() < RouteBadge::kMaxWidth);
        RouteBadge longBadge(CustomRoutingType::block, QString(200, QLatin1Char('x')));
        QCOMPARE(longBadge.sizeHint().width(), RouteBadge::kMaxWidth);
        QWidget host;
        auto *layout = new QVBoxLayout(&host);
        auto *inLayout = new RouteBadge(CustomRoutingType::proxy, QString(200, QLatin1Char('y')));
        layout->addWidget(inLayout);
        host.resize(600, 60);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(inLayout->width() <= RouteBadge::kMaxWidth);
        QVERIFY(inLayout->shownText().endsWith(QChar(0x2026)));
        QVERIFY(inLayout->shownText().startsWith(QStringLiteral("Через Velinor · ")));
        QCOMPARE(RouteBadge::routeColor(CustomRoutingType::proxy), primary());
        QCOMPARE(RouteBadge::routeColor(CustomRoutingType::block), VelinorColors::error());
    }

    void ruleTileTexts_data()
    {
        QTest::addColumn<CustomRoutingRule>("rule");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("process with label") << rule("steam.exe", CustomRoutingTarget::process, "Steam", "C:\\Steam\\steam.exe")
                                            << "Steam" << "steam.exe";
        QTest::newRow("process with path") << rule("steam.exe", CustomRoutingTarget::process, "", "C:\\Steam\\steam.exe")
                                           << "steam.exe" << "C:\\Steam\\steam.exe";
        QTest::newRow("process bare") << rule("steam.exe", CustomRoutingTarget::process) << "steam.exe" << "Приложение";
        QTest::newRow("domain") << rule("example.com", CustomRoutingTarget::domain) << "example.com" << "Домен";
        QTest::newRow("ip") << rule("10.0.0.0/8", CustomRoutingTarget::ip) << "10.0.0.0/8" << "IP/CIDR";
        QTest::newRow("domain with label") << rule("example.com", CustomRoutingTarget::domain, "Пример") << "Пример" << "example.com";
    }
    void ruleTileTexts()
    {
        QFETCH(CustomRoutingRule, rule);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        TestHome home;
        RuleTile tile(rule, {}, {});
        QCOMPARE(tile.titleText(), title);
        QCOMPARE(tile.subtitleText(), subtitle);
        QCOMPARE(tile.findChild<AppAvatar *>() != nullptr, rule.target == CustomRoutingTarget::process);
    }

    void ruleTileActions()
    {
        TestHome home;
        QList<CustomRoutingType> changes;
        int deletes = 0;
        RuleTile tile(rule("example.com", CustomRoutingTarget::domain), [&](CustomRoutingType t) { changes << t; },
                      [&] { ++deletes; });
        QCOMPARE(tile.routeButton()->toolTip(), QStringLiteral("Изменить маршрут"));
        const QList<QAction *> actions = tile.routeButton()->menu()->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[0]->text(), QStringLiteral("Через Velinor"));
        QCOMPARE(actions[1]->text(), QStringLiteral("Напрямую"));
        QCOMPARE(actions[2]->text(), QStringLiteral("Блок"));
        actions[2]->trigger();
        QCOMPARE(changes, QList<CustomRoutingType>{CustomRoutingType::block});
        const auto badge = tile.routeButton()->findChild<RouteBadge *>();
        QVERIFY(badge);
        QCOMPARE(badge->text(), QStringLiteral("Напрямую · Rule"));
        auto *remove = tile.findChild<QToolButton *>(QStringLiteral("ruleDelete"));
        QCOMPARE(remove->toolTip(), QStringLiteral("Удалить"));
        remove->click();
        QCOMPARE(deletes, 1);
    }

    void savedSetChip()
    {
        TestHome home;
        SavedRoutingRuleSet set;
        set.id = QStringLiteral("s1");
        set.name = QStringLiteral("Дом");
        set.rules = {rule("example.com", CustomRoutingTarget::domain)};
        int applied = 0;
        int deleted = 0;
        SavedRuleSetChip chip(set, [&] { ++applied; }, [&] { ++deleted; });
        QCOMPARE(chip.width(), SavedRuleSetChip::kWidth);
        QCOMPARE(SavedRuleSetChip::countText(1), QStringLiteral("1 правило · применить"));
        QCOMPARE(SavedRuleSetChip::countText(3), QStringLiteral("3 правила · применить"));
        QCOMPARE(SavedRuleSetChip::countText(11), QStringLiteral("11 правил · применить"));
        auto *remove = chip.findChild<QToolButton *>(QStringLiteral("deleteSet"));
        QCOMPARE(remove->toolTip(), QStringLiteral("Удалить набор"));
        remove->click();
        chip.findChild<QAbstractButton *>(QStringLiteral("applySet"))->click();
        QCOMPARE(applied, 1);
        QCOMPARE(deleted, 1);
    }

    void panelHeaderThreshold_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("beside");
        QTest::newRow("419") << 419 << false;
        QTest::newRow("420") << 420 << true;
    }
    void panelHeaderThreshold()
    {
        QFETCH(int, width);
        QFETCH(bool, beside);
        TestHome home;
        auto *action = new HeaderActionButton(QStringLiteral("tune"), QStringLiteral("Приложения"),
                                              QStringLiteral("выбрать"), VelinorColors::cyan(), false, std::nullopt, {});
        QCOMPARE(action->width(), HeaderActionButton::kDefaultWidth);
        Panel panel(QStringLiteral("Правила"), action, new QWidget);
        panel.resize(width + 2, 300); // the header sits inside the 1-wide border
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(panel.header()->width(), width);
        QCOMPARE(panel.actionBesideTitle(), beside);
        if (beside) {
            QVERIFY(action->x() > panel.titleLabel()->x());
            QCOMPARE(action->geometry().center().y(), panel.titleLabel()->geometry().center().y());
        } else {
            QCOMPARE(action->x(), panel.titleLabel()->x());
            QVERIFY(action->y() > panel.titleLabel()->geometry().bottom());
        }
    }

    void buttons()
    {
        TestHome home;
        int taps = 0;
        HeaderActionButton header(QStringLiteral("tune"), QStringLiteral("Приложения"), QStringLiteral("выбрать"),
                                  VelinorColors::cyan(), true, 150, [&] { ++taps; });
        QCOMPARE(header.width(), 150);
        QCOMPARE(header.accessibleName(), QStringLiteral("Приложения. выбрать"));
        QTest::mouseClick(&header, Qt::LeftButton);
        ModeButton mode(QStringLiteral("VPN"), QStringLiteral("TUN"), QStringLiteral("vpn_lock"), primary(), false,
                        std::nullopt, [&] { ++taps; });
        QCOMPARE(mode.width(), ModeButton::kDefaultWidth);
        QTest::mouseClick(&mode, Qt::LeftButton);
        QCOMPARE(taps, 2);
        QVERIFY(!mode.isSelected());
        mode.setSelected(true);
        QVERIFY(mode.isChecked());
    }

    void appPreviewRow()
    {
        TestHome home;
        RunningAppInfo app;
        app.title = QStringLiteral("ÐŸÑ€Ð¸Ð²ÐµÑ‚");
        app.processName = QStringLiteral("telegram.exe");
        app.iconBase64 = QStringLiteral("%%%");
        int taps = 0;
        AppPreviewRow row(app, RoutingDecision{CustomRoutingType::proxy, QStringLiteral("По умолчанию")},
                          [&] { ++taps; });
        QCOMPARE(row.accessibleName(), QStringLiteral("Telegram"));
        QCOMPARE(row.findChild<RouteBadge *>()->text(), QStringLiteral("Через Velinor · По умолчанию"));
        QVERIFY(!row.findChild<AppAvatar *>()->hasImage());
        QTest::mouseClick(&row, Qt::LeftButton);
        QCOMPARE(taps, 1);
    }

    void screenshot()
    {
        TestHome home;
        QWidget page;
        page.setAutoFillBackground(true);
        QPalette pal = page.palette();
        pal.setColor(QPalette::Window, VelinorColors::background());
        page.setPalette(pal);
        auto *body = new QWidget;
        auto *list = new QVBoxLayout(body);
        list->addWidget(new RuleTile(rule("steam.exe", CustomRoutingTarget::process, "Steam", "C:\\Steam\\steam.exe"), {}, {}));
        list->addWidget(new RuleTile(rule("example.com", CustomRoutingTarget::domain), {}, {}));
        RunningAppInfo app;
        app.title = QStringLiteral("Discord");
        app.processName = QStringLiteral("Discord.exe");
        list->addWidget(new AppPreviewRow(app, RoutingDecision{CustomRoutingType::direct, QStringLiteral("Ваше правило")}, {}));
        SavedRoutingRuleSet set;
        set.name = QStringLiteral("Домашний набор");
        set.rules = {rule("example.com", CustomRoutingTarget::domain)};
        auto *row = new QHBoxLayout;
        row->addWidget(new SavedRuleSetChip(set, {}, {}));
        row->addWidget(new ModeButton(QStringLiteral("VPN"), QStringLiteral("весь трафик"), QStringLiteral("vpn_lock"),
                                      primary(), true, std::nullopt, {}));
        row->addStretch();
        list->addLayout(row);
        auto *panel = new Panel(QStringLiteral("Правила"),
                                new HeaderActionButton(QStringLiteral("tune"), QStringLiteral("Приложения"),
                                                       QStringLiteral("выбрать из запущенных"), VelinorColors::cyan(),
                                                       false, std::nullopt, {}),
                                body);
        auto *layout = new QVBoxLayout(&page);
        layout->addWidget(panel);
        page.resize(560, 380);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(panel->titleLabel()->text(), QStringLiteral("Правила"));
        QStringList titles;
        for (RuleTile *tile : page.findChildren<RuleTile *>()) {
            QVERIFY(tile->isVisible());
            titles << tile->titleText();
        }
        QCOMPARE(titles, (QStringList{"Steam", "example.com"}));
        QVERIFY(page.findChild<AppPreviewRow *>()->isVisible());
        QVERIFY(page.findChild<SavedRuleSetChip *>()->isVisible());
        QVERIFY(page.findChild<ModeButton *>()->isSelected());
        QCOMPARE(partsOutside(&page), QStringList());
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(dir);
        QVERIFY(page.grab().save(dir + QStringLiteral("/routing_controls.png")));
    }
};

VELINOR_TEST(TstRoutingControls)
#include "tst_routing_controls.moc"
