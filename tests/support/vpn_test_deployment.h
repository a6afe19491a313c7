// A fixed deployment of the VPN service for tests of link scoring and of the
// engine document, so that expected documents do not depend on the build's
// settings; and helpers to write share links to it.
#pragma once

#include <QString>

namespace vpn_test {

// Real-looking client ids: the engine's schema checks UUIDs.
inline const QString kUuid = QStringLiteral("3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f");
inline const QString kUuid2 = QStringLiteral("8a6e0f52-93c1-4d7b-b2e4-6c0d9f1a7e35");
inline const QString kRealityKey = QStringLiteral("Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI");

// The engine ports stay as they are (a bench of the fake engine sets its own).
// Stable addresses 198.51.100.1 to .10: primary .1, A/B/C .6/.7/.8, US
// alternate .9; excluded .20, lab .30, secondary CDN cdn2.test.example.
void useTestDeployment();
QString primary();
QString addressA();
QString addressB();
QString addressC();
QString usAlternate();
QString excluded();
QString lab();
QString secondaryCdn();

// "vless://<uuid>@host:port?query#fragment" (no "#" for an empty fragment).
QString vless(const QString &host, int port, const QString &query, const QString &fragment = QString());
// A TCP Reality link with keys.
QString reality(const QString &host, int port = 443, const QString &fragment = QString());
// A Shadowsocks link (aes-256-gcm) on port 8388.
QString shadowsocks(const QString &host);

} // namespace vpn_test
