/*
 * Checks how a routing preset becomes visible text, colours, cards, tiles and painted art. The
 * tests take an id, turn it into a preset through presetById(), and pass it either to
 * PresetSpec::fromPreset() or straight to a widget. The expected texts are written out in full, so
 * a change of wording or of flow order shows up as a failure. The last test lays out the same nine
 * ids as cards and as tiles, checks the geometry, and saves pictures next to the test binary. The
 * tests share no state of their own and can run in any order.
 */
#include "core/theme.h"
#include "models/routing_models.h"
#include "services/routing_service.h"
#include "services/theme_service.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "widgets/routing_preset_card.h"

#include <QAccessible>
#include <QDir>
#include <QGridLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <QTest>

namespace {
// Looks the id up among the built-in presets and, when none matches, makes up a preset with that
// id and a fixed Russian name and description. A mistyped id therefore does not fail here: it
// comes back as a custom preset and fails later, on the texts compared with it.
RoutingPreset presetById(const QString &id)
{
    for (const RoutingPreset &p : RoutingPreset::allKnown()) {
        if (p.id == id)
            return p;
    }
    RoutingPreset custom;
    custom.id = id;
    custom.name = QStringLiteral("Мой режим");
    custom.description = QStringLiteral("Только то, что я выбрал.");
    return custom;
}

// Joins the flows in list order, so comparing the result checks order and count as well as
// wording. Two flows give "a · b", one gives just its line, and an empty list gives an empty
// string.
QString flowsText(const QList<PresetFlow> &flows)
{
    QStringList lines;
    for (const PresetFlow &f : flows)
        lines << f.line();
    return lines.join(QStringLiteral(" · "));
}

QString screenshotPath(const QString &name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    // mkpath() also succeeds when the directory is already there, so repeated runs are fine. Its
    // result is not looked at: if the directory can't be made, the caller's save() fails and
    // reports it.
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// The preset buttons laid out on `page`: each whole inside the page, none
// over another, exactly the selected one marked; their widths.
template<typename Button>
void checkLaidOut(QWidget *page, const QString &selectedId, int count)
{
    // findChildren() searches the whole tree below the page, not just its direct children. A
    // failing check below leaves this helper but not the test that called it, so callers have to
    // ask QTest::currentTestFailed() afterwards.
    const QList<Button *> buttons = page->findChildren<Button *>();
    QCOMPARE(buttons.size(), count);
    QStringList selected;
    for (int i = 0; i < buttons.size(); ++i) {
        // geometry() is in the parent's coordinates and page->rect() in the page's own. The two
        // can be compared because the layout makes the page the parent of the buttons.
        QVERIFY2(page->rect().contains(buttons[i]->geometry()),
                 qPrintable(QStringLiteral("%1 %2,%3 %4x%5 in %6x%7").arg(buttons[i]->objectName()).arg(buttons[i]->x())
                                .arg(buttons[i]->y()).arg(buttons[i]->width()).arg(buttons[i]->height())
                                .arg(page->width()).arg(page->height())));
        // A null rectangle intersects nothing, so a button collapsed to zero size could pass the
        // overlap check below; this line rules that out.
        QVERIFY(buttons[i]->width() > 0 && buttons[i]->height() > 0);
        // Starting at i + 1 compares each pair once and never a button with itself. Nine buttons
        // make 36 pairs.
        for (int j = i + 1; j < buttons.size(); ++j)
            QVERIFY(!buttons[i]->geometry().intersects(buttons[j]->geometry()));
        if (buttons[i]->isSelected())
            selected << buttons[i]->objectName();
    }
    // This must come before first(): with no button selected the list is empty, and the check
    // returns here instead of reading from it.
    QCOMPARE(selected.size(), 1);
    // The id needs to be just a part of the object name, so whatever else the widget puts into
    // that name does not matter here.
    QVERIFY2(selected.first().contains(selectedId), qPrintable(selected.first()));
}

// The widget is returned without a parent, so the caller owns it; screenshots() puts it straight
// into a unique_ptr.
QWidget *backdrop()
{
    auto *w = new QWidget;
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, VelinorColors::background());
    w->setPalette(pal);
    return w;
}

// The last id, my_own, is not a built-in preset and brings the made-up one from presetById() into
// the pictures. The count matters for the layout: nine ids fill three rows of three cards, but
// leave the fifth row of the two-column tiles half empty.
QStringList shownIds()
{
    return {QStringLiteral("stable_split_v1"), QStringLiteral("mobile_rescue"), QStringLiteral("smart_ru"),
            QStringLiteral("work_ru"),         QStringLiteral("gaming"),        QStringLiteral("gaming_proxy"),
            QStringLiteral("round_robin"),     QStringLiteral("full"),          QStringLiteral("my_own")};
}
} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data supplies rows to the
// slot of the same name without that ending, which then runs once per row, so the two must be
// renamed together.
class TstRoutingPresetCard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void specFlows_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("flows");
        QTest::newRow("stable") << "stable_split_v1" << "Через Velinor: остальное · Напрямую: RU + игры · Авто: сервер";
        QTest::newRow("rescue") << "mobile_rescue" << "Через Velinor: ChatGPT + Discord · Напрямую: RU + игры · Авто: сервер";
        QTest::newRow("smart") << "smart_ru" << "Через Velinor: ChatGPT + Discord · Напрямую: RU + игры";
        QTest::newRow("work") << "work_ru" << "Напрямую: банки/RU · Через Velinor: ChatGPT + связь";
        QTest::newRow("gaming") << "gaming" << "Напрямую: Steam/игры · Через Velinor: Discord + ChatGPT";
        QTest::newRow("gaming proxy") << "gaming_proxy" << "Через Velinor: Steam/игры · Напрямую: RU";
        QTest::newRow("round robin") << "round_robin" << "Авто: лучший сервер · Через Velinor: весь трафик";
        QTest::newRow("full") << "full" << "Через Velinor: всё · Строго: без обходов";
        // Takes the fallback path of presetById(): an unknown id has to end up with this single
        // general flow.
        QTest::newRow("custom") << "my_own" << "Через Velinor: по правилам";
    }
    void specFlows()
    {
        QFETCH(QString, id);
        QFETCH(QString, flows);
        TestHome home;
        QCOMPARE(flowsText(PresetSpec::fromPreset(presetById(id)).flows), flows);
    }

    void specLook()
    {
        TestHome home;
        const PresetSpec stable = PresetSpec::fromPreset(presetById(QStringLiteral("stable_split_v1")));
        QCOMPARE(stable.title, QStringLiteral("Стабильный"));
        QCOMPARE(stable.badge, QStringLiteral("Velinor Next beta"));
        // The value is read as alpha, red, green, blue: FF is opaque, then 4E, C9 and A8 give 78,
        // 201 and 168.
        QCOMPARE(stable.accent, QColor::fromRgba(0xFF4EC9A8));
        QCOMPARE(stable.icon, QStringLiteral("explore"));
        const PresetSpec rescue = PresetSpec::fromPreset(presetById(QStringLiteral("mobile_rescue")));
        QCOMPARE(rescue.accent, VelinorColors::cyan());
        QCOMPARE(rescue.secondColor, VelinorColors::success());
        const PresetSpec full = PresetSpec::fromPreset(presetById(QStringLiteral("full")));
        // Compared with the primary colour of the current theme, not with a fixed value, so the
        // check holds whichever theme is active.
        QCOMPARE(full.secondColor, ThemeService::instance().currentTheme().primary);

        // For an unknown id the name and description have to come through from the preset
        // unchanged, while the badge, icon and accent are defaults chosen by the spec.
        const PresetSpec custom = PresetSpec::fromPreset(presetById(QStringLiteral("my_own")));
        QCOMPARE(custom.title, QStringLiteral("Мой режим"));
        QCOMPARE(custom.description, QStringLiteral("Только то, что я выбрал."));
        QCOMPARE(custom.badge, QStringLiteral("Свой сценарий"));
        QCOMPARE(custom.icon, QStringLiteral("tune"));
        QCOMPARE(custom.accent, ThemeService::instance().currentTheme().primary);
        QCOMPARE(RoutingPresetQuickTile::_quickTitle(custom), QStringLiteral("Мой режим"));
        QCOMPARE(RoutingPresetQuickTile::_quickCaption(custom), QStringLiteral("Свой сценарий"));
        QCOMPARE(PresetQuickArtPainter::motifFor(custom.id), PresetQuickArtPainter::Motif::orbit);

        QCOMPARE(PresetSpec::_toneColor(PresetFlowTone::vpn), VelinorColors::neonPurple());
        QCOMPARE(PresetSpec::_toneColor(PresetFlowTone::direct), VelinorColors::success());
        QCOMPARE(PresetSpec::_toneColor(PresetFlowTone::automatic), VelinorColors::cyan());
        QCOMPARE(PresetSpec::_toneColor(PresetFlowTone::strict), VelinorColors::warning());
    }

    void quickTexts_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("caption");
        // The motif travels as an int, and quickTexts() casts the computed one the same way before
        // comparing.
        QTest::addColumn<int>("motif");
        using M = PresetQuickArtPainter::Motif;
        QTest::newRow("stable") << "stable_split_v1" << "Next" << "стабильный split" << int(M::orbit);
        QTest::newRow("rescue") << "mobile_rescue" << "Авто" << "автовыбор" << int(M::radar);
        QTest::newRow("smart") << "smart_ru" << "Умный" << "ChatGPT/Discord" << int(M::orbit);
        QTest::newRow("work") << "work_ru" << "Работа" << "банки/RU" << int(M::city);
        QTest::newRow("gaming") << "gaming" << "Игры" << "игры напрямую" << int(M::track);
        QTest::newRow("gaming proxy") << "gaming_proxy" << "Игры+" << "игры через Velinor" << int(M::track);
        QTest::newRow("round robin") << "round_robin" << "Баланс" << "запасной вход" << int(M::fork);
        QTest::newRow("full") << "full" << "Всё" << "строгая защита" << int(M::globe);
        // The empty title is a marker for quickTexts() to leave the title unchecked; it is not an
        // expected value. Caption and motif are still compared.
        QTest::newRow("white list") << "white_list" << "" << "Свой сценарий" << int(M::orbit);
    }
    void quickTexts()
    {
        QFETCH(QString, id);
        QFETCH(QString, title);
        QFETCH(QString, caption);
        QFETCH(int, motif);
        TestHome home;
        const PresetSpec spec = PresetSpec::fromPreset(presetById(id));
        if (!title.isEmpty())
            QCOMPARE(RoutingPresetQuickTile::_quickTitle(spec), title);
        QCOMPARE(RoutingPresetQuickTile::_quickCaption(spec), caption);
        QCOMPARE(int(PresetQuickArtPainter::motifFor(id)), motif);
    }

    void cardDensities()
    {
        TestHome home;
        const RoutingPreset stable = presetById(QStringLiteral("stable_split_v1"));
        RoutingPresetCard compact(stable, false, {}, 320, RoutingPresetCardDensity::compact);
        QCOMPARE(compact.width(), 320);
        // The preset has three flows, as the "stable" row of specFlows_data() shows. The compact
        // card keeps the first two and drops the last, the automatic one.
        QCOMPARE(flowsText(compact.visibleFlows()), QStringLiteral("Через Velinor: остальное · Напрямую: RU + игры"));
        QVERIFY(!compact.badgeShown());
        QCOMPARE(compact.descriptionMaxLines(), 1);
        // The accessible name follows the visible flows: the dropped third flow is absent here,
        // and the comfortable card below has to end with it.
        QCOMPARE(compact.accessibleName(),
                 QStringLiteral("Стабильный. RU-сервисы и игры напрямую, остальное через Velinor.. "
                                "Через Velinor: остальное. Напрямую: RU + игры"));

        RoutingPresetCard comfortable(stable, false, {}, 360, RoutingPresetCardDensity::comfortable);
        QCOMPARE(comfortable.visibleFlows().size(), 3);
        QVERIFY(comfortable.badgeShown());
        QCOMPARE(comfortable.descriptionMaxLines(), 2);
        QVERIFY(comfortable.accessibleName().endsWith(QStringLiteral(". Авто: сервер")));
        // Neither card is shown first, so the height must already be settled when the constructor
        // returns.
        QVERIFY(comfortable.height() > compact.height());

        // A spec with one flow shows one line in either density.
        RoutingPresetCard custom(presetById(QStringLiteral("my_own")), false, {}, 300, RoutingPresetCardDensity::comfortable);
        QCOMPARE(custom.visibleFlows().size(), 1);
    }

    void cardSelectionAndTap()
    {
        TestHome home;
        // Declared before the card because the card's callback holds a reference to it; locals are
        // destroyed in reverse order, so the counter outlives the card.
        int taps = 0;
        RoutingPresetCard card(presetById(QStringLiteral("gaming")), false, [&taps] { ++taps; }, 340,
                               RoutingPresetCardDensity::comfortable);
        QVERIFY(card.badgeShown());
        QVERIFY(!card.isChecked());
        QTest::mouseClick(&card, Qt::LeftButton);
        QCOMPARE(taps, 1);
        // The caller decides the selection; a tap alone does not select.
        QVERIFY(!card.isSelected());
        QVERIFY(!card.isChecked());
        card.setSelected(true);
        // The badge gives way while the card is selected and comes back when it is deselected.
        // isChecked() has to follow setSelected() both ways, since the accessible state read below
        // depends on it.
        QVERIFY(!card.badgeShown());
        QVERIFY(card.isChecked());
        card.setSelected(false);
        QVERIFY(card.badgeShown());
        QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(&card);
        QVERIFY(a11y);
        // Qt reports a checkable button with the check-box role; the state carries the selection.
        QVERIFY(a11y->state().checkable);
        QVERIFY(!a11y->state().checked);
        QVERIFY(a11y->state().checkable);
        // The same interface object is asked again after the change, so the state has to be read
        // live from the card and not remembered from the first query.
        card.setSelected(true);
        QVERIFY(a11y->state().checked);
    }

    void quickTileSizesAndArt()
    {
        TestHome home;
        int taps = 0;
        RoutingPresetQuickTile dense(presetById(QStringLiteral("full")), true, [&taps] { ++taps; }, 280, true);
        RoutingPresetQuickTile roomy(presetById(QStringLiteral("full")), false, {}, 280, false);
        // The width comes from the constructor argument, while the height depends on the density
        // alone: 58 when dense, 68 otherwise.
        QCOMPARE(dense.size(), QSize(280, 58));
        QCOMPARE(roomy.size(), QSize(280, 68));
        QCOMPARE(dense.accessibleName(), QStringLiteral("Всё через Velinor. Весь трафик идет через Velinor без обходов."));
        // Sends a press and a release, which is what makes a Qt button click; the callback has to
        // run before keyClick() returns.
        QTest::keyClick(&dense, Qt::Key_Space);
        QCOMPARE(taps, 1);

        const PresetSpec spec = PresetSpec::fromPreset(presetById(QStringLiteral("gaming")));
        QImage image(200, 40, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels. Without this fill the alpha checks below would
        // read leftovers.
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            QVERIFY(!PresetQuickArtPainter(spec, true).paint(p, QSizeF(200, 0)));
            QVERIFY(!PresetQuickArtPainter(spec, true).paint(p, QSizeF(0, 40)));
        }
        // paint() has to return false for an area without height or width, and must also leave the
        // image untouched: all 8000 pixels are still transparent. The painter above is closed by
        // its scope before the pixels are read.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                QCOMPARE(qAlpha(image.pixel(x, y)), 0);
        {
            QPainter p(&image);
            QVERIFY(PresetQuickArtPainter(spec, true).paint(p, QSizeF(200, 40)));
        }
        // One sample point, in the right half and upper part of the 200 by 40 image, shows that
        // something was drawn. Moving the art of this motif may require moving the point.
        QVERIFY(qAlpha(image.pixel(150, 12)) > 0);

        const PresetQuickArtPainter first(spec, false);
        // The same spec object and the same flag need no repaint, and a different flag does. A
        // spec built anew from the same preset also asks for one, so equal content alone is not
        // enough to skip it.
        QVERIFY(!PresetQuickArtPainter(spec, false).shouldRepaint(first));
        QVERIFY(PresetQuickArtPainter(spec, true).shouldRepaint(first));
        QVERIFY(PresetQuickArtPainter(PresetSpec::fromPreset(presetById(QStringLiteral("gaming"))), false).shouldRepaint(first));
    }

    void screenshots()
    {
        TestHome home;
        const QString selectedId = QStringLiteral("smart_ru");
        for (const auto density : {RoutingPresetCardDensity::compact, RoutingPresetCardDensity::comfortable}) {
            const bool compact = density == RoutingPresetCardDensity::compact;
            const int width = compact ? 300 : 360;
            // Deleting the page at the end of each round also deletes the cards, because adding
            // them to its layout makes them its children.
            std::unique_ptr<QWidget> page(backdrop());
            auto *grid = new QGridLayout(page.get());
            grid->setContentsMargins(16, 16, 16, 16);
            grid->setSpacing(12);
            int i = 0;
            for (const QString &id : shownIds()) {
                // Fills the grid row by row: index 4 goes to 4 / 3 = row 1 and 4 % 3 = column 1,
                // the middle cell.
                grid->addWidget(new RoutingPresetCard(presetById(id), id == selectedId, {}, width, density), i / 3, i % 3);
                ++i;
            }
            // Gives the page the size its layout asks for; the containment check in checkLaidOut()
            // is measured against that size.
            page->adjustSize();
            const QPixmap shot = page->grab(); // lays the page out as drawn
            checkLaidOut<RoutingPresetCard>(page.get(), selectedId, int(shownIds().size()));
            // A failed check inside the helper returned from the helper only. Without this test
            // the loop would go on and save a picture of a broken layout.
            if (QTest::currentTestFailed())
                return;
            const QString path = screenshotPath(compact ? QStringLiteral("preset_cards_compact.png")
                                                        : QStringLiteral("preset_cards_comfortable.png"));
            QVERIFY(shot.save(path));
        }
        for (const bool dense : {false, true}) {
            std::unique_ptr<QWidget> page(backdrop());
            auto *column = new QGridLayout(page.get());
            column->setContentsMargins(16, 16, 16, 16);
            column->setSpacing(10);
            int i = 0;
            for (const QString &id : shownIds()) {
                // Two columns here, so index 5 lands in row 2, column 1.
                column->addWidget(new RoutingPresetQuickTile(presetById(id), id == selectedId, {}, 300, dense), i / 2, i % 2);
                ++i;
            }
            page->adjustSize();
            const QPixmap shot = page->grab();
            checkLaidOut<RoutingPresetQuickTile>(page.get(), selectedId, int(shownIds().size()));
            if (QTest::currentTestFailed())
                return;
            QVERIFY(shot.save(screenshotPath(dense ? QStringLiteral("preset_quick_tiles_dense.png")
                                                           : QStringLiteral("preset_quick_tiles.png"))));
        }
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in this source file and
// not in a header.
VELINOR_TEST(TstRoutingPresetCard)
#include "tst_routing_preset_card.moc"
