/*
 * Turns the backend's raw error text into a diagnostic that has a kind, texts for the user and the
 * raw text as technical detail. Recognition runs from specific to general and the first match
 * wins: fixed phrases at the start of the text, then keywords in a lower-case copy, then the kind
 * the caller supplied. The fixed phrases are defined here as well, so the code that reports a
 * failure and the code that recognizes it share one wording. Diagnostics are shared and constant,
 * and toLogData() turns them into JSON for the log.
 */
#include "services/vpn_diagnostic.h"

#include <initializer_list>

namespace {

// Compares case-sensitively, so both the text and the words have to be lower case. Words match
// inside longer ones: "config" is also found in "configuration".
bool diagnosticTextHasAny(const QString &lower, std::initializer_list<const char *> words)
{
    for (const char *word : words)
        if (lower.contains(QLatin1String(word)))
            return true;
    return false;
}

// The object is created const, so its holders can share it without copying and none of them can
// change it for the others.
VpnDiagnostic::Ptr makeDiagnostic(VpnDiagnosticKind kind, const char *title, const char *message,
                                  const char *suggestion, std::optional<QString> technical = std::nullopt)
{
    return std::make_shared<const VpnDiagnostic>(kind, QString::fromUtf8(title), QString::fromUtf8(message),
                                                 QString::fromUtf8(suggestion), std::move(technical));
}

// The backend's missing-engine text, and what follows it before the tried paths.
const QString &engineNotFoundLead()
{
    // engineNotFoundText() writes this phrase and fromBackendMessage() looks for it, so a new
    // wording here reaches both. The same holds for the separator below.
    static const QString lead = QStringLiteral("Не найден движок подключения рядом с приложением");
    return lead;
}
const QString &engineNotFoundPlaces()
{
    static const QString places = QStringLiteral(". Искали: ");
    return places;
}

} // namespace

QString vpnDiagnosticKindName(VpnDiagnosticKind kind)
{
    // Without a default label, the compiler can warn when a new kind has no name. The return after
    // the switch covers values outside the enumeration.
    switch (kind) {
    case VpnDiagnosticKind::unsupportedPlatform: return QStringLiteral("unsupportedPlatform");
    case VpnDiagnosticKind::missingKey: return QStringLiteral("missingKey");
    case VpnDiagnosticKind::subscriptionFetch: return QStringLiteral("subscriptionFetch");
    case VpnDiagnosticKind::emptySubscription: return QStringLiteral("emptySubscription");
    case VpnDiagnosticKind::config: return QStringLiteral("config");
    case VpnDiagnosticKind::backendMissing: return QStringLiteral("backendMissing");
    case VpnDiagnosticKind::tunDriver: return QStringLiteral("tunDriver");
    case VpnDiagnosticKind::backendStart: return QStringLiteral("backendStart");
    case VpnDiagnosticKind::foreignEngineConflict: return QStringLiteral("foreignEngineConflict");
    case VpnDiagnosticKind::systemProxyFallback: return QStringLiteral("systemProxyFallback");
    case VpnDiagnosticKind::unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

// In the initializers, the name inside std::move is the parameter, which hides the member of the
// same name.
VpnDiagnostic::VpnDiagnostic(VpnDiagnosticKind kind, QString title, QString message, QString suggestion,
                             std::optional<QString> technical)
    : kind(kind), title(std::move(title)), message(std::move(message)), suggestion(std::move(suggestion)),
      technical(std::move(technical))
{
}

// Built on the first call and shared from then on. No backend text belongs to it, so technical
// stays empty.
const VpnDiagnostic::Ptr &VpnDiagnostic::emptySubscription()
{
    static const Ptr diagnostic = makeDiagnostic(
        VpnDiagnosticKind::emptySubscription, "Ключи не загрузились",
        "Подписка открылась, но список ключей подключения пустой.",
        "Проверь интернет, попробуй другой сервер или напиши в поддержку.");
    return diagnostic;
}

const VpnDiagnostic::Ptr &VpnDiagnostic::systemProxyFallback()
{
    static const Ptr diagnostic = makeDiagnostic(
        VpnDiagnosticKind::systemProxyFallback, "Весь трафик не стартовал, включаю Windows",
        "Основной системный маршрут не стартовал. Пробую режим Windows как запасной вариант.",
        "Если режим Windows подключится, можно пользоваться им или переустановить системные компоненты позже.");
    return diagnostic;
}

// Joins the paths with a comma and a space, the mark by which fromBackendMessage() later tells
// several places from one. Without paths, only the lead phrase is returned.
QString VpnDiagnostic::engineNotFoundText(const QStringList &triedPaths)
{
    if (triedPaths.isEmpty())
        return engineNotFoundLead();
    return engineNotFoundLead() + engineNotFoundPlaces() + triedPaths.join(QStringLiteral(", "));
}

// A report of this failure has to begin with this text to be recognized; details may follow it.
const QString &VpnDiagnostic::systemProxyNotSetText()
{
    static const QString text = QStringLiteral("Системный прокси Windows не включился");
    return text;
}

// The order of the rules matters, since one text can satisfy several of them. fallbackKind is used
// only when no rule fits, and the untrimmed original text is kept as technical in each result.
VpnDiagnostic::Ptr VpnDiagnostic::fromBackendMessage(const QString &text, VpnDiagnosticKind fallbackKind)
{
    // Stands before the keyword rules because details after the phrase could contain words such as
    // "driver" and lead to the wrong advice.
    if (text.trimmed().startsWith(systemProxyNotSetText()))
        return makeDiagnostic(VpnDiagnosticKind::backendStart, "Системный прокси не включился",
                              "Windows не дала направить трафик браузеров в VPN, поэтому подключение остановлено: "
                              "без прокси он шёл бы мимо VPN.",
                              "Повтори подключение через несколько секунд. Если не поможет, перезапусти компьютер "
                              "или включи режим «Весь трафик».",
                              text);
    // Matched before the keyword rules: the paths may hold any letters.
    if (const QString trimmed = text.trimmed(); trimmed.startsWith(engineNotFoundLead())) {
        // Cuts off the lead and then the separator, leaving the list of paths. A text that ends
        // after the lead, or continues differently, leaves places empty and gets the general
        // wording.
        const QString rest = trimmed.mid(engineNotFoundLead().size());
        const QString places =
            rest.startsWith(engineNotFoundPlaces()) ? rest.mid(engineNotFoundPlaces().size()).trimmed() : QString();
        const QString message = places.isEmpty()
            ? QStringLiteral("Клиент искал файл движка рядом с приложением.")
            : QStringLiteral("Клиент искал файл движка здесь: ") + places + QLatin1Char('.');
        // The advice follows the number of places: none names only the application's folder, a
        // list such as "C:\a\e.exe, D:\e.exe" asks for one of these places, and a single path asks
        // for exactly that one. The sentence stays open, because its ending depends on the
        // platform.
        QString suggestion = places.isEmpty() ? QStringLiteral("Положи файл движка рядом с приложением")
            : places.contains(QLatin1String(", ")) ? QStringLiteral("Положи файл движка в одно из этих мест")
                                                   : QStringLiteral("Положи файл движка по этому пути");
#ifdef Q_OS_WIN
        // Only the Windows package comes with an installer.
        suggestion += QStringLiteral(" или переустанови приложение: установщик кладёт движок рядом с ним.");
#else
        suggestion += QLatin1Char('.');
#endif
        // Built directly because message and suggestion are composed at run time, while
        // makeDiagnostic() takes plain character literals.
        return std::make_shared<const VpnDiagnostic>(VpnDiagnosticKind::backendMissing,
                                                     QStringLiteral("Движок подключения не найден"), message,
                                                     suggestion, text);
    }
    // Full Unicode lower case, not only ASCII.
    const QString lower = text.toLower();
    // Goes before the configuration rule, so "wintun config failed" is reported as a driver
    // problem.
    if (diagnosticTextHasAny(lower, {"wintun", "tun", "driver", "adapter"}))
        return makeDiagnostic(VpnDiagnosticKind::tunDriver, "Защита не стартовала", "Системный маршрут не поднялся.",
                              "Переключись на режим Windows или переустанови приложение от имени администратора.",
                              text);
    // Looks for a fixed marker, not for prose. It precedes the configuration rule, so a marker
    // accompanied by a word such as "check" still counts as a conflict.
    if (lower.contains(QLatin1String("foreign_engine_present")))
        return makeDiagnostic(VpnDiagnosticKind::foreignEngineConflict, "Другой клиент уже включён",
                              "На устройстве уже работает другой движок подключения.",
                              "Выключи Hiddify или другой клиент подключения, потом нажми старт снова. Для режима без "
                              "прав администратора выбери режим Windows вручную.",
                              text);
    // Needs one word from each group, so a mere mention of the network extension is not enough.
    if (diagnosticTextHasAny(lower, {"ios vpn backend", "network extension"})
        && diagnosticTextHasAny(lower, {"not implemented", "packet tunnel"}))
        return makeDiagnostic(VpnDiagnosticKind::backendMissing, "iOS VPN backend не собран",
                              "Интерфейс iOS готов, но нативный туннель ещё не встроен.",
                              "Для релиза нужен iOS Network Extension Packet Tunnel provider с sing-box.", text);
    if (diagnosticTextHasAny(lower, {"check", "config", "parse"}))
        return makeDiagnostic(VpnDiagnosticKind::config, "Конфиг не прошёл проверку",
                              "sing-box отклонил текущую конфигурацию маршрутизации.",
                              "Попробуй другой пресет или режим Windows. Если повторится, отправь диагностику в "
                              "поддержку.",
                              text);
    // Reached only by texts without "check", "config" or "parse". "sing-box.exe not found" passes
    // the rules above and matches here, as both parts are present.
    if (lower.contains(QLatin1String("sing-box")) && lower.contains(QLatin1String("not found")))
        return makeDiagnostic(VpnDiagnosticKind::backendMissing, "Не найден движок подключения",
                              "В папке приложения нет sing-box.exe.",
                              "Переустанови приложение свежим velinor-setup.exe, он кладёт все runtime-файлы рядом.",
                              text);
    // The wording stays general while the kind comes from the caller: "exit code 1" matches no
    // rule and gets fallbackKind.
    return makeDiagnostic(fallbackKind, "Подключение не запустилось", "Движок подключения вернул ошибку старта.",
                          "Попробуй режим Windows, другой вход или повторный запуск через несколько секунд.", text);
}

// Writes the kind by name, so log entries do not depend on the order of the enumeration.
Json VpnDiagnostic::toLogData() const
{
    Json data = Json::object();
    data["kind"] = vpnDiagnosticKindName(kind).toStdString();
    data["title"] = title.toStdString();
    data["message"] = message.toStdString();
    data["suggestion"] = suggestion.toStdString();
    // The key is left out when there is no backend text, so an entry without it differs from one
    // with an empty text.
    if (technical)
        data["technical"] = technical->toStdString();
    return data;
}
