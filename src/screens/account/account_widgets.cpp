/*
 * Both bot links have one form, https, the messenger host, then the bot's handle, with host and
 * handles taken from the build settings.
 */
#include "screens/account/account_widgets.h"

#include "core/build_settings.h"

namespace AccountUi {

namespace {

QString botPage(const char *handle)
{
    return QStringLiteral("https://%1/%2").arg(QString::fromUtf8(velinor::build::kMessengerWebHost), QString::fromUtf8(handle));
}

} // namespace

QString supportBotLink() { return botPage(velinor::build::kSupportBotHandle); }
QString serviceBotLink() { return botPage(velinor::build::kBotHandle); }

} // namespace AccountUi
