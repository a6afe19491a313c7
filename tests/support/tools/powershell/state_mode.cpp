// State file:
//   "registry":  the Internet Settings values (ProxyEnable, ProxyServer, AutoConfigURL); a missing key is unset
//   "processes": [{ProcessId, Name, ExecutablePath, CommandLine}]
//   "adapters":  [{Name, InterfaceDescription, Status, ifIndex,
//                  routes: [{DestinationPrefix, NextHop, RouteMetric, stuck}],
//                  addresses: [{IPAddress, PrefixLength, AddressState, stuck}]}]   ("stuck": cannot be removed)
//   "listeners": [{LocalAddress, LocalPort, State, OwningProcess}]
//   "admin": bool, "consent": bool (the elevation prompt is accepted)
//   "scripts":   {"<marker name>": {delayMs, goFile, exitCode, stdout, stderr}}: a delay before acting,
//                then a wait until the go file exists, then the exit code; a given stdout or stderr
//                replaces the answer and the script does nothing
// Written back by the fake: "wininet" (the InternetSetOption options in call order), "launches".
#include "state_mode.h"

#include "../go_file.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Anchored at both ends, so the whole image name must match whatever its case: SING-BOX.EXE is an
// engine, sing-box-helper.exe is not.
const QRegularExpression kEngineNames(
    QStringLiteral("^(Hiddify|Happ|sing-box|xray|v2ray|clash|clash-meta|mihomo|nekobox|nekoray|v2rayN)\\.exe$"),
    QRegularExpression::CaseInsensitiveOption);
// The number suffix is required: velinor-tun-3 matches, velinor-tun- alone does not.
const QRegularExpression kAdapterNames(QStringLiteral("^(sing-box-tun|velinor-tun-\\d+)$"),
                                       QRegularExpression::CaseInsensitiveOption);
const QRegularExpression kTunAddresses(QStringLiteral("^(172\\.19\\.|198\\.18\\.)"));

QString text(const Json &value)
{
    // A missing key, null or a number gives a null string, so callers can pass value(name, Json())
    // without checking its type first.
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QByteArray compact(const Json &value) { return json::dumpCompact(value) + "\r\n"; }

// ConvertTo-Json of a pipeline: nothing, one object, or an array.
QByteArray pipelineJson(const Json &items)
{
    // No items print no bytes at all rather than [], and a single item prints as a bare object; a
    // reader must handle all three shapes.
    if (items.empty())
        return QByteArray();
    return compact(items.size() == 1 ? items[0] : items);
}

Json select(const Json &object, std::initializer_list<const char *> names)
{
    Json out = Json::object();
    // A name the object lacks is still written, as null, so the answer has the same keys whatever
    // the state file leaves out.
    for (const char *name : names)
        out[name] = object.value(name, Json());
    return out;
}

// Lists the engines that are not ours. A process is ours when its command line contains the
// pattern in any case; with an empty pattern every engine counts as foreign.
Json foreignProcesses(const Json &state, const QString &pattern)
{
    Json out = Json::array();
    for (const Json &process : state.value("processes", Json::array())) {
        const QString commandLine = text(process.value("CommandLine", Json()));
        // The empty check matters because contains() is true for an empty string, which would make
        // every process ours.
        const bool ours = !pattern.isEmpty() && commandLine.contains(pattern, Qt::CaseInsensitive);
        if (kEngineNames.match(text(process.value("Name", Json()))).hasMatch() && !ours)
            out.push_back(select(process, {"ProcessId", "Name", "ExecutablePath"}));
    }
    return out;
}

void notifyWinInet(Json &state)
{
    // Both entries are appended at each proxy change, 39 before 37, so two changes leave 39, 37,
    // 39, 37. The first push turns a missing key into an array.
    state["wininet"].push_back(39);
    state["wininet"].push_back(37);
}

StateAnswer enableProxy(Json &state, const QProcessEnvironment &env)
{
    bool ok = false;
    const int port = env.value(QStringLiteral("VELINOR_PROXY_PORT")).toInt(&ok);
    // A missing or non-numeric port fails through ok, and 0 or 70000 through the range. This comes
    // before any write, so a refused call leaves the registry and the wininet list as they were.
    if (!ok || port < 1 || port > 65535)
        return {QByteArray(), "proxy port out of range\r\n", 1};
    Json &registry = state["registry"];
    // Only values that exist are noted, so the caller can tell an unset value from one that was 0
    // or empty. AutoConfigURL is left out because this script does not change it.
    Json previous = Json::object();
    for (const char *name : {"ProxyEnable", "ProxyServer"}) {
        if (registry.contains(name))
            previous[name] = registry[name];
    }
    registry["ProxyEnable"] = 1;
    registry["ProxyServer"] = QStringLiteral("127.0.0.1:%1").arg(port).toStdString();
    // The answer is copied out of the registry before notifyWinInet, since the reference must not
    // be used after that call.
    Json out = select(registry, {"ProxyEnable", "ProxyServer", "AutoConfigURL"});
    out["previous"] = previous;
    notifyWinInet(state);  // may move `registry`
    return {compact(out)};
}

// Turns the proxy off only if it is ours, then puts back what the two restore variables describe.
// Each holds "value:<data>" or a word such as "absent".
StateAnswer disableProxy(Json &state, const QProcessEnvironment &env)
{
    const QString expected = env.value(QStringLiteral("VELINOR_PROXY_EXPECTED"));
    const QString restoreEnable = env.value(QStringLiteral("VELINOR_PROXY_RESTORE_ENABLE"));
    const QString restoreServer = env.value(QStringLiteral("VELINOR_PROXY_RESTORE_SERVER"));
    Json &registry = state["registry"];
    const Json enable = registry.value("ProxyEnable", Json());
    // With no expected server, ours is 127.0.0.1 or localhost on 2080-2099.
    static const QRegularExpression ourPorts(QStringLiteral("(127\\.0\\.0\\.1|localhost):20(8[0-9]|9[0-9])(?![0-9])"),
                                             QRegularExpression::CaseInsensitiveOption);
    const Json server = registry.value("ProxyServer", Json());
    // Only the integer 1 together with a string server counts as on; any other type or number
    // leads to the not_ours answer.
    const bool on = enable.is_number_integer() && enable.get<int>() == 1 && server.is_string();
    const bool ours = on && (expected.isEmpty() ? ourPorts.match(text(server)).hasMatch() : text(server) == expected);
    if (!ours)
        return {compact(Json{{"changed", false}, {"reason", "not_ours"}})};
    const QLatin1String value("value:");
    // "value:1" restores 1 and "absent" removes the value; anything else, an unset variable
    // included, leaves the proxy switched off with 0.
    if (restoreEnable.startsWith(value))
        registry["ProxyEnable"] = restoreEnable.mid(value.size()).toInt();
    else if (restoreEnable == QLatin1String("absent"))
        registry.erase("ProxyEnable");
    else
        registry["ProxyEnable"] = 0;
    if (restoreServer.startsWith(value))
        registry["ProxyServer"] = restoreServer.mid(value.size()).toStdString();
    else
        registry.erase("ProxyServer");
    notifyWinInet(state);  // may move `registry`
    // The answer names only the form of each restore variable, the part before the first colon:
    // "value:1" is reported as "value", an unset one as an empty string.
    return {compact(Json{{"changed", true},
                         {"restoredEnable", restoreEnable.section(QLatin1Char(':'), 0, 0).toStdString()},
                         {"restoredServer", restoreServer.section(QLatin1Char(':'), 0, 0).toStdString()}})};
}

// Removes our sing-box processes from the state and counts them. It needs both the exact image
// name and the pattern in the command line, so other engines stay even when their command line
// matches.
StateAnswer killOwned(Json &state, const QProcessEnvironment &env)
{
    const QString pattern = env.value(QStringLiteral("VELINOR_CONFIG_PATTERN"));
    int stopped = 0;
    Json kept = Json::array();
    for (const Json &process : state.value("processes", Json::array())) {
        // An empty pattern stops nothing; without this check contains() would accept every
        // sing-box.exe.
        const bool match = !pattern.isEmpty()
            && text(process.value("Name", Json())).compare(QLatin1String("sing-box.exe"), Qt::CaseInsensitive) == 0
            && text(process.value("CommandLine", Json())).contains(pattern, Qt::CaseInsensitive);
        if (match)
            ++stopped;
        else
            kept.push_back(process);
    }
    state["processes"] = kept;
    return {compact(Json{{"stopped", stopped}})};
}

Json adapterSummary(const Json &adapter) { return select(adapter, {"Name", "InterfaceDescription", "Status", "ifIndex"}); }

StateAnswer tunProbe(const Json &state)
{
    // The first matching adapter in file order is the answer. Only the name decides; status,
    // routes and addresses play no part.
    for (const Json &adapter : state.value("adapters", Json::array())) {
        if (kAdapterNames.match(text(adapter.value("Name", Json()))).hasMatch())
            return {compact(Json{{"found", true}, {"adapter", adapterSummary(adapter)}})};
    }
    return {compact(Json{{"found", false}})};
}

// Removes the adapter's items of one kind but the stuck ones, noting each as
// removed or failed.
template<typename Note>
void sweep(Json &adapter, const char *kind, Json &removed, Json &failed, Note note)
{
    // Stuck items go both to the failed list and back into the adapter, so a second cleanup
    // reports them again while the removed ones are gone.
    Json left = Json::array();
    for (const Json &item : adapter.value(kind, Json::array())) {
        if (item.value("stuck", false)) {
            failed.push_back(note(item));
            left.push_back(item);
        } else {
            removed.push_back(note(item));
        }
    }
    adapter[kind] = left;
}

StateAnswer tunCleanup(Json &state, const QProcessEnvironment &env)
{
    // One foreign engine stops the whole cleanup before anything is touched, as the adapters could
    // be in its use. With no pattern set, any listed engine has this effect.
    const Json foreign = foreignProcesses(state, env.value(QStringLiteral("VELINOR_CONFIG_PATTERN")));
    if (!foreign.empty())
        return {compact(Json{{"skipped", true}, {"reason", "foreign_engine_present"}, {"activeEngines", foreign}})};
    Json adapters = Json::array();
    Json removedRoutes = Json::array(), failedRoutes = Json::array();
    Json removedAddresses = Json::array(), failedAddresses = Json::array();
    // Iterates by reference so that sweep edits the state itself, which runInStateMode then writes
    // back. The adapter entry stays; only its routes and addresses are taken out.
    for (Json &adapter : state["adapters"]) {
        const QString alias = text(adapter.value("Name", Json()));
        if (!kAdapterNames.match(alias).hasMatch())
            continue;
        adapters.push_back(adapterSummary(adapter));
        // Every route and address of a matching adapter matches by its alias.
        sweep(adapter, "routes", removedRoutes, failedRoutes, [&](const Json &route) {
            return Json{{"interfaceAlias", alias.toStdString()},
                        {"interfaceIndex", adapter.value("ifIndex", Json())},
                        {"destinationPrefix", route.value("DestinationPrefix", Json())},
                        {"nextHop", route.value("NextHop", Json())},
                        {"routeMetric", route.value("RouteMetric", Json())}};
        });
        sweep(adapter, "addresses", removedAddresses, failedAddresses, [&](const Json &address) {
            return Json{{"interfaceAlias", alias.toStdString()},
                        {"interfaceIndex", adapter.value("ifIndex", Json())},
                        {"ipAddress", address.value("IPAddress", Json())},
                        {"prefixLength", address.value("PrefixLength", Json())},
                        {"addressState", address.value("AddressState", Json())}};
        });
    }
    return {compact(Json{{"skipped", false},
                         {"adapters", adapters},
                         {"removedRoutes", removedRoutes},
                         {"failedRoutes", failedRoutes},
                         {"removedAddresses", removedAddresses},
                         {"failedAddresses", failedAddresses}})};
}

bool inWatchedRange(int port)
{
    // Both ends of each range are included: 2099 is watched, 2100 is not.
    return (port >= 2080 && port <= 2099) || (port >= 9090 && port <= 9099) || (port >= 19090 && port <= 19140);
}

StateAnswer portSnapshot(const Json &state)
{
    Json items = Json::array();
    for (const Json &listener : state.value("listeners", Json::array())) {
        const QString address = text(listener.value("LocalAddress", Json()));
        const Json port = listener.value("LocalPort", Json());
        // Only these two IPv4 addresses count, so a listener on ::1 is left out. The type check
        // has to come before get<int>(), which fails on a null or string port.
        if ((address == QLatin1String("127.0.0.1") || address == QLatin1String("0.0.0.0")) && port.is_number_integer()
            && inWatchedRange(port.get<int>()))
            items.push_back(select(listener, {"LocalAddress", "LocalPort", "State", "OwningProcess"}));
    }
    return {pipelineJson(items)};
}

StateAnswer relaunch(Json &state, const QProcessEnvironment &env)
{
    // A state without "consent" refuses the prompt: exit code 1, and no launch is noted.
    if (!state.value("consent", false))
        return {QByteArray(), "Start-Process : This command cannot be run due to the error: "
                              "The operation was canceled by the user.\r\n", 1};
    // Nothing is started; the launch is only noted for the test to read. A parent pid of 4242
    // gives the argument --velinor-elevated-handoff=4242.
    state["launches"].push_back(
        Json{{"exe", env.value(QStringLiteral("VELINOR_ELEVATE_EXE")).toStdString()},
             {"dir", env.value(QStringLiteral("VELINOR_ELEVATE_DIR")).toStdString()},
             {"argument", (QStringLiteral("--velinor-elevated-handoff=")
                           + env.value(QStringLiteral("VELINOR_ELEVATE_PARENT_PID"))).toStdString()}});
    return {};
}

// Runs one known script on the state in memory; reading, locking and writing back are left to the
// caller.
StateAnswer act(const QString &name, Json &state, const QProcessEnvironment &env)
{
    if (name == QLatin1String("admin-check"))
        return {state.value("admin", false) ? QByteArray("true\r\n") : QByteArray("false\r\n")};
    if (name == QLatin1String("elevated-relaunch"))
        return relaunch(state, env);
    if (name == QLatin1String("system-proxy-enable"))
        return enableProxy(state, env);
    if (name == QLatin1String("system-proxy-disable"))
        return disableProxy(state, env);
    if (name == QLatin1String("system-proxy-snapshot"))
        return {compact(select(state.value("registry", Json::object()), {"ProxyEnable", "ProxyServer", "AutoConfigURL"}))};
    if (name == QLatin1String("foreign-engines"))
        return {pipelineJson(foreignProcesses(state, env.value(QStringLiteral("VELINOR_CONFIG_PATTERN"))))};
    if (name == QLatin1String("kill-owned-singbox"))
        return killOwned(state, env);
    if (name == QLatin1String("tun-probe"))
        return tunProbe(state);
    if (name == QLatin1String("tun-cleanup"))
        return tunCleanup(state, env);
    // Reached by any name not handled above, so a name added to kKnown without a branch here would
    // answer with the port snapshot.
    return portSnapshot(state);
}

// The names stateScriptName accepts; a script whose name is not listed never reaches the state and
// gets the scenario's answer in main.
const QStringList kKnown{QStringLiteral("admin-check"), QStringLiteral("elevated-relaunch"),
                         QStringLiteral("system-proxy-enable"), QStringLiteral("system-proxy-disable"),
                         QStringLiteral("system-proxy-snapshot"), QStringLiteral("foreign-engines"),
                         QStringLiteral("kill-owned-singbox"), QStringLiteral("tun-probe"),
                         QStringLiteral("tun-cleanup"), QStringLiteral("port-snapshot")};

} // namespace

// Recovers the script from the base64 of its UTF-16LE text. The flag is matched exactly as
// spelled; without it or its value the result is a null string, which names no known script.
QString decodeEncodedCommand(const QStringList &args)
{
    const qsizetype at = args.indexOf(QStringLiteral("-EncodedCommand"));
    if (at < 0 || at + 1 >= args.size())
        return QString();
    const QByteArray bytes = QByteArray::fromBase64(args.at(at + 1).toLatin1());
    QString script;
    // The low byte comes first: 0x23 0x00 becomes '#'. The bound drops an odd last byte instead of
    // reading past the end.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        script.append(QChar(char16_t(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8))));
    return script;
}

std::optional<QString> stateScriptName(const QString &script)
{
    const QLatin1String marker("# velinor:");
    if (!script.startsWith(marker))
        return std::nullopt;
    // The name is the rest of the first line, and trimming removes a carriage return: "# velinor:
    // tun-probe\r\n..." gives tun-probe.
    const QString name = script.mid(marker.size()).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!kKnown.contains(name))
        return std::nullopt;
    return name;
}

// Acts on the caller's state directly, with no file, lock or "scripts" behaviour. Pass a name
// accepted by stateScriptName, as act does not reject others.
StateAnswer actInStateMode(const QString &name, Json &state, const QProcessEnvironment &env)
{
    return act(name, state, env);
}

void waitForGoFile(const QString &path)
{
    // No poll limit is given, so the wait ends only as go_file::wait describes; an empty path
    // returns at once.
    go_file::wait(QFile::encodeName(path).toStdString());
}

std::optional<StateAnswer> runInStateMode(const QString &statePath, const QString &script,
                                          const QProcessEnvironment &env)
{
    const std::optional<QString> known = stateScriptName(script);
    // Returning nothing tells main to answer from the scenario file, so unmarked scripts still
    // work while a state file is set.
    if (statePath.isEmpty() || !QFile::exists(statePath) || !known)
        return std::nullopt;
    const QString &name = *known;

    // Reads the file anew at each call; content that is not a JSON object counts as an empty
    // state.
    auto readState = [&statePath] {
        QFile file(statePath);
        file.open(QIODevice::ReadOnly);
        auto parsed = json::parse(file.readAll());
        return parsed && parsed->is_object() ? *parsed : Json::object();
    };
    const Json behaviour = readState().value("scripts", Json::object()).value(name.toStdString(), Json::object());
    if (const int delay = behaviour.value("delayMs", 0); delay > 0)
        QThread::msleep(delay);
    // The delay and this wait come before the lock is taken, so a held script does not block the
    // others, and what they change meanwhile is seen by the later read.
    waitForGoFile(QString::fromStdString(behaviour.value("goFile", std::string())));

    StateAnswer answer;
    // Either key is enough to replace the whole answer; the one not given prints as empty.
    if (behaviour.contains("stdout") || behaviour.contains("stderr")) {
        answer.stdoutBytes = QByteArray::fromStdString(behaviour.value("stdout", std::string()));
        answer.stderrBytes = QByteArray::fromStdString(behaviour.value("stderr", std::string()));
    } else {
        // One script at a time changes the state. Neither the lock nor the
        // write is synced to disk: a sync can take seconds on a machine busy
        // writing, longer than a script's limit.
        const QByteArray lockPath = QFile::encodeName(statePath + QStringLiteral(".lock"));
        // The lock has a file of its own because the rename below replaces the state file, and a
        // lock on that would stay with the old file.
        const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0)
            ::flock(lock, LOCK_EX);
        // Read under the lock: two scripts starting from the same old state would each write it
        // back, and the later would undo the earlier one's change.
        Json state = readState();
        answer = act(name, state, env);
        // Replaced whole, as the registry changes: a run killed at its limit
        // leaves the state before or after it, never half of it.
        const QString partPath = statePath + QStringLiteral(".part");
        QFile part(partPath);
        if (part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            part.write(json::dumpPretty(state));
            // Closed before the rename so that buffered bytes are in the file when it takes the
            // state's name.
            part.close();
            std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(statePath).constData());
        }
        if (lock >= 0)
            ::close(lock);  // the lock goes with the descriptor
    }
    // Overrides the exit code of both kinds of answer. The state change is already written, so a
    // script can act and still report failure.
    if (behaviour.contains("exitCode"))
        answer.exitCode = behaviour.value("exitCode", 0);
    return answer;
}
