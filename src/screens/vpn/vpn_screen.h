// The home connection screen.
#pragma once

#include "screens/placeholder_screen.h"

class VpnScreen : public PlaceholderScreen {
    Q_OBJECT
public:
    explicit VpnScreen(QWidget *parent = nullptr);
};
