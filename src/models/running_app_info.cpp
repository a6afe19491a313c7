/*
 * Turns an entry of the application listing into text a user can read. fromJson fills the four
 * text fields and rejects wrong types, and displayName then picks a name in falling order of
 * trust: the window title, a table of known executables, the file name made readable. The title is
 * passed over when it ends in ".exe" or when _looksCorruptedTitle judges it badly decoded, and
 * _humanizeName does the last step. Nothing is cached on the object, so displayName follows later
 * changes to its fields.
 */
#include "models/running_app_info.h"

#include "core/format_error.h"

#include <QHash>
#include <QRegularExpression>

namespace {

QString textField(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return QString();
    if (!it->is_string())
        throw FormatError(QStringLiteral("RunningAppInfo: \"%1\" is not text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

// Keys must be lower case and keep their ".exe", because displayName looks up the lower-cased file
// name with its extension still on. An entry such as "battle.net.exe" also spares the name from
// the dot splitting there, which would otherwise show "Net".
const QHash<QString, QString> &knownExecutables()
{
    static const QHash<QString, QString> map = {
        {QStringLiteral("brave.exe"), QStringLiteral("Brave")},
        {QStringLiteral("chrome.exe"), QStringLiteral("Chrome")},
        {QStringLiteral("msedge.exe"), QStringLiteral("Microsoft Edge")},
        {QStringLiteral("firefox.exe"), QStringLiteral("Firefox")},
        {QStringLiteral("telegram.exe"), QStringLiteral("Telegram")},
        {QStringLiteral("discord.exe"), QStringLiteral("Discord")},
        {QStringLiteral("spotify.exe"), QStringLiteral("Spotify")},
        {QStringLiteral("steam.exe"), QStringLiteral("Steam")},
        {QStringLiteral("steamwebhelper.exe"), QStringLiteral("Steam Web")},
        {QStringLiteral("gameoverlayui.exe"), QStringLiteral("Steam Overlay")},
        {QStringLiteral("code.exe"), QStringLiteral("VS Code")},
        {QStringLiteral("codex.exe"), QStringLiteral("Codex")},
        {QStringLiteral("chatgpt.exe"), QStringLiteral("ChatGPT")},
        {QStringLiteral("openai.exe"), QStringLiteral("OpenAI")},
        {QStringLiteral("explorer.exe"), QStringLiteral("Windows Explorer")},
        {QStringLiteral("applicationframehost.exe"), QStringLiteral("Windows App")},
        {QStringLiteral("epicgameslauncher.exe"), QStringLiteral("Epic Games")},
        {QStringLiteral("riotclientservices.exe"), QStringLiteral("Riot Client")},
        {QStringLiteral("battle.net.exe"), QStringLiteral("Battle.net")},
        {QStringLiteral("r5apex.exe"), QStringLiteral("Apex Legends")},
    };
    return map;
}

// Characters that show up when a title was decoded in the wrong code page.
const QStringList &garbledMarkers()
{
    // Markers are matched against a lower-cased title, so a new letter has to be added in lower
    // case.
    static const QStringList markers = {
        QString(QChar(0xFFFD)), QStringLiteral("€"), QStringLiteral("¤"), QStringLiteral("§"), QStringLiteral("«"),
        QStringLiteral("»"),    QStringLiteral("©"), QStringLiteral("°"), QStringLiteral("ð"), QStringLiteral("ñ"),
        QStringLiteral("ѓ"),    QStringLiteral("џ"), QStringLiteral("ќ"),
    };
    return markers;
}

QString fileNamePart(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Both searches give -1 when nothing is found, so the larger index is the last separator of
    // either kind. "C:\a/b.exe" is cut at the slash and gives "b.exe".
    const qsizetype cut = std::max(trimmed.lastIndexOf(QLatin1Char('\\')), trimmed.lastIndexOf(QLatin1Char('/')));
    return cut < 0 ? trimmed : trimmed.mid(cut + 1);
}

bool endsWithExe(const QString &text) { return text.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive); }

bool isTitleLetter(QChar c)
{
    // Accepts Latin letters, the Cyrillic range from "А" to "я", and "Ё" and "ё", which lie
    // outside that range. Digits do not count as letters.
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= 0x0410 && u <= 0x044F) || u == 0x0401
        || u == 0x0451;
}

bool isSeparator(QChar c)
{
    return c.isSpace() || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-')
        || c == QLatin1Char('(') || c == QLatin1Char(')');
}

} // namespace

RunningAppInfo RunningAppInfo::fromJson(const Json &json)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("RunningAppInfo: not an object"));
    RunningAppInfo info;
    info.title = textField(json, "title");
    info.processName = textField(json, "processName");
    info.path = textField(json, "path");
    info.iconBase64 = textField(json, "iconBase64");
    return info;
}

QString RunningAppInfo::displayName() const
{
    const QString cleanTitle = title.trimmed();
    if (!cleanTitle.isEmpty() && !endsWithExe(cleanTitle) && !_looksCorruptedTitle(cleanTitle))
        return cleanTitle;

    const QString file = fileNamePart(processName);
    const auto known = knownExecutables().constFind(file.toLower());
    if (known != knownExecutables().constEnd())
        return known.value();

    QString base = endsWithExe(file) ? file.left(file.size() - 4) : file;
    // Dotted names without blanks are read as package-like identifiers and keep their last piece:
    // "com.vendor.Player.exe" becomes "com.vendor.Player", then "Player". A base with a blank in
    // it keeps its dots.
    if (base.contains(QLatin1Char('.')) && !base.contains(QRegularExpression(QStringLiteral("\\s")))) {
        const QStringList pieces = base.split(QLatin1Char('.'), Qt::SkipEmptyParts);
        base = pieces.isEmpty() ? QString() : pieces.last();
    }
    return _humanizeName(base);
}

QString RunningAppInfo::_humanizeName(const QString &text)
{
    static const QRegularExpression dashes(QStringLiteral("[_-]+"));
    // The lookaheads leave the following letter unconsumed, so neighbouring words can still match.
    // "MyVPNClient" becomes "MyVPN Client" with this pattern, then "My VPN Client" with the next,
    // which also splits "obs64" into "obs 64".
    static const QRegularExpression upperBeforeWord(QStringLiteral("([A-ZА-Я])(?=[A-ZА-Я][a-zа-я])"));
    static const QRegularExpression lowerBeforeUpper(QStringLiteral("([a-zа-я])(?=[A-ZА-Я0-9])"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QString fallback = QStringLiteral("Приложение");

    QString out = text.trimmed();
    out.replace(dashes, QStringLiteral(" "));
    if (out.isEmpty())
        return fallback;
    out.replace(upperBeforeWord, QStringLiteral("\\1 "));
    out.replace(lowerBeforeUpper, QStringLiteral("\\1 "));
    out = out.replace(spaces, QStringLiteral(" ")).trimmed();
    // A name made only of dashes and underscores has nothing left to show.
    if (out.isEmpty())
        return fallback;
    // One or two characters are treated as an abbreviation, so "qq" becomes "QQ". Longer names get
    // a capital first letter and keep the case of the rest.
    if (out.size() <= 2)
        return out.toUpper();
    return out.left(1).toUpper() + out.mid(1);
}

bool RunningAppInfo::_looksCorruptedTitle(const QString &rawTitle)
{
    const QString title = rawTitle.trimmed();
    if (title.isEmpty())
        return false;
    const QString lower = title.toLower();
    // Counts different markers, not occurrences: a title with "ñ" three times still has one.
    int found = 0;
    for (const QString &marker : garbledMarkers()) {
        if (lower.contains(marker))
            ++found;
    }
    if (found == 0)
        return false;
    // One of these is enough to reject the title. The remaining markers also occur in sound text,
    // so a single one of them goes on to the proportion test below.
    for (const char16_t strong : {char16_t(0xFFFD), u'€', u'¤', u'§', u'«', u'©'}) {
        if (lower.contains(QChar(strong)))
            return true;
    }
    if (found >= 2)
        return true;

    int letters = 0;
    int separatorRuns = 0;
    bool inRun = false;
    for (QChar c : title) {
        if (isTitleLetter(c))
            ++letters;
        const bool sep = isSeparator(c);
        if (sep && !inRun)
            ++separatorRuns;
        inRun = sep;
    }
    // With one weak marker the title passes if letters plus runs of separators reach 70% of its
    // length. "España" has 5 of 6 and stays, while "25° C" has one letter and one run, 2 against
    // 3.5, and is rejected. A run counts once however long it is, so padding does not help a title
    // through.
    return letters + separatorRuns < 0.7 * title.size();
}
