/*
 * Keeps one handler beside a guarded pointer to its owner and runs it directly within the caller's
 * invokeMethod or deliver.
 */
#include "platform/auth_link_channel.h"

void AuthLinkChannel::setMethodCallHandler(QObject *owner, Handler handler)
{
    _owner = owner;
    _handler = owner ? std::move(handler) : Handler();
}

void AuthLinkChannel::removeMethodCallHandler(QObject *owner)
{
    // A late removal by an earlier owner must not take away the handler a newer one installed.
    if (_owner != owner)
        return;
    _owner = nullptr;
    _handler = nullptr;
}

bool AuthLinkChannel::invokeMethod(const QString &method, const QVariant &argument)
{
    if (!hasHandler())
        return false;
    // A copy: the handler may replace itself while it runs.
    const Handler handler = _handler;
    handler(method, argument);
    return true;
}

bool AuthLinkChannel::deliver(const QString &link)
{
    return invokeMethod(QString::fromLatin1(kAuthLinkMethod), QVariant(link));
}
