#include "core/line_assembler.h"

#include <utility>

QStringList LineAssembler::add(QStringView piece)
{
    QStringList lines;
    while (!piece.isEmpty()) {
        const qsizetype end = piece.indexOf(QLatin1Char('\n'));
        take(end < 0 ? piece : piece.first(end), lines);
        if (end < 0)
            break;
        if (QString line = finish(); !line.isEmpty())
            lines << std::move(line);
        piece = piece.sliced(end + 1);
    }
    return lines;
}

QString LineAssembler::finish()
{
    if (_tail.endsWith(QLatin1Char('\r')))
        _tail.chop(1);
    return std::exchange(_tail, QString());
}

void LineAssembler::take(QStringView part, QStringList &lines)
{
    while (_tail.size() + part.size() >= _limit) {
        const qsizetype room = _limit - _tail.size();
        _tail += part.first(room);
        part = part.sliced(room);
        // A piece never ends in the first half of a surrogate pair: that half
        // starts the next piece.
        const qsizetype cut = _tail.back().isHighSurrogate() ? _limit - 1 : _limit;
        QString rest = _tail.sliced(cut);
        _tail.truncate(cut);
        lines << std::exchange(_tail, std::move(rest));
    }
    _tail += part;
}
