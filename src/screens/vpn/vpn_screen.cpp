/*
 * Shows a subscription bar above a content area and rebuilds either one only when its arrangement
 * has changed. _refresh condenses the state into two string keys, one for the bar and one for the
 * content, and replaces a part whose key differs from the one it was built with. It runs at
 * construction, on the state's changed signal and when the screen or the content area is resized.
 * VpnScreenState holds the data and builds most of the widgets, and the screen must part from it
 * before its own widgets go.
 */
#include "screens/vpn/vpn_screen.h"

#include "core/theme.h"
#include "platform/text_scale.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/vpn_screen_state.h"
#include "widgets/screen_kit.h"

#include <QEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

using namespace screen_kit;

namespace {

// Content widths of the wide arrangement from which its sides take their full margin.
constexpr int kRoomyWideWidth = 600;

// These names become part of the content key, so two densities must not share one, or a switch
// between them would not rebuild the content.
QString densityName(CompactHomeDensity density)
{
    switch (density) {
    case CompactHomeDensity::regular:
        return QStringLiteral("regular");
    case CompactHomeDensity::short_:
        return QStringLiteral("short");
    case CompactHomeDensity::tight:
        return QStringLiteral("tight");
    }
    return QString();
}

} // namespace

VpnScreen::VpnScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("vpnScreen"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#vpnScreen { background: %1; }").arg(css(VelinorColors::background())));

    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    _contentArea = new QWidget(this);
    _contentArea->setObjectName(QStringLiteral("home-content"));
    _contentLayout = new QVBoxLayout(_contentArea);
    _contentLayout->setContentsMargins(0, 0, 0, 0);
    _column->addWidget(_contentArea, 1);
    // The content area can change size while the screen does not, for example when the bar above
    // it grows, so its resizes are watched separately.
    _contentArea->installEventFilter(this);

    // The state comes after the layouts because _refresh puts widgets into both of them. Until it
    // exists, _refresh returns at once.
    _state = new VpnScreenState(this);
    connect(_state, &VpnScreenState::changed, this, &VpnScreen::_refresh);
    _refresh();
}

VpnScreen::~VpnScreen()
{
    // The state goes first: nothing it still runs may draw on a half-destroyed
    // view. A state that runs a reconnect the user asked for lets go of the
    // view instead and ends itself once the reconnect has.
    if (!_state->_outliveView())
        delete _state;
    // With a null state, a _refresh that is still triggered during teardown does nothing.
    _state = nullptr;
}

void VpnScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstFrameSeen)
        return;
    _firstFrameSeen = true;
    // The zero timer waits for the event loop, so the show event is finished first. The state is
    // the timer's context object, so the call is dropped if the state is deleted before that.
    QTimer::singleShot(0, _state, [state = _state] { state->_afterFirstFrame(); });
}

void VpnScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _refresh();
}

bool VpnScreen::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only observed; the base class still decides whether it is passed on.
    if (watched == _contentArea && event->type() == QEvent::Resize)
        _refresh();
    return QWidget::eventFilter(watched, event);
}

QString VpnScreen::_arrangementFor(const QSize &size) const
{
    const VpnScreenState &state = *_state;
    QString diagnostic = QStringLiteral("none");
    if (state._shouldShowDiagnostic()) {
        // The object's address stands for its identity, so a diagnostic held in another object
        // gives a new key and a new card.
        diagnostic = QString::number(quintptr(state._diagnostic.get()), 16) + QLatin1Char('/')
            + QString::number(int(state._connectionMode));
    }
    // A width of 580 gives "wide|narrow|..." and 600 gives "wide|...". Height is not part of a
    // wide key, so a purely vertical resize keeps the content and its scroll position.
    if (size.width() >= 560)
        return QStringLiteral("wide|") + (size.width() < kRoomyWideWidth ? QStringLiteral("narrow|") : QString())
            + diagnostic;
    QString notice = QStringLiteral("none");
    if (state._shouldShowWindowsAdminNotice()) {
        notice = QString::number(int(state._connectionMode)) + QLatin1Char('/')
            + QString::number(int(state._elevationInProgress));
    }
    // The height enters only as a density step, so dragging the window edge rebuilds compact
    // content at a step and not at each pixel.
    return QStringLiteral("compact|") + densityName(VpnScreenState::_compactDensityFor(size.height()))
        + QLatin1Char('|') + notice + QLatin1Char('|') + diagnostic;
}

// A value the bar shows but this key lacks would stay stale on screen, so a new one in
// _buildSubBar belongs here too unless it updates in place.
QString VpnScreen::_subBarArrangement() const
{
    const VpnScreenState &state = *_state;
    QStringList parts;
    parts << QString::number(int(state._userLoading))
          << QString::number(int(VpnScreenState::_isNarrowSubBar(window()->width(), TextScale::factor())))
          << QString::number(int(state._hasWhitelistXhttpProfile()));
    if (state._currentUser) {
        const UserModel &user = *state._currentUser;
        parts << QString::number(int(user.vpnUnlimited));
        if (const std::optional<SubscriptionModel> &sub = user.subscription) {
            // A missing expiry date adds an empty part, which keeps the parts after it in their
            // places.
            parts << QString::number(int(sub->isActive)) << QString::number(sub->daysLeft)
                  << (sub->expiryDate ? sub->expiryDate->toString(Qt::ISODate) : QString());
            if (const std::optional<WhitelistXhttpUsage> &usage = sub->whitelistXhttpUsage) {
                parts << QString::number(usage->usedBytes) << QString::number(usage->quotaBytes)
                      << QString::number(usage->remainingBytes) << usage->meteringState
                      << QString::number(usage->progress());
            }
        }
    }
    return parts.join(QLatin1Char('|'));
}

QWidget *VpnScreen::_buildWideContent(bool narrow)
{
    VpnScreenState &state = *_state;
    // Made without a parent; _refresh hands it over when it adds the result to the content layout.
    QScrollArea *scroll = pageScrollArea(QStringLiteral("home-scroll"), nullptr);
    scroll->setWidgetResizable(true);
    QWidget *page = pageContent(QStringLiteral("home-wide-content"));
    auto *outer = new QHBoxLayout(page);
    // Near the wide arrangement's lower bound the sides give way, so that the
    // launch settings keep their two columns beside the scroll bar.
    const int side = narrow ? 12 : 20;
    outer->setContentsMargins(side, 20, side, 20);
    auto *column = new QVBoxLayout;
    column->setSpacing(16);
    outer->addStretch(0);
    outer->addLayout(column, 1);
    outer->addStretch(0);
    if (state._shouldShowDiagnostic())
        column->addWidget(state._buildVpnDiagnosticCard(false));
    column->addWidget(state._buildDefaultControlPanel(false));
    if (QWidget *strip = state._buildConnectionSourceStrip())
        column->addWidget(strip);
    if (QWidget *launch = state._buildLaunchSettingsPanel(false))
        column->addWidget(launch);
    // Takes up the spare height, so the cards stay together at the top.
    column->addStretch(1);
    scroll->setWidget(page);
    return scroll;
}

void VpnScreen::_refresh()
{
    // Putting in new widgets can resize the content area, and its event filter calls back into
    // here. The flag drops such nested calls.
    if (!_state || _refreshing)
        return;
    _refreshing = true;
    const QString subBarKey = _subBarArrangement();
    // The bar is settled before the content because its height affects the size the content is
    // arranged for. The null check covers the first run and a bar deleted elsewhere.
    if (!_subBar || subBarKey != _subBarKey) {
        home_views::retire(_subBar);
        _subBarKey = subBarKey;
        _subBar = _state->_buildSubBar();
        // Index 0 keeps a rebuilt bar above the content area, which is already in the column.
        _column->insertWidget(0, _subBar);
        ++_subBarBuilds;
    }
    QSize size = _contentArea->size();
    // Until the content area is laid out, the window's size under a bar stands in.
    if (!_contentArea->testAttribute(Qt::WA_Resized))
        size = window()->size() - QSize(0, _subBar ? _subBar->sizeHint().height() : 0);
    const QString contentKey = _arrangementFor(size);
    if (!_content || contentKey != _contentKey) {
        home_views::retire(_content);
        _contentKey = contentKey;
        // The key itself picks the builder, so what is built cannot disagree with the key stored
        // for it.
        if (contentKey.startsWith(QLatin1String("wide")))
            _content = _buildWideContent(contentKey.startsWith(QLatin1String("wide|narrow|")));
        else
            _content = _state->_withPrivateTabs(_state->_buildCompactDefaultContent(size));
        _contentLayout->addWidget(_content);
        ++_contentBuilds;
    }
    _refreshing = false;
}
