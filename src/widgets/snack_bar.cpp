#include "widgets/snack_bar.h"

#include "core/clock.h"
#include "core/theme.h"

#include <QColor>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>

namespace {
// Removes the bar once the widget that showed it is hidden.
class SnackBarOwnerWatcher : public QObject {
public:
    SnackBarOwnerWatcher(QWidget *bar, QWidget *owner) : QObject(bar), _bar(bar), _owner(owner) {}
    ~SnackBarOwnerWatcher() override
    {
        if (_owner)
            _owner->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _owner && event->type() == QEvent::Hide && _bar)
            _bar->deleteLater();
        return false;
    }

private:
    QPointer<QWidget> _bar;
    QPointer<QWidget> _owner;
};
} // namespace

void showSnackBar(QWidget *context, const QString &text, std::chrono::milliseconds duration, SnackBarTone tone)
{
    if (!context)
        return;
    QWidget *window = context->window();
    if (auto *previous = window->findChild<QLabel *>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly)) {
        // Renamed and hidden at once: a bar shown right after this one must
        // find and replace this new one, not the one already going.
        previous->setObjectName(QString());
        previous->hide();
        previous->deleteLater();
    }
    auto *bar = new QLabel(text, window);
    bar->setObjectName(QStringLiteral("snackBar"));
    bar->setTextFormat(Qt::PlainText);
    bar->setWordWrap(true);
    bar->setMargin(14);
    // A warning is orange whatever the theme.
    const bool warning = tone == SnackBarTone::warning;
    bar->setProperty("tone", warning ? QStringLiteral("warning") : QStringLiteral("neutral"));
    const QColor background = warning ? QColor(0xE6, 0x7E, 0x22) : VelinorColors::surfaceLight();
    const QColor frame = warning ? background.lighter(115) : VelinorColors::border();
    bar->setStyleSheet(QStringLiteral("QLabel#snackBar { background: %1; color: %2; border: 1px solid %3;"
                                      " border-radius: 10px; }")
                           .arg(VelinorTheme::cssColor(background), VelinorTheme::cssColor(Qt::white),
                                VelinorTheme::cssColor(frame)));
    const int width = qMin(window->width() - 32, 520);
    bar->setFixedWidth(qMax(width, 200));
    bar->adjustSize();
    bar->move((window->width() - bar->width()) / 2, window->height() - bar->height() - 24);
    bar->show();
    bar->raise();
    // It belongs to the page that showed it: leaving the page (hidden or gone)
    // takes it away too.
    if (context != window) {
        auto *watcher = new SnackBarOwnerWatcher(bar, context);
        context->installEventFilter(watcher);
        QObject::connect(context, &QObject::destroyed, bar, &QObject::deleteLater);
    }
    auto *timer = new QTimer(bar);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, bar, &QObject::deleteLater);
    Clock::start(*timer, duration);
}
