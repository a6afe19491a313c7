// ISO-8601 date-times as the backend and our stored documents write them.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace isodate {

// Reads "2025-03-01", "2025-03-01T10:20", "2025-03-01 10:20:30.123456",
// with an optional "Z" or "+03:00" (those give UTC). Without a zone the time is
// local. Nothing for anything else or for an impossible date or time.
std::optional<QDateTime> parse(const QString &text);
// The same text as microseconds since the epoch: the fraction's digits after
// the milliseconds count too.
std::optional<qint64> parseMicros(const QString &text);

// UTC times end with "Z"; local ones have no zone designator.
QString format(const QDateTime &dateTime);

} // namespace isodate
