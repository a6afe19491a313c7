// The quarantine store: proxy endpoints skipped by the automatic choice until
// their expiry, kept across restarts as "key|local ISO expiry" texts.
#include "services/vpn_service.h"

#include "core/clock.h"
#include "core/iso_date_time.h"
#include "platform/preference_store.h"
#include "services/diagnostic_log_service.h"

#include <QRegularExpression>

namespace endpoint_quarantine {

// One stored entry, or nothing when it is malformed.
std::optional<std::pair<QString, qint64>> readStoredEntry(const Json &entry)
{
    // The test is on shape alone: four groups of one to three digits, a colon and a port. A key
    // built from a host name does not match, so such an entry is not restored by a load.
    static const QRegularExpression runtimeKey(QStringLiteral("^\\d{1,3}(?:\\.\\d{1,3}){3}:\\d+$"));
    if (!entry.is_string())
        return std::nullopt;
    const QString text = vless_json::qstr(entry);
    const qsizetype bar = text.indexOf(QLatin1Char('|'));
    if (bar <= 0 || bar >= text.size() - 1)
        return std::nullopt;
    const QString key = text.left(bar).toLower();
    if (!runtimeKey.match(key).hasMatch())
        return std::nullopt;
    const auto expiry = isodate::parseMicros(text.mid(bar + 1));
    if (!expiry)
        return std::nullopt;
    return std::pair{key, *expiry};
}

// Load and persist both end normally after an exception, so this event is what tells a failed run
// from a good one.
void logQuarantineFailure(const char *event, const std::exception &error)
{
    Json data = Json::object();
    data["error"] = vless_json::str(VpnService::_shortDiagnosticError(error));
    logEventIfOpen(event, data);
}

} // namespace endpoint_quarantine

// The host is lower-cased so that keys can be compared by plain equality: "Example.COM" with port
// 443 becomes "example.com:443".
QString VpnService::_endpointKey(const QString &host, int port)
{
    return host.toLower() + QLatin1Char(':') + QString::number(port);
}

// Expired entries are pruned before the search, so a match is still in force. The question can
// therefore change the list and start a write.
bool VpnService::_isProxyEndpointDegraded(const QString &host, int port)
{
    _pruneDegradedProxyEndpoints();
    const QString key = _endpointKey(host, port);
    return std::any_of(_degradedProxyEndpoints.cbegin(), _degradedProxyEndpoints.cend(),
                       [&key](const auto &entry) { return entry.first == key; });
}

void VpnService::_pruneDegradedProxyEndpoints(bool persist)
{
    _beforeDegradedEndpointsPrune();
    if (_degradedProxyEndpoints.isEmpty())
        return;
    const qint64 now = Clock::nowMicros();
    QStringList removed;
    _degradedProxyEndpoints.removeIf([now, &removed](const std::pair<QString, qint64> &entry) {
        // An entry that expires exactly now is removed, the same boundary that the load applies.
        if (entry.second > now)
            return false;
        removed << entry.first;
        return true;
    });
    if (removed.isEmpty())
        return;
    _afterDegradedEndpointsPrune(removed);
    // The persist calls back with persist set to false; with true, a prune made inside a write
    // would start another write.
    if (persist)
        detachLogged(_persistDegradedProxyEndpoints(), "vpn.endpoint.degraded.persist");
}

// Nothing is awaited in the body, so the list is pruned and written before the call returns to its
// caller.
QCoro::Task<> VpnService::_persistDegradedProxyEndpoints()
{
    try {
        _pruneDegradedProxyEndpoints(false);
        QStringList entries;
        for (const auto &[key, expiry] : _degradedProxyEndpoints)
            entries << key + QLatin1Char('|') + Clock::isoLocal(expiry);
        // A refused write becomes an exception so that it reaches the same log event as a thrown
        // one.
        if (!PreferenceStore::instance().setStringList(QLatin1String(kDegradedEndpointsKey), entries))
            throw std::runtime_error("The preferences could not be written");
    } catch (const std::exception &error) {
        endpoint_quarantine::logQuarantineFailure("vpn.endpoint.degraded.persist_failed", error);
    }
    co_return;
}

QCoro::Task<> VpnService::_loadDegradedProxyEndpoints()
{
    try {
        // A value that is not a list of texts is dropped as a whole, like a bad entry.
        PreferenceStore &preferences = PreferenceStore::instance();
        const QString key = QLatin1String(kDegradedEndpointsKey);
        const std::optional<Json> stored = preferences.value(key);
        // An absent key is not a wrong type, so a first start with nothing stored causes no write.
        const bool wrongType = preferences.contains(key) && (!stored || !stored->is_array());
        // The list is cleared only after the read, so an exception from the store leaves the
        // entries in memory as they were.
        _degradedProxyEndpoints.clear();
        bool dropped = wrongType;
        const qint64 now = Clock::nowMicros();
        if (stored && stored->is_array()) {
            for (const Json &item : *stored) {
                const auto entry = endpoint_quarantine::readStoredEntry(item);
                if (!entry || entry->second <= now) {
                    dropped = true;
                    continue;
                }
                // A repeated key keeps its first place and its last expiry.
                auto same = std::find_if(_degradedProxyEndpoints.begin(), _degradedProxyEndpoints.end(),
                                         [&entry](const auto &held) { return held.first == entry->first; });
                // Stored A until 10:00, B until 11:00, A until 12:00 loads as A until 12:00, then
                // B until 11:00.
                if (same != _degradedProxyEndpoints.end())
                    same->second = entry->second;
                else
                    _degradedProxyEndpoints.append(*entry);
            }
        }
        // The store is rewritten only when something was left out; a value of the wrong type is
        // replaced by an empty list.
        if (dropped)
            detachLogged(_persistDegradedProxyEndpoints(), "vpn.endpoint.degraded.persist");
    } catch (const std::exception &error) {
        endpoint_quarantine::logQuarantineFailure("vpn.endpoint.degraded.load_failed", error);
    }
    co_return;
}
