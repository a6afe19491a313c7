// The support screen.
#pragma once

#include "screens/placeholder_screen.h"

class SupportScreen : public PlaceholderScreen {
    Q_OBJECT
public:
    explicit SupportScreen(QWidget *parent = nullptr);
};
