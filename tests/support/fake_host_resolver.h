// A resolver that answers from a table: addresses, a failure or no entry,
// each after a delay of its own (a product delay, scaled with the Clock).
#pragma once

#include "platform/host_resolver.h"

#include <QHash>
#include <QStringList>
#include <chrono>
#include <optional>

class FakeHostResolver final : public HostResolver {
public:
    struct Answer {
        QStringList addresses;
        std::optional<QString> failure; // thrown as HostLookupError
        std::chrono::milliseconds delay{0};
    };

    void answer(const QString &host, QStringList addresses, std::chrono::milliseconds delay = {});
    void fail(const QString &host, const QString &failure, std::chrono::milliseconds delay = {});

    QCoro::Task<QStringList> lookupIpv4(QString host) override;

    // The names asked for, in order.
    QStringList lookups;
    // Lookups that have come to their end (answered or failed).
    int finished = 0;

private:
    QHash<QString, Answer> _table;
};
