#include "services/diagnostic_log_service.h"

#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/text_cut.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>
#include <array>
#include <atomic>
#include <mutex>
#include <span>

namespace {

// Whether a match is hidden; a rule without one hides every match.
using HidesMatch = bool (*)(const QRegularExpressionMatch &);

// Replaces every match of `pattern` that `hides` accepts (every match
// without it); "\\N" in `replacement` stands for capture N. Where matching
// fails, the text from there on becomes the hidden text and the answer is false.
bool replaceMatches(QString &text, const QRegularExpression &pattern, const QString &replacement, HidesMatch hides);

// A pattern compiles on first need. Text holding none of its needles (compared
// case-insensitively, as the pattern is) cannot match it and is left alone, so
// plain log text compiles none of them.
struct Redaction {
    std::array<QLatin1StringView, 2> needles;
    QString pattern;
    bool ignoreCase;
    QString replacement;
    HidesMatch hides = nullptr;
    std::once_flag compileOnce{};
    QRegularExpression compiled{};

    bool mayMatch(const QString &text) const
    {
        for (QLatin1StringView needle : needles)
            if (!needle.isEmpty() && text.contains(needle, Qt::CaseInsensitive))
                return true;
        return false;
    }

    const QRegularExpression &expression()
    {
        std::call_once(compileOnce, [this] {
            // ASCII word boundaries: a letter of another script next to a link or key
            // (Russian text) still starts a new word, so the secret is still found.
            QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
            if (ignoreCase)
                options |= QRegularExpression::CaseInsensitiveOption;
            compiled = QRegularExpression(pattern, options);
            compiled.optimize();
        });
        return compiled;
    }

    // Replaces every match in `text`. Where matching fails (PCRE2 gives up,
    // e.g. when its JIT stack runs out) the text from there on is hidden:
    // what the pattern could not read may hold what it looks for.
    void apply(QString &text) { replaceMatches(text, expression(), replacement, hides); }
};

// Half of a surrogate pair with no other half becomes U+FFFD: PCRE2 refuses
// a text that holds one, and nothing would be redacted.
void replaceLoneSurrogates(QString &text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate())
            continue;
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        text[i] = QChar::ReplacementCharacter;
    }
}

// Appends the replacement with "\\N" (N one digit) standing for capture N.
void appendReplacement(QString &out, const QString &replacement, const QRegularExpressionMatch &match)
{
    const qsizetype n = replacement.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = replacement.at(i);
        if (c == QLatin1Char('\\') && i + 1 < n && replacement.at(i + 1).isDigit()) {
            out += match.capturedView(replacement.at(++i).digitValue());
            continue;
        }
        out += c;
    }
}

// A JSON member (capture 2 its name) whose value is a secret by its name.
bool secretMember(const QRegularExpressionMatch &match)
{
    return DiagnosticLogService::_isSecretKeyName(match.capturedView(2));
}

// A query or form parameter (capture 1 its name) whose value is a secret by its name.
bool secretParameter(const QRegularExpressionMatch &match)
{
    return DiagnosticLogService::_isSecretKeyName(match.capturedView(1));
}

// One piece of a link's user part, which ends where the next link begins ("://").
QString linkPart() { return QStringLiteral(R"((?:[^@\s:]++|:(?!//)))"); }

bool replaceMatches(QString &text, const QRegularExpression &pattern, const QString &replacement, HidesMatch hides)
{
    QString out;
    qsizetype copied = 0; // text before this is in `out`
    qsizetype from = 0;   // where the next match is looked for
    while (from <= text.size()) {
        // The first search checks the whole text as UTF-16; the later ones
        // skip that check (each would read the rest of the text again).
        const QRegularExpressionMatch match =
            pattern.match(text, from, QRegularExpression::NormalMatch,
                          from == 0 ? QRegularExpression::NoMatchOption
                                    : QRegularExpression::DontCheckSubjectStringMatchOption);
        if (!match.isValid()) {
            out += QStringView(text).sliced(copied, from - copied);
            out += DiagnosticLogService::kHiddenText;
            text = std::move(out);
            return false;
        }
        if (!match.hasMatch())
            break;
        const qsizetype start = match.capturedStart();
        const qsizetype end = match.capturedEnd();
        if (hides && !hides(match)) {
            // Passed: the search goes on one character further.
            from = start + (start + 1 < text.size() && text.at(start).isHighSurrogate() ? 2 : 1);
            continue;
        }
        out += QStringView(text).sliced(copied, start - copied);
        appendReplacement(out, replacement, match);
        copied = end;
        // After an empty match the search moves on by one character.
        from = end > start ? end : end + (end + 1 < text.size() && text.at(end).isHighSurrogate() ? 2 : 1);
    }
    if (copied == 0 && out.isEmpty())
        return true;
    out += QStringView(text).sliced(copied);
    text = std::move(out);
    return true;
}

std::span<Redaction> redactions()
{
    using L = QLatin1StringView;
    static Redaction list[] = {
        // A vmess link carries its credentials inside an encoded payload: hide it whole.
        {{L("vmess://")}, QString::fromLatin1(R"(\bvmess://(?!<redacted>)[^\s<>"']+)"), true,
         QStringLiteral("vmess://<redacted>")},
        // A Shadowsocks link in the legacy form keeps method, password and host in
        // one base64 payload without "@": hide the payload. The look-ahead and
        // the user part below end where the next link begins, so a run of
        // links without "@" is scanned once, not once per link.
        {{L("ss://")}, QLatin1String(R"(\bss://(?!)") + linkPart() + QLatin1String(R"(*+@)[A-Za-z0-9+/=_-]++)"), true,
         QStringLiteral("ss://<redacted>")},
        {{L("://")}, QLatin1String(R"(\b(vless|ss|hy2|hysteria2)://()") + linkPart() + QLatin1String(")++@"), true,
         QStringLiteral("\\1://<credentials>@")},
        // Any other scheme://userinfo@ form (trojan, socks, ...). The scheme is
        // bounded so that a long run of word pieces is scanned once.
        {{L("://")}, QString::fromLatin1(R"(\b([a-z][a-z0-9+.\-]{0,31})://([^@\s/?#<>"']+)@)"), true,
         QStringLiteral("\\1://<credentials>@")},
        {{L("-")}, QString::fromLatin1(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"),
         false, QStringLiteral("<uuid>")},
        {{L("bearer")}, QString::fromLatin1(R"(\b(Bearer\s+)[A-Za-z0-9._~+/=-]{16,})"), true,
         QStringLiteral("\\1<redacted>")},
        {{L("auth_")}, QString::fromLatin1(R"((auth_[a-f0-9]{8,64}))"), true, QStringLiteral("auth_<redacted>")},
        // Query and form values (name=value) whose names are secret names,
        // the same list as for data keys and JSON members: pbk and sid are a
        // share link's REALITY public key and short id, obfs-password hy2's.
        // A name that is passed is looked at again from its next word.
        {{L("=")}, QString::fromLatin1(R"(\b([a-z0-9_][a-z0-9_.\-]{0,63}+)=([^&\s]+))"), true,
         QStringLiteral("\\1=<redacted>"), secretParameter},
        // Values of JSON members whose names are secret names
        // ("password":"..."), also inside a JSON text that is itself escaped
        // (\"password\":\"...\"): the same names as the log's data keys. A
        // member with another name is passed, and the search goes on inside
        // it. Possessive loops: a value of many escapes is read without
        // backtracking state, which would exhaust the matcher's stack.
        {{L("\"")}, QString::fromLatin1(R"re(("([^"\\]*+)"\s*+:\s*+)"[^"\\]*+(?:\\.[^"\\]*+)*+")re"), false,
         QStringLiteral("\\1\"<redacted>\""), secretMember},
        {{L("\\\"")}, QString::fromLatin1(R"re((\\"([^"\\]*+)\\"\s*+:\s*+)\\"[^"\\]*+(?:\\[^"][^"\\]*+)*+\\")re"), false,
         QStringLiteral("\\1\\\"<redacted>\\\""), secretMember},
        {{L("/sub"), L("/api/hiddify")},
         QString::fromLatin1(R"(((?:https?://[^\s/?#]+)?/(?:sub(?:-[A-Za-z0-9_-]+)?|api/hiddify(?:-[A-Za-z0-9_-]+)?)/)([^/?#\s]+))"),
         true, QStringLiteral("\\1<redacted>")},
        {{L("=")}, QString::fromLatin1(R"(\b(h|hash)=([^&\s]+))"), true, QStringLiteral("\\1=<redacted>")},
    };
    return list;
}

// The one list of secret names: the log hides the values of data keys so
// named, and every logged or exported text the values of JSON members and
// of query or form parameters so named. Names are compared without regard to case.
using L1 = QLatin1StringView;
// Names of facts about the subscription, kept although they hold a word below.
const std::array<L1, 4> kAllowedSubscriptionKeys = {L1("hassubscription"), L1("subscriptionactive"),
                                                    L1("subscriptionhaslink"), L1("subscriptiondaysleft")};
// A name holding one of these words is a secret's.
const std::array<L1, 19> kSecretKeyWords = {
    L1("uuid"),         L1("password"),   L1("passwd"),     L1("token"),         L1("secret"),
    L1("private"),      L1("short_id"),   L1("short-id"),   L1("shortid"),       L1("public_key"),
    L1("public-key"),   L1("publickey"),  L1("subscription"), L1("sub_link"),    L1("authorization"),
    L1("cookie"),       L1("preshared"),  L1("pre_shared"), L1("pre-shared")};
// Short names are secrets' only as whole names: "key" is, "keyCount" is not.
const std::array<L1, 6> kSecretKeyNames = {L1("pass"), L1("auth"), L1("key"), L1("pbk"), L1("sid"), L1("psk")};

Json sanitizeString(const std::string &text)
{
    return DiagnosticLogService::_truncate(QString::fromStdString(text), DiagnosticLogService::kMaxStringLength)
        .toStdString();
}

Json memberValue(const Json &object, const char *key)
{
    if (!object.is_object())
        return Json();
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

Json objects(const Json &object, const char *key)
{
    Json out = Json::array();
    const Json list = memberValue(object, key);
    if (!list.is_array())
        return out;
    for (const auto &item : list)
        if (item.is_object())
            out.push_back(item);
    return out;
}

void copyIfPresent(Json &out, const Json &from, const char *fromKey, const char *toKey)
{
    const auto it = from.find(fromKey);
    if (it != from.end())
        out[toKey] = *it;
}

Json summarizeRule(const Json &rule)
{
    static const std::array<const char *, 13> keys = {
        "action", "outbound", "server", "protocol", "process_name", "package_name", "domain",
        "domain_suffix", "domain_keyword", "ip_cidr", "ip_version", "ip_is_private", "rule_set"};
    Json out = Json::object();
    for (const char *key : keys) {
        const auto it = rule.find(key);
        if (it == rule.end())
            continue;
        out[key] = it->is_array() ? DiagnosticLogService::_summarizeList(*it) : DiagnosticLogService::_sanitize(*it);
    }
    return out;
}

Json summarizeInbound(const Json &inbound)
{
    Json out = Json::object();
    out["type"] = memberValue(inbound, "type");
    out["tag"] = memberValue(inbound, "tag");
    copyIfPresent(out, inbound, "listen", "listen");
    copyIfPresent(out, inbound, "listen_port", "listenPort");
    copyIfPresent(out, inbound, "set_system_proxy", "setSystemProxy");
    copyIfPresent(out, inbound, "interface_name", "interfaceName");
    copyIfPresent(out, inbound, "auto_route", "autoRoute");
    copyIfPresent(out, inbound, "strict_route", "strictRoute");
    copyIfPresent(out, inbound, "stack", "stack");
    if (inbound.contains("exclude_package"))
        out["excludePackage"] = DiagnosticLogService::_summarizeList(inbound["exclude_package"]);
    return out;
}

Json summarizeOutbound(const Json &outbound)
{
    Json out = Json::object();
    out["type"] = memberValue(outbound, "type");
    out["tag"] = memberValue(outbound, "tag");
    copyIfPresent(out, outbound, "server", "server");
    copyIfPresent(out, outbound, "server_port", "serverPort");
    const Json transport = memberValue(outbound, "transport");
    if (transport.is_object())
        out["transport"] = memberValue(transport, "type");
    const Json tls = memberValue(outbound, "tls");
    if (tls.is_object())
        out["tls"] = memberValue(tls, "enabled") == Json(true);
    if (outbound.contains("outbounds"))
        out["outbounds"] = DiagnosticLogService::_summarizeList(outbound["outbounds"]);
    copyIfPresent(out, outbound, "url", "url");
    copyIfPresent(out, outbound, "interval", "interval");
    return out;
}

Json summarizeDnsServer(const Json &server)
{
    Json out = Json::object();
    out["tag"] = memberValue(server, "tag");
    out["type"] = memberValue(server, "type");
    copyIfPresent(out, server, "server", "server");
    copyIfPresent(out, server, "detour", "detour");
    return out;
}

} // namespace

DiagnosticLogService::DiagnosticLogService()
{
    setTaskFailureReporter([](const QString &task, const QString &error) {
        Json data = Json::object();
        data["task"] = task.toStdString();
        data["error"] = error.toStdString();
        // The home screen's tasks are named "vpn.ui.*" and log under its own prefix.
        const bool homeScreenTask = task.startsWith(QLatin1String("vpn.ui."));
        if (DiagnosticLogService *service = find())
            service->log(homeScreenTask ? QStringLiteral("vpn.ui.task_failed") : QStringLiteral("app.task_failed"), data);
    });
}

DiagnosticLogService::~DiagnosticLogService() { setTaskFailureReporter(nullptr); }

QString DiagnosticLogService::diagnosticDirectory()
{
    if (_directory)
        return *_directory;
    // The application-support folder, else the per-user temporary folder; never a
    // shared temporary folder.
    for (const QString &base : {AppPaths::applicationSupportDir(), AppPaths::temporaryDir()}) {
        if (base.isEmpty())
            continue;
        const QString folder = AppPaths::join(base, QStringLiteral("diagnostics"));
        if (AppPaths::ensureDir(folder)) {
            _directory = folder;
            return folder;
        }
    }
    return QString();
}

QString DiagnosticLogService::diagnosticFile(QLatin1StringView name)
{
    const QString folder = diagnosticDirectory();
    return folder.isEmpty() ? QString() : AppPaths::join(folder, name);
}

QString DiagnosticLogService::_logFile() { return diagnosticFile(QLatin1String(kLogFileName)); }

QCoro::Task<> DiagnosticLogService::init()
{
    if (diagnosticDirectory().isEmpty())
        throw std::runtime_error("cannot create the diagnostics folder");
    Json data = Json::object();
    data["platform"] = "windows";
    data["osVersion"] = QSysInfo::prettyProductName().toStdString();
    data["locale"] = QLocale::system().name().toStdString();
    log(QStringLiteral("app.start"), data);
    co_return;
}

void DiagnosticLogService::log(const QString &event, const Json &data)
{
    QByteArray line;
    try {
        Json entry = Json::object();
        entry["ts"] = Clock::isoLocal(Clock::nowMicros()).toStdString();
        entry["event"] = event.toStdString();
        if (data.is_object() && !data.empty())
            entry["data"] = _sanitize(data);
        line = json::dumpCompact(entry);
    } catch (...) {
        return;
    }
    line.append('\n');
    append(line);
}

void DiagnosticLogService::logText(const QString &event, const QString &text, const Json &data)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    Json map = data.is_object() ? data : Json::object();
    map["message"] = _truncate(trimmed, kMaxStringLength).toStdString();
    log(event, map);
}

void DiagnosticLogService::logConfigSnapshot(const QString &event, const QString &configText, const Json &extra)
{
    Json map = extra.is_object() ? extra : Json::object();
    map["config"] = summarizeSingBoxConfig(configText);
    log(event, map);
}

QCoro::Task<> DiagnosticLogService::flush()
{
    // Appends are written before log() returns.
    co_return;
}

void DiagnosticLogService::append(const QByteArray &line)
{
    const QString path = _logFile();
    if (path.isEmpty())
        return;
    QFileInfo info(path);
    if (info.exists() && info.size() >= kRotateBytes) {
        const QString rotated = path + QStringLiteral(".1");
        if (QFile::exists(rotated))
            QFile::remove(rotated);
        QFile::rename(path, rotated);
    }
    AppPaths::appendToFile(path, line);
}

bool DiagnosticLogService::_isSecretKeyName(QStringView key)
{
    for (L1 allowed : kAllowedSubscriptionKeys)
        if (key.compare(allowed, Qt::CaseInsensitive) == 0)
            return false;
    for (L1 word : kSecretKeyWords)
        if (key.contains(word, Qt::CaseInsensitive))
            return true;
    for (L1 name : kSecretKeyNames)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

Json DiagnosticLogService::_sanitize(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return sanitizeString(value.get_ref<const std::string &>());
    case Json::value_t::array: {
        Json out = Json::array();
        for (const auto &item : value)
            out.push_back(_sanitize(item));
        return out;
    }
    case Json::value_t::object: {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (_isSecretKeyName(QString::fromStdString(it.key())))
                out[it.key()] = "<redacted>";
            else
                out[it.key()] = _sanitize(it.value());
        }
        return out;
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number))
            return QString::number(number).toStdString();
        return value;
    }
    case Json::value_t::binary:
        return "<binary>";
    default:
        return value;
    }
}

QString DiagnosticLogService::_redactString(const QString &text)
{
    QString out = text;
    replaceLoneSurrogates(out);
    for (Redaction &redaction : redactions())
        if (redaction.mayMatch(out))
            redaction.apply(out);
    return out;
}

bool DiagnosticLogService::_replaceAllOrHide(QString &text, const QRegularExpression &pattern,
                                             const QString &replacement)
{
    return replaceMatches(text, pattern, replacement, nullptr);
}

QString DiagnosticLogService::_truncate(const QString &text, int limit)
{
    return redactedCut(text, limit, limit, kTruncatedMark);
}

QString DiagnosticLogService::redactedCut(const QString &text, qsizetype limit, qsizetype keep, QLatin1StringView mark)
{
    const QString redacted = _redactString(text);
    if (redacted.size() <= limit)
        return redacted;
    return leftWhole(redacted, keep) + mark;
}

namespace {
// The handler that wrote debug lines before the redacting one.
std::atomic<QtMessageHandler> g_debugOutput{nullptr};

void redactedDebugLine(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (const QtMessageHandler next = g_debugOutput.load())
        next(type, context, DiagnosticLogService::_redactString(text));
}
} // namespace

void DiagnosticLogService::redactDebugOutput()
{
    const QtMessageHandler previous = qInstallMessageHandler(redactedDebugLine);
    if (previous != redactedDebugLine)
        g_debugOutput.store(previous);
}

Json DiagnosticLogService::_summarizeList(const Json &value)
{
    Json out = Json::object();
    if (!value.is_array()) {
        out["count"] = 0;
        out["items"] = Json::array();
        return out;
    }
    out["count"] = value.size();
    Json items = Json::array();
    size_t index = 0;
    for (const auto &item : value) {
        if (index++ >= 120)
            break;
        items.push_back(_sanitize(item));
    }
    out["items"] = std::move(items);
    if (value.size() > 120)
        out["truncated"] = true;
    return out;
}

Json DiagnosticLogService::summarizeSingBoxConfig(const QString &configText)
{
    try {
        const QByteArray bytes = configText.toUtf8();
        Json root;
        try {
            root = Json::parse(bytes.begin(), bytes.end());
        } catch (const Json::parse_error &error) {
            return Json{{"error", json::parseErrorText(error)}};
        }
        if (!root.is_object())
            return Json{{"error", "config root is not an object"}};

        Json summary = Json::object();
        summary["logLevel"] = _sanitize(memberValue(memberValue(root, "log"), "level"));

        Json inbounds = Json::array();
        for (const auto &inbound : objects(root, "inbounds"))
            inbounds.push_back(summarizeInbound(inbound));
        summary["inbounds"] = std::move(inbounds);

        Json outbounds = Json::array();
        for (const auto &outbound : objects(root, "outbounds"))
            outbounds.push_back(summarizeOutbound(outbound));
        summary["outbounds"] = std::move(outbounds);

        const Json dnsRoot = memberValue(root, "dns");
        Json dns = Json::object();
        dns["final"] = _sanitize(memberValue(dnsRoot, "final"));
        dns["strategy"] = _sanitize(memberValue(dnsRoot, "strategy"));
        Json servers = Json::array();
        for (const auto &server : objects(dnsRoot, "servers"))
            servers.push_back(summarizeDnsServer(server));
        dns["servers"] = std::move(servers);
        Json dnsRules = Json::array();
        for (const auto &rule : objects(dnsRoot, "rules"))
            dnsRules.push_back(summarizeRule(rule));
        dns["rules"] = std::move(dnsRules);
        summary["dns"] = std::move(dns);

        Json experimental = Json::object();
        experimental["externalController"] =
            _sanitize(memberValue(memberValue(memberValue(root, "experimental"), "clash_api"), "external_controller"));
        summary["experimental"] = std::move(experimental);

        const Json routeRoot = memberValue(root, "route");
        Json route = Json::object();
        route["final"] = _sanitize(memberValue(routeRoot, "final"));
        route["autoDetectInterface"] = _sanitize(memberValue(routeRoot, "auto_detect_interface"));
        const Json rules = objects(routeRoot, "rules");
        route["rulesCount"] = rules.size();
        Json ruleSummaries = Json::array();
        for (const auto &rule : rules)
            ruleSummaries.push_back(summarizeRule(rule));
        route["rules"] = std::move(ruleSummaries);
        summary["route"] = std::move(route);
        return summary;
    } catch (const std::exception &error) {
        return Json{{"error", error.what()}};
    }
}

void logEvent(const char *event, const Json &data)
{
    DiagnosticLogService::instance().log(QLatin1String(event), data);
}

void logEventIfOpen(const char *event, const Json &data)
{
    if (auto *log = DiagnosticLogService::find())
        log->log(QLatin1String(event), data);
}
