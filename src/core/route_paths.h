// The client's route paths, for everything that navigates.
#pragma once

#include <QString>

namespace route_paths {
inline const QString kLogin = QStringLiteral("/login");
inline const QString kDashboard = QStringLiteral("/dashboard");
inline const QString kVpn = QStringLiteral("/vpn");
inline const QString kRouting = QStringLiteral("/routing");
inline const QString kSettings = QStringLiteral("/settings");
inline const QString kProfile = QStringLiteral("/profile");
inline const QString kPlans = QStringLiteral("/plans");
inline const QString kPayment = QStringLiteral("/payment");
inline const QString kReferral = QStringLiteral("/referral");
inline const QString kSupport = QStringLiteral("/support");
inline const QString kNetworkLab = QStringLiteral("/support/network-lab");
inline const QString kAi = QStringLiteral("/ai");
} // namespace route_paths
