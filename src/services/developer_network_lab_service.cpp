#include "services/developer_network_lab_service.h"

#include "core/build_settings.h"
#include "platform/preference_store.h"

QString DeveloperNetworkLabService::developerUserId() { return QString::fromUtf8(velinor::build::kDeveloperUserId); }

QCoro::Task<bool> DeveloperNetworkLabService::isAllowed()
{
    const auto userId = PreferenceStore::instance().getString(QStringLiteral("user_id"));
    co_return userId.has_value() && *userId == developerUserId();
}
