// The developer-only network lab. Here: who may open it.
#pragma once

#include "core/service_instance.h"

#include <QString>
#include <qcoro/qcorotask.h>

class DeveloperNetworkLabService : public ServiceInstance<DeveloperNetworkLabService> {
public:
    DeveloperNetworkLabService() = default;

    // Whether the stored "user_id" is the developer account's user id (a build setting).
    QCoro::Task<bool> isAllowed();

    static QString developerUserId();
};
