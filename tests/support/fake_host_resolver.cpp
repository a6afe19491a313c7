/*
 * Looks each host up in a table filled by answer() and fail(), where a later entry for the same
 * host replaces the earlier one.
 */
#include "support/fake_host_resolver.h"

#include "core/clock.h"

void FakeHostResolver::answer(const QString &host, QStringList addresses, std::chrono::milliseconds delay)
{
    _table.insert(host, Answer{std::move(addresses), std::nullopt, delay});
}

void FakeHostResolver::fail(const QString &host, const QString &failure, std::chrono::milliseconds delay)
{
    _table.insert(host, Answer{{}, failure, delay});
}

QCoro::Task<QStringList> FakeHostResolver::lookupIpv4(QString host)
{
    lookups << host;
    // Copied before the wait, so a table change during the delay does not alter this lookup.
    const Answer answer = _table.value(host, Answer{{}, QStringLiteral("Host not found"), {}});
    if (answer.delay.count() > 0)
        co_await Clock::sleep(answer.delay);
    ++finished;
    if (answer.failure)
        throw HostLookupError(*answer.failure);
    co_return answer.addresses;
}
