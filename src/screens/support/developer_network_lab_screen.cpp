#include "screens/support/developer_network_lab_screen.h"

DeveloperNetworkLabScreen::DeveloperNetworkLabScreen(QWidget *parent)
    : PlaceholderScreen(QStringLiteral("developerNetworkLabScreen"), QStringLiteral("Network Lab"), QString(), parent)
{
}
