/*
 * Checks the country badges of the home screen: which code a server gets, what its badge is built
 * from, what colours the flags paint and how traffic amounts are written. Table-driven tests pair
 * a "_data" slot with the slot that fetches its rows. The badge tests set fields on the fixture's
 * VpnScreenState, call its builders and inspect the returned widgets, so a field must be set
 * before the build that reads it and reset before one that expects the default. flagCodes() turns
 * a widget tree into a comparable list, and flagPixel() paints off screen to read one pixel.
 */
#include "core/theme.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/launch_settings_panel.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "support/home_fixture.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QHBoxLayout>
#include <QGridLayout>
#include <QImage>
#include <QPainter>
#include <QLabel>
#include <QTest>

namespace {

// Tests vary only the name, flag and tag. The fifth constructor argument follows from the flag and
// is true for 🇺🇸 alone.
VpnServer badgeServer(const QString &name, const QString &flag, const QString &tag = QStringLiteral("VLESS_TCP_REALITY"))
{
    return VpnServer(name, flag, QStringLiteral("VLESS TCP Reality"), tag, flag == QStringLiteral("🇺🇸"),
                     QStringLiteral("198.51.100.9"), 443, QStringLiteral("tcp"));
}

// Searches the whole tree below root, not just direct children. Callers compare the list exactly,
// so the order of the flags is tested along with the set; an empty list means the badge has no
// flag.
QStringList flagCodes(QWidget *root)
{
    QStringList codes;
    for (const CountryFlag *flag : root->findChildren<CountryFlag *>())
        codes << flag->code();
    return codes;
}

// Counts paint events of one widget.
class BadgePaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False passes the event on, so the watched widget still paints as usual while it is
        // counted.
        return false;
    }
};

// fx and fy are fractions of the 90 by 60 image and must stay below 1: 0.5 and 0.1 read pixel (45,
// 6), while 1.0 would ask for column 90, one past the last.
QColor flagPixel(const QString &code, qreal fx, qreal fy)
{
    const CountryFlagPainter painter(code);
    QImage image(90, 60, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    painter.paint(p, QSizeF(90, 60));
    // Painting is finished before the image is read back.
    p.end();
    return image.pixelColor(int(fx * 90), int(fy * 60));
}

// Compares the summed red, green and blue differences, which leaves room for small rendering
// differences. Being off by 13 in each channel gives 39 and passes; 14, 14 and 12 give 40 and
// fail. Alpha is not compared.
bool badgeNear(const QColor &a, const QColor &b) { return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) < 40; }

} // namespace

// Qt Test runs the private slots one by one. Q_OBJECT stands in a .cpp here, so the moc output has
// to be included at the end of the file.
class TstHomeBadges : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows go from a known flag, which decides the code, to the globe, where tag and name
    // decide. The last column is the accessible name expected on the flag drawing.
    void countryCode_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("label");
        const QString tcp = QStringLiteral("VLESS_TCP_REALITY");
        // Expects AUTO and not the first two letters of the name, which is what a globe server
        // with an ordinary tag gets below.
        QTest::newRow("auto") << "Авто" << "🌐" << "MOBILE_RESCUE" << "AUTO" << "AUTO";
        QTest::newRow("austria") << "Vienna" << "🇦🇹" << tcp << "AT" << "Австрия";
        QTest::newRow("netherlands") << "Amsterdam" << "🇳🇱" << tcp << "NL" << "Нидерланды";
        QTest::newRow("germany") << "Frankfurt" << "🇩🇪" << tcp << "DE" << "Германия";
        QTest::newRow("finland") << "Helsinki" << "🇫🇮" << tcp << "FI" << "Финляндия";
        QTest::newRow("usa") << "New York" << "🇺🇸" << tcp << "US" << "США";
        // A white-list server with a flag of the five keeps the flag's code.
        QTest::newRow("whitelist finnish") << "БС Финляндия" << "🇫🇮" << "WHITELIST_XHTTP" << "FI" << "Финляндия";
        // With the globe the white-list tag gives the Latin code BS, while the label shown to the
        // user is the Cyrillic one.
        QTest::newRow("whitelist other") << "БС" << "🌐" << "WHITELIST_XHTTP" << "BS" << "БС";
        // The name fallback needs two characters, so one character or none ends in SRV.
        QTest::newRow("one character") << "x" << "🌐" << tcp << "SRV" << "SRV";
        QTest::newRow("empty name") << "" << "🌐" << tcp << "SRV" << "SRV";
        // The fallback takes the first two characters in upper case: "japan tokyo" becomes "JA".
        // It has no label of its own, so the code serves as the label.
        QTest::newRow("longer word") << "japan tokyo" << "🌐" << tcp << "JA" << "JA";
        QTest::newRow("cyrillic") << "япония" << "🌐" << tcp << "ЯП" << "ЯП";
        // Markup gets no special treatment: the first two characters are cut and upper-cased like
        // those of any other name.
        QTest::newRow("html name") << "<img src=/etc/passwd>" << "🌐" << tcp << "<I" << "<I";
    }

    void countryCode()
    {
        QFETCH(QString, name);
        QFETCH(QString, flag);
        QFETCH(QString, tag);
        QFETCH(QString, code);
        QFETCH(QString, label);
        const VpnServer server = badgeServer(name, flag, tag);
        QCOMPARE(VpnScreenState::_serverCountryCode(server), code);
        // No flag drawing is requested for AUTO, so the label in that row is not compared.
        if (code == QLatin1String("AUTO"))
            return;
        // The arguments are height, then width, which is why 6, 10 comes back as QSize(10, 6). The
        // widget has no parent here, so the test owns and deletes it.
        std::unique_ptr<QWidget> art(VpnScreenState::_buildFlagArt(code, 6, 10));
        QCOMPARE(art->accessibleName(), label);
        QCOMPARE(art->size(), QSize(10, 6));
    }

    void badgeContents()
    {
        QuietHomeScreen home;
        VpnScreenState &state = home.state();
        const VpnServer autoEntry = state._currentAutoServer();

        // AUTO at 34: the word above five flags, two to a row.
        std::unique_ptr<QWidget> large(state._buildServerCode(autoEntry, true, 34));
        QCOMPARE(large->size(), QSize(34, 34));
        QCOMPARE(large->property("code").toString(), QStringLiteral("AUTO"));
        QVERIFY(large->findChild<QLabel *>(QStringLiteral("home-server-code-auto")));
        // The order counts as well: the grid fills in this sequence.
        QCOMPARE(flagCodes(large.get()), (QStringList{"AT", "FI", "US", "NL", "DE"}));
        auto *grid = large->findChild<QWidget *>(QStringLiteral("home-auto-country-grid"));
        QVERIFY(grid);
        auto *layout = qobject_cast<QGridLayout *>(grid->layout());
        // Five flags at two to a row give 2 + 2 + 1, hence three rows.
        QCOMPARE(layout->rowCount(), 3);
        // By the proportions checked at size 80 below, 34 gives 9.52 by 5.78, which rounds to this
        // same 10 by 6.
        for (const CountryFlag *flag : large->findChildren<CountryFlag *>())
            QCOMPARE(flag->size(), QSize(10, 6));

        // Below 34: the word only.
        for (const double size : {33.0, 28.0, 27.0}) {
            std::unique_ptr<QWidget> small(state._buildServerCode(autoEntry, false, size));
            QVERIFY(small->findChild<QLabel *>(QStringLiteral("home-server-code-auto")));
            QVERIFY(flagCodes(small.get()).isEmpty());
        }

        // The private source: one Dutch flag at its minimum size.
        ExternalConnectionSource source;
        // The server passed in is the same AUTO entry as before, so the change to one flag comes
        // from the state's source alone.
        source.id = QStringLiteral("private-nl-100001");
        state._externalSource = source;
        std::unique_ptr<QWidget> privateBadge(state._buildServerCode(autoEntry, true, 34));
        QCOMPARE(flagCodes(privateBadge.get()), QStringList{QStringLiteral("NL")});
        QCOMPARE(privateBadge->findChild<CountryFlag *>()->size(), QSize(10, 6));
        // Without this reset the next AUTO badge would again show the single Dutch flag in place
        // of the grid.
        state._externalSource.reset();

        // A larger badge grows its grid flags past the minimums.
        std::unique_ptr<QWidget> big(state._buildServerCode(autoEntry, true, 80));
        // 0.28 × 80 = 22.4 and 0.17 × 80 = 13.6, so each grid flag is 22 by 14.
        QCOMPARE(big->findChildren<CountryFlag *>().first()->size(), QSize(qRound(0.28 * 80), qRound(0.17 * 80)));

        // A white-list server: its flag with the cloud mark over the corner.
        const VpnServer whitelist = badgeServer(QStringLiteral("БС"), QStringLiteral("🇫🇮"), QStringLiteral("WHITELIST_XHTTP"));
        std::unique_ptr<QWidget> cloud(state._buildServerCode(whitelist, true, 32));
        QCOMPARE(flagCodes(cloud.get()), QStringList{QStringLiteral("FI")});
        QCOMPARE(cloud->findChild<CountryFlag *>()->accessibleName(), QStringLiteral("Финляндия"));
        QVERIFY(cloud->findChild<QLabel *>(QStringLiteral("home-server-code-cloud")));
        std::unique_ptr<QWidget> plain(state._buildServerCode(badgeServer("Amsterdam", "🇳🇱"), true, 32));
        QVERIFY(!plain->findChild<QLabel *>(QStringLiteral("home-server-code-cloud")));
    }

    // The flags' colours where the national flags have them.
    void flagPaint_data()
    {
        // Points are fractions of the flag, chosen inside a colour field and away from its edges,
        // where blending could shift the value.
        QTest::addColumn<QString>("code");
        QTest::addColumn<qreal>("fx");
        QTest::addColumn<qreal>("fy");
        QTest::addColumn<QColor>("color");
        QTest::newRow("AT top") << "AT" << 0.5 << 0.1 << QColor(0xED2939);
        QTest::newRow("AT middle") << "AT" << 0.5 << 0.5 << QColor(Qt::white);
        QTest::newRow("NL bottom") << "NL" << 0.5 << 0.9 << QColor(0x21468B);
        QTest::newRow("DE top") << "DE" << 0.5 << 0.1 << QColor(Qt::black);
        QTest::newRow("DE bottom") << "DE" << 0.5 << 0.9 << QColor(0xFFCE00);
        // Column 32 of 90 lies left of the centre at 45, so a narrow upright bar placed in the
        // middle would miss it. Row 9 keeps clear of the horizontal bar.
        QTest::newRow("FI bar left of centre") << "FI" << 0.36 << 0.15 << QColor(0x003580);
        QTest::newRow("FI white right") << "FI" << 0.8 << 0.15 << QColor(Qt::white);
        QTest::newRow("US canton") << "US" << 0.05 << 0.05 << QColor(0x3C3B6E);
        // Row 1 of 60: thirteen equal stripes are about 4.6 pixels high, so this is still the
        // first one, and column 72 is to the right of the canton.
        QTest::newRow("US first stripe") << "US" << 0.8 << 0.03 << QColor(0xB22234);
        // A code without a flag drawing still paints, using the theme's cyan.
        QTest::newRow("other code") << "JA" << 0.5 << 0.1 << VelinorColors::cyan();
    }

    void flagPaint()
    {
        QFETCH(QString, code);
        QFETCH(qreal, fx);
        QFETCH(qreal, fy);
        QFETCH(QColor, color);
        TestHome home; // the theme's colours
        const QColor seen = flagPixel(code, fx, fy);
        QVERIFY2(badgeNear(seen, color), qPrintable(seen.name() + QStringLiteral(" vs ") + color.name()));
    }

    // A painter with the same code does not repaint; another code does.
    void flagRepaintsOnNewCodeOnly()
    {
        TestHome home;
        QWidget window;
        auto *flag = new CountryFlag(CountryFlagPainter(QStringLiteral("NL")), QSize(30, 20), &window);
        window.show();
        // The first paints come with exposure. They must be over before counting starts, or they
        // would look like repaints caused by setPainter().
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        BadgePaintCounter counter;
        flag->installEventFilter(&counter);
        QCoreApplication::processEvents();
        // Drops whatever the last round of events delivered, so that only paints after this point
        // count.
        counter.paints = 0;
        flag->setPainter(CountryFlagPainter(QStringLiteral("NL")));
        // A repaint asked for would be delivered now.
        QCoreApplication::processEvents();
        QCOMPARE(counter.paints, 0);
        flag->setPainter(CountryFlagPainter(QStringLiteral("DE")));
        // The repaint arrives through the event loop, so this polls for it and does not expect it
        // at once.
        QTRY_VERIFY(counter.paints > 0);
        QCOMPARE(flag->code(), QStringLiteral("DE"));
        // The spoken name has to change along with the picture.
        QCOMPARE(flag->accessibleName(), QStringLiteral("Германия"));
    }

    void whitelistUsageBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        const qint64 mib = 1048576;
        const qint64 gib = 1073741824;
        // Zero and below share one text, so a negative count never shows a minus sign.
        QTest::newRow("negative") << qint64(-5) << "0 МБ";
        QTest::newRow("zero") << qint64(0) << "0 МБ";
        QTest::newRow("under 1 MiB") << qint64(500000) << "<1 МБ";
        QTest::newRow("1 MiB") << mib << "1 МБ";
        // Multiplying before dividing keeps the integer exact: 1572864 bytes. A fraction is shown
        // here, while the exact 1 MiB above has no ".0".
        QTest::newRow("1.5 MiB") << mib * 3 / 2 << "1.5 МБ";
        QTest::newRow("150 MiB") << mib * 150 << "150 МБ";
        // One decimal: below 100 before rounding.
        QTest::newRow("99.96 MiB") << qint64(99.96 * mib) << "100.0 МБ";
        QTest::newRow("100 MiB") << mib * 100 << "100 МБ";
        // The unit is chosen before rounding: 1023.999999 MiB is below 1 GiB, so it stays in
        // megabytes and rounds up to 1024.
        QTest::newRow("just under 1 GiB") << gib - 1 << "1024 МБ";
        QTest::newRow("1 GiB") << gib << "1 ГБ";
        QTest::newRow("1.5 GiB") << gib * 3 / 2 << "1.5 ГБ";
        // Gigabytes lose their decimal sooner than megabytes do: 12.3 is already written as 12.
        QTest::newRow("12.3 GiB") << qint64(12.3 * gib) << "12 ГБ";
        // 2^62 / 2^30 = 2^32 = 4294967296. The largest qint64 in the next row falls one byte short
        // of 2^33 GiB and rounds up to it.
        QTest::newRow("2^62") << (qint64(1) << 62) << "4294967296 ГБ";
        QTest::newRow("max") << std::numeric_limits<qint64>::max() << "8589934592 ГБ";
    }

    void whitelistUsageBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatWhitelistUsageBytes(bytes), text);
    }

    // Every code, AUTO at 34 (private and not) and at 27.
    void screenshot()
    {
        QuietHomeScreen home;
        VpnScreenState &state = home.state();
        QWidget sheet;
        sheet.setStyleSheet(QStringLiteral("background: %1;").arg(VelinorColors::background().name()));
        auto *row = new QHBoxLayout(&sheet);
        row->setSpacing(10);
        const QList<VpnServer> servers = {
            badgeServer("Vienna", "🇦🇹"), badgeServer("Amsterdam", "🇳🇱"), badgeServer("Frankfurt", "🇩🇪"),
            badgeServer("Helsinki", "🇫🇮"), badgeServer("New York", "🇺🇸"),
            badgeServer("БС", "🇫🇮", "WHITELIST_XHTTP"), badgeServer("БС", "🌐", "WHITELIST_XHTTP"),
            badgeServer("x", "🌐"), badgeServer("japan", "🌐"),
        };
        // The layout belongs to sheet, so addWidget() hands it each badge and no unique_ptr is
        // needed here.
        for (const VpnServer &server : servers)
            row->addWidget(state._buildServerCode(server, true, 34));
        row->addWidget(state._buildServerCode(state._currentAutoServer(), true, 34));
        ExternalConnectionSource source;
        source.id = QStringLiteral("private-nl-100001");
        // The source is set only for the next badge and reset before the small AUTO one, so the
        // picture shows AUTO both ways.
        state._externalSource = source;
        row->addWidget(state._buildServerCode(state._currentAutoServer(), true, 34));
        state._externalSource.reset();
        row->addWidget(state._buildServerCode(state._currentAutoServer(), true, 27));
        row->addWidget(state._buildServerCode(servers[1], false, 27));
        sheet.show();
        // The layout must have settled before sheet.size() is used for the image.
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        // Drawn three times larger: the badges are small.
        QImage image(sheet.size() * 3, QImage::Format_ARGB32);
        image.fill(VelinorColors::background());
        QPainter painter(&image);
        painter.scale(3, 3);
        sheet.render(&painter);
        painter.end();
        // Only the saving is checked; the picture itself is meant to be looked at.
        QVERIFY(image.save(homeShotsDir() + QStringLiteral("/home_badges.png")));
    }

    // The wide server card's AUTO badge follows the source: five flags for
    // the account's own servers, the one Dutch flag for the private source,
    // and five again after it.
    void serverCardFlagsFollowSource()
    {
        QuietHomeScreen home(QSize(900, 700));
        auto *launch = home.screen()->findChild<LaunchSettingsPanel *>();
        QVERIFY(launch);
        const QStringList all{"AT", "FI", "US", "NL", "DE"};
        // picture() is asked for again after each redraw, so the check does not depend on the old
        // widget still being there.
        QCOMPARE(flagCodes(launch->serverCard()->picture()), all);
        ExternalConnectionSource source;
        source.id = QStringLiteral("private-nl-100001");
        home.redraw([&source](VpnScreenState &state) { state._externalSource = source; });
        QCOMPARE(flagCodes(launch->serverCard()->picture()), QStringList{QStringLiteral("NL")});
        // Going back to the account's servers must bring back all five flags in the same order.
        home.redraw([](VpnScreenState &state) { state._externalSource.reset(); });
        QCOMPARE(flagCodes(launch->serverCard()->picture()), all);
    }
};

VELINOR_TEST(TstHomeBadges)
#include "tst_home_badges.moc"
