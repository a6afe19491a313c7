// Name lookups through the operating system's resolver, behind a seam so that
// tests answer from a table.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <utility>

// A lookup that failed; the text says why.
class HostLookupError : public std::runtime_error {
public:
    explicit HostLookupError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

class HostResolver {
public:
    virtual ~HostResolver() = default;

    // The IPv4 addresses of a host name as text, in the resolver's order.
    // Throws HostLookupError when the lookup fails. Callers bound the wait.
    virtual QCoro::Task<QStringList> lookupIpv4(QString host) = 0;

    // The addresses of any family as text, in the resolver's order. Throws
    // HostLookupError when the lookup fails. Callers bound the wait. Unless a
    // resolver knows better, its IPv4 answer.
    virtual QCoro::Task<QStringList> lookup(QString host) { return lookupIpv4(std::move(host)); }

    // The operating system's resolver (QHostInfo).
    static std::shared_ptr<HostResolver> system();
};
