#include "screens/ai/ai_chat_screen.h"

AiChatScreen::AiChatScreen(QWidget *parent)
    : PlaceholderScreen(QStringLiteral("aiChatScreen"), QStringLiteral("AI Чат"), QStringLiteral("Помощник"), parent)
{
}
