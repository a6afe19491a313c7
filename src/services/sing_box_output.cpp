/*
 * Reads sing-box output and decides which chunks are worth logging, how often a repeated message
 * is emitted, and which lines describe a broken proxy connection. Text is stripped of colour codes
 * and checked for cheap substrings in lower case before a regular expression runs. Closed
 * connections are pieced together from several lines through a tracker keyed by connection id,
 * which the caller keeps between calls, so chunks must arrive in order. Chain failures are read
 * from a single chunk without such state. Signatures are counted, and the count then drives the
 * throttling.
 */
#include "services/sing_box_output.h"

#include "core/text_cut.h"
#include "services/diagnostic_log_service.h"

#include <QRegularExpression>
#include <algorithm>
#include <initializer_list>

namespace {

constexpr int kReasonLimit = 160;
constexpr int kShortErrorLimit = 180;

// optimize() compiles the pattern at once, so the cost falls on the first use of the shared set
// and not in the middle of matching. Patterns must stay within Latin-1.
QRegularExpression pattern(const char *text, bool caseInsensitive = false)
{
    QRegularExpression re(QString::fromLatin1(text), caseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                                                     : QRegularExpression::NoPatternOption);
    re.optimize();
    return re;
}

// The patterns, compiled once. Possessive and atomic forms, (*SKIP) and
// (*COMMIT) stand only where they cannot change what matches: they keep a
// long line without a break from being scanned again from every start.
struct OutputPatterns {
    // Takes the number from a bracket such as "[3021 1.5s]", while the next pattern takes the
    // "1.5s". A bracket holding only digits matches neither, since both need a blank and something
    // after it.
    QRegularExpression connectionId = pattern(R"(\[(\d++)\s+[^\]]++\])");
    QRegularExpression duration = pattern(R"(\[\d++\s+([^\]]++)\])");

    // Signatures, on lower-case text.
    QRegularExpression dialTcp = pattern(R"(dial tcp ([a-z0-9.\-:\[\]]+:\d+): ([a-z0-9 _./-]++))");
    QRegularExpression dnsExchange = pattern(R"(dns: exchange failed for ([^ ]+).*?: ([a-z0-9 _.-]++)$)");

    // Connection lines. Every start before the bracket or colon that a
    // failed start reached would reach the same one and fail the same way.
    QRegularExpression inboundTo = pattern(R"(inbound/[^:]++:(*SKIP) inbound connection to ([^\s]++))", true);
    // From "outbound/vless[proxy]: outbound connection to example.com:443" this captures the tag
    // "proxy" and the destination "example.com:443".
    QRegularExpression outboundTo =
        pattern(R"(outbound/[^\[]++\[(*SKIP)([^\]]++)\]: outbound connection to ([^\s]++))", true);
    QRegularExpression processPath = pattern(R"(router: found process path: (.+)$)", true);
    // Case-sensitive, unlike its neighbours, and greedy: it removes everything up to the last such
    // prefix in the line.
    QRegularExpression closedPrefix = pattern(R"(^.*connection (?:upload|download) closed:\s*)");

    // Chain failures, on text without line breaks, where `(.*)$` always
    // matches. A later "open connection" start ends its prefix no earlier
    // than the first one; a DNS name is the longest one ending in a dot.
    QRegularExpression transportClosed = pattern(
        R"(connection (?:upload|download) closed:\s*(?:write|read) tcp(?:4|6)?\s+\S+->(\d{1,3}(?:\.\d{1,3}){3}:\d+):\s*(.*)$)",
        true);
    // Here the connection to the proxy already existed: the address after "->" is the remote end
    // of that socket and is taken as the proxy endpoint. The next pattern covers the case where
    // dialling itself failed.
    QRegularExpression openThroughProxy = pattern(
        R"(open connection to ([^\s]++) using outbound/[^\[]++\[([^\]]++)\]:(*COMMIT).*?->(\d{1,3}(?:\.\d{1,3}){3}:\d+): (.*)$)",
        true);
    QRegularExpression openDialTcp = pattern(
        R"(open connection to ([^\s]++) using outbound/[^\[]++\[(*SKIP)([^\]]++)\]:\s*dial tcp (\d{1,3}(?:\.\d{1,3}){3}:\d+): (.*)$)",
        true);
    QRegularExpression urltestDial =
        pattern(R"(outbound/urltest\[([^\]]++)\](*SKIP):\s*dial tcp (\d{1,3}(?:\.\d{1,3}){3}:\d+): (.*)$)", true);
    // The name group is optional. When no name ending in a dot follows, it stays unset and the
    // caller substitutes "unknown".
    QRegularExpression dnsDial = pattern(
        R"(dns: exchange failed for (*COMMIT)((?>[^\s.]+(?:\.[^\s.]+)*\.))?.*?dial (?:tls )?connection: dial tcp (\d{1,3}(?:\.\d{1,3}){3}:\d+): (.*)$)",
        true);
};

// The DNS signature ends in ": " and a tail of [a-z0-9 _.-] up to the end
// (or a final line feed); the tail holds no colon, so it follows the last
// one. Without such a tail nothing can match.
bool hasDnsSignatureTail(const QString &lower)
{
    // A final line feed is left out of the tail because "$" in the pattern also matches just
    // before it.
    qsizetype end = lower.size();
    if (end > 0 && lower.at(end - 1) == QLatin1Char('\n'))
        --end;
    const qsizetype colon = lower.lastIndexOf(QLatin1Char(':'), end - 1);
    // Refuses a missing colon, an empty tail and a last colon without a blank after it. "...:
    // timeout" passes, while text ending in "host:53" is refused because a digit follows the last
    // colon.
    if (colon < 0 || colon + 2 >= end || lower.at(colon + 1) != QLatin1Char(' '))
        return false;
    for (qsizetype i = colon + 2; i < end; ++i) {
        const char16_t c = lower.at(i).unicode();
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '-'))
            return false;
    }
    return true;
}

// Built on the first call and shared from then on. C++ runs the initialisation of a local static
// once, even when several threads arrive together.
const OutputPatterns &patterns()
{
    static const OutputPatterns compiled;
    return compiled;
}

// The comparison is case-sensitive, so callers pass lower-case text and lower-case words.
bool containsAny(const QString &text, std::initializer_list<QStringView> words)
{
    for (QStringView word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

// The words that mark a connection that broke rather than ended.
bool hasBrokenConnectionWord(const QString &lower)
{
    return containsAny(lower, {u"forcibly closed", u"connection reset", u"i/o timeout", u"context deadline exceeded",
                               u"operation timed out"});
}

// capturedStart is -1 both when the match failed and when an optional group took no part. This
// keeps "absent" apart from a group that matched an empty string.
std::optional<QString> group(const QRegularExpressionMatch &match, int n)
{
    if (match.capturedStart(n) < 0)
        return std::nullopt;
    return match.captured(n);
}

// Removes every match of ESC "[" [0-9;]* "m" (with `bare`: "[" [0-9]+ "m"),
// left to right as a global replace does.
QString removeColourCodes(QStringView text, bool bare)
{
    auto codeCharacter = [bare](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (!bare && c == QLatin1Char(';'));
    };
    // Removal can only shorten the text, so one buffer of the input's size is enough; it is cut to
    // the written length at the end.
    QString out(text.size(), Qt::Uninitialized);
    QChar *to = out.data();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const qsizetype open = bare ? i : i + 1;
        if ((bare || text[i] == QChar(0x1b)) && open < n && text[open] == QLatin1Char('[')) {
            qsizetype j = open + 1;
            while (j < n && codeCharacter(text[j]))
                ++j;
            // The bare form needs at least one digit, so "[31m" is removed but "[m" stays; after
            // an escape character both go. When no code is found, one character is copied and the
            // scan resumes at the next.
            if (j < n && text[j] == QLatin1Char('m') && (!bare || j > open + 1)) {
                i = j + 1;
                continue;
            }
        }
        *to++ = text[i++];
    }
    out.truncate(to - out.constData());
    return out;
}

QString reasonText(const QString &text) { return DiagnosticLogService::redactedCut(text.trimmed(), kReasonLimit); }

} // namespace

// Unknown optional values are left out instead of being written as null, so readers must expect
// the keys to be absent.
Json WindowsProxyChainFailure::toJson() const
{
    Json out = Json::object();
    out["target"] = target.toStdString();
    out["outbound"] = outbound.toStdString();
    out["proxyEndpoint"] = proxyEndpoint.toStdString();
    out["reason"] = reason.toStdString();
    if (processPath)
        out["processPath"] = processPath->toStdString();
    if (connectionId)
        out["connectionId"] = connectionId->toStdString();
    return out;
}

Json WindowsProxyConnectionClosed::toJson() const
{
    Json out = Json::object();
    out["connectionId"] = connectionId.toStdString();
    out["target"] = target.toStdString();
    out["outbound"] = outbound.toStdString();
    out["proxyEndpoint"] = proxyEndpoint.toStdString();
    out["closedKind"] = closedKind.toStdString();
    out["reason"] = reason.toStdString();
    if (processPath)
        out["processPath"] = processPath->toStdString();
    // The duration is present only when the closing line's bracket carried one.
    if (duration)
        out["duration"] = duration->toStdString();
    return out;
}

// Finds the connection or creates an empty record. _index holds iterators into _entries, so the
// two must change together and an entry must stay in place while it is indexed. The returned
// reference is valid until that entry is removed or evicted.
_WindowsSingBoxConnection &SingBoxConnectionTracker::entry(const QString &id)
{
    if (const auto found = _index.constFind(id); found != _index.constEnd())
        return (*found)->second;
    // Evicts the entry created first, even if it was used recently. The index goes first because
    // its key is read from the entry that pop_front destroys.
    if (_index.size() >= kCapacity) {
        _index.remove(_entries.front().first);
        _entries.pop_front();
    }
    _entries.emplace_back(id, _WindowsSingBoxConnection{});
    _index.insert(id, std::prev(_entries.end()));
    return _entries.back().second;
}

const _WindowsSingBoxConnection *SingBoxConnectionTracker::find(const QString &id) const
{
    const auto found = _index.constFind(id);
    return found == _index.constEnd() ? nullptr : &(*found)->second;
}

void SingBoxConnectionTracker::remove(const QString &id)
{
    const auto found = _index.find(id);
    if (found == _index.end())
        return;
    // The iterator into _entries is stored in the index, so it has to be used before the index
    // record is erased.
    _entries.erase(*found);
    _index.erase(found);
}

void SingBoxConnectionTracker::clear()
{
    _index.clear();
    _entries.clear();
}

// Oldest first, which is also the order of eviction.
QStringList SingBoxConnectionTracker::ids() const
{
    QStringList out;
    out.reserve(qsizetype(_entries.size()));
    for (const auto &entry : _entries)
        out << entry.first;
    return out;
}

QString SingBoxOutput::_stripSingBoxAnsi(const QString &text)
{
    // Both kinds of colour code contain "[", so text without one is returned unchanged.
    if (!text.contains(QLatin1Char('[')))
        return text;
    // Full escape sequences go first; the second pass catches codes that have lost their escape
    // character. In the opposite order, "[31m" would be cut out of a full sequence and leave its
    // escape character behind. A bracket such as "[3021 1.5s]" survives, since its digits are not
    // followed by "m".
    const QString withoutEscapes = text.contains(QChar(0x1b)) ? removeColourCodes(text, false) : text;
    return removeColourCodes(withoutEscapes, true);
}

std::optional<QString> SingBoxOutput::_connectionIdFromSingBoxLine(const QString &line)
{
    return group(patterns().connectionId.match(line), 1);
}

std::optional<QString> SingBoxOutput::_connectionDurationFromSingBoxLine(const QString &line)
{
    return group(patterns().duration.match(line), 1);
}

// Words match as substrings, so "listen" also accepts "listening". The second test lets in DNS
// lines that mention only a timeout or a refusal, which the first list does not cover.
bool SingBoxOutput::_shouldLogSingBoxOutput(const QString &chunk)
{
    const QString lower = chunk.toLower();
    if (containsAny(lower, {u"fatal", u"panic", u"error", u"failed", u"failure", u"permission denied", u"warn",
                            u"router started", u"started", u"listen"}))
        return true;
    return lower.contains(u"dns:") && containsAny(lower, {u"timeout", u"refused", u"failed", u"error"});
}

// Builds the key under which repeats are counted, from the most specific form to the most general.
// "dial tcp host:443: i/o timeout" becomes "dial_tcp:host:443:i/o timeout", so each endpoint is
// counted apart; only text that fits neither pattern falls back to "io_timeout" and the like.
// Fatal and panic messages get no key and are therefore never counted as repeats.
std::optional<QString> SingBoxOutput::_singBoxOutputSignature(const QString &chunk)
{
    const QString lower = _stripSingBoxAnsi(chunk).toLower();
    if (containsAny(lower, {u"fatal", u"panic"}))
        return std::nullopt;
    if (lower.contains(u"dial tcp ")) {
        const auto match = patterns().dialTcp.match(lower);
        if (match.hasMatch())
            return QStringLiteral("dial_tcp:") + match.captured(1) + QLatin1Char(':') + match.captured(2).trimmed();
    }
    // The tail check runs first so that the pattern's open-ended search is not started on text
    // that cannot match.
    if (lower.contains(u"dns: exchange failed for ") && hasDnsSignatureTail(lower)) {
        const auto match = patterns().dnsExchange.match(lower);
        if (match.hasMatch())
            return QStringLiteral("dns_exchange:") + match.captured(1) + QLatin1Char(':') + match.captured(2).trimmed();
    }
    if (lower.contains(u"i/o timeout"))
        return QStringLiteral("io_timeout");
    if (lower.contains(u"connection refused"))
        return QStringLiteral("connection_refused");
    if (lower.contains(u"context deadline exceeded"))
        return QStringLiteral("context_deadline_exceeded");
    return std::nullopt;
}

// Output without a signature always reports a count of 1, which _shouldEmitSingBoxOutput lets
// through.
int SingBoxOutput::_noteSingBoxOutputSignature(SingBoxSignatureCounts &counts, const std::optional<QString> &signature)
{
    if (!signature)
        return 1;
    return counts.note(*signature);
}

int SingBoxSignatureCounts::note(const QString &signature)
{
    auto found = _counts.find(signature);
    if (found == _counts.end()) {
        // When full, the signature seen first is dropped with its count; repeats do not refresh
        // its place. If it turns up again, it starts from 1.
        if (_order.size() >= kMaxSignatures)
            _counts.remove(_order.takeFirst());
        _order.append(signature);
        // Inserted as 0 because the shared increment below makes the first sighting 1.
        found = _counts.insert(signature, 0);
    }
    return ++found.value();
}

void SingBoxSignatureCounts::clear()
{
    _counts.clear();
    _order.clear();
}

// Picks the most frequent signatures up to the limit. The sort is stable, so among equal counts
// the one seen earlier is preferred.
Json SingBoxSignatureCounts::toLogJson() const
{
    QList<QString> kept = _order;
    std::stable_sort(kept.begin(), kept.end(),
                     [this](const QString &a, const QString &b) { return _counts.value(a) > _counts.value(b); });
    if (kept.size() > kMaxLoggedSignatures)
        kept.resize(kMaxLoggedSignatures);
    Json out = Json::object();
    for (const QString &signature : kept)
        out[signature.toStdString()] = _counts.value(signature);
    return out;
}

// Lets repeats 1, 10, 50, 100, 150 and so on through, and holds back 2 to 9, 11 to 49 and the
// rest. Severe messages ignore the count. The check for a positive count matters because 0 % 50 is
// also 0.
bool SingBoxOutput::_shouldEmitSingBoxOutput(const QString &chunk, int repeatCount)
{
    if (containsAny(chunk.toLower(), {u"fatal", u"panic", u"permission denied"}))
        return true;
    return repeatCount == 1 || repeatCount == 10 || (repeatCount > 0 && repeatCount % 50 == 0);
}

// Any line naming an inbound or outbound counts as a signal here, not just the startup messages
// themselves.
bool SingBoxOutput::_isStartupSignalLog(const QString &chunk)
{
    return containsAny(chunk.toLower(), {u"router started", u"started", u"listen", u"inbound/", u"outbound/", u"inbound/tun",
                                         u"router: found process path"});
}

// Each line with an id adds what it knows to that connection's record: target, outbound tag, proxy
// endpoint or process path. A later closing line, possibly in another chunk, turns the record into
// a report if the connection broke. When one chunk holds several reports, the last is returned.
std::optional<WindowsProxyConnectionClosed>
SingBoxOutput::_proxyConnectionClosedFromOutput(const QString &chunk, SingBoxConnectionTracker &tracked,
                                                const ProxyEndpointMap &endpoints)
{
    const OutputPatterns &p = patterns();
    std::optional<WindowsProxyConnectionClosed> result;
    for (QStringView rawLine : QStringView(chunk).split(QLatin1Char('\n'))) {
        const QString line = _stripSingBoxAnsi(rawLine.toString()).trimmed();
        if (line.isEmpty())
            continue;
        const std::optional<QString> id = _connectionIdFromSingBoxLine(line);
        if (!id)
            continue;
        // The reference is used until the removal at the end of the loop body; nothing in between
        // may add or remove tracked connections.
        _WindowsSingBoxConnection &entry = tracked.entry(*id);
        const QString lower = line.toLower();
        if (lower.contains(u"inbound/")) {
            if (const auto match = p.inboundTo.match(line); match.hasMatch())
                entry.target = match.captured(1);
        }
        // The destination named by the outbound line replaces the one from the inbound line. A tag
        // missing from the map leaves the recorded endpoint as it was.
        if (lower.contains(u"outbound/")) {
            if (const auto match = p.outboundTo.match(line); match.hasMatch()) {
                entry.outbound = match.captured(1);
                entry.target = match.captured(2);
                if (const auto endpoint = endpoints.constFind(match.captured(1)); endpoint != endpoints.constEnd())
                    entry.proxyEndpoint = *endpoint;
            }
        }
        if (lower.contains(u"router: found process path: ")) {
            if (const auto match = p.processPath.match(line); match.hasMatch())
                entry.processPath = match.captured(1).trimmed();
        }

        QString kind;
        if (lower.contains(u"connection upload closed"))
            kind = QStringLiteral("connection_upload_closed");
        else if (lower.contains(u"connection download closed"))
            kind = QStringLiteral("connection_download_closed");
        else
            continue;

        // A connection that closed normally is not reported, but its record is still dropped
        // below.
        if (hasBrokenConnectionWord(lower)) {
            // The tag is looked up once more, since this call's map may know an outbound that was
            // unknown when its line arrived.
            std::optional<QString> endpoint = entry.proxyEndpoint;
            if (!endpoint && entry.outbound) {
                if (const auto found = endpoints.constFind(*entry.outbound); found != endpoints.constEnd())
                    endpoint = *found;
            }
            // All three parts are required. A closing line whose earlier lines were never seen, or
            // whose record was evicted, produces no report.
            if (entry.outbound && endpoint && entry.target) {
                // Only the text after the "closed:" prefix is kept as the reason; if the prefix
                // does not match, the whole line stays.
                QString reason = line;
                reason.remove(p.closedPrefix);
                WindowsProxyConnectionClosed closed;
                closed.connectionId = *id;
                closed.target = *entry.target;
                closed.outbound = *entry.outbound;
                closed.proxyEndpoint = *endpoint;
                closed.closedKind = kind;
                closed.reason = reasonText(singleBlanks(reason));
                closed.processPath = entry.processPath;
                closed.duration = _connectionDurationFromSingBoxLine(line);
                result = std::move(closed);
            }
        }
        // The first closing line, upload or download, ends the tracking. A later one for the other
        // direction finds an empty record and reports nothing, so one broken connection is not
        // reported twice.
        tracked.remove(*id);
    }
    return result;
}

// Tries the known failure shapes in a fixed order, and the first that matches decides, even when
// the decision is to report nothing. The process path is left unset, because a single chunk is
// examined without the tracker.
std::optional<WindowsProxyChainFailure>
SingBoxOutput::_proxyChainFailureFromOutput(const QString &chunk, const QSet<QString> &knownEndpoints)
{
    // simplified() also turns line breaks into blanks, which the chain patterns rely on for their
    // "(.*)$" endings.
    const QString clean = _stripSingBoxAnsi(chunk).simplified();
    const QString lower = clean.toLower();
    if (!hasBrokenConnectionWord(lower))
        return std::nullopt;
    const OutputPatterns &p = patterns();
    const std::optional<QString> id = _connectionIdFromSingBoxLine(clean);
    auto failure = [&id](QString target, QString outbound, QString endpoint, const QString &reason) {
        WindowsProxyChainFailure made;
        made.target = std::move(target);
        made.outbound = std::move(outbound);
        made.proxyEndpoint = std::move(endpoint);
        made.reason = reasonText(reason);
        made.connectionId = id;
        return made;
    };
    // Only the endpoint is lower-cased, so the set must already hold lower-case entries.
    auto known = [&knownEndpoints](const QString &endpoint) { return knownEndpoints.contains(endpoint.toLower()); };

    if (lower.contains(u" closed:")) {
        if (const auto m = p.transportClosed.match(clean); m.hasMatch()) {
            // A socket to an address that is not a known proxy endpoint is not a proxy failure.
            if (!known(m.captured(1)))
                return std::nullopt;
            return failure(QStringLiteral("transport:") + m.captured(1), QStringLiteral("proxy-transport"),
                           m.captured(1), m.captured(2));
        }
    }
    if (lower.contains(u"open connection to ")) {
        // The target is the site being opened, and the endpoint is not checked against the known
        // set in this case.
        if (const auto m = p.openThroughProxy.match(clean); m.hasMatch())
            return failure(m.captured(1), m.captured(2), m.captured(3), m.captured(4));
        if (const auto m = p.openDialTcp.match(clean); m.hasMatch()) {
            // A failed dial through "direct", or to an unknown endpoint, says nothing about the
            // proxy and is dropped.
            if (m.captured(2).toLower() == u"direct" || !known(m.captured(3)))
                return std::nullopt;
            // The proxy itself could not be reached, so the target names the endpoint and not the
            // site that was requested.
            return failure(QStringLiteral("transport:") + m.captured(3), m.captured(2), m.captured(3), m.captured(4));
        }
    }
    if (lower.contains(u"outbound/urltest[")) {
        // The tag in the bracket serves as both target and outbound, and the endpoint is reported
        // without checking the known set.
        if (const auto m = p.urltestDial.match(clean); m.hasMatch())
            return failure(QStringLiteral("urltest:") + m.captured(1), m.captured(1), m.captured(2), m.captured(3));
    }
    if (lower.contains(u"dns: exchange failed for ")) {
        if (const auto m = p.dnsDial.match(clean); m.hasMatch()) {
            if (!known(m.captured(2)))
                return std::nullopt;
            // DNS names arrive with a trailing dot, so "example.com." is reported as
            // "dns:example.com"; without a name the target is "dns:unknown".
            QString name = group(m, 1).value_or(QStringLiteral("unknown"));
            if (name.endsWith(QLatin1Char('.')))
                name.chop(1);
            return failure(QStringLiteral("dns:") + name, QStringLiteral("proxy-dns"), m.captured(2), m.captured(3));
        }
    }
    return std::nullopt;
}

QString SingBoxOutput::_shortDiagnosticError(const QString &error)
{
    return DiagnosticLogService::redactedCut(singleBlanks(error), kShortErrorLimit);
}
