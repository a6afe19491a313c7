/*
 * Measures the latency of the catalogue's servers, stores the results in the screen state and
 * turns them into status texts, colours, a group recommendation and log entries. _measureAllPings
 * is the way in and keeps it to one sweep at a time; _runMeasureAllPings plans batches, passes
 * them to BoundedLatencySweep with a probe and a record callback, and then marks what was not
 * reached. Results are keyed by position in _pingCatalog, so one is stored only if that position
 * still holds the same server. The coroutines keep a QPointer to the screen and test it after a
 * wait before they touch its state.
 */
#include "screens/vpn/vpn_screen_state.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/theme.h"
#include "screens/vpn/server_group_recommendation.h"
#include "screens/vpn/server_picker_sheet.h"
#include "services/bounded_latency_sweep.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <qcoro/qcorotimer.h>
#include <exception>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Spans the whole sweep, not one batch: a later batch gets what the earlier one left over.
constexpr auto kSweepDeadline = 30000ms;
// Applies to a batch whose servers are all outbounds of the connected engine. Any other batch is
// probed by a single worker.
constexpr int kRuntimeWorkers = 4;
// Probes that answer at once run one after another in one go: after this
// much of the event loop's time the sweep lets it turn (paint, input, timers).
constexpr qint64 kSweepTurnMs = 4;
// Servers listed in a sweep's summary line; each one's own result line has
// its data already, and thousands of them would hold the event loop.
constexpr int kSummaryMeasuredLimit = 500;


void logSweep(const char *event, const Json &data) { DiagnosticLogService::instance().log(QLatin1String(event), data); }

// Owes the engine the end of a user sweep until end() ran: also when the
// screen went away before its sweep came back.
class UserSweepHold {
public:
    // The begin call belongs to the constructor, so an object of this class stands for exactly one
    // begin that still needs its end.
    explicit UserSweepHold(VpnService &vpn) : _vpn(&vpn) { vpn.beginUserLatencySweep(); }
    ~UserSweepHold() { end(); }
    // A copy would hold the same debt and pay it twice.
    UserSweepHold(const UserSweepHold &) = delete;
    UserSweepHold &operator=(const UserSweepHold &) = delete;

    void end()
    {
        // The member is emptied before the call, so an explicit end() followed by the destructor
        // reports once. A service that is already destroyed leaves the QPointer null, and nothing
        // is called.
        if (QPointer<VpnService> vpn = std::exchange(_vpn, nullptr))
            vpn->endUserLatencySweep();
    }

private:
    QPointer<VpnService> _vpn;
};

// Whitelist servers carry a fixed mark where the others name their protocol.
QString sweepLabel(const VpnServer &server)
{
    if (server.hasTag(VpnServer::kTagWhitelistXhttp))
        return server.countryName() + QStringLiteral(" · БС");
    return server.countryName() + QStringLiteral(" · ") + server.protocolChoiceName();
}

// One candidate's probe, handed to the runner. The probe's own failure kind is
// kept for the result step. `turn` measures how long the sweep has held the
// event loop since it last let go.
QCoro::Task<int> probeSweepIndex(QPointer<VpnScreenState> self, VpnServer server, int index,
                                 std::shared_ptr<QHash<int, ServerPingFailure>> probeFailures,
                                 std::shared_ptr<QElapsedTimer> turn)
{
    // The timer runs on wall time and is shared by all probes. Five instant probes of 1 ms each
    // add up to more than 4 ms and cause a pause; a probe that waited long also does, at the price
    // of one spare turn.
    if (turn->hasExpired(kSweepTurnMs)) {
        co_await QCoro::sleepFor(0ms);
        // Restarted after the pause, so time spent on painting and input does not count against
        // the sweep.
        turn->restart();
    }
    // The screen may have been destroyed during the pause. -1 is the value this code uses for no
    // latency.
    if (!self)
        co_return -1;
    // Set before the probe starts. With several workers the label names the server whose probe
    // began last.
    self->_setState([state = self.data(), &server] { state->_pingSweepCurrentLabel = sweepLabel(server); });
    QCoro::Task<ServerPingMeasurement> call = self->_measureServerPingWithAttribution(server, false);
    // From here on just the coroutine's own values and the shared hash are used, so the screen
    // needs no second test.
    const ServerPingMeasurement measurement = co_await std::move(call);
    // The runner carries a plain number, so the reason for a failure travels beside it in this
    // hash, under the same index.
    if (measurement.failure)
        probeFailures->insert(index, *measurement.failure);
    co_return measurement.pingMs;
}

// Stores one result of the runner, unless the catalogue changed under it.
void recordSweepResult(VpnScreenState &state, const QList<VpnServer> &catalog, const LatencySweepResult<int> &result,
                       const QHash<int, ServerPingFailure> &probeFailures, const std::function<void()> &onServerMeasured)
{
    const int index = result.item;
    const VpnServer &server = catalog.at(index);
    // The position is checked against the catalogue as it is now. If the list was reloaded and
    // index 7 now holds another server, the result is dropped whole: no log entry, no counter, no
    // callback.
    const QList<VpnServer> current = state._pingCatalog();
    if (index >= current.size() || current.at(index).selectionKey() != server.selectionKey())
        return;

    const bool success = result.outcome == LatencySweepOutcome::success;
    // Any outcome but success is stored as -1, whatever number the runner reported.
    const int latency = success ? result.pingMs : -1;
    std::optional<ServerPingFailure> failure;
    // There is no default branch, so a compiler that checks enum switches can point here when an
    // outcome is added.
    switch (result.outcome) {
    case LatencySweepOutcome::success:
        break;
    case LatencySweepOutcome::noResponse:
        // A bare missing answer is refined by what the probe noted, such as linkMissing; without a
        // note it stays noResponse. Timeout and cancellation below ignore such a note.
        failure = probeFailures.value(index, ServerPingFailure::noResponse);
        break;
    case LatencySweepOutcome::timeout:
        failure = ServerPingFailure::timeout;
        break;
    case LatencySweepOutcome::cancelled:
        failure = ServerPingFailure::cancelled;
        break;
    }

    Json data = state._serverDiagnosticData(server);
    data["index"] = index;
    data["pingMs"] = latency;
    // Keeps the part after the last dot, so a name like Outcome.timeout is logged as timeout; a
    // name without a dot stays whole.
    data["outcome"] = latencySweepOutcomeName(result.outcome).section(QLatin1Char('.'), -1).toStdString();
    data["elapsedMs"] = result.elapsedMs;
    data["effectiveBudgetMs"] = result.effectiveBudgetMs;
    data["deadlineLimited"] = result.deadlineLimited;
    if (failure)
        data["probeFailure"] = VpnScreenState::_pingFailureLogText(*failure).toStdString();
    logSweep("vpn.ping.result", data);

    // Sample, probe mark and counters change in one step. Timeouts and cancellations also count as
    // completed: three results with one timeout give completed 3 and timeouts 1.
    state._setState([&state, index, &server, latency, failure, &result] {
        state._recordPingSample(index, server, latency, failure);
        state._pingingServerIndexes.remove(index);
        if (result.outcome == LatencySweepOutcome::timeout)
            ++state._pingSweepTimeouts;
        if (result.outcome == LatencySweepOutcome::cancelled)
            ++state._pingSweepCancelled;
        ++state._pingSweepCompleted;
    });
    // Called after the state holds the new sample, so the callee can read it. An empty function is
    // allowed.
    if (onServerMeasured)
        onServerMeasured();
}

} // namespace

// --- Pure rules ----------------------------------------------------------------------------

QList<QList<int>> VpnScreenState::planLatencySweepBatches(const QSet<int> &runtimeIndexes, const QList<int> &candidates)
{
    // With nothing in the running engine there is one batch in the given order, or none for an
    // empty list, and the sweep loop then has nothing to do.
    if (runtimeIndexes.isEmpty())
        return candidates.isEmpty() ? QList<QList<int>>() : QList<QList<int>>{candidates};
    QList<int> runtime;
    QList<int> others;
    // Splits by walking the candidates, which keeps their order and ignores runtime indexes that
    // are not candidates: 0, 1, 2, 3 with 1 and 3 in the engine give the batches 1, 3 and 0, 2.
    for (const int index : candidates)
        (runtimeIndexes.contains(index) ? runtime : others) << index;
    QList<QList<int>> batches;
    // Engine servers go first and so get the undivided time limit. Empty halves are left out,
    // since the sweep loop would take an empty batch for an all-runtime one.
    if (!runtime.isEmpty())
        batches << runtime;
    if (!others.isEmpty())
        batches << others;
    return batches;
}

// Builds the text from its arguments alone, without screen state. 18 of 20 done, 1 timeout, 2 not
// started and 1 missing link give 18/20 with the fixed counters, followed by a second sentence
// reading нет входа: 1.
QString VpnScreenState::_pingSweepStatusTextFor(int completed, int total, int timeouts, int cancelled, int notStarted,
                                                int linkMissing, int nativeFailure, int noResponse)
{
    QString text = QStringLiteral("Последняя проверка: %1/%2; таймаутов: %3, отменено: %4, не начато по лимиту: %5.")
                       .arg(completed)
                       .arg(total)
                       .arg(timeouts)
                       .arg(cancelled)
                       .arg(notStarted);
    // Unlike the counters above, these reasons appear just when they occurred, and the sentence is
    // dropped if none did.
    QStringList parts;
    if (linkMissing > 0)
        parts << QStringLiteral("нет входа: ") + QString::number(linkMissing);
    if (nativeFailure > 0)
        parts << QStringLiteral("сбой проверки: ") + QString::number(nativeFailure);
    if (noResponse > 0)
        parts << QStringLiteral("нет ответа: ") + QString::number(noResponse);
    if (!parts.isEmpty())
        text += QLatin1Char(' ') + parts.join(QStringLiteral(", ")) + QLatin1Char('.');
    return text;
}

QString VpnScreenState::_pingSweepStatusText() const
{
    // Joins two sources. The counters restart with each sweep, while the failure counts come from
    // the stored map, which is wiped up front only for a forced fresh sweep.
    return _pingSweepStatusTextFor(_pingSweepCompleted, _pingSweepTotal, _pingSweepTimeouts, _pingSweepCancelled,
                                   _pingSweepNotStarted, _pingFailureCount(ServerPingFailure::linkMissing),
                                   _pingFailureCount(ServerPingFailure::nativeFailure),
                                   _pingFailureCount(ServerPingFailure::noResponse));
}

QString VpnScreenState::_pingSweepStatusLine() const
{
    if (_pingSweepRunning) {
        // The sweep is marked as running before its first probe sets a label; this text fills that
        // gap.
        if (!_pingSweepCurrentLabel)
            return QStringLiteral("Готовим ограниченную проверку…");
        return QStringLiteral("Сейчас: ") + *_pingSweepCurrentLabel + QStringLiteral(" — проверяем выход через VPN.");
    }
    // A sweep without trouble is not summed up: the explanation of what the check does is shown
    // instead.
    const bool quiet = _pingSweepTimeouts == 0 && _pingSweepCancelled == 0 && _pingSweepNotStarted == 0
        && _serverPingFailures.isEmpty();
    // The total is also 0 when the last sweep found no candidates, so 0/0 never reaches the
    // screen.
    if (_pingSweepTotal == 0 || quiet)
        return QStringLiteral("Проверка открывает контрольный адрес через VPN, а не только порт.");
    return _pingSweepStatusText();
}

// Walks the whole map on each call; its entries are per server index, so a server counts once.
int VpnScreenState::_pingFailureCount(ServerPingFailure failure) const
{
    int count = 0;
    for (const ServerPingFailure kind : _serverPingFailures) {
        if (kind == failure)
            ++count;
    }
    return count;
}

bool VpnScreenState::_isServerPingCandidate(const VpnServer &server) const
{
    // Tested first, so a whitelist server depends on the profile alone and is not asked for a host
    // or port. The others need both and must not carry the mobile rescue tag.
    if (server.hasTag(VpnServer::kTagWhitelistXhttp))
        return _hasWhitelistXhttpProfile();
    return !server.hasTag(VpnServer::kTagMobileRescue) && server.host && server.port;
}

Json VpnScreenState::_pingSummaryData() const
{
    const QList<VpnServer> catalog = _serverCatalog();
    // Without a selection the first server of the catalogue stands in, so the log entry names what
    // would be first in the list. An empty catalogue leads to the null entries below.
    const std::optional<VpnServer> selected =
        _selectedServer ? _selectedServer : (catalog.isEmpty() ? std::nullopt : std::optional(catalog.first()));
    Json data = Json::object();
    if (selected) {
        data["selected"] = _safePingServerDiagnosticData(*selected);
        data["selectedIndex"] = _serverIndex(*selected);
        const std::optional<int> shown = _displayPingFor(*selected);
        // JSON null says that no value is shown, which keeps it apart from a measured number.
        data["selectedDisplayPingMs"] = shown ? Json(*shown) : Json(nullptr);
    } else {
        data["selected"] = nullptr;
        data["selectedIndex"] = -1;
        data["selectedDisplayPingMs"] = nullptr;
    }
    const std::optional<int> best = _bestAutoPing();
    data["autoBestPingMs"] = best ? Json(*best) : Json(nullptr);
    int autoCandidates = 0;
    for (const VpnServer &server : _autoEligibleServers()) {
        if (server.host && server.port)
            ++autoCandidates;
    }
    data["autoPingCandidateCount"] = autoCandidates;
    data["activeEndpoint"] = _activeEndpointDiagnosticState();
    Json outcomes = Json::object();
    outcomes["timeout"] = _pingFailureCount(ServerPingFailure::timeout);
    outcomes["cancelled"] = _pingFailureCount(ServerPingFailure::cancelled);
    outcomes["notStarted"] = _pingFailureCount(ServerPingFailure::notStarted);
    outcomes["linkMissing"] = _pingFailureCount(ServerPingFailure::linkMissing);
    outcomes["nativeFailure"] = _pingFailureCount(ServerPingFailure::nativeFailure);
    outcomes["noResponse"] = _pingFailureCount(ServerPingFailure::noResponse);
    data["outcomes"] = outcomes;

    const QList<VpnServer> pingCatalog = _pingCatalog();
    Json measured = Json::array();
    int measuredCount = 0;
    for (int index = 0; index < pingCatalog.size(); ++index) {
        const bool hasPing = _serverPings.contains(index);
        const bool hasFailure = _serverPingFailures.contains(index);
        if (!hasPing && !hasFailure)
            continue;
        // Counting goes on past the limit although nothing more is listed: 1200 measured servers
        // give 500 entries, measuredCount 1200 and measuredOmitted 700.
        if (++measuredCount > kSummaryMeasuredLimit)
            continue;
        Json entry = _safePingServerDiagnosticData(pingCatalog.at(index));
        entry["index"] = index;
        // An index can hold a ping and a failure at once, for example -1 with its reason, and the
        // entry then shows both.
        entry["pingMs"] = hasPing ? Json(_serverPings.value(index)) : Json(nullptr);
        if (hasFailure)
            entry["probeFailure"] = _pingFailureLogText(_serverPingFailures.value(index)).toStdString();
        measured.push_back(entry);
    }
    data["measuredCount"] = measuredCount;
    if (measuredCount > kSummaryMeasuredLimit)
        data["measuredOmitted"] = measuredCount - kSummaryMeasuredLimit;
    data["measured"] = measured;
    // Present only if a recommendation is stored, so the sweep computes it before it gathers this
    // summary.
    if (_serverGroupRecommendation) {
        data["recommendedGroup"] = Json{{"tag", _serverGroupRecommendation->tag.toStdString()},
                                        {"label", _serverGroupRecommendation->label.toStdString()},
                                        {"successfulServers", _serverGroupRecommendation->successfulServers},
                                        {"medianPingMs", _serverGroupRecommendation->medianPingMs}};
    }
    return data;
}

// --- Group recommendation and group status ----------------------------------------------------

std::shared_ptr<const ServerGroupRecommendation> VpnScreenState::_computeServerGroupRecommendation() const
{
    const QList<VpnServer> catalog = _pingCatalog();
    // Brings the sparse map into a list aligned with the catalogue, where -1 stands for not
    // measured as well as for failed.
    QList<int> lastPings(catalog.size(), -1);
    for (auto it = _serverPings.constBegin(); it != _serverPings.constEnd(); ++it) {
        // The map may still hold positions of a longer, earlier catalogue; writing those would run
        // past the list.
        if (it.key() >= 0 && it.key() < catalog.size())
            lastPings[it.key()] = it.value();
    }
    const QSet<QString> allowed = recommendableGroups(_hasWhitelistXhttpProfile());
    const std::optional<ServerGroupRecommendation> recommendation =
        recommendServerGroupByIndex(allowed, catalog, lastPings);
    // A null pointer means that there is no group to recommend, and the readers test for it.
    if (!recommendation)
        return nullptr;
    return std::make_shared<const ServerGroupRecommendation>(*recommendation);
}

QString VpnScreenState::_serverGroupStatusLabel(const QList<VpnServer> &servers, bool available) const
{
    QList<std::pair<int, VpnServer>> indexed;
    // The indexes are looked up just for an available group, because the label of an unavailable
    // one is fixed.
    if (available) {
        indexed.reserve(servers.size());
        for (const VpnServer &server : servers)
            indexed.append({_serverIndex(server), server});
    }
    return server_picker::groupStatusLabel(*this, indexed, available);
}

// The first match wins: unavailable, being checked, best value, no answer, failed check, not
// checked. A group with one server still in probe therefore hides the values of the others.
// Entries with a negative index are skipped.
QString server_picker::groupStatusLabel(const VpnScreenState &state, const QList<std::pair<int, VpnServer>> &indexed,
                                        bool available)
{
    if (!available)
        return QStringLiteral("недоступно");
    // From the end: a sweep goes through the catalogue in order, so one still
    // in probe is found soonest there.
    for (auto it = indexed.crbegin(); it != indexed.crend(); ++it) {
        const int index = it->first;
        // During a sweep a server without a result counts as being checked even if it is not
        // marked. Old results stay visible in a sweep that was not forced fresh.
        if (index >= 0
            && (state._pingingServerIndexes.contains(index)
                || (state._pingSweepRunning && !state._hasPingResult(index))))
            return QStringLiteral("проверка");
    }
    bool noAnswer = false;
    std::optional<ServerPingFailure> checkFailure;
    std::optional<int> best;
    for (const auto &[index, server] : indexed) {
        if (index < 0)
            continue;
        // Any stored ping sets this flag, a good one too. That does no harm, since the flag is
        // read only when no positive value was found.
        noAnswer = noAnswer || state._serverPings.contains(index);
        // Keeps the first failure in list order; later ones do not replace it.
        if (const auto failure = state._serverPingFailures.constFind(index);
            !checkFailure && failure != state._serverPingFailures.constEnd())
            checkFailure = *failure;
        const std::optional<int> value = state._displayPingAt(index, server);
        // Zero and -1 are not latencies and must not win as the lowest: 80, -1 and 45 give 45.
        if (value && *value > 0 && (!best || *value < *best))
            best = value;
    }
    // Without a value: a server that did not answer, else the first failed
    // check's own label.
    if (!best) {
        if (noAnswer)
            return QStringLiteral("нет ответа");
        return checkFailure ? failureLabel(*checkFailure) : QStringLiteral("не проверен");
    }
    return QStringLiteral("лучший ") + state._latencyDisplayLabel(best, true);
}

// Reads the state back from the label's wording, so these literals must stay equal to the texts of
// groupStatusLabel; a changed word there falls through to the secondary colour.
QColor VpnScreenState::_serverGroupStatusColor(const QString &status, const QColor &accent, bool available) const
{
    if (!available || status == QStringLiteral("недоступно"))
        return VelinorColors::textMuted();
    if (status == QStringLiteral("проверка")) {
        // Moves each channel 18 percent of the way to white and keeps the alpha: 0.5 becomes 0.59.
        constexpr double t = 0.18;
        return QColor::fromRgbF(float(accent.redF() + (1.0 - accent.redF()) * t),
                                float(accent.greenF() + (1.0 - accent.greenF()) * t),
                                float(accent.blueF() + (1.0 - accent.blueF()) * t), accent.alphaF());
    }
    if (status.startsWith(QStringLiteral("лучший"))) {
        static const QRegularExpression nonDigits(QStringLiteral("[^0-9]"));
        // Recovers the number from the text: a label like лучший 45 мс leaves 45.
        const QString digits = QString(status).remove(nonDigits);
        if (digits.isEmpty())
            return VelinorColors::success();
        bool ok = false;
        const qint64 value = digits.toLongLong(&ok);
        // A number too long for qint64, or above the int range, takes the colour of the slowest
        // latency instead of wrapping around in the cast.
        if (!ok || value > std::numeric_limits<int>::max())
            return _pingColor(std::numeric_limits<int>::max());
        return _pingColor(int(value));
    }
    if (status == QStringLiteral("нет ответа"))
        return VelinorColors::error();
    return VelinorColors::textSecondary();
}

// --- Cancelling ----------------------------------------------------------------------------------

void VpnScreenState::_cancelSweepHandleQuietly()
{
    // Between sweeps the handle is null and nothing happens. It writes no log entry, which suits a
    // restart asked for by _measureAllPings.
    if (_pingSweepCancellation)
        _pingSweepCancellation->cancel();
}

void VpnScreenState::_cancelLatencySweep()
{
    // A second request for the same sweep stops here, so the log gets one entry with the counters
    // at the moment of the first.
    if (!_pingSweepCancellation || _pingSweepCancellation->cancelled)
        return;
    // This is a request only: _pingSweepRunning stays set until _runMeasureAllPings has wound
    // down.
    _pingSweepCancellation->cancel();
    Json data = Json::object();
    data["completed"] = _pingSweepCompleted;
    data["total"] = _pingSweepTotal;
    logSweep("vpn.ping.sweep_cancel_requested", data);
}

// --- The sweep ---------------------------------------------------------------------------------------

QCoro::Task<> VpnScreenState::_measureAllPings(bool forceFreshDisplay, std::function<void()> onServerMeasured)
{
    // A busy screen starts nothing and queues nothing; the callback is not called either.
    if (_isBusy())
        co_return;
    QPointer<VpnScreenState> self(this);
    if (_pingSweepFuture.isRunning()) {
        // A call during a sweep does not start a second one beside it. It cancels the current
        // sweep, leaves a request for another and waits for the end.
        _cancelSweepHandleQuietly();
        _pingSweepRerunRequested = true;
        // Joined with or, so a forced request is not weakened by a later ordinary one.
        _pingSweepRerunForceFresh = _pingSweepRerunForceFresh || forceFreshDisplay;
        // Joins the running sweep; nothing new starts while one runs.
        QCoro::Task<> running = _pingSweepFuture.run([] { return QCoro::Task<>(); });
        co_await std::move(running);
        // Several callers may wake up from the same sweep. The first to go on clears the request,
        // and the others find it gone and leave.
        if (!self || !_pingSweepRerunRequested)
            co_return;
    }

    const bool forceFresh = forceFreshDisplay || _pingSweepRerunForceFresh;
    // Both requests are taken and cleared before the sweep starts, so one that arrives while it
    // runs is seen as new afterwards.
    _pingSweepRerunRequested = false;
    _pingSweepRerunForceFresh = false;
    QCoro::Task<> sweep =
        _pingSweepFuture.run([this, forceFresh, onServerMeasured] { return _runMeasureAllPings(forceFresh, onServerMeasured); });
    co_await std::move(sweep);
    // A request found here came in while this sweep ran, from a caller that cancelled it.
    if (!self || !_pingSweepRerunRequested)
        co_return;
    const bool rerunForceFresh = forceFreshDisplay || _pingSweepRerunForceFresh;
    // Goes through the full entry again, so the busy test is repeated and the request flag is
    // cleared there.
    QCoro::Task<> rerun = _measureAllPings(rerunForceFresh, onServerMeasured);
    co_await std::move(rerun);
}

QCoro::Task<> VpnScreenState::_runMeasureAllPings(bool forceFresh, std::function<void()> onServerMeasured)
{
    QPointer<VpnScreenState> self(this);
    // A snapshot: candidates, batches and results all count positions in this list, even if the
    // screen's catalogue changes during the sweep.
    const QList<VpnServer> catalog = _pingCatalog();
    // Shared with the member so that a cancel request from outside reaches this run. The local
    // pointer keeps it readable after the screen is gone.
    auto cancellation = std::make_shared<LatencySweepCancellation>();
    _pingSweepCancellation = cancellation;

    QList<int> candidates;
    for (int index = 0; index < catalog.size(); ++index) {
        if (_isServerPingCandidate(catalog.at(index)))
            candidates << index;
    }
    _setState([this, &candidates, forceFresh] {
        _pingSweepRunning = true;
        _pingSweepCompleted = 0;
        _pingSweepTimeouts = 0;
        _pingSweepCancelled = 0;
        _pingSweepNotStarted = 0;
        _pingSweepTotal = int(candidates.size());
        _pingSweepCurrentLabel.reset();
        _serverGroupRecommendation.reset();
        // A forced fresh sweep wipes the candidates' old values and marks them as in probe at
        // once. Otherwise old values stay on view until a new result replaces them.
        if (forceFresh) {
            _pingingServerIndexes = QSet<int>(candidates.cbegin(), candidates.cend());
            for (const int index : candidates) {
                _serverPings.remove(index);
                _serverPingHistory.remove(index);
                _serverPingFailures.remove(index);
            }
        }
    });

    // Taken before the first probe. If the coroutine is left early, its destructor still sends the
    // end to the engine.
    UserSweepHold hold(_vpnService);
    {
        Json data = Json::object();
        data["selectedServer"] = _selectedServer ? Json(_selectedServer->serverTag.toStdString()) : Json(nullptr);
        data["selectedIsAuto"] =
            _selectedServer ? Json(_selectedServer->hasTag(VpnServer::kTagMobileRescue)) : Json(nullptr);
        // Goes into the log alone; the sweep does not branch on it.
        data["suppressPingMeasurements"] = _connectionMode == ConnectionMode::tun
            && (_status == VpnStatus::connected || _status == VpnStatus::connecting
                || _status == VpnStatus::disconnecting);
        data["forceFreshDisplay"] = forceFresh;
        data["sequentialRouteProbe"] = false;
        data["workerCap"] = 1;
        data["perProbeDeadlineMs"] = qint64(BoundedLatencySweep::kItemLimit.count());
        data["overallDeadlineMs"] = qint64(kSweepDeadline.count());
        data["serverCount"] = catalog.size();
        qint64 real = 0;
        for (const VpnServer &server : catalog) {
            if (!server.hasTag(VpnServer::kTagMobileRescue))
                ++real;
        }
        data["realServerCount"] = real;
        data["activeEndpoint"] = _activeEndpointDiagnosticState();
        logSweep("vpn.ping.measure_all.start", data);
    }

    QSet<int> runtimeIndexes;
    VpnServiceWindows *backend = _vpnService.windowsBackend();
    // Without a Windows backend or a connection the set stays empty, which means one batch and one
    // worker.
    if (backend && _vpnService.currentStatus() == VpnStatus::connected) {
        for (const int index : candidates) {
            const std::optional<QString> tag = _vpnService.proxyOutboundTagFor(catalog.at(index));
            // A server needs both a tag and an outbound of that tag in the backend.
            if (tag && backend->hasProxyOutbound(*tag))
                runtimeIndexes.insert(index);
        }
    }
    const QList<QList<int>> batches = planLatencySweepBatches(runtimeIndexes, candidates);

    // Shared ownership, because the probe coroutines and the callbacks hold these beside this
    // function. One timer for all probes makes the event loop budget count for the sweep as a
    // whole.
    auto probeFailures = std::make_shared<QHash<int, ServerPingFailure>>();
    auto turn = std::make_shared<QElapsedTimer>();
    turn->start();
    const auto probe = [self, catalog, probeFailures, turn](int index) {
        return probeSweepIndex(self, catalog.at(index), index, probeFailures, turn);
    };
    // Guards against a result that comes in after the screen was destroyed; it is then dropped.
    const BoundedLatencySweep::ResultCallback<int> record = [self, catalog, probeFailures,
                                                            onServerMeasured](const LatencySweepResult<int> &result) {
        if (self)
            recordSweepResult(*self, catalog, result, *probeFailures, onServerMeasured);
    };

    // Fixed once as a point in time, so the batches draw on the same 30 seconds: if the first
    // takes 12, the second may use 18.
    const qint64 deadlineMs = Clock::elapsedMs() + kSweepDeadline.count();
    QList<LatencySweepResult<int>> results;
    std::exception_ptr failure;
    try {
        for (const QList<int> &batch : batches) {
            if (cancellation->cancelled)
                break;
            const qint64 remaining = deadlineMs - Clock::elapsedMs();
            if (remaining <= 0)
                break;
            // One server outside the engine is enough to bring the batch down to a single worker.
            bool allRuntime = true;
            for (const int index : batch)
                allRuntime = allRuntime && runtimeIndexes.contains(index);
            QCoro::Task<LatencySweepSummary<int>> run = BoundedLatencySweep::run<int>(
                cancellation, batch, record, std::chrono::milliseconds(remaining), probe,
                allRuntime ? kRuntimeWorkers : 1);
            const LatencySweepSummary<int> summary = co_await std::move(run);
            results += summary.results;
            // Servers left unstarted mean that this batch was cut short, so the next one is not
            // begun.
            if (!self || summary.notStarted > 0)
                break;
        }
    } catch (...) {
        // Kept instead of rethrown here, so that the engine and the screen are brought back to
        // rest first. The wait further down could not stand in a handler, where co_await is not
        // allowed.
        failure = std::current_exception();
    }

    // Comes before the test for the screen: the engine is released as soon as probing is over,
    // whether the screen still exists or not.
    hold.end();
    if (!self)
        co_return;
    // Only a sweep that ran out of time gets here. After a cancellation or an exception the
    // missing servers are not blamed on the limit.
    if (!failure && results.size() < candidates.size() && !cancellation->cancelled) {
        QSet<int> answered;
        for (const LatencySweepResult<int> &result : results)
            answered.insert(result.item);
        int notStarted = 0;
        // The rest is found by index: 20 candidates with 17 results leave 3 marked as not started.
        // They reach the views with the _setState below.
        for (const int index : candidates) {
            if (answered.contains(index))
                continue;
            _serverPingFailures.insert(index, ServerPingFailure::notStarted);
            ++notStarted;
        }
        _pingSweepNotStarted = notStarted;
        Json data = Json::object();
        data["notStarted"] = notStarted;
        data["completed"] = results.size();
        data["overallDeadlineMs"] = qint64(kSweepDeadline.count());
        data["activeWindowsRuntimeCount"] = runtimeIndexes.size();
        logSweep("vpn.ping.sweep_deadline", data);
    }

    _setState([this, &cancellation] {
        _pingSweepRunning = false;
        // Lets go of this run's own handle only; one that was put in its place stays cancellable.
        if (_pingSweepCancellation == cancellation)
            _pingSweepCancellation.reset();
        _pingingServerIndexes.clear();
        _pingSweepCurrentLabel.reset();
        // Computed last, from the samples that the record callback has stored by now.
        _serverGroupRecommendation = _computeServerGroupRecommendation();
    });
    // Over a large catalogue the summary takes a while to gather and to
    // write. It is gathered at once, before the views follow the ended sweep
    // (their relayout and repaint take a turn of their own), and written in
    // a later turn.
    const Json summary = _pingSummaryData();
    co_await QCoro::sleepFor(0ms);
    // Written after a failed sweep too, but not once the screen is gone.
    if (self)
        logSweep("vpn.ping.measure_all.done", summary);
    // Passed on at the very end, so the caller meets the error with the sweep already marked as
    // finished.
    if (failure)
        std::rethrow_exception(failure);
}
