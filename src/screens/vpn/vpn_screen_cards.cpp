#include "screens/vpn/vpn_screen_state.h"

#include "core/route_paths.h"
#include "core/router.h"
#include "core/theme.h"
#include "screens/vpn/home_views.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace screen_kit;

namespace {

struct CardActions {
    QColor accent;
    bool retry = false;
    bool windows = false;
    bool server = false;
};

CardActions cardActionsFor(VpnDiagnosticKind kind)
{
    switch (kind) {
    case VpnDiagnosticKind::missingKey:
        return {VelinorColors::warning(), false, false, false};
    case VpnDiagnosticKind::tunDriver:
        return {VelinorColors::warning(), true, true, false};
    case VpnDiagnosticKind::foreignEngineConflict:
        return {VelinorColors::warning(), true, false, false};
    case VpnDiagnosticKind::systemProxyFallback:
        return {VelinorColors::cyan(), true, false, false};
    case VpnDiagnosticKind::backendStart:
    case VpnDiagnosticKind::unknown:
        return {VelinorColors::error(), true, true, true};
    case VpnDiagnosticKind::config:
        return {VelinorColors::error(), true, true, false};
    case VpnDiagnosticKind::subscriptionFetch:
    case VpnDiagnosticKind::emptySubscription:
        return {VelinorColors::error(), true, false, true};
    case VpnDiagnosticKind::backendMissing:
        return {VelinorColors::error(), true, false, false};
    case VpnDiagnosticKind::unsupportedPlatform:
        return {VelinorColors::error(), false, false, false};
    }
    return {VelinorColors::error(), true, false, false};
}

using home_views::clampedText;

QLabel *cardGlyph(const QString &icon, const QColor &color, QWidget *parent)
{
    auto *glyph = new QLabel(parent);
    glyph->setPixmap(VelinorIcons::pixmap(icon, 20, color, 2.0));
    glyph->setFixedSize(22, 22);
    glyph->setStyleSheet(QStringLiteral("background: transparent;"));
    return glyph;
}

QString tintedCardStyle(const QString &objectName, const QColor &accent)
{
    return QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
        .arg(objectName, css(withAlpha(accent, 0.10)), css(withAlpha(accent, 0.40)));
}

} // namespace

bool VpnScreenState::_shouldShowWindowsAdminNotice() const
{
    return _isRunningAsAdministrator.has_value() && !*_isRunningAsAdministrator;
}

QWidget *VpnScreenState::_buildVpnDiagnosticCard(bool compact)
{
    if (!_diagnostic) {
        auto *empty = new QWidget;
        empty->setFixedSize(0, 0);
        return empty;
    }
    const VpnDiagnostic &diagnostic = *_diagnostic;
    const CardActions actions = cardActionsFor(diagnostic.kind);
    const QColor accent = actions.accent;

    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("home-diagnostic-card"));
    card->setProperty("kind", vpnDiagnosticKindName(diagnostic.kind));
    card->setProperty("compact", compact);
    card->setProperty("accent", accent);
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(tintedCardStyle(card->objectName(), accent));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(cardGlyph(QStringLiteral("troubleshoot"), accent, card), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(clampedText(diagnostic.title, 1, home_views::font(15, 700), textPrimary(),
                              QStringLiteral("home-diagnostic-title"), card));
    texts->addWidget(clampedText(diagnostic.message, compact ? 4 : 6, home_views::font(13),
                              VelinorColors::textSecondary(), QStringLiteral("home-diagnostic-message"), card));
    header->addLayout(texts, 1);
    column->addLayout(header);
    column->addWidget(clampedText(diagnostic.suggestion, compact ? 4 : 6, home_views::font(13, 500), accent,
                               QStringLiteral("home-diagnostic-suggestion"), card));
    if (!compact && diagnostic.technical) {
        column->addWidget(clampedText(QStringLiteral("Детали: ") + *diagnostic.technical, 2, home_views::font(11),
                                   VelinorColors::textMuted(), QStringLiteral("home-diagnostic-details"), card));
    }

    auto *buttons = new routing_paint::WrapBox(8, 8, card);
    buttons->setObjectName(QStringLiteral("home-diagnostic-actions"));
    // One action: a glyph and a label, filled in the accent when primary,
    // outlined otherwise; without a handler it is disabled.
    const auto actionButton = [card, accent](const QString &key, std::function<void()> onTap, const QString &icon,
                                             const QString &label, bool primary = false) {
        auto *button = new QPushButton(label, card);
        button->setObjectName(QStringLiteral("home-diagnostic-") + key);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(home_views::font(13, 600));
        const QColor text = primary ? VelinorColors::background() : accent;
        VelinorIcons::setButtonIcon(button, icon, 16, text, 6);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 10px; "
                           "padding: 7px 12px; } QPushButton:disabled { background: %4; color: %5; border-color: %6; }")
                .arg(primary ? css(accent) : QStringLiteral("transparent"), css(text), css(withAlpha(accent, 0.7)),
                     primary ? css(withAlpha(accent, 0.35)) : QStringLiteral("transparent"),
                     css(VelinorColors::textMuted()), css(withAlpha(accent, 0.3))));
        button->setEnabled(bool(onTap));
        if (onTap)
            QObject::connect(button, &QPushButton::clicked, button, std::move(onTap));
        return button;
    };

    QPointer<VpnScreenState> self(this);
    if (actions.retry) {
        QPushButton *retry = actionButton(QStringLiteral("retry"), [self] {
            if (self)
                self->_toggleVpn();
        }, QStringLiteral("refresh"), QStringLiteral("Повторить"), true);
        // Disabled while a connect or reconnect runs.
        _bindRefresh(retry, [this, retry] {
            if (retry->isEnabled() == _isBusy())
                retry->setEnabled(!_isBusy());
        });
        buttons->addWidget(retry);
    }
    if (actions.windows && _connectionMode != ConnectionMode::systemProxy) {
        buttons->addWidget(actionButton(QStringLiteral("windows"), [self] {
            if (self)
                detachLogged(self->_changeConnectionMode(ConnectionMode::systemProxy), "vpn.ui.change_mode");
        }, QStringLiteral("lan"), QStringLiteral("Windows")));
    }
    if (actions.server) {
        buttons->addWidget(actionButton(QStringLiteral("server"), [self] {
            if (self)
                self->_openServerPicker();
        }, QStringLiteral("dns"), QStringLiteral("Сервер")));
    }
    buttons->addWidget(actionButton(QStringLiteral("support"), [] {
        detachLogged(appRouter().go(route_paths::kSupport), "vpn.ui.open_support");
    }, QStringLiteral("headset_mic"), QStringLiteral("Поддержка")));
    column->addWidget(buttons);
    return card;
}

QWidget *VpnScreenState::_buildWindowsAdminNotice()
{
    const QColor accent = VelinorColors::warning();
    const bool windowsMode = _connectionMode == ConnectionMode::systemProxy;
    const QString title = windowsMode ? QStringLiteral("Работает режим Windows")
                                      : QStringLiteral("Полный VPN ждет админ-права");
    const QString body =
        windowsMode ? QStringLiteral("Без прав администратора Velinor включает только системное проксирование. Для "
                                     "полного VPN с маршрутами по приложениям запусти приложение с правами "
                                     "администратора.")
                    : QStringLiteral("Для полного VPN на Windows нужны права администратора. Если отказаться, "
                                     "останется режим Windows: браузеры и приложения, которые используют системный "
                                     "прокси.");

    auto *notice = new HomeRowOrColumn(560);
    notice->setObjectName(QStringLiteral("home-admin-notice"));
    notice->setAttribute(Qt::WA_StyledBackground, true);
    notice->setStyleSheet(tintedCardStyle(notice->objectName(), accent));
    QBoxLayout *layout = notice->boxLayout();
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(12);

    auto *texts = new QWidget(notice);
    texts->setAttribute(Qt::WA_TranslucentBackground);
    auto *textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(cardGlyph(QStringLiteral("admin_panel_settings"), accent, texts), 0, Qt::AlignVCenter);
    header->addWidget(clampedText(title, 1, home_views::font(15, 700), textPrimary(),
                               QStringLiteral("home-admin-notice-title"), texts), 1);
    textColumn->addLayout(header);
    textColumn->addWidget(clampedText(body, 3, home_views::font(13), VelinorColors::textSecondary(),
                                   QStringLiteral("home-admin-notice-body"), texts));
    layout->addWidget(texts, 1);

    auto *button = new QPushButton(notice);
    button->setObjectName(QStringLiteral("home-admin-notice-open"));
    button->setFont(home_views::font(13, 700));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                         "padding: 8px 14px; } QPushButton:disabled { background: %3; }")
                              .arg(css(accent), css(VelinorColors::background()), css(withAlpha(accent, 0.55))));
    if (_elevationInProgress) {
        button->setText(QStringLiteral("Открываем..."));
        button->setEnabled(false);
        auto *progress = new BusyIndicator(14, VelinorColors::background(), button);
        progress->setObjectName(QStringLiteral("home-admin-notice-progress"));
        auto *inner = new QHBoxLayout(button);
        inner->setContentsMargins(10, 0, 0, 0);
        inner->addWidget(progress, 0, Qt::AlignLeft | Qt::AlignVCenter);
        inner->addStretch(1);
        button->setStyleSheet(button->styleSheet() + QStringLiteral(" QPushButton { padding-left: 30px; }"));
    } else {
        button->setText(QStringLiteral("Открыть с правами"));
        VelinorIcons::setButtonIcon(button, QStringLiteral("admin_panel_settings"), 16, VelinorColors::background(), 6);
        QPointer<VpnScreenState> self(this);
        QObject::connect(button, &QPushButton::clicked, button, [self] {
            if (self)
                detachLogged(self->_openAsAdministrator(), "vpn.ui.open_as_administrator");
        });
    }
    layout->addWidget(button, 0, Qt::AlignLeft | Qt::AlignVCenter);
    return notice;
}
