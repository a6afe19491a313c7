// In-process stand-in for the host window's method channel "velinor/routing":
// whatever receives a sign-in link from outside (a URL handler, the command
// server) calls `deliver`, and the login screen, while it exists, handles it.
// A call made while no handler is installed is dropped.
#pragma once

#include "core/service_instance.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>

class AuthLinkChannel : public QObject, public ServiceInstance<AuthLinkChannel> {
    Q_OBJECT
public:
    static constexpr const char *kName = "velinor/routing";
    static constexpr const char *kAuthLinkMethod = "authLink";

    using Handler = std::function<void(const QString &method, const QVariant &argument)>;

    AuthLinkChannel() = default;

    // Installs the one method handler, replacing any other. It stays until
    // `owner` removes it or is destroyed.
    void setMethodCallHandler(QObject *owner, Handler handler);
    // Removes the handler only when `owner` installed it.
    void removeMethodCallHandler(QObject *owner);
    bool hasHandler() const { return _owner && _handler; }

    // Hands a method call to the handler; false when none is installed (the
    // call is dropped).
    bool invokeMethod(const QString &method, const QVariant &argument);
    // A sign-in link or a bare session id: invokeMethod("authLink", link).
    bool deliver(const QString &link);

private:
    QPointer<QObject> _owner;
    Handler _handler;
};
