// The per-connect rewrite of the engine configuration (ports, controller
// secret, TUN adapter), its file, and the engine's check of it.
#include "services/vpn_service_windows.h"

#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/sing_box_engine.h"
#include "services/diagnostic_log_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

// Shared by _newConfigFilePath and _cleanupConfigFiles. The sweep knows its files by this prefix,
// so after a change files written under the old one would stay on disk.
const QLatin1String kConfigFilePrefix("velinor_singbox");

// 128 bits from the system's random source as 32 hex digits.
QString newControllerSecret()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

// The non-negative remainder.
qint64 floorMod(qint64 value, qint64 divisor)
{
    // C++ gives the remainder the sign of the dividend: -3 % 180 is -3, which becomes 177 here.
    // The divisor has to be positive.
    const qint64 rest = value % divisor;
    return rest < 0 ? rest + divisor : rest;
}

// A JSON number as an integer (a fraction cut off); nothing for other values
// and numbers outside the integer range.
std::optional<qint64> integerOf(const Json &value)
{
    // Unsigned is asked first because such a number also passes the integer test below, where a
    // value above the qint64 maximum would wrap to a negative one.
    if (value.is_number_unsigned()) {
        const auto number = value.get<quint64>();
        if (number > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        // 2080.9 becomes 2080. The limit lies just under 2^63, because converting a double outside
        // the qint64 range is undefined.
        const double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return std::nullopt;
        return qint64(number);
    }
    return std::nullopt;
}

Json portChoiceData(const QString &kind, int preferred, int selected, qint64 connectAttemptId)
{
    Json data = Json::object();
    data["kind"] = kind.toStdString();
    data["preferred"] = preferred;
    data["selected"] = selected;
    data["connectAttemptId"] = connectAttemptId;
    return data;
}

// An empty value becomes JSON null, so the key still appears in the log entry.
Json optionalText(const std::optional<QString> &text) { return text ? Json(text->toStdString()) : Json(nullptr); }

} // namespace

// Error output goes before normal output. If both are blank the exit code stands in, as in
// "sing-box check exitCode=1", or "null" when there is no code.
QString VpnServiceWindows::_SingBoxCheckResult::output() const
{
    const QString text = (stderrText + stdoutText).trimmed();
    if (!text.isEmpty())
        return text;
    return QStringLiteral("sing-box check exitCode=") + (exitCode ? QString::number(*exitCode) : QStringLiteral("null"));
}

// Works on a parsed copy: ports first, then the inbounds, then the log entry and the new text.
// JSON that is not an object, or a std::exception on the way, gives the caller's text back
// unchanged. The chosen values are also left in the fields, which are settled only once the task
// has finished.
QCoro::Task<QString> VpnServiceWindows::_prepareRuntimeConfig(QString configJson, qint64 connectAttemptId,
                                                              ConnectionMode mode)
{
    // Back to the defaults first, so that an early return leaves no adapter or secret from the
    // connect before.
    _controllerPort = _preferredControllerPort;
    _mixedInboundPort = _defaultMixedPort;
    _tunInterfaceName.reset();
    _tunAddress.reset();
    _controllerSecret.clear();
    try {
        std::optional<Json> parsed = json::parse(configJson.toUtf8());
        // Thrown so that unreadable text takes the same logged way out as the other failures.
        if (!parsed)
            throw std::runtime_error("configuration is not valid JSON");
        // An array or a bare value has nothing to rewrite. It goes back as it came, with the
        // default ports in the fields and no log entry.
        if (!parsed->is_object())
            co_return configJson;
        Json &document = *parsed;

        const int controllerPort =
            co_await _pickLoopbackPort(_controllerFallbackCount, _cachedControllerPort, connectAttemptId,
                                       _controllerFallbackStart, QStringLiteral("controller"), _preferredControllerPort);
        _controllerPort = controllerPort;
        // Remembered for the next connect, where _pickLoopbackPort tries it before the preferred
        // port if the two differ.
        _cachedControllerPort = controllerPort;
        QString secret;
        if (const auto experimental = document.find("experimental");
            experimental != document.end() && experimental->is_object()) {
            // Address and secret are set only in a clash_api object that is already there. Without
            // one no section is added and the secret stays empty, although a port has been picked.
            if (const auto api = experimental->find("clash_api"); api != experimental->end() && api->is_object()) {
                (*api)["external_controller"] = "127.0.0.1:" + std::to_string(controllerPort);
                secret = newControllerSecret();
                (*api)["secret"] = secret.toStdString();
            }
        }

        std::optional<int> mixedPort;
        if (const auto inbounds = document.find("inbounds"); inbounds != document.end() && inbounds->is_array()) {
            // Taken by reference so that the changes land in the document serialised below.
            for (Json &inbound : *inbounds) {
                if (!inbound.is_object())
                    continue;
                const Json type = inbound.value("type", Json());
                if (type == "tun") {
                    // In other modes the tun inbound stays as it was and both tunnel fields stay
                    // empty.
                    if (mode == ConnectionMode::tun) {
                        const _RuntimeTunConfig tun = _nextRuntimeTunConfig();
                        _tunInterfaceName = tun.interfaceName;
                        _tunAddress = tun.address;
                        inbound["interface_name"] = tun.interfaceName.toStdString();
                        // Replaces the whole list, so addresses from the incoming configuration
                        // are dropped.
                        inbound["address"] = Json::array({tun.address.toStdString()});
                    }
                    continue;
                }
                // Type or tag alone is enough: an inbound of another type tagged mixed-in gets a
                // port as well.
                if (type != "mixed" && inbound.value("tag", Json()) != "mixed-in")
                    continue;
                int preferred = _defaultMixedPort;
                // A missing or non-numeric listen_port keeps the default. One out of range, such
                // as 70000, becomes 0, which _isLoopbackPortFree refuses, so the choice falls to
                // the cached port or the fallback range.
                if (const auto listenPort = integerOf(inbound.value("listen_port", Json())))
                    preferred = (*listenPort >= 0 && *listenPort <= 65535) ? int(*listenPort) : 0;
                const int port = co_await _pickLoopbackPort(_mixedFallbackCount, _cachedMixedPort, connectAttemptId,
                                                            _mixedFallbackStart, QStringLiteral("mixed"), preferred);
                _mixedInboundPort = port;
                _cachedMixedPort = port;
                mixedPort = port;
                inbound["listen_port"] = port;
            }
        }

        Json data = Json::object();
        data["mode"] = connectionModeName(mode).toStdString();
        data["controllerPort"] = controllerPort;
        data["controllerChanged"] = controllerPort != _preferredControllerPort;
        data["mixedPort"] = mixedPort ? Json(*mixedPort) : Json(nullptr);
        // Measured against the default and not the configured port: with a default of 2080, a
        // configured 3000 that was free still counts as changed.
        data["mixedChanged"] = mixedPort && *mixedPort != _defaultMixedPort;
        data["tunInterfaceName"] = optionalText(_tunInterfaceName);
        data["tunAddress"] = optionalText(_tunAddress);
        data["connectAttemptId"] = connectAttemptId;
        DiagnosticLogService::instance().log(QStringLiteral("windows.config.runtime_ports"), data);

        const QString runtime = QString::fromUtf8(json::dumpCompact(document));
        // Set only after the text has been built. If serialising throws, the field is still empty,
        // which fits the unchanged configuration that is then returned.
        _controllerSecret = secret;
        co_return runtime;
    } catch (const std::exception &) {
        Json data = Json::object();
        data["mode"] = connectionModeName(mode).toStdString();
        data["error"] = exceptionText(std::current_exception()).toStdString();
        data["connectAttemptId"] = connectAttemptId;
        DiagnosticLogService::instance().log(QStringLiteral("windows.config.runtime_ports_failed"), data);
    }
    co_return configJson;
}

// Tries the cached port, then the preferred one, then the fallback range in rising order, and
// returns the first that can be bound. Nothing is reserved. Taking the preferred port is not
// logged; the other outcomes are.
QCoro::Task<int> VpnServiceWindows::_pickLoopbackPort(int fallbackCount, std::optional<int> cachedPort,
                                                      qint64 connectAttemptId, int fallbackStart, QString kind,
                                                      int preferredPort)
{
    // A cached port equal to the preferred one is left to the next test, which saves probing it
    // twice.
    if (cachedPort && *cachedPort != preferredPort && (co_await _isLoopbackPortFree(*cachedPort))) {
        DiagnosticLogService::instance().log(QStringLiteral("windows.port.cached"), portChoiceData(kind, preferredPort, *cachedPort, connectAttemptId));
        co_return *cachedPort;
    }
    if (co_await _isLoopbackPortFree(preferredPort))
        co_return preferredPort;
    // A start of 2081 with a count of 3 probes 2081, 2082 and 2083. A count of 0 skips the range.
    for (int i = 0; i < fallbackCount; ++i) {
        const int port = fallbackStart + i;
        if (co_await _isLoopbackPortFree(port)) {
            DiagnosticLogService::instance().log(QStringLiteral("windows.port.fallback"), portChoiceData(kind, preferredPort, port, connectAttemptId));
            co_return port;
        }
    }
    Json data = Json::object();
    data["kind"] = kind.toStdString();
    data["preferred"] = preferredPort;
    data["fallbackStart"] = fallbackStart;
    data["attempts"] = fallbackCount;
    data["connectAttemptId"] = connectAttemptId;
    DiagnosticLogService::instance().log(QStringLiteral("windows.port.no_fallback"), data);
    // The caller gets a port even when every candidate failed, so the result is a choice and not a
    // promise that the port is free.
    co_return preferredPort;
}

QCoro::Task<bool> VpnServiceWindows::_isLoopbackPortFree(int port)
{
    // Port 0 would be any port, not this one.
    if (port < 1 || port > 65535)
        co_return false;
    QTcpServer server;
    const bool free = server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port));
    // The probe must let go of the port, or the engine could not bind it.
    server.close();
    co_return free;
}

VpnServiceWindows::_RuntimeTunConfig VpnServiceWindows::_nextRuntimeTunConfig()
{
    // One clock reading feeds both the name and the address.
    const qint64 now = Clock::nowMicros();
    _RuntimeTunConfig tun;
    // Padded to four digits: 1234567 gives velinor-tun-4567 and 42 gives velinor-tun-0042. The
    // adapter pattern in the PowerShell scripts has to keep matching this form.
    tun.interfaceName = QStringLiteral("velinor-tun-%1").arg(floorMod(now, 10000), 4, 10, QLatin1Char('0'));
    tun.address = QStringLiteral("198.18.%1.1/30").arg(floorMod(now, 180) + 16);
    return tun;
}

// Maps each usable outbound's tag to "server:port", for example "vpn1:443". Entries without a tag,
// server or positive port are passed over, as are the urltest, direct and block types, whatever
// their letter case.
ProxyEndpointMap VpnServiceWindows::_proxyEndpointByOutboundFromConfig(const QString &configJson)
{
    ProxyEndpointMap endpoints;
    try {
        const std::optional<Json> document = json::parse(configJson.toUtf8());
        if (!document || !document->is_object())
            return {};
        const auto outbounds = document->find("outbounds");
        if (outbounds == document->end() || !outbounds->is_array())
            return {};
        for (const Json &outbound : *outbounds) {
            if (!outbound.is_object())
                continue;
            const QString tag = json::text(outbound.value("tag", Json()));
            if (tag.isEmpty())
                continue;
            const QString type = json::text(outbound.value("type", Json())).toLower();
            if (type == QLatin1String("urltest") || type == QLatin1String("direct") || type == QLatin1String("block"))
                continue;
            const QString server = json::text(outbound.value("server", Json()));
            // Both spellings are read. serverPort wins unless it is missing or null.
            Json portValue = outbound.value("serverPort", Json());
            if (portValue.is_null())
                portValue = outbound.value("server_port", Json());
            std::optional<qint64> port = integerOf(portValue);
            // Only a value that is not a JSON number is tried as decimal text, so "443" works too.
            // A number that integerOf refused stays without a port.
            if (!port && !portValue.is_number()) {
                bool isNumber = false;
                const qint64 parsed = json::text(portValue).toLongLong(&isNumber, 10);
                if (isNumber)
                    port = parsed;
            }
            if (!server.isEmpty() && port && *port > 0)
                endpoints.insert(tag, server + QLatin1Char(':') + QString::number(*port));
        }
    } catch (...) {
        // Entries gathered before the error are dropped too: the caller gets an empty map, not
        // half of one.
        return {};
    }
    return endpoints;
}

// Runs the engine's own check on the file and turns a std::exception into a result instead of
// passing it on. The generation and attempt numbers serve only the timeout log entry.
QCoro::Task<VpnServiceWindows::_SingBoxCheckResult>
VpnServiceWindows::_runSingBoxConfigCheck(QString configPath, qint64 connectAttemptId, qint64 generation,
                                          ConnectionMode mode)
{
    _SingBoxCheckResult result;
    try {
        const QString engine = _singBoxPath();
        BoundedProcessOptions options;
        options.program = engine;
        options.arguments = SingBoxEngine::checkArguments(configPath);
        options.environment = SingBoxEngine::environment();
        options.workingDirectory = SingBoxEngine::workingDirectory(engine);
        options.timeout = kSingBoxCheckTimeout;
        options.strictUtf8 = true;
        const ProcessResult run = co_await BoundedProcess::run(std::move(options));
        result.exitCode = run.exitCode;
        result.stdoutText = run.stdoutText;
        result.stderrText = run.stderrText;
    } catch (const BoundedProcessError &error) {
        // Whatever the process wrote before the failure is kept, so output() can still show it.
        const ProcessResult &partial = error.partial();
        result.stdoutText = partial.stdoutText;
        if (error.kind() == BoundedProcessError::Kind::timedOut) {
            // Killed at the limit; the connect goes on as if it had passed.
            result.stderrText = partial.stderrText;
            // No exit code is assigned on this path, so a caller has to look at this flag to tell
            // a timeout from a finished check.
            result.timedOut = true;
            Json data = Json::object();
            data["generation"] = generation;
            data["connectAttemptId"] = connectAttemptId;
            data["mode"] = connectionModeName(mode).toStdString();
            data["pid"] = partial.pid;
            data["timeoutMs"] = qint64(kSingBoxCheckTimeout.count());
            data["stdoutBytes"] = partial.stdoutText.size();
            data["stderrBytes"] = partial.stderrText.size();
            DiagnosticLogService::instance().log(QStringLiteral("windows.sing_box.check.timeout"), data);
        } else {
            // Marks a run that failed without a timeout. The engine's own error output, if there
            // is some, is preferred to the text of the exception.
            result.exitCode = -1;
            result.stderrText =
                partial.stderrText.isEmpty() ? QString::fromUtf8(error.what()) : partial.stderrText;
        }
    } catch (const std::exception &) {
        result.exitCode = -1;
        result.stderrText = exceptionText(std::current_exception());
    }
    co_return result;
}

// The time in microseconds keeps names apart, which matters because _writeConfigFile refuses a
// path that already exists. 1234567 gives velinor_singbox_1234567.json.
QString VpnServiceWindows::_newConfigFilePath()
{
    return AppPaths::join(_engineConfigDir(), kConfigFilePrefix + QStringLiteral("_%1.json").arg(Clock::nowMicros()));
}

void VpnServiceWindows::_writeConfigFile(const QString &path, const QString &text)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!AppPaths::ensureDir(folder))
        throw std::runtime_error("cannot create the engine configuration folder " + folder.toStdString());
    QFile file(path);
    // NewOnly fails on an existing file instead of overwriting it. Access for the owner alone is
    // asked for at creation, because the text can hold the controller secret.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw std::runtime_error("cannot create the engine configuration file " + path.toStdString() + ": "
                                 + file.errorString().toStdString());
    const QByteArray bytes = text.toUtf8();
    // write may only fill a buffer, so a full disk can first show in flush. A file cut short is
    // removed and not left for the engine to read.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // Copied before close and remove, which can replace the error text.
        const std::string error = file.errorString().toStdString();
        file.close();
        file.remove();
        throw std::runtime_error("cannot write the engine configuration file " + path.toStdString() + ": " + error);
    }
    file.close();
}

// Deletes every file with the prefix and the .json ending, whatever its age. It has to run before
// a new file is written, or after the engine no longer needs the current one.
void VpnServiceWindows::_cleanupConfigFiles()
{
    try {
        const QDir folder(_engineConfigDir());
        const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QString &name : names) {
            if (!name.startsWith(kConfigFilePrefix) || !name.endsWith(QLatin1String(".json")))
                continue;
            // The first file that cannot be deleted, for instance because it is still open, ends
            // the sweep without an error.
            if (!QFile::remove(folder.filePath(name)))
                return;
        }
    } catch (...) {
        // The next sweep takes what is left.
    }
}
