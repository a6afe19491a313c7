/*
 * Counts every query, then throws the set failure or returns `kinds`.
 */
#include "support/fake_connectivity.h"

QCoro::Task<QStringList> FakeConnectivity::currentKinds()
{
    ++queries;
    if (failure)
        throw ConnectivityError(*failure);
    co_return kinds;
}
