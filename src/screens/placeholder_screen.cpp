/*
 * Builds a static page once, in its constructor: a centred heading with an optional caption below,
 * both owned by the widget.
 */
#include "screens/placeholder_screen.h"

#include <QLabel>
#include <QVBoxLayout>

PlaceholderScreen::PlaceholderScreen(const QString &objectName, const QString &title, const QString &subtitle,
                                     QWidget *parent)
    : QWidget(parent), _title(title)
{
    setObjectName(objectName);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto *heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("screenTitle"));
    heading->setProperty("textRole", QStringLiteral("displayMedium"));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    // With an empty subtitle no label is created, so findChild for "screenSubtitle" returns null.
    if (!subtitle.isEmpty()) {
        auto *caption = new QLabel(subtitle, this);
        caption->setObjectName(QStringLiteral("screenSubtitle"));
        caption->setProperty("textRole", QStringLiteral("bodyMedium"));
        caption->setAlignment(Qt::AlignCenter);
        layout->addWidget(caption);
    }
    // Matches the stretch above the heading: equal factors split the spare height, keeping the
    // text vertically centred.
    layout->addStretch(1);
}
