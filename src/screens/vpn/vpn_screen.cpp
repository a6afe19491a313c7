#include "screens/vpn/vpn_screen.h"

VpnScreen::VpnScreen(QWidget *parent)
    : PlaceholderScreen(QStringLiteral("vpnScreen"), QStringLiteral("Главная"), QStringLiteral("Серверы и быстрый старт"),
                        parent)
{
}
