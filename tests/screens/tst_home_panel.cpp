/*
 * Checks the home screen's control panel: its status title, connect control, metric tiles and
 * layout, for given states of the VPN screen. The tests mostly follow one path: build a quiet
 * screen, change the fields of its state inside a redraw, then find the widgets by object name and
 * compare what they show. Larger case tables sit in the _data slots, which QtTest runs before the
 * slot of the same name. The helpers ahead of the class search a grabbed picture, pick catalogue
 * entries, host a lone panel at an exact width and measure whether a title fits. Layout and posted
 * events need the event loop, so checks that depend on them process events or retry first.
 */
#include "core/theme.h"
#include "screens/profile/profile_widgets.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "platform/app_lifecycle.h"
#include "services/app_visibility_service.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "support/backend_fixture.h"
#include "support/home_fixture.h"
#include "support/test_runner.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QScopeGuard>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QTest>

namespace {

// The red that the error row of statusRows expects for both the title and the control.
QColor panelErrorRed() { return QColor(0xF4, 0x43, 0x36); }

// Whether the picture holds a pixel near `color`.
bool panelHolds(const QImage &image, const QColor &color)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The distance is the sum of the three channel differences, so small shifts from
            // blending still match: for (244, 67, 54) a pixel of (240, 64, 48) is 4 + 3 + 6 = 13
            // away and counts. Pixels with an alpha of 200 or less are skipped, since their colour
            // says little about what is seen.
            if (c.alpha() > 200 && qAbs(c.red() - color.red()) + qAbs(c.green() - color.green())
                        + qAbs(c.blue() - color.blue()) < 24)
                return true;
        }
    }
    return false;
}

// The first catalogue entry on a host and port with the given flag.
std::optional<VpnServer> panelEntryWithFlag(const QString &flag)
{
    // Host and port are optional fields. Entries lacking either are passed over, which lets
    // serverCell dereference both once it has a result.
    for (const VpnServer &server : VpnServer::defaults())
        if (server.flag == flag && server.host && server.port && server.serverTag != QStringLiteral("MOBILE_RESCUE")
            && server.serverTag != QStringLiteral("WHITELIST_XHTTP"))
            return server;
    // The catalogue may hold no such entry, so callers verify the result before they use it.
    return std::nullopt;
}

// The key is the tail of the tile's object name: "latency" looks up "home-metric-latency".
HomeMetricTile *panelTile(const QuietHomeScreen &home, const QString &key)
{
    return home.find<HomeMetricTile>(QStringLiteral("home-metric-") + key);
}

// A control panel on its own, in a window of the width that gives it `inner`.
struct PanelProbe {
    // The window becomes the panel's parent, so the panel is destroyed with the probe and must not
    // be deleted elsewhere.
    QWidget window;
    HomeAdaptiveFrame *panel;
    PanelProbe(VpnScreenState &state, int inner)
    {
        // The cast is unchecked: it holds only as long as the builder returns a HomeAdaptiveFrame.
        panel = static_cast<HomeAdaptiveFrame *>(state._buildDefaultControlPanel(false));
        panel->setParent(&window);
        // The margins are added on top of the wanted width because the panel arranges itself by
        // its inner width. With margins of 20 on each side, an inner width of 640 would need a
        // panel of 680.
        const QMargins m = panel->contentsMargins();
        window.resize(inner + m.left() + m.right(), 900);
        panel->setGeometry(0, 0, inner + m.left() + m.right(), 880);
        window.show();
        // qFail records the failure but does not leave the test, and a constructor cannot return
        // from its caller either, so the rest still runs after a timeout.
        if (!QTest::qWaitForWindowExposed(&window, 30000))
            QTest::qFail("the panel's window was never exposed", __FILE__, __LINE__);
        // Lets pending layout work finish, so that callers can read positions and sizes straight
        // away.
        QCoreApplication::processEvents();
    }
};

// What hides part of the status title, empty when nothing does: its whole
// text, broken between words at the label's width in its font, needs more
// than `lines` lines, or more height than the label may take; a title of
// one line must also be no wider than the label.
QString panelTitleHides(const QLabel *title, int lines)
{
    // Lays the text out again independently of the label and returns the first problem found as a
    // message for QVERIFY2. The checks run in the order of line count, width, then height.
    const QString text = title->text();
    const int room = title->contentsRect().width();
    QTextLayout layout(text, title->font());
    QTextOption option;
    // A word wider than the label is broken inside, so it adds to the line count instead of
    // running past the edge unnoticed.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int taken = 0;
    // Each line needs its width before the next one is created, because the width decides how much
    // text the line takes. An invalid line means that the text is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        ++taken;
    }
    layout.endLayout();
    // Shared tail of the messages: the text, the width on offer and the font size in use, which
    // tell the failing case without a rerun.
    const QString at = QStringLiteral(" (\"%1\" at %2 px in %3 px)").arg(text).arg(room).arg(title->font().pixelSize());
    if (taken > lines)
        return QStringLiteral("%1 lines").arg(taken) + at;
    // The exact advance is compared without rounding, so a text 200.4 px wide fails in a label of
    // 200 px even if the layout put it on one line.
    const qreal wide = QFontMetricsF(title->font()).horizontalAdvance(text);
    if (lines == 1 && wide > room)
        return QStringLiteral("%1 px wide").arg(wide) + at;
    // A label capped below the height its text needs would cut off the lower part even with an
    // allowed number of lines.
    if (title->heightForWidth(title->width()) > title->maximumHeight())
        return QStringLiteral("%1 px high at most, needs %2").arg(title->maximumHeight()).arg(title->heightForWidth(title->width())) + at;
    return QString();
}

} // namespace

// The slots share no members. Each builds the screen, panel or window it needs, so they can run
// alone or in any order.
class TstHomePanel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sessionTime_data()
    {
        // 3661 is one hour, one minute and one second. 360000 is exactly 100 hours: hours neither
        // wrap at a day nor get cut to two digits. A negative count shows as zero.
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "00:00:00";
        QTest::newRow("3661") << qint64(3661) << "01:01:01";
        QTest::newRow("360000") << qint64(360000) << "100:00:00";
        QTest::newRow("negative") << qint64(-5) << "00:00:00";
    }

    void sessionTime()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QuietHomeScreen home;
        // Set without a redraw, since the text is read from the state itself and no widget takes
        // part.
        home.state()._connectedSeconds = seconds;
        QCOMPARE(home.state()._sessionTime(), text);
    }

    void formats_data()
    {
        // The speed column picks the formatter under test: true for _fmtSpeed, false for
        // _fmtBytes.
        QTest::addColumn<bool>("speed");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes 0") << false << 0.0 << "0 B";
        QTest::newRow("bytes 1023") << false << 1023.0 << "1023 B";
        // The unit follows the unrounded value.
        QTest::newRow("bytes 1023.6") << false << 1023.6 << "1024 B";
        QTest::newRow("bytes 1024") << false << 1024.0 << "1.0 KiB";
        // 1536 / 1024 = 1.5. A value moves to the next unit at exactly 1024 of the one below, as
        // the rows for 1023 and 1024 show for both formatters.
        QTest::newRow("bytes 1536") << false << 1536.0 << "1.5 KiB";
        QTest::newRow("bytes 1 MiB") << false << 1048576.0 << "1.0 MiB";
        QTest::newRow("bytes 1 GiB") << false << 1073741824.0 << "1.00 GiB";
        // GiB is the largest unit for byte counts: 2^62 / 2^30 = 2^32 = 4294967296, shown with the
        // two decimals used for GiB.
        QTest::newRow("bytes 2^62") << false << 4611686018427387904.0 << "4294967296.00 GiB";
        QTest::newRow("speed 1023") << true << 1023.0 << "1023 B/s";
        QTest::newRow("speed 1024") << true << 1024.0 << "1.0 KB/s";
        QTest::newRow("speed 1 MiB") << true << 1048576.0 << "1.0 MB/s";
        // Speeds stop at MB/s, so 2147483648 / 1048576 gives 2048.0 instead of moving on to a
        // larger unit. The steps are 1024 here too, despite the KB and MB labels.
        QTest::newRow("speed 2 GiB") << true << 2147483648.0 << "2048.0 MB/s";
    }

    void formats()
    {
        QFETCH(bool, speed);
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(speed ? VpnScreenState::_fmtSpeed(value) : VpnScreenState::_fmtBytes(value), text);
    }

    // Header, subtitle and control for each status, with and without work in flight.
    void statusRows_data()
    {
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<bool>("connectInFlight");
        QTest::addColumn<bool>("reconnectInFlight");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QColor>("titleColor");
        QTest::addColumn<QColor>("controlColor");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("controlName");
        // This line goes with every busy row, disconnecting and reconnecting included, whatever
        // the title says.
        const QString busyLine = QStringLiteral("Запускаем системный VPN.");
        const QString offLine = QStringLiteral("VPN выключен. Нажми круг для запуска.");
        QTest::newRow("disconnected") << VpnStatus::disconnected << false << false << "Нажми для подключения"
                                      << offLine << VelinorColors::textMuted() << VelinorColors::cyan() << false
                                      << "Включить защиту";
        // Work in flight before the status changes: the title keeps its idle text and muted colour
        // while the subtitle and the control already show the busy look. Title and control
        // therefore need separate colour columns.
        QTest::newRow("connect in flight") << VpnStatus::disconnected << true << false << "Нажми для подключения"
                                           << busyLine << VelinorColors::textMuted() << VelinorColors::warning()
                                           << true << "Подключаемся";
        QTest::newRow("connecting") << VpnStatus::connecting << false << false << "Подключение..." << busyLine
                                    << VelinorColors::warning() << VelinorColors::warning() << true << "Подключаемся";
        // The time comes from the 65 seconds that statusRows sets: one minute and five seconds.
        QTest::newRow("connected") << VpnStatus::connected << false << false << "Подключено · 00:01:05"
                                   << "Маршрут активен" << VelinorColors::success() << VelinorColors::success()
                                   << false << "Выключить защиту";
        // A reconnect in flight keeps the connected look, with the busy ring.
        QTest::newRow("connected, reconnecting") << VpnStatus::connected << false << true << "Подключено · 00:01:05"
                                                 << busyLine << VelinorColors::success() << VelinorColors::success()
                                                 << true << "Выключить защиту";
        // While disconnecting, the control keeps the accessible name it has while connecting.
        QTest::newRow("disconnecting") << VpnStatus::disconnecting << false << false << "Отключение..." << busyLine
                                       << VelinorColors::warning() << VelinorColors::warning() << true
                                       << "Подключаемся";
        // An error is not a busy state: the control offers to switch on again and the subtitle is
        // the one used when disconnected.
        QTest::newRow("error") << VpnStatus::error << false << false << "Ошибка" << offLine << panelErrorRed()
                               << panelErrorRed() << false << "Включить защиту";
    }

    void statusRows()
    {
        QFETCH(VpnStatus, status);
        QFETCH(bool, connectInFlight);
        QFETCH(bool, reconnectInFlight);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QColor, titleColor);
        QFETCH(QColor, controlColor);
        QFETCH(bool, busy);
        QFETCH(QString, controlName);
        QuietHomeScreen home;
        home.redraw([&](VpnScreenState &state) {
            state._status = status;
            // Set in every row, so the rows that are not connected also prove that a leftover time
            // stays out of their titles.
            state._connectedSeconds = 65;
            state._connectActionInFlight = connectInFlight;
            state._reconnectInFlight = reconnectInFlight;
        });
        QCOMPARE(home.state()._statusColor(), titleColor);
        auto *titleLabel = home.find<QLabel>(QStringLiteral("home-status-title"));
        QVERIFY(titleLabel);
        QCOMPARE(titleLabel->text(), title);
        // QColor::name() gives the #rrggbb form, so the style sheet has to spell the colour that
        // way for this to match.
        QVERIFY(titleLabel->styleSheet().contains(titleColor.name()));
        QCOMPARE(home.find<QLabel>(QStringLiteral("home-status-subtitle"))->text(), subtitle);
        auto *control = home.find<HomeConnectControl>(QStringLiteral("home-connect-control"));
        QVERIFY(control);
        QCOMPARE(control->color(), controlColor);
        QCOMPARE(control->isBusy(), busy);
        QCOMPARE(control->accessibleName(), controlName);
        // The picture holds the colour, in every state.
        QVERIFY(panelHolds(control->grab().toImage(), controlColor));
        // Compared in both directions: the motion must run while busy and must also be stopped
        // when idle.
        QCOMPARE(home.state()._vpnButtonMotionController.state() == QAbstractAnimation::Running, busy);
    }

    // Busy: neither a click nor Space reaches the toggle (not even its busy refusal).
    void busyControlTakesNoInput()
    {
        QuietHomeScreen home;
        home.redraw([](VpnScreenState &state) { state._reconnectInFlight = true; });
        auto *control = home.find<HomeConnectControl>(QStringLiteral("home-connect-control"));
        control->setFocus();
        QTest::mouseClick(control, Qt::LeftButton);
        QTest::keyClick(control, Qt::Key_Space);
        QTest::keyClick(control, Qt::Key_Return);
        // Anything the input posted gets its turn before the log is counted, so a late toggle
        // cannot slip past the zero checks.
        QCoreApplication::processEvents();
        // Both outcomes of a toggle are ruled out: a refusal for being busy and the start of a
        // connection.
        QCOMPARE(home.home.countLogEvents(QStringLiteral("vpn.ui.toggle.ignored_busy")), 0);
        QCOMPARE(home.home.countLogEvents(QStringLiteral("vpn.ui.connect.phase")), 0);
        QVERIFY(!home.state()._vpnButtonPressed);

        // Idle: press down draws it pressed, release clears it.
        home.redraw([](VpnScreenState &state) { state._reconnectInFlight = false; state._status = VpnStatus::connected; });
        // Press and release are sent separately so that the pressed state between them can be
        // seen. The same control pointer is used after the redraw, so the redraw must update the
        // control in place.
        QTest::mousePress(control, Qt::LeftButton, {}, control->rect().center());
        QTRY_VERIFY(home.state()._vpnButtonPressed);
        // Released outside: no tap, pressed state cleared.
        QTest::mouseMove(control, QPoint(-20, -20));
        // The point lies outside the control's rectangle, which starts at (0, 0).
        QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(-20, -20));
        QTRY_VERIFY(!home.state()._vpnButtonPressed);
        QCOMPARE(home.home.countLogEvents(QStringLiteral("vpn.ui.toggle.ignored_busy")), 0);
    }

    // Inner width 639: command column above the metrics grid; 640: beside the
    // simple stats panel of two columns, four rows.
    void panelArrangement_data()
    {
        // The rows stand on both sides of each limit. Stacked, the grid goes from two columns to
        // three between 519 and 520. Between 639 and 640 the arrangement itself changes, and the
        // column count then belongs to the stats panel.
        QTest::addColumn<int>("inner");
        QTest::addColumn<bool>("sideBySide");
        QTest::addColumn<int>("columns");
        QTest::newRow("519") << 519 << false << 2;
        QTest::newRow("520") << 520 << false << 3;
        QTest::newRow("639") << 639 << false << 3;
        QTest::newRow("640") << 640 << true << 2;
        QTest::newRow("1400") << 1400 << true << 2;
        QTest::newRow("200") << 200 << false << 2;
    }

    void panelArrangement()
    {
        QFETCH(int, inner);
        QFETCH(bool, sideBySide);
        QFETCH(int, columns);
        QuietHomeScreen home;
        PanelProbe probe(home.state(), inner);
        // The frame reports 1 for side by side and 0 for stacked.
        QCOMPARE(probe.panel->arrangement(), sideBySide ? 1 : 0);
        auto *stats = probe.panel->findChild<HomeTileGrid *>(QStringLiteral("home-stats-panel"));
        auto *grid = probe.panel->findChild<HomeTileGrid *>(QStringLiteral("home-metrics-grid"));
        // Exactly one of the two tile containers may exist, so a panel that builds both, or
        // neither, fails here.
        QCOMPARE(bool(stats), sideBySide);
        QCOMPARE(bool(grid), !sideBySide);
        auto *command = probe.panel->findChild<QWidget *>(QStringLiteral("home-command-column"));
        QVERIFY(command);
        if (sideBySide) {
            // The fixed command column leaves at most 640 - 236 = 404 px for the stats at the
            // narrowest side-by-side width, before any gap.
            QCOMPARE(command->width(), 236);
            QCOMPARE(stats->tiles().size(), 8);
            QCOMPARE(stats->columns(), columns);
            // Four rows of two: the fifth cell starts the third row.
            QCOMPARE(stats->tiles()[4]->y(), stats->tiles()[5]->y());
            QVERIFY(stats->tiles()[6]->y() > stats->tiles()[4]->y());
            // Asks for widths that the panel does not have, which tests the limit between one and
            // two columns without resizing anything.
            QCOMPARE(stats->columnsFor(359), 1);
            QCOMPARE(stats->columnsFor(360), 2);
        } else {
            QCOMPARE(grid->width(), inner);
            QCOMPARE(grid->tiles().size(), 6);
            QCOMPARE(grid->columns(), columns);
            // Touching is allowed, overlapping is not.
            QVERIFY(command->y() + command->height() <= grid->y());
        }
    }

    // The server cell: the selection while the automatic route is not
    // confirmed, the server in use once it is.
    void serverCell()
    {
        // The steps build on one another: each redraw keeps the fields set by the earlier ones,
        // and the same cell pointer is read throughout, so the tile must be updated and not
        // replaced.
        QuietHomeScreen home(QSize(1100, 800));
        VpnScreenState &state = home.state();
        HomeMetricTile *cell = panelTile(home, QStringLiteral("server"));
        QVERIFY(cell);
        // Disconnected, nothing is being picked yet.
        QCOMPARE(cell->value(), QStringLiteral("Авто"));
        QCOMPARE(cell->second(), QStringLiteral("подберём при подключении"));
        QCOMPARE(cell->color(), VelinorColors::cyan());
        home.redraw([](VpnScreenState &s) { s._status = VpnStatus::connecting; });
        QCOMPARE(cell->value(), QStringLiteral("Авто · подбираем"));
        QCOMPARE(cell->second(), QStringLiteral("ожидаем подтверждение"));
        QCOMPARE(cell->color(), VelinorColors::cyan());
        QVERIFY(!cell->badge());
        QVERIFY(cell->isTappable());

        const std::optional<VpnServer> dutch = panelEntryWithFlag(QStringLiteral("🇳🇱"));
        QVERIFY(dutch);
        VpnActiveEndpoint endpoint;
        endpoint.tag = QStringLiteral("proxy");
        // The address is put together as host:port from a real catalogue entry, so that the
        // endpoint in use can be matched to a server.
        endpoint.activeEndpoint = *dutch->host + QLatin1Char(':') + QString::number(*dutch->port);
        endpoint.observedAt = QDateTime::currentDateTime();
        decideAutomaticOnCatalog(state);
        home.redraw([&](VpnScreenState &s) { s._activeEndpoint = endpoint; });
        // The expected texts come from the state's own helpers, so the test follows catalogue
        // changes. It checks that the cell agrees with the state, not a fixed server name.
        const VpnServer shown = state._displayServerFor(state._currentAutoServer());
        QVERIFY(shown.serverTag != QStringLiteral("MOBILE_RESCUE"));
        QCOMPARE(cell->value(), state._inboundDisplayValue(shown));
        QCOMPARE(cell->second(), QStringLiteral("авто"));
        QVERIFY(cell->badge());
        QCOMPARE(cell->badge()->property("code").toString(), VpnScreenState::_serverCountryCode(shown));

        // A concrete selection names itself; the badge follows it in place.
        const std::optional<VpnServer> german = panelEntryWithFlag(QStringLiteral("🇩🇪"));
        QVERIFY(german);
        // The endpoint stays set here, so this also shows that a concrete selection takes
        // precedence over the server in use.
        home.redraw([&](VpnScreenState &s) { s._selectedServer = german; });
        QCOMPARE(cell->value(), german->countryName());
        QCOMPARE(cell->second(), german->endpointLabel());
        QCOMPARE(cell->badge()->property("code").toString(), QStringLiteral("DE"));
        QCOMPARE(cell->color(), state._serverAccent(*german));

        // No selection: the catalogue's first entry stands in.
        home.redraw([](VpnScreenState &s) { s._selectedServer.reset(); s._activeEndpoint.reset(); });
        QCOMPARE(cell->value(), state._selectedServerDisplayValue(state._serverCatalog().first()));
    }

    // Latency without a measurement: "-- ms" in the grid, "--" in the cells,
    // muted; the refresh is offered only while checks may run.
    void latencyTile()
    {
        {
            // The inner scope destroys this screen before the narrow one is built, so the two
            // never exist together.
            QuietHomeScreen home(QSize(1100, 800));
            HomeMetricTile *cell = panelTile(home, QStringLiteral("latency"));
            QCOMPARE(cell->value(), QStringLiteral("--"));
            QCOMPARE(cell->color(), VelinorColors::textMuted());
            QVERIFY(cell->isTappable());
            QCOMPARE(cell->accessibleName(), QStringLiteral("Задержка --"));
            home.redraw([](VpnScreenState &s) { s._status = VpnStatus::connecting; });
            // Connecting takes the tap away, on the same tile that was tappable a moment ago.
            QVERIFY(!cell->isTappable());
        }
        QuietHomeScreen narrow(QSize(620, 800));
        HomeMetricTile *gridCell = panelTile(narrow, QStringLiteral("latency"));
        // Confirms that 620 px really gives the stacked grid. Otherwise the next check would be
        // reading the other kind of tile.
        QVERIFY(narrow.find<HomeTileGrid>(QStringLiteral("home-metrics-grid")));
        QCOMPARE(gridCell->value(), QStringLiteral("-- ms"));
    }


    // The connected title ticks through a day at 1180 px, where the time
    // shrinks its font: at every second the whole title, time included,
    // stands on its one visible line.
    void titleKeepsItsClockThroughADay()
    {
        QuietHomeScreen home(QSize(1180, 760));
        home.redraw([](VpnScreenState &s) { s._status = VpnStatus::connected; });
        // The wide layout has to be in place before the title is fetched and measured.
        QTRY_VERIFY(home.screen()->contentArrangement().startsWith(QLatin1String("wide|")));
        VpnScreenState &state = home.state();
        auto *title = home.find<ClampedLabel>(QStringLiteral("home-status-title"));
        QVERIFY(title);
        // Measured before the clock runs, so the height limit in the loop stays the same when the
        // title's font shrinks.
        const int lineHeight = QFontMetrics(title->font()).lineSpacing();
        // Seconds whose title took a smaller font than the wide title's 20 px.
        int shrunk = 0;
        for (int second = 0; second < 24 * 3600; ++second) {
            // One tick as the session clock gives it: the state's time, then its refresh.
            state._connectedSeconds = second;
            // The checks below read the label with no event loop in between, so the new text and
            // font must be set during the emit itself.
            Q_EMIT state.changed();
            shrunk += title->font().pixelSize() < 20 ? 1 : 0;
            const QString hides = panelTitleHides(title, 1);
            QVERIFY2(hides.isEmpty(), qPrintable(hides));
            // Processing events on all 86400 ticks would be slow. Every 600th gives 144 samples of
            // the settled height, while the fit of the text is checked on every tick.
            if (second % 600 == 0) {
                QCoreApplication::processEvents();
                QVERIFY2(title->height() < 2 * lineHeight, qPrintable(QString::number(title->height())));
            }
        }
        // The last pass has second = 86399, which also shows that the title followed the ticks to
        // the end.
        QCOMPARE(title->text(), QStringLiteral("Подключено · 23:59:59"));
        // Guards the test itself: if the full size always fitted, the loop would never exercise
        // the shrinking font.
        QVERIFY2(shrunk > 0, "the title never needed a smaller font at this width");
    }

    // The connected title at the window sizes the layouts take, with the
    // shortest and the longest times: one line wherever the smallest font
    // holds it, else two lines that show the time whole.
    void titleStandsWholeAtEveryWidth_data()
    {
        // Six windows times four times give 24 wide rows, all of one line. The times are zero,
        // 23:59:59, 100:00:00 and 999:59:59, the last second before the hours need a fourth digit.
        QTest::addColumn<QSize>("window");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<int>("lines");
        const struct {
            const char *name;
            QSize window;
        } wide[] = {{"wide 560", {560, 700}}, {"wide 740", {740, 700}}, {"window 800", {800, 600}},
                    {"window 900", {900, 700}}, {"window 1180", {1180, 760}}, {"window 1600", {1600, 900}}};
        for (const auto &row : wide) {
            for (const qint64 seconds : {qint64(0), qint64(86399), qint64(360000), qint64(3599999)})
                QTest::addRow("%s, %lld s", row.name, seconds) << row.window << seconds << 1;
        }
        QTest::newRow("compact 420, 0 s") << QSize(420, 600) << qint64(0) << 1;
        QTest::newRow("compact tight 420, 23:59:59") << QSize(420, 500) << qint64(86399) << 1;
        // At 360 px even the shortest time needs two lines, and the longest must still fit in
        // those two.
        QTest::newRow("compact 360, 0 s") << QSize(360, 640) << qint64(0) << 2;
        QTest::newRow("compact tight 360, 999 h") << QSize(360, 500) << qint64(3599999) << 2;
    }

    void titleStandsWholeAtEveryWidth()
    {
        QFETCH(QSize, window);
        QFETCH(qint64, seconds);
        QFETCH(int, lines);
        QuietHomeScreen home(window);
        home.redraw([seconds](VpnScreenState &s) {
            s._status = VpnStatus::connected;
            s._connectedSeconds = seconds;
        });
        // A width of 560 already counts as wide, which the first wide row tests right at the
        // limit.
        const bool compact = window.width() < 560;
        QTRY_VERIFY(home.screen()->contentArrangement().startsWith(compact ? QLatin1String("compact|")
                                                                           : QLatin1String("wide|")));
        auto *title = home.find<ClampedLabel>(QStringLiteral("home-status-title"));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("Подключено · ") + home.state()._sessionTime());
        const int lineHeight = QFontMetrics(title->font()).lineSpacing();
        // The label settles at the height of the lines it shows.
        QTRY_COMPARE(title->height() / lineHeight, lines);
        // The division above rounds down, so this makes sure that the label is not a few pixels
        // too short for its text.
        QVERIFY2(title->height() >= title->heightForWidth(title->width()), qPrintable(QString::number(title->height())));
        const QString hides = panelTitleHides(title, lines);
        QVERIFY2(hides.isEmpty(), qPrintable(hides));
    }

    // A clock tick and a traffic sample change texts in place: no widget is
    // made or lost.
    void ticksKeepWidgets()
    {
        QuietHomeScreen home(QSize(900, 700));
        home.redraw([](VpnScreenState &s) { s._status = VpnStatus::connected; });
        // A QPointer turns null when its widget is destroyed, so the list can tell later which
        // widgets survived.
        QList<QPointer<QWidget>> before;
        for (QWidget *widget : home.screen()->findChildren<QWidget *>())
            before << widget;
        const int builds = home.screen()->contentBuilds();
        for (int second = 1; second <= 3; ++second) {
            home.redraw([second](VpnScreenState &s) {
                s._connectedSeconds = second;
                // On the last pass this is 6144 bytes a second, or 6.0 KB/s. The totals are 15000
                // down and 100 up: 15100 / 1024 = 14.7 KiB together and 14.6 KiB down.
                s._downloadSpeed = 2048.0 * second;
                s._uploadSpeed = 512;
                s._downloadedBytes = 5000.0 * second;
                s._uploadedBytes = 100;
            });
        }
        QCOMPARE(home.find<QLabel>(QStringLiteral("home-status-title"))->text(), QStringLiteral("Подключено · 00:00:03"));
        QCOMPARE(panelTile(home, QStringLiteral("download"))->value(), QStringLiteral("6.0 KB/s"));
        QCOMPARE(panelTile(home, QStringLiteral("traffic"))->value(), QStringLiteral("14.7 KiB"));
        QCOMPARE(panelTile(home, QStringLiteral("traffic"))->second(), QStringLiteral("↓ 14.6 KiB · ↑ 100 B"));
        QCOMPARE(home.screen()->contentBuilds(), builds);
        for (const QPointer<QWidget> &widget : before)
            QVERIFY(widget);
        // With every earlier widget still alive, an equal count means that none was added.
        QCOMPARE(home.screen()->findChildren<QWidget *>().size(), before.size());
    }

    // The quiet screen asks the backend nothing, not even when the
    // application turns active or the window shows again while it is up: a
    // profile load it started would outlive the test and log on services gone
    // with it. The backend holds its answers, as a slow one would.
    void quietScreenAsksNothing()
    {
        std::unique_ptr<FakeBackend> api = startHttpsBackend();
        QVERIFY(api);
        FakeReply held = FakeReply::json(Json::object());
        // A held reply leaves its request open, so a call started by the screen would still be in
        // flight when the counters are read.
        held.held = true;
        api->setFallback([held](const RecordedRequest &) { return held; });
        // Both endpoint addresses lead to the same fake backend, so a call to either one would be
        // recorded.
        pointEndpointsAt(api->baseUrl(QStringLiteral("localhost")), api->baseUrl(QStringLiteral("127.0.0.2")));
        // Locals are destroyed in reverse order: the screen goes first, then the endpoints are
        // restored, and the backend goes last. Keep the screen declared after this guard.
        const auto restore = qScopeGuard([] { BackendEndpoints::setForTesting(std::nullopt); });
        QuietHomeScreen home;
        home.redraw([](VpnScreenState &state) { state._status = VpnStatus::connected; });
        // Inactive comes first so that turning active is a real change. The window is hidden
        // before it is shown for the same reason.
        AppLifecycle::instance().handleStateChange(Qt::ApplicationInactive);
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        AppVisibilityService::setDesktopWindowVisible(false);
        AppVisibilityService::setDesktopWindowVisible(true);
        // The state saw both: the application is active and the window shown.
        QCOMPARE(AppLifecycle::instance().lifecycleState(), AppLifecycle::State::resumed);
        QVERIFY(AppVisibilityService::isDesktopWindowVisible());
        QCoreApplication::processEvents();
        // Checked at both ends: the client has nothing open and the backend has received nothing.
        QCOMPARE(HttpClient::requestsInFlight(), 0);
        QCOMPARE(api->requests().size(), 0);
        QCOMPARE(home.state()._status, VpnStatus::connected);
    }

    // A clock's new text in a steady box is shown without laying out what
    // is around it; a text that needs another line still grows the box.
    void steadyTextLaysOutOnlyWhenNeeded()
    {
        QWidget outer;
        auto *column = new QVBoxLayout(&outer);
        auto *title = new ClampedLabel(QStringLiteral("Подключено · 00:00:01"), 2);
        title->setFont(home_views::font(20, 700));
        auto *box = new HomeSteadyText(title);
        column->addWidget(box);
        // The stretch takes the spare height, so the box's height comes from its text and not from
        // the window.
        column->addStretch(1);
        outer.resize(260, 300);
        outer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&outer));
        QCoreApplication::processEvents();
        // Read after the window is exposed and events are processed, as the height before the
        // first layout would be no baseline.
        const int oneLine = box->height();

        struct LayoutRequests : QObject {
            int count = 0;
            bool eventFilter(QObject *, QEvent *event) override
            {
                // Counts the layout requests that reach the outer widget. Returning false passes
                // each event on, so the layout still does its work and the box can grow.
                count += event->type() == QEvent::LayoutRequest ? 1 : 0;
                return false;
            }
        } requests;
        // Installed after the first layout has settled, so its requests are not counted.
        outer.installEventFilter(&requests);

        title->setText(QStringLiteral("Подключено · 00:00:02"));
        // Layout requests are posted events. Without this call the count would be zero whether or
        // not one had been asked for.
        QCoreApplication::processEvents();
        QCOMPARE(requests.count, 0);
        QCOMPARE(box->height(), oneLine);
        QCOMPARE(title->text(), QStringLiteral("Подключено · 00:00:02"));

        // Too long for one line at 260 px, so the box has to ask the layout around it for more
        // height.
        title->setText(QStringLiteral("Подключено · 00:00:03 · и ещё несколько слов"));
        QTRY_VERIFY(requests.count > 0);
        QTRY_VERIFY(box->height() > oneLine);
        // The box takes exactly the height the title needs at its width, and the title fills the
        // whole box.
        QCOMPARE(box->height(), title->heightForWidth(box->width()));
        QCOMPARE(title->geometry(), box->rect());
    }
};

// Q_OBJECT stands in a .cpp file here, so the moc file has to be included after the class for the
// meta-object code to be built.
VELINOR_TEST(TstHomePanel)
#include "tst_home_panel.moc"
