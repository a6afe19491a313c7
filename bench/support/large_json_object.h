// {"0":1,"1":1,...,"8kcf":1}: a JSON object of 400,000 members named by
// their numbers in base 36, 3.55 MB.
#pragma once

#include <QString>

inline QString largeJsonObjectBody()
{
    QString body = QStringLiteral("{");
    for (int i = 0; i < 400'000; ++i)
        body += (i > 0 ? QStringLiteral(",\"") : QStringLiteral("\"")) + QString::number(i, 36) + QStringLiteral("\":1");
    return body + QLatin1Char('}');
}
