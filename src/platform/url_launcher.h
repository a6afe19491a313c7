// Opens addresses with the system's handler. Only https (with a host), tg:
// and mailto: addresses are handed over; anything else is refused.
#pragma once

#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;

    // Whether the address could be opened. An address that isAllowed refuses
    // answers false without reaching the system. May throw on a system error.
    virtual QCoro::Task<bool> launch(QUrl url) = 0;

    static bool isAllowed(const QUrl &url);

    static std::shared_ptr<UrlLauncher> shared();
    static void setForTesting(std::shared_ptr<UrlLauncher> launcher);
};
