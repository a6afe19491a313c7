#include "screens/vpn/vpn_screen.h"

#include "core/theme.h"
#include "screens/vpn/vpn_screen_state.h"
#include "widgets/screen_kit.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

using namespace screen_kit;

namespace {

// The round connect control: a disc with a power or stop glyph, its ring in
// the colour of the connection.
class ConnectControl : public QAbstractButton {
public:
    explicit ConnectControl(QWidget *parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("home-connect-control"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(168, 168);
    }

    void setLook(const QColor &color, bool connected, bool busy, bool muted)
    {
        _color = color;
        _connected = connected;
        _busy = busy;
        _muted = muted;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF outer = QRectF(rect()).adjusted(6, 6, -6, -6);
        const qreal scale = isDown() ? 0.955 : 1.0;
        const QPointF centre = outer.center();
        const qreal radius = outer.width() / 2 * scale;

        painter.setPen(QPen(withAlpha(_color, _busy ? 0.9 : 0.35), _busy ? 5 : 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius, radius);

        QRadialGradient fill(centre, radius);
        fill.setColorAt(0, VelinorColors::surfaceLight());
        fill.setColorAt(1, VelinorColors::surface());
        painter.setPen(QPen(withAlpha(_color, 0.55), 1.5));
        painter.setBrush(fill);
        painter.drawEllipse(centre, radius - 12, radius - 12);

        const QColor glyph = _muted ? VelinorColors::textMuted() : _color;
        painter.setPen(QPen(glyph, 7, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        const qreal g = radius * 0.32;
        if (_connected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(glyph);
            painter.drawRoundedRect(QRectF(centre.x() - g * 0.75, centre.y() - g * 0.75, g * 1.5, g * 1.5), 6, 6);
            return;
        }
        const QRectF arc(centre.x() - g, centre.y() - g, 2 * g, 2 * g);
        painter.drawArc(arc, 120 * 16, 300 * 16);
        painter.drawLine(QPointF(centre.x(), centre.y() - g * 1.15), QPointF(centre.x(), centre.y() - g * 0.2));
    }

private:
    QColor _color = VelinorColors::cyan();
    bool _connected = false;
    bool _busy = false;
    bool _muted = true;
};

} // namespace

VpnScreen::VpnScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("vpnScreen"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#vpnScreen { background: %1; }").arg(css(VelinorColors::background())));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(10);
    column->addStretch(1);
    _title = label(QString(), 22, 700, VelinorColors::textMuted(), this, QStringLiteral("home-status-title"));
    _title->setAlignment(Qt::AlignCenter);
    column->addWidget(_title);
    _subtitle = label(QString(), 14, 400, VelinorColors::textMuted(), this, QStringLiteral("home-status-subtitle"));
    _subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(_subtitle);
    column->addSpacing(18);
    auto *control = new ConnectControl(this);
    _connectControl = control;
    column->addWidget(control, 0, Qt::AlignHCenter);
    column->addStretch(2);
    connect(control, &QAbstractButton::clicked, this, &VpnScreen::_onConnectControlClicked);

    _state = new VpnScreenState(this);
    connect(_state, &VpnScreenState::changed, this, &VpnScreen::_refresh);
    _refresh();
}

VpnScreen::~VpnScreen()
{
    // The state goes first: nothing it still runs may draw on a half-destroyed view.
    delete _state;
    _state = nullptr;
}

void VpnScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstFrameSeen)
        return;
    _firstFrameSeen = true;
    QTimer::singleShot(0, _state, [state = _state] { state->_afterFirstFrame(); });
}

void VpnScreen::_onConnectControlClicked()
{
    if (_state && !_controlBusy)
        _state->_handlePrimaryVpnAction();
}

void VpnScreen::_refresh()
{
    const VpnScreenState &state = *_state;
    const bool connected = state._status == VpnStatus::connected;
    _controlBusy = state._isBusy();
    const QColor color = state._statusColor();
    QString title = state._statusLabel();
    if (connected)
        title += QStringLiteral(" · ") + state._sessionTime();
    _title->setText(title);
    _title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    if (_controlBusy)
        _subtitle->setText(QStringLiteral("Запускаем системный VPN."));
    else if (connected)
        _subtitle->setText(QStringLiteral("Маршрут активен"));
    else
        _subtitle->setText(QStringLiteral("VPN выключен. Нажми круг для запуска."));

    QColor controlColor = VelinorColors::cyan();
    if (connected)
        controlColor = VelinorColors::success();
    else if (_controlBusy)
        controlColor = VelinorColors::warning();
    else if (state._status == VpnStatus::error)
        controlColor = QColor(Qt::red);
    static_cast<ConnectControl *>(_connectControl)->setLook(controlColor, connected, _controlBusy,
                                                            !connected && !_controlBusy);
    _connectControl->setAccessibleName(connected ? QStringLiteral("Выключить защиту")
                                                 : _controlBusy ? QStringLiteral("Подключаемся")
                                                                : QStringLiteral("Включить защиту"));
}
