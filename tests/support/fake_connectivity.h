// A connectivity query that answers from a table: the kinds, or a failure.
#pragma once

#include "platform/connectivity.h"

#include <optional>

class FakeConnectivity final : public Connectivity {
public:
    QStringList kinds{QStringLiteral("ethernet")};
    std::optional<QString> failure;  // thrown as ConnectivityError
    int queries = 0;

    QCoro::Task<QStringList> currentKinds() override;
};
