/*
 * Shows an available update as a clickable tile and keeps it in step with the download.
 * UpdateSidebarAction listens to the shared transfer progress; each change runs _buildAction(),
 * which has look() turn phase and offer into texts and a busy flag, and that flag then governs
 * input and painting. MobileUpdateSurface and CompactUpdateSlot listen to the available offer
 * instead and replace the whole tile when it changes, the first above a page body, the second in a
 * slot that hides when there is no offer. Both open the update through UpdateService when tapped.
 */
#include "widgets/update_sidebar_action.h"

#include "core/theme.h"
#include "widgets/shell_icons.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {
// Room at the sides for the painted icons. With the extra margins the text starts at x = 48, past
// the leading icon that ends at 38, and stops 36 short of the right edge, where the trailing icon
// begins 34 from it.
constexpr int kLeading = 40;
constexpr int kTrailing = 30;

QColor actionColor(int alpha = 255)
{
    QColor color = QColor::fromRgba(UpdateSidebarAction::kActionColor);
    color.setAlpha(alpha);
    return color;
}
} // namespace

// Works from its arguments alone, without touching a widget. The prominent flag only picks longer
// titles; the phase decides the rest.
UpdateActionLook UpdateSidebarAction::look(const UpdateProgress &progress, const AvailableUpdateInfo &update,
                                           bool prominent)
{
    const QString available = QStringLiteral("Версия ") + update.displayVersion + QStringLiteral(" доступна");
    UpdateActionLook look;
    switch (progress.phase) {
    case UpdatePhase::idle:
        look.title = prominent ? QStringLiteral("Обновить приложение") : QStringLiteral("Обновление");
        look.detail = available;
        break;
    case UpdatePhase::downloading:
        look.title = QStringLiteral("Скачивается");
        // A known fraction of 0.42 shows as 42%. Without one, the received bytes are shown in
        // units of 1048576, so 1572864 bytes read as 1.5.
        if (progress.fraction)
            look.detail = QString::number(qRound(*progress.fraction * 100)) + QLatin1Char('%');
        else
            look.detail = QString::number(double(progress.receivedBytes) / 1048576.0, 'f', 1)
                + QStringLiteral(" МБ скачано");
        look.busy = true;
        break;
    case UpdatePhase::verifying:
        look.title = QStringLiteral("Проверяем файл");
        look.detail = QStringLiteral("Проверка целостности");
        look.busy = true;
        break;
    case UpdatePhase::ready:
        look.title = update.portable ? QStringLiteral("Открыть ZIP")
                                     : (prominent ? QStringLiteral("Установить обновление") : QStringLiteral("Установить"));
        look.detail = QStringLiteral("Версия ") + update.displayVersion + QStringLiteral(" скачана");
        break;
    case UpdatePhase::installing:
        look.title = QStringLiteral("Установка");
        look.detail = QStringLiteral("Подготовка установщика…");
        look.busy = true;
        break;
    case UpdatePhase::failed:
        look.title = QStringLiteral("Повторить загрузку");
        look.detail = available;
        break;
    }
    // Placed after the switch so that a message replaces the detail of any phase; the title and
    // busy flag stay as the phase set them.
    if (progress.message)
        look.detail = *progress.message;
    return look;
}

UpdateSidebarAction::UpdateSidebarAction(AvailableUpdateInfo offer, std::function<void()> onTap, bool prominent,
                                         QWidget *parent)
    : QWidget(parent), _update(std::move(offer)), _onTap(std::move(onTap)), _prominent(prominent)
{
    setObjectName(prominent ? QStringLiteral("updateActionProminent") : QStringLiteral("updateActionCompact"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleDescription(QStringLiteral("button"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kLeading + 8, 10, kTrailing + 6, 10);
    layout->setSpacing(2);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("updateActionTitle"));
    _title->setTextFormat(Qt::PlainText);
    QFont titleFont = _title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * (prominent ? 1.05 : 0.95));
    _title->setFont(titleFont);
    _title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(VelinorTheme::cssColor(actionColor())));
    _detail = new QLabel(this);
    _detail->setObjectName(QStringLiteral("updateActionDetail"));
    _detail->setTextFormat(Qt::PlainText); // the version and messages come from the backend
    _detail->setWordWrap(true);
    QFont detailFont = _detail->font();
    detailFont.setPointSizeF(detailFont.pointSizeF() * 0.85);
    _detail->setFont(detailFont);
    // Caps the wrapped detail at four lines when prominent and two otherwise, plus 2 pixels; at a
    // line spacing of 14 that is 58 or 30 pixels.
    _detail->setMaximumHeight(QFontMetrics(detailFont).lineSpacing() * (prominent ? 4 : 2) + 2);
    _detail->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(VelinorTheme::cssColor(VelinorColors::textMuted())));
    layout->addWidget(_title);
    layout->addWidget(_detail);

    auto *spin = new QTimer(this);
    // The timer runs for the tile's whole life but asks for a repaint only while busy, which is
    // what keeps the spinner turning between progress changes.
    connect(spin, &QTimer::timeout, this, [this] {
        if (_look.busy)
            this->update();
    });
    spin->start(60);

    _progressWatch = UpdateTransfer::instance().progress().addNotifier([this] { _buildAction(); });
    // Fills the labels from the current progress at once, without waiting for a change. Both
    // labels must exist by now, as _buildAction() writes to them.
    _buildAction();
}

// Progress and look are stored together because paintEvent() reads both: the look for the busy
// state, the progress for the arc and the icons.
void UpdateSidebarAction::_buildAction()
{
    _progress = UpdateTransfer::instance().progress().value();
    _look = look(_progress, _update, _prominent);
    _title->setText(_look.title);
    _detail->setText(_look.detail);
    // A disabled widget gets no mouse or key input, so a busy tile cannot be tapped; tap() checks
    // the flag again for direct calls.
    setEnabled(!_look.busy);
    setAccessibleName(_look.title + QStringLiteral(". ") + _look.detail);
    setCursor(_look.busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

void UpdateSidebarAction::tap()
{
    if (_look.busy || !_onTap)
        return;
    _onTap();
}

void UpdateSidebarAction::mouseReleaseEvent(QMouseEvent *event)
{
    // The release must fall inside the tile, so dragging off it before letting go cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

void UpdateSidebarAction::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        tap();
        return;
    }
    // Other keys go to the base class, which leaves them unhandled so that the parent can have
    // them.
    QWidget::keyPressEvent(event);
}

void UpdateSidebarAction::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel border on whole pixels and keeps it inside the
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(actionColor(90), 1));
    painter.setBrush(actionColor(_prominent ? 34 : 26));
    painter.drawRoundedRect(box, 14, 14);

    const QRectF lead(10, (height() - 28) / 2.0, 28, 28);
    if (_look.busy) {
        painter.setPen(QPen(actionColor(60), 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(lead.adjusted(3, 3, -3, -3));
        painter.setPen(QPen(actionColor(), 3, Qt::SolidLine, Qt::RoundCap));
        if (_progress.phase == UpdatePhase::downloading && _progress.fraction) {
            // Starts at twelve o'clock; the negative span runs clockwise. A fraction of 0.25 gives
            // -1440 sixteenths, a quarter turn.
            painter.drawArc(lead.adjusted(3, 3, -3, -3), 90 * 16, -int(*_progress.fraction * 360 * 16));
        } else {
            // The angle comes from the clock, not from counting ticks, so late repaints do not
            // slow it. One degree per 3 ms makes a turn in 1080 ms, about 20 degrees per timer
            // tick.
            const int start = int((QDateTime::currentMSecsSinceEpoch() / 3) % 360);
            painter.drawArc(lead.adjusted(3, 3, -3, -3), -start * 16, 100 * 16);
        }
        // A busy tile shows the ring in place of both icons.
        return;
    }
    ShellIcon leading = ShellIcon::download;
    if (_progress.phase == UpdatePhase::ready)
        leading = _prominent ? ShellIcon::systemUpdate : ShellIcon::installDesktop;
    paintShellIcon(painter, leading, lead.adjusted(2, 2, -2, -2), actionColor());
    const QRectF trail(width() - kTrailing - 4, (height() - 20) / 2.0, 20, 20);
    paintShellIcon(painter, _progress.phase == UpdatePhase::ready ? ShellIcon::arrowForward : ShellIcon::download,
                   trail, actionColor());
}

MobileUpdateSurface::MobileUpdateSurface(QWidget *body, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mobileUpdateSurface"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    // The body takes all the stretch, so the tile above it gets only the height it needs.
    _layout->addWidget(body, 1);
    _offerWatch = UpdateService::availableUpdate().addNotifier([this] { follow(); });
    follow();
}

void MobileUpdateSurface::follow()
{
    if (_holder) {
        // Deleting the holder takes the tile inside it along, so both pointers are cleared. The
        // deletion is deferred, so the tile outlives its own tap handler if the offer changes
        // during a tap.
        _holder->deleteLater();
        _holder = nullptr;
        _action = nullptr;
    }
    const auto offer = UpdateService::availableUpdate().value();
    if (!offer)
        return;
    // Kept clear of the window's top edge.
    _holder = new QWidget(this);
    auto *margins = new QVBoxLayout(_holder);
    margins->setContentsMargins(12, 12, 12, 4);
    _action = new UpdateSidebarAction(*offer, [] { UpdateService::showAvailableUpdate(); }, true, _holder);
    margins->addWidget(_action);
    // Index 0 puts the tile above the body, which has been in the layout since construction.
    _layout->insertWidget(0, _holder);
}

CompactUpdateSlot::CompactUpdateSlot(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("compactUpdateSlot"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _offerWatch = UpdateService::availableUpdate().addNotifier([this] { follow(); });
    follow();
}

// Swaps the tile for one built on the current offer; a tile takes its offer at construction, so a
// new offer needs a new tile.
void CompactUpdateSlot::follow()
{
    if (_action) {
        _action->deleteLater();
        _action = nullptr;
    }
    const auto offer = UpdateService::availableUpdate().value();
    // Hiding the whole slot, not just leaving it empty, stops it from taking up space in the
    // surrounding layout.
    setVisible(bool(offer));
    if (!offer)
        return;
    _action = new UpdateSidebarAction(*offer, [] { UpdateService::showAvailableUpdate(); }, false, this);
    _layout->addWidget(_action);
}
