/*
 * Lays a dimming widget over a whole window and slides a panel up from its lower edge, with the
 * caller's content inside a scroll area. The static open builds everything and then calls place,
 * which computes the panel's rectangle; a resize of the window, seen through an event filter, runs
 * place again without the slide. A press outside the panel and the Escape key both end in dismiss,
 * which acts once and lets Qt delete the sheet later.
 */
#include "widgets/bottom_sheet.h"

#include "core/clock.h"
#include "core/theme.h"
#include "widgets/screen_kit.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>

BottomSheet::BottomSheet(QWidget *window, Options options) : QWidget(window), _options(options)
{
    setGeometry(window->rect());
    setFocusPolicy(Qt::StrongFocus);
    // The sheet is a plain child and is not resized with the window by itself; eventFilter does
    // that.
    window->installEventFilter(this);
}

BottomSheet *BottomSheet::open(QWidget *context, QWidget *content, const QString &objectName,
                               double maxHeightFraction)
{
    Options options;
    options.maxHeightFraction = maxHeightFraction;
    return open(context, content, objectName, options);
}

BottomSheet *BottomSheet::open(QWidget *context, QWidget *content, const QString &objectName, Options options)
{
    QWidget *host = context ? context->window() : nullptr;
    // On this early return the content has not been adopted and still belongs to the caller.
    if (!host || !content)
        return nullptr;
    auto *sheet = new BottomSheet(host, options);
    sheet->setObjectName(objectName);

    auto *panel = new QWidget(sheet);
    panel->setObjectName(objectName + QStringLiteral("Panel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; border-top-left-radius: 24px;"
                                        " border-top-right-radius: 24px; border: 1px solid %3; }")
                             .arg(panel->objectName(), VelinorTheme::cssColor(VelinorColors::surface()),
                                  VelinorTheme::cssColor(VelinorColors::border())));
    auto *panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 10, 0, 0);
    panelLayout->setSpacing(6);
    auto *handle = new QWidget(panel);
    handle->setFixedSize(42, 5);
    handle->setAttribute(Qt::WA_StyledBackground);
    handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;")
                              .arg(VelinorTheme::cssColor(VelinorColors::textMuted())));
    panelLayout->addWidget(handle, 0, Qt::AlignHCenter);

    auto *scroll = new QScrollArea(panel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    screen_kit::transparentViewport(scroll);
    // The scroll area takes ownership here, so the content is deleted together with the sheet.
    scroll->setWidget(content);
    panelLayout->addWidget(scroll, 1);

    // Both pointers must be set before place, which returns without a panel and measures the
    // content.
    sheet->_panel = panel;
    sheet->_content = content;
    sheet->place(true);
    sheet->show();
    sheet->raise();
    sheet->setFocus();
    return sheet;
}

int BottomSheet::panelHeight() const
{
    const int most = int(height() * _options.maxHeightFraction);
    if (_options.fillHeight)
        return most;
    // The 24 leaves room for what lies above the content: margin 10, handle 5 and spacing 6. In a
    // window 800 high with fraction 0.5, content asking for 300 gets 324, and content asking for
    // 600 gets 400.
    return qMin(most, _content->sizeHint().height() + 24);
}

void BottomSheet::place(bool animate)
{
    if (!_panel)
        return;
    setGeometry(parentWidget()->rect());
    const int h = panelHeight();
    const int w = _options.maxPanelWidth > 0 ? qMin(width(), _options.maxPanelWidth) : width();
    // Centred and resting on the lower edge: at width 1000 with a panel limit of 600 the left edge
    // is at 200.
    const QRect target((width() - w) / 2, height() - h, w, h);
    if (!animate) {
        // A slide still running would overwrite the geometry set below with its next step.
        if (auto *slide = qobject_cast<QPropertyAnimation *>(_slide.data()))
            slide->stop();
        _panel->setGeometry(target);
        return;
    }
    // One panel height lower is just below the window's edge, so nothing shows before the first
    // animation step.
    _panel->setGeometry(target.translated(0, h));
    auto *slide = new QPropertyAnimation(_panel, "geometry", _panel);
    slide->setDuration(int(Clock::scaled(std::chrono::milliseconds(200)).count()));
    slide->setStartValue(target.translated(0, h));
    slide->setEndValue(target);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    _slide = slide;
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void BottomSheet::dismiss()
{
    if (_dismissed)
        return;
    // Set before hide and the signal, so that a nested call from a slot returns at once.
    _dismissed = true;
    hide();
    // Deferred, because dismiss can run inside this widget's own mouse or key handler. Slots of
    // dismissed still find the sheet alive.
    deleteLater();
    emit dismissed();
}

void BottomSheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 130));
}

void BottomSheet::mousePressEvent(QMouseEvent *event)
{
    // Presses that the panel's children ignore travel up to the sheet as well, hence the position
    // test.
    if (_panel && !_panel->geometry().contains(event->position().toPoint()))
        dismiss();
}

void BottomSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && !_dismissed)
        place(false);
    return QWidget::eventFilter(watched, event);
}
