// The AI chat screen.
#pragma once

#include "screens/placeholder_screen.h"

class AiChatScreen : public PlaceholderScreen {
    Q_OBJECT
public:
    explicit AiChatScreen(QWidget *parent = nullptr);
};
