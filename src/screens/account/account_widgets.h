// Small pieces shared by the account screens (plans, payment, dashboard,
// referral): the common screen kit and the service's Telegram links.
#pragma once

#include "widgets/screen_kit.h"

#include <QString>

namespace AccountUi {

using namespace screen_kit;

// The support bot (payment help) and the service's bot, as https links.
QString supportBotLink();
QString serviceBotLink();

} // namespace AccountUi
