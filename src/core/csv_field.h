// One CSV field as the reports write them: in double quotes, inner double
// quotes doubled.
#pragma once

#include <QString>

inline QString csvField(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}
