#include "core/iso_date_time.h"

#include "core/clock.h"

#include <QRegularExpression>

namespace isodate {

namespace {

struct ParsedIso {
    QDateTime at;      // millisecond precision
    int subMillis = 0; // microseconds after the millisecond, 0..999
};

std::optional<ParsedIso> parseIso(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-?(\\d\\d)-?(\\d\\d)"
        "(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
        " ?(Z|z|[+-]\\d\\d(?::?\\d\\d)?)?)?$"));
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    int ms = 0;
    int subMillis = 0;
    const QString fraction = m.captured(7);
    if (!fraction.isEmpty()) {
        const QString digits = (fraction + QStringLiteral("00000")).left(6);
        ms = digits.left(3).toInt();
        subMillis = digits.mid(3).toInt();
    }
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!time.isValid())
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone.isEmpty()) {
        const QDateTime local(date, time);
        return local.isValid() ? std::optional<ParsedIso>(ParsedIso{local, subMillis}) : std::nullopt;
    }
    QDateTime utc(date, time, Qt::UTC);
    if (zone.compare(QLatin1String("z"), Qt::CaseInsensitive) != 0) {
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        const int sign = digits.startsWith(QLatin1Char('-')) ? -1 : 1;
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        utc = utc.addSecs(-sign * (hours * 3600 + minutes * 60));
    }
    return ParsedIso{utc, subMillis};
}

} // namespace

std::optional<QDateTime> parse(const QString &text)
{
    const auto parsed = parseIso(text);
    return parsed ? std::optional<QDateTime>(parsed->at) : std::nullopt;
}

std::optional<qint64> parseMicros(const QString &text)
{
    const auto parsed = parseIso(text);
    if (!parsed)
        return std::nullopt;
    return parsed->at.toMSecsSinceEpoch() * 1000 + parsed->subMillis;
}

QString format(const QDateTime &dateTime)
{
    const qint64 micros = dateTime.toMSecsSinceEpoch() * 1000;
    return dateTime.timeSpec() == Qt::UTC ? Clock::isoUtc(micros) : Clock::isoLocal(micros);
}

} // namespace isodate
