#include "widgets/snack_bar.h"

#include "core/clock.h"
#include "core/theme.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>

void showSnackBar(QWidget *context, const QString &text, std::chrono::milliseconds duration)
{
    if (!context)
        return;
    QWidget *window = context->window();
    if (auto *previous = window->findChild<QLabel *>(QStringLiteral("snackBar"), Qt::FindDirectChildrenOnly))
        previous->deleteLater();
    auto *bar = new QLabel(text, window);
    bar->setObjectName(QStringLiteral("snackBar"));
    bar->setTextFormat(Qt::PlainText);
    bar->setWordWrap(true);
    bar->setMargin(14);
    bar->setStyleSheet(QStringLiteral("QLabel#snackBar { background: %1; color: %2; border: 1px solid %3;"
                                      " border-radius: 10px; }")
                           .arg(VelinorTheme::cssColor(VelinorColors::surfaceLight()),
                                VelinorTheme::cssColor(Qt::white), VelinorTheme::cssColor(VelinorColors::border())));
    const int width = qMin(window->width() - 32, 520);
    bar->setFixedWidth(qMax(width, 200));
    bar->adjustSize();
    bar->move((window->width() - bar->width()) / 2, window->height() - bar->height() - 24);
    bar->show();
    bar->raise();
    auto *timer = new QTimer(bar);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, bar, &QObject::deleteLater);
    Clock::start(*timer, duration);
}
