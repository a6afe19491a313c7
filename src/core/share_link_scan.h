// Finding share links inside other text (HTML, JSON, a pasted message).
#pragma once

#include <QRegularExpression>

// A supported share link; a scheme counts only where no scheme character
// precedes it, so "ss://" inside "vmess://" is no link.
inline const QRegularExpression &embeddedShareLinkPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(?<![A-Za-z0-9+.\\-])(?:vless|ss|hy2|hysteria2)://[^\\s<>\"']+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}
