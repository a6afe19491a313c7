// "host:port" as the engine's documents write listen addresses.
#pragma once

#include <QString>

namespace fake_singbox {

// Splits "host:port" and "[v6]:port".
inline bool splitHostPort(const QString &text, QString &host, int &port)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    port = text.mid(colon + 1).toInt(&ok);
    return ok && port > 0 && port < 65536 && !host.isEmpty();
}

} // namespace fake_singbox
