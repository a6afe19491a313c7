#include "screens/support/support_screen.h"

SupportScreen::SupportScreen(QWidget *parent)
    : PlaceholderScreen(QStringLiteral("supportScreen"), QStringLiteral("Помощь"), QStringLiteral("Диагностика"), parent)
{
}
