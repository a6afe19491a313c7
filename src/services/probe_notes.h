// What the white-list scan and the network lab write into their results of a
// failure and of the network connection.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

class Connectivity;

class ProbeNotes {
public:
    static constexpr qsizetype kShortErrorLimit = 180;

    // A failure's text, redacted whole, every run of white space one blank;
    // when longer than 180 characters, its first 177 and "...".
    static QString shortError(const QString &error);
    // The kinds of the current connections ("wifi", "ethernet", ...);
    // ["unknown"] for none; ["error:" and the trimmed short error] when the
    // query fails.
    static QCoro::Task<QStringList> connectionKinds(std::shared_ptr<Connectivity> query);
};
