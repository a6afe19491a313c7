// Text that arrives in pieces (the reads of a pipe) made into whole lines, so
// that each line is redacted and read whole: a credential split between two
// reads is recognised by no rule in either half.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

class LineAssembler {
public:
    // An unfinished line is held up to `limit` UTF-16 units.
    explicit LineAssembler(qsizetype limit) : _limit(limit > 1 ? limit : 2) {}

    // Adds the next piece and returns the lines it completes, without their
    // ends ("\n" or "\r\n"); empty lines are left out. A line reaching `limit`
    // units before its end is handed on in pieces of `limit` units (whole
    // characters). The lines do not depend on where the pieces were split.
    QStringList add(QStringView piece);
    // The unfinished line, for the end of the stream (empty when none); the
    // assembler starts afresh.
    QString finish();
    // Units of the unfinished line held so far.
    qsizetype pendingLength() const { return _tail.size(); }

private:
    // Adds text that holds no line end, handing on every full piece.
    void take(QStringView part, QStringList &lines);

    qsizetype _limit;
    QString _tail;
};
