// The developer-only network lab screen.
#pragma once

#include "screens/placeholder_screen.h"

class DeveloperNetworkLabScreen : public PlaceholderScreen {
    Q_OBJECT
public:
    explicit DeveloperNetworkLabScreen(QWidget *parent = nullptr);
};
