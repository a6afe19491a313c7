#include "screens/vpn/vpn_screen_state.h"

#include "core/theme.h"
#include "models/link_kinds.h"
#include "screens/profile/profile_widgets.h"
#include "screens/vpn/home_views.h"
#include "services/routing_service.h"
#include "widgets/screen_kit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// The error state's red; the theme has no role for it.
const QColor kErrorRed(0xF4, 0x43, 0x36);

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Keeps a label's text on one line of its width while active: the font
// shrinks from its size down to a floor until the label's own line breaking
// holds the whole text on one line, and the label is one line high. A text
// that not even the floor holds on one line keeps its second line rather
// than hide its end; an inactive label keeps its size and wraps as it will.
class OneLineFit : public QObject {
public:
    OneLineFit(ClampedLabel *label, qreal pixels, qreal floorPixels, int weight)
        : QObject(label), _label(label), _pixels(pixels), _floor(floorPixels), _weight(weight)
    {
        label->installEventFilter(this);
    }

    void fit(bool active)
    {
        _active = active;
        fit();
    }

    void fit()
    {
        const int room = _label->contentsRect().width();
        if (room <= 0)
            return;
        qreal size = _pixels;
        QFont font = home_views::font(size, _weight);
        bool oneLine = _active && _label->fitsOneLine(font, room);
        while (_active && !oneLine && size > _floor) {
            size -= 1;
            font = home_views::font(size, _weight);
            oneLine = _label->fitsOneLine(font, room);
        }
        if (_label->font() != font)
            _label->setFont(font);
        // The layout reserves one line for a fitted text.
        const int height = oneLine ? QFontMetrics(font).height() + 2 : QWIDGETSIZE_MAX;
        if (_label->maximumHeight() != height)
            _label->setMaximumHeight(height);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _label && event->type() == QEvent::Resize)
            fit();
        return false;
    }

private:
    ClampedLabel *_label;
    qreal _pixels;
    qreal _floor;
    int _weight;
    bool _active = false;
};

} // namespace

QString VpnScreenState::_statusLabel() const
{
    switch (_status) {
    case VpnStatus::disconnected:
        return QStringLiteral("Нажми для подключения");
    case VpnStatus::connecting:
        return QStringLiteral("Подключение...");
    case VpnStatus::connected:
        return QStringLiteral("Подключено");
    case VpnStatus::disconnecting:
        return QStringLiteral("Отключение...");
    case VpnStatus::error:
        return QStringLiteral("Ошибка");
    }
    return QString();
}

QColor VpnScreenState::_statusColor() const
{
    switch (_status) {
    case VpnStatus::disconnected:
        return VelinorColors::textMuted();
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
        return VelinorColors::warning();
    case VpnStatus::connected:
        return VelinorColors::success();
    case VpnStatus::error:
        return kErrorRed;
    }
    return VelinorColors::textMuted();
}

QString VpnScreenState::_sessionTime() const
{
    const qint64 seconds = qMax<qint64>(_connectedSeconds, 0);
    const auto two = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return two(seconds / 3600) + QLatin1Char(':') + two((seconds % 3600) / 60) + QLatin1Char(':') + two(seconds % 60);
}

// --- Traffic and speed texts ---------------------------------------------------------

QString VpnScreenState::_fmtBytes(double bytes)
{
    // The unit follows the value before rounding.
    if (bytes < 1024)
        return fixed(bytes, 0) + QStringLiteral(" B");
    if (bytes < 1048576)
        return fixed(bytes / 1024, 1) + QStringLiteral(" KiB");
    if (bytes < 1073741824)
        return fixed(bytes / 1048576, 1) + QStringLiteral(" MiB");
    return fixed(bytes / 1073741824, 2) + QStringLiteral(" GiB");
}

QString VpnScreenState::_fmtSpeed(double bytesPerSecond)
{
    if (bytesPerSecond < 1024)
        return fixed(bytesPerSecond, 0) + QStringLiteral(" B/s");
    if (bytesPerSecond < 1048576)
        return fixed(bytesPerSecond / 1024, 1) + QStringLiteral(" KB/s");
    return fixed(bytesPerSecond / 1048576, 1) + QStringLiteral(" MB/s");
}

QString VpnScreenState::_sessionTrafficLabel() const { return _fmtBytes(_downloadedBytes + _uploadedBytes); }

QString VpnScreenState::_sessionTrafficHelper() const
{
    return QStringLiteral("↓ ") + _fmtBytes(_downloadedBytes) + QStringLiteral(" · ↑ ") + _fmtBytes(_uploadedBytes);
}

QString VpnScreenState::_uploadSpeedLabel() const { return _fmtSpeed(_uploadSpeed); }

QString VpnScreenState::_downloadSpeedLabel() const { return _fmtSpeed(_downloadSpeed); }

// --- Server names, accents, preset glyphs ---------------------------------------------

QString VpnScreenState::_selectedServerDisplayValue(const VpnServer &server) const
{
    if (server.serverTag != QLatin1String(VpnServer::kTagMobileRescue))
        return server.countryName();
    const AutoRouteSelection selection = _autoRouteSelection();
    if (selection.state == AutoRouteSelectionState::confirmed && selection.server)
        return QStringLiteral("Авто → ") + selection.server->countryName();
    if (selection.state == AutoRouteSelectionState::stale)
        return QStringLiteral("Авто · обновляем");
    return QStringLiteral("Авто · подбираем");
}

QString VpnScreenState::_selectedServerDisplayHelper(const VpnServer &server) const
{
    if (server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp))
        return QStringLiteral("мобильная сеть");
    if (server.serverTag != QLatin1String(VpnServer::kTagMobileRescue))
        return server.endpointLabel();
    if (_autoRouteSelection().state == AutoRouteSelectionState::stale)
        return QStringLiteral("проверяем контроллер");
    return QStringLiteral("ожидаем подтверждение");
}

QString VpnScreenState::_inboundDisplayValue(const VpnServer &server) const
{
    if (server.serverTag == QLatin1String(VpnServer::kTagMobileRescue))
        return QStringLiteral("Вход подбирается");
    if (server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp))
        return server.countryName() + QStringLiteral(" · БС");
    return server.countryName() + QStringLiteral(" · ") + server.protocolLabel();
}

QColor VpnScreenState::_serverAccent(const VpnServer &server) const
{
    if (server.hasTag(VpnServer::kTagMobileRescue))
        return VelinorColors::cyan();
    const LinkGroup *group = link_kinds::groupOf(server.serverTag);
    switch (group ? group->accent : LinkAccent::byCountry) {
    case LinkAccent::automatic: return VelinorColors::cyan();
    case LinkAccent::whitelist: return VelinorColors::success();
    case LinkAccent::backup: return QColor(0x4E, 0xD7, 0xFF);
    case LinkAccent::stable: return QColor(0xFF, 0x9F, 0x43);
    case LinkAccent::unprotected: return VelinorColors::warning();
    case LinkAccent::byCountry: break;
    }
    if (server.isUs)
        return QColor(0x67, 0xB7, 0xFF);
    if (server.flag == QStringLiteral("🇳🇱"))
        return QColor(0x4E, 0xD7, 0xA5);
    if (server.flag == QStringLiteral("🇩🇪"))
        return QColor(0xFF, 0xC8, 0x57);
    if (server.flag == QStringLiteral("🇫🇮"))
        return QColor(0x63, 0xC7, 0xFF);
    return screen_kit::primaryColor();
}

QString VpnScreenState::_presetIcon(const RoutingPreset &preset)
{
    static const QHash<QString, QString> icons = {
        {QStringLiteral("stable_split_v1"), QStringLiteral("explore")},
        {QStringLiteral("white_list"), QStringLiteral("filter_alt")},
        {QStringLiteral("mobile_rescue"), QStringLiteral("travel_explore")},
        {QStringLiteral("smart_ru"), QStringLiteral("auto_awesome")},
        {QStringLiteral("work_ru"), QStringLiteral("business_center")},
        {QStringLiteral("gaming"), QStringLiteral("sports_esports")},
        {QStringLiteral("gaming_proxy"), QStringLiteral("sports_esports")},
        {QStringLiteral("round_robin"), QStringLiteral("alt_route")},
        {QStringLiteral("full"), QStringLiteral("public")},
    };
    return icons.value(preset.id, QStringLiteral("route"));
}

QColor VpnScreenState::_presetAccent(const RoutingPreset &preset) const
{
    const QString &id = preset.id;
    if (id == QLatin1String("stable_split_v1"))
        return QColor(0x4E, 0xC9, 0xA8);
    if (id == QLatin1String("white_list") || id == QLatin1String("work_ru"))
        return VelinorColors::success();
    if (id == QLatin1String("mobile_rescue") || id == QLatin1String("gaming_proxy"))
        return VelinorColors::cyan();
    if (id == QLatin1String("smart_ru"))
        return screen_kit::primaryColor();
    if (id == QLatin1String("gaming"))
        return VelinorColors::error();
    if (id == QLatin1String("round_robin"))
        return QColor(0x50, 0x96, 0xFF);
    if (id == QLatin1String("full"))
        return QColor(0xA6, 0x5C, 0xFF);
    return VelinorColors::cyan();
}

void VpnScreenState::_setVpnButtonPressed(bool pressed)
{
    if (_disposed || pressed == _vpnButtonPressed)
        return;
    _setState([this, pressed] { _vpnButtonPressed = pressed; });
}

// --- Views -----------------------------------------------------------------------------

namespace {

using home_views::setLabel;

int panelControlSide(bool compact, CompactHomeDensity density)
{
    if (!compact)
        return 168;
    switch (density) {
    case CompactHomeDensity::regular:
        return 148;
    case CompactHomeDensity::short_:
        return 124;
    case CompactHomeDensity::tight:
        return 100;
    }
    return 148;
}

int panelSpacing(bool compact, CompactHomeDensity density)
{
    if (!compact)
        return 14;
    return density == CompactHomeDensity::regular ? 12 : density == CompactHomeDensity::short_ ? 9 : 6;
}

// The panel's selected server: the selection, or the catalogue's first entry.
VpnServer panelSelectedServer(const VpnScreenState &state)
{
    if (state._selectedServer)
        return *state._selectedServer;
    return state._serverCatalog().first();
}

bool panelIsAuto(const VpnServer &server) { return server.serverTag == QLatin1String(VpnServer::kTagMobileRescue); }

// The panel's arrangements.
enum PanelArrangement { panelStacked = 0, panelSideBySide = 1, panelCompactDeck = 2 };

} // namespace

QWidget *VpnScreenState::_buildConnectButton(bool compact, CompactHomeDensity density)
{
    auto *control = new HomeConnectControl(panelControlSide(compact, density), &_vpnButtonMotionController);
    QPointer<VpnScreenState> self(this);
    // Drawn busy, the control takes no press at all; a press that reaches it
    // before the busy look is drawn goes to the toggle, which refuses it.
    QObject::connect(control, &QAbstractButton::clicked, control, [self] {
        if (self)
            self->_handlePrimaryVpnAction();
    });
    QObject::connect(control, &QAbstractButton::pressed, control, [self] {
        if (self)
            self->_setVpnButtonPressed(true);
    });
    QObject::connect(control, &QAbstractButton::released, control, [self] {
        if (self)
            self->_setVpnButtonPressed(false);
    });
    _bindRefresh(control, [this, control] {
        const bool connected = _status == VpnStatus::connected;
        const bool busy = _isBusy();
        QColor color = VelinorColors::cyan();
        if (connected)
            color = VelinorColors::success();
        else if (busy)
            color = VelinorColors::warning();
        else if (_status == VpnStatus::error)
            color = kErrorRed;
        control->setLook(color, connected, busy, !connected && !busy, _vpnButtonPressed && !busy);
        const QString name = connected ? QStringLiteral("Выключить защиту")
                                       : busy ? QStringLiteral("Подключаемся") : QStringLiteral("Включить защиту");
        if (control->accessibleName() != name)
            control->setAccessibleName(name);
        if (busy && _isUiActive()) {
            if (_vpnButtonMotionController.state() == QAbstractAnimation::Paused)
                _vpnButtonMotionController.resume();
            else if (_vpnButtonMotionController.state() == QAbstractAnimation::Stopped) {
                _vpnButtonMotionController.setLoopCount(-1);
                _vpnButtonMotionController.start();
            }
        } else if (!busy && _vpnButtonMotionController.state() != QAbstractAnimation::Stopped) {
            _vpnButtonMotionController.stop();
            _vpnButtonMotionController.setCurrentTime(0);
        }
    });
    return control;
}

QWidget *VpnScreenState::_buildDefaultControlPanel(bool compact, CompactHomeDensity density)
{
    using namespace screen_kit;
    const int spacing = panelSpacing(compact, density);

    // The status header: a dot, the title and the subtitle.
    const auto statusHeader = [this, compact](QWidget *parent) {
        auto *header = new QWidget(parent);
        header->setObjectName(QStringLiteral("home-status-header"));
        header->setAttribute(Qt::WA_TranslucentBackground);
        auto *row = new QHBoxLayout(header);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        // The dot sits level with the title's first line.
        auto *dotBox = new QWidget(header);
        dotBox->setAttribute(Qt::WA_TranslucentBackground);
        auto *dotColumn = new QVBoxLayout(dotBox);
        dotColumn->setContentsMargins(0, compact ? 7 : 9, 0, 0);
        auto *dot = new QLabel(dotBox);
        dot->setObjectName(QStringLiteral("home-status-dot"));
        dot->setFixedSize(10, 10);
        dotColumn->addWidget(dot);
        dotColumn->addStretch(1);
        row->addWidget(dotBox, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        row->addLayout(texts, 1);
        auto *title = new ClampedLabel(QString(), 2);
        title->setObjectName(QStringLiteral("home-status-title"));
        title->setFont(home_views::font(compact ? 17 : 20, 700));
        // The clock in the title ticks every second without laying out the screen.
        texts->addWidget(new HomeSteadyText(title, header));
        // "Подключено · 00:00:06" stays on one line rather than leaving the time on a second.
        auto *titleFit = new OneLineFit(title, compact ? 17 : 20, compact ? 13 : 15, 700);
        auto *subtitle = new ClampedLabel(QString(), 2, header);
        subtitle->setObjectName(QStringLiteral("home-status-subtitle"));
        subtitle->setFont(home_views::font(compact ? 12 : 13));
        texts->addWidget(subtitle);
        if (compact) {
            if (QWidget *sources = _buildCompactConnectionSourceControls())
                row->addWidget(sources, 0, Qt::AlignTop);
        }
        _bindRefresh(header, [this, dot, title, titleFit, subtitle] {
            const QColor color = _statusColor();
            const bool connected = _status == VpnStatus::connected;
            QString text = _statusLabel();
            if (connected)
                text += QStringLiteral(" · ") + _sessionTime();
            setLabel(title, text, color);
            titleFit->fit(connected);
            QString sub;
            if (_isBusy())
                sub = QStringLiteral("Запускаем системный VPN.");
            else if (connected)
                sub = QStringLiteral("Маршрут активен");
            else
                sub = QStringLiteral("VPN выключен. Нажми круг для запуска.");
            setLabel(subtitle, sub, VelinorColors::textMuted());
            const QString dotStyle = QStringLiteral("background: %1; border-radius: 5px;").arg(css(color));
            if (dot->styleSheet() != dotStyle)
                dot->setStyleSheet(dotStyle);
        });
        return header;
    };

    // One tile whose content `fill` sets at every refresh.
    const auto tile = [this, compact](const QString &key, std::function<void(HomeMetricTile *)> fill) {
        auto *metric = new HomeMetricTile(QStringLiteral("home-metric-") + key, compact);
        _bindRefresh(metric, [metric, fill] { fill(metric); });
        return metric;
    };
    const auto latencyTap = [this](HomeMetricTile *metric) {
        if (!_canRunVerifiedLatencyChecks()) {
            metric->setTapAction({});
            return;
        }
        QPointer<VpnScreenState> self(this);
        metric->setTapAction([self] {
            if (!self)
                return;
            const int index = self->_serverIndex(panelSelectedServer(*self));
            detachLogged(self->_refreshSelectedPing(index), "vpn.ui.refresh_selected_ping");
        });
    };
    const auto latencyTile = [this, tile, latencyTap](bool compactLabel) {
        return tile(QStringLiteral("latency"), [this, latencyTap, compactLabel](HomeMetricTile *metric) {
            const VpnServer selected = panelSelectedServer(*this);
            const std::optional<int> ping = _displayPingFor(selected);
            const QColor color = ping ? _pingColor(*ping) : VelinorColors::textMuted();
            metric->setContent(QStringLiteral("bolt"), QStringLiteral("Задержка"),
                               _latencyDisplayLabel(ping, compactLabel),
                               _inboundDisplayValue(_displayServerFor(selected)), color);
            latencyTap(metric);
        });
    };
    const auto speedTile = [this, tile](bool download, const QString &label) {
        return tile(download ? QStringLiteral("download") : QStringLiteral("upload"), [this, download, label](HomeMetricTile *m) {
            m->setContent(download ? QStringLiteral("download") : QStringLiteral("north_east"), label,
                          download ? _downloadSpeedLabel() : _uploadSpeedLabel(), QString(),
                          download ? VelinorColors::cyan() : primaryColor());
        });
    };
    const auto trafficTile = [this, tile](const QString &label) {
        return tile(QStringLiteral("traffic"), [this, label](HomeMetricTile *m) {
            m->setContent(QStringLiteral("hub"), label, _sessionTrafficLabel(), _sessionTrafficHelper(),
                          VelinorColors::success());
        });
    };
    const auto timeTile = [this, tile](const QString &label) {
        return tile(QStringLiteral("time"), [this, label](HomeMetricTile *m) {
            m->setContent(QStringLiteral("hourglass_empty"), label, _sessionTime(), QString(), VelinorColors::warning());
        });
    };
    const auto routeTile = [this, tile](const QString &label, bool tappable) {
        HomeMetricTile *route = tile(QStringLiteral("route"), [this, label](HomeMetricTile *m) {
            m->setContent(_presetIcon(_activePreset), label, _activePreset.name,
                          _activePreset.vpnLaneLabel().value_or(QString()), _presetAccent(_activePreset));
        });
        if (tappable) {
            QPointer<VpnScreenState> self(this);
            route->setTapAction([self] {
                if (self)
                    self->_openRoutingPresetsSheet();
            });
        }
        return route;
    };

    const auto commandColumn = [this, statusHeader, compact, density](QWidget *parent, bool centred) {
        auto *column = new QWidget(parent);
        column->setObjectName(QStringLiteral("home-command-column"));
        column->setAttribute(Qt::WA_TranslucentBackground);
        auto *layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);
        layout->addWidget(statusHeader(column));
        layout->addWidget(_buildConnectButton(compact, density), 0, centred ? Qt::AlignHCenter : Qt::AlignLeft);
        return column;
    };

    // The wide arrangements share one command column: it moves from the old
    // content to the new one, so the header and the control stay the same widgets.
    auto command = std::make_shared<QPointer<QWidget>>();
    const auto sharedCommand = [command, commandColumn](QWidget *parent) {
        if (!*command)
            *command = commandColumn(parent, true);
        (*command)->setParent(parent);
        (*command)->show();
        return command->data();
    };

    const auto build = [=, this](int arrangement) -> QWidget * {
        auto *content = new QWidget;
        content->setAttribute(Qt::WA_TranslucentBackground);
        if (arrangement == panelCompactDeck) {
            auto *column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(spacing);
            column->addWidget(statusHeader(content));
            auto *deck = new HomeTileGrid(0, 2, 2, 8, content);
            deck->setObjectName(QStringLiteral("home-compact-deck"));
            deck->addTile(speedTile(true, QStringLiteral("Приём")));
            deck->addTile(speedTile(false, QStringLiteral("Отдача")));
            deck->addTile(trafficTile(QStringLiteral("Трафик")));
            deck->addTile(latencyTile(true));
            column->addWidget(deck);
            column->addWidget(_buildConnectButton(true, density), 0, Qt::AlignHCenter);
            return content;
        }
        if (arrangement == panelStacked) {
            auto *column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(18);
            QWidget *commandWidget = sharedCommand(content);
            commandWidget->setMinimumWidth(0);
            commandWidget->setMaximumWidth(QWIDGETSIZE_MAX);
            column->addWidget(commandWidget);
            auto *grid = new HomeTileGrid(520, 3, 2, 10, content);
            grid->setObjectName(QStringLiteral("home-metrics-grid"));
            grid->addTile(speedTile(true, QStringLiteral("Приём сейчас")));
            grid->addTile(speedTile(false, QStringLiteral("Отдача сейчас")));
            grid->addTile(trafficTile(QStringLiteral("Трафик за сессию")));
            grid->addTile(latencyTile(false));
            grid->addTile(timeTile(QStringLiteral("Время защиты")));
            grid->addTile(routeTile(QStringLiteral("Активный маршрут"), false));
            column->addWidget(grid);
            return content;
        }
        auto *row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(20);
        QWidget *commandWidget = sharedCommand(content);
        commandWidget->setFixedWidth(236);
        row->addWidget(commandWidget, 0, Qt::AlignTop);
        auto *stats = new HomeTileGrid(360, 2, 1, 8, content);
        stats->setObjectName(QStringLiteral("home-stats-panel"));
        stats->addTile(speedTile(true, QStringLiteral("Приём")));
        stats->addTile(speedTile(false, QStringLiteral("Отдача")));
        stats->addTile(trafficTile(QStringLiteral("Трафик")));
        stats->addTile(latencyTile(true));
        stats->addTile(timeTile(QStringLiteral("Время")));
        HomeMetricTile *server = tile(QStringLiteral("server"), [this](HomeMetricTile *m) {
            const VpnServer selected = panelSelectedServer(*this);
            const VpnServer displayed = _displayServerFor(selected);
            const bool autoConfirmed = panelIsAuto(selected) && !panelIsAuto(displayed);
            const bool underWay = _status == VpnStatus::connected || _status == VpnStatus::connecting;
            if (autoConfirmed) {
                m->setContent(QStringLiteral("dns"), QStringLiteral("Сервер"), _inboundDisplayValue(displayed),
                              QStringLiteral("авто"), _serverAccent(displayed));
            } else if (panelIsAuto(selected) && !underWay) {
                // Nothing is being picked or confirmed without a connection.
                m->setContent(QStringLiteral("dns"), QStringLiteral("Выбор"), QStringLiteral("Авто"),
                              QStringLiteral("подберём при подключении"), _serverAccent(selected));
            } else {
                m->setContent(QStringLiteral("dns"), QStringLiteral("Выбор"), _selectedServerDisplayValue(selected),
                              _selectedServerDisplayHelper(selected), _serverAccent(selected));
            }
            // The badge is made again only for another server.
            const QString key = panelIsAuto(displayed) ? QString() : displayed.selectionKey() + displayed.flag;
            if (m->property("badgeKey").toString() != key || (!key.isEmpty() && !m->badge())) {
                m->setProperty("badgeKey", key);
                m->setBadge(key.isEmpty() ? nullptr : _buildServerCode(displayed, true, 32));
            }
        });
        QPointer<VpnScreenState> self(this);
        server->setTapAction([self] {
            if (self)
                self->_openServerPicker();
        });
        stats->addTile(server);
        stats->addTile(routeTile(QStringLiteral("Маршрут"), true));
        HomeMetricTile *mode = tile(QStringLiteral("mode"), [this](HomeMetricTile *m) {
            m->setContent(QStringLiteral("tune"), QStringLiteral("Режим"),
                          RoutingService::connectionModeTitle(_connectionMode), QStringLiteral("весь трафик"),
                          VelinorColors::success());
        });
        mode->setTapAction([self] {
            if (self)
                self->_openConnectionModeSheet();
        });
        stats->addTile(mode);
        row->addWidget(stats, 1, Qt::AlignTop);
        return content;
    };

    auto *panel = new HomeAdaptiveFrame(
        QStringLiteral("home-control-panel"),
        [compact](int innerWidth) {
            if (compact)
                return int(panelCompactDeck);
            return innerWidth >= 640 ? int(panelSideBySide) : int(panelStacked);
        },
        build, _view ? _view->window()->width() - 80 : 0);
    panel->setProperty("compact", compact);
    panel->setAttribute(Qt::WA_StyledBackground, true);
    const int padding = compact ? (density == CompactHomeDensity::tight ? 12 : 14) : 20;
    panel->setContentsMargins(padding, padding, padding, padding);
    panel->setStyleSheet(QStringLiteral("QFrame#home-control-panel { background: %1; border: 1px solid %2; "
                                        "border-radius: 18px; }")
                             .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    return panel;
}
