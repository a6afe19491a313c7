#include "core/service_instance.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstdlib>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

namespace {
service_instance::Observer &observer()
{
    static service_instance::Observer value;
    return value;
}

QByteArray readable(const char *typeName)
{
#if __has_include(<cxxabi.h>)
    int status = 0;
    if (char *plain = abi::__cxa_demangle(typeName, nullptr, nullptr, &status)) {
        const QByteArray out(plain);
        std::free(plain);
        return out;
    }
#endif
    return QByteArray(typeName);
}
} // namespace

void service_instance::setObserverForTesting(Observer observer_) { observer() = std::move(observer_); }

void service_instance::notify(std::type_index type, bool installed)
{
    if (observer())
        observer()(type, installed);
}

void service_instance::missing(const char *typeName)
{
    qFatal("%s used without an application context", readable(typeName).constData());
}

void service_instance::duplicate(const char *typeName)
{
    qFatal("a second %s while one is owned (two application contexts)", readable(typeName).constData());
}
