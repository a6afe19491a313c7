// Finding share links inside other text (HTML, JSON, a pasted message).
#pragma once

#include <QRegularExpression>
#include <QStringView>

// A supported share link; a scheme counts only where no scheme character
// precedes it, so "ss://" inside "vmess://" is no link.
inline const QRegularExpression &embeddedShareLinkPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("(?<![A-Za-z0-9+.\\-])(?:vless|ss|hy2|hysteria2)://[^\\s<>\"']+"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// A link taken up to a blank (a line's first token, a match that ends at
// white space) whose text goes on after the blank before its label: the
// word after the blank carries on its address or its query ("a b&x=y",
// "b#label", "host:443?..."). Such a reading is a link cut short, never a link
// of its own. A link with its label, a remark, a comment after "#" and
// another link after the blank are no cut. `after` is the text that follows
// the link.
inline bool cutBeforeLabel(QStringView link, QStringView after)
{
    if (link.contains(u'#') || after.isEmpty() || !after.front().isSpace())
        return false;
    after = after.trimmed();
    qsizetype end = 0;
    while (end < after.size() && !after[end].isSpace())
        ++end;
    const QStringView word = after.first(end);
    if (word.isEmpty() || word.front() == u'#' || word.contains(u"://"))
        return false;
    for (const QChar c : word) {
        if (c == u'#' || c == u'&' || c == u'=' || c == u'?' || c == u'@')
            return true;
    }
    // "host:port" going on after a cut address.
    const qsizetype colon = word.indexOf(u':');
    return colon >= 0 && colon + 1 < word.size() && word[colon + 1].isDigit();
}
