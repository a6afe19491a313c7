#include "support/in_process_fakes.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/fake_powershell.h"
#include "support/fake_singbox.h"
#include "support/tools/powershell/state_mode.h"
#include "support/tools/velinor-fake-singbox/config_check.h"
#include "support/tools/velinor-fake-singbox/host_port.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using RawJson = nlohmann::json;

// Writes one line per call. powershell() counts these newlines to tell which answer is next, so a
// record must not contain a line break. An empty path or a file that does not open is passed over.
void appendRecord(const QString &path, const QByteArray &line)
{
    QFile file(path);
    if (!path.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

// `ok` tells a file that could not be opened from an empty one, as both give no bytes.
QByteArray readAll(const QString &path, bool *ok = nullptr)
{
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    if (ok)
        *ok = opened;
    return opened ? file.readAll() : QByteArray();
}

RawJson parseRaw(const QByteArray &bytes)
{
    // Parses without exceptions: bad or empty text gives a discarded value, which callers catch
    // with is_object().
    return RawJson::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

QString envValue(const ProgramStandIn::Launch &launch, const char *name)
{
    const QString key = QString::fromLatin1(name);
    // A variable set for the launch wins even when it is empty. One set nowhere gives a null
    // string, which the call record keeps apart from an empty one.
    return launch.environment.contains(key) ? launch.environment.value(key) : qEnvironmentVariable(name);
}

// The engine's answer to a start that fails at once (a bad document).
QByteArray fatalLine(const std::string &text) { return "FATAL[0000] " + QByteArray::fromStdString(text) + '\n'; }

// Takes the next run number, as the program counts runs.
int nextRunIndex(const QString &scriptPath)
{
    // The count lives in a file beside the script. A missing file reads as 0, and one holding 2
    // returns 2 and is rewritten as 3.
    const QString path = scriptPath + QStringLiteral(".runs");
    const int index = readAll(path).trimmed().toInt();
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::number(index + 1));
    return index;
}

std::string stringOr(const RawJson &object, const char *key, const std::string &fallback = {})
{
    const auto found = object.find(key);
    // A value of another type also gives the fallback, where the JSON library's own value() would
    // throw.
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

void respond(QTcpSocket *socket, int status, const QByteArray &body, const QByteArray &contentType = "application/json")
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + (status < 400 ? " OK" : " Error")
                  + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size())
                  + "\r\nConnection: close\r\n\r\n" + body);
    // Closes once the pending bytes are written, so the whole body still goes out.
    socket->disconnectFromHost();
}

// One run of the engine, living as a child of its stand-in.
class EngineRun : public QObject {
public:
    EngineRun(ProgramStandIn *standIn, RawJson config, RawJson run)
        : QObject(standIn), _standIn(standIn), _config(std::move(config)), _run(std::move(run))
    {
        const RawJson log = _config.value("log", RawJson::object());
        if (log.is_object()) {
            _logDisabled = log.value("disabled", false);
            _level = levelOf(stringOr(log, "level", "info"));
        }
        // Ends come from the event loop, as a process's do.
        // With "closeOnTerm" one that ignores the request still lets go of its
        // ports at once: only its exit is late.
        connect(standIn, &ProgramStandIn::terminateRequested, this, [this] {
            if (!_run.value("ignoreTerm", false))
                QTimer::singleShot(0, this, [this] { _standIn->end(0); });
            else if (_run.value("closeOnTerm", false))
                _servers.clear();
        });
        // Frees the ports as soon as the run ends, however it ended, so that a following run can
        // bind them before this object is deleted.
        connect(standIn, &ProgramStandIn::finished, this, [this] { _servers.clear(); });
    }

    // Binds and starts what the document asks; a failed bind ends the run as the engine's fatal error.
    void start()
    {
        // Delays count from here, before anything is bound. Even a line with no delay waits for
        // the event loop, so it comes after the start messages below.
        scheduleScript();
        for (const RawJson &inbound : _config.value("inbounds", RawJson::array())) {
            const std::string type = stringOr(inbound, "type");
            const QString tag = QString::fromStdString(stringOr(inbound, "tag", type));
            // A tun inbound is only reported as started, and no device is made. Types other than
            // tun and mixed are skipped without a message.
            if (type == "tun") {
                logLine(2, QStringLiteral("inbound/tun[%1]: started at %2")
                               .arg(tag, QString::fromStdString(stringOr(inbound, "interface_name", "tun0"))));
                continue;
            }
            if (type != "mixed")
                continue;
            const QString listen = QString::fromStdString(stringOr(inbound, "listen", "127.0.0.1"));
            const int port = inbound.value("listen_port", 0);
            QTcpServer *server = listenOn(listen, port);
            // Ports bound earlier in the loop are let go by the `finished` handler when fatal()
            // ends the run.
            if (!server)
                return fatal(QStringLiteral("start service: start inbound/mixed[%1]: listen tcp %2:%3: bind: address already in use")
                                 .arg(tag, listen)
                                 .arg(port));
            // The port accepts connections but carries no traffic: each one is dropped at once.
            // deleteLater is connected before abort(), which emits `disconnected` itself.
            connect(server, &QTcpServer::newConnection, server, [server] {
                while (QTcpSocket *socket = server->nextPendingConnection()) {
                    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                    socket->abort();
                }
            });
            // Reports the port really bound, which differs from the document's when that asks for
            // port 0.
            logLine(2, QStringLiteral("inbound/mixed[%1]: tcp server started at %2:%3").arg(tag, listen).arg(server->serverPort()));
        }
        const RawJson experimental = _config.value("experimental", RawJson::object());
        const RawJson api = experimental.is_object() ? experimental.value("clash_api", RawJson()) : RawJson();
        // With "listenController" false the run still reports that it started, but nothing answers
        // at the controller's address.
        if (api.is_object() && _run.value("listenController", true)) {
            const QString address = QString::fromStdString(stringOr(api, "external_controller"));
            QString host;
            int port = 0;
            if (fake_singbox::splitHostPort(address, host, port)) {
                QTcpServer *server = listenOn(host, port);
                if (!server)
                    return fatal(QStringLiteral("start service: start clash-api: listen tcp %1: bind: address already in use").arg(address));
                connect(server, &QTcpServer::newConnection, server, [this, server] { acceptController(server); });
                logLine(2, QStringLiteral("clash-api: restful api listening at ") + address);
            }
        }
        // Written last, so this line means that every bind above succeeded.
        logLine(2, QStringLiteral("sing-box started (0.00s)"));
    }

private:
    static int levelOf(const std::string &name)
    {
        const char *names[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
        for (int i = 0; i < 7; ++i)
            if (name == names[i])
                return i;
        // An unknown name counts as info. The index is the rank: with "warn" (3), an INFO line (2)
        // is dropped and an ERROR line (4) is written.
        return 2;
    }

    void logLine(int level, const QString &text)
    {
        static const char *const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
        if (_logDisabled || level < _level)
            return;
        _standIn->write(QProcess::StandardError, QByteArray(names[level]) + "[0000] " + text.toUtf8() + '\n');
    }

    void fatal(const QString &text)
    {
        // Does not go through logLine(), so a fatal error is written even when the document turns
        // logging off.
        _standIn->write(QProcess::StandardError, fatalLine(text.toStdString()));
        _standIn->end(1);
    }

    QTcpServer *listenOn(const QString &host, int port)
    {
        auto server = std::make_unique<QTcpServer>();
        // QHostAddress reads numeric addresses and does not resolve names, so "localhost" is
        // translated first.
        const QHostAddress address(host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host);
        if (!server->listen(address, quint16(port)))
            return nullptr;
        // The server belongs to `_servers`; the pointer returned is good until that list is
        // cleared. The list holds pointers, so its growth does not move servers already handed
        // out.
        _servers.push_back(std::move(server));
        return _servers.back().get();
    }

    void scheduleScript()
    {
        for (const RawJson &line : _run.value("lines", RawJson::array())) {
            if (!line.is_object())
                continue;
            const auto channel = line.value("stream", std::string("stderr")) == "stdout" ? QProcess::StandardOutput
                                                                                         : QProcess::StandardError;
            // "base64" wins over "text" and allows bytes that JSON text cannot hold. No newline is
            // added, so the scenario has to include its own.
            const QByteArray bytes = line.contains("base64")
                ? QByteArray::fromBase64(QByteArray::fromStdString(line.value("base64", std::string())))
                : QByteArray::fromStdString(line.value("text", std::string()));
            // Writes at least once. A line with "repeat" 3 and "afterMs" 50 is written three times
            // in a row, 50 ms after the start.
            const int repeat = std::max(1, line.value("repeat", 1));
            QTimer::singleShot(line.value("afterMs", 0), this, [this, channel, bytes, repeat] {
                for (int i = 0; i < repeat; ++i)
                    _standIn->write(channel, bytes);
            });
        }
        // The key's presence is what counts: 0 ends the run on the next turn of the event loop,
        // while "exitCode" alone ends nothing.
        if (_run.contains("exitAfterMs")) {
            const int code = _run.value("exitCode", 0);
            QTimer::singleShot(_run.value("exitAfterMs", 0), this, [this, code] { _standIn->end(code); });
        }
    }

    void acceptController(QTcpServer *server)
    {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            // A request head may arrive in pieces, so they are gathered in a buffer that lives as
            // long as the handler.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Bytes after the head, such as a request body, must not set off a second answer
                // on this socket.
                disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
                answer(socket, buffer->left(end));
            });
        }
    }

    RawJson outboundByTag(const std::string &tag) const
    {
        // Returns a copy of the first outbound with this tag, or null when there is none.
        for (const RawJson &outbound : _config.value("outbounds", RawJson::array()))
            if (stringOr(outbound, "tag") == tag)
                return outbound;
        return RawJson();
    }

    // Scripted paths come first and match whatever the method. After them only GET is answered,
    // from fixed replies and the document's outbounds.
    void answer(QTcpSocket *socket, const QByteArray &head)
    {
        const QList<QByteArray> requestLine = head.left(head.indexOf('\n')).trimmed().split(' ');
        if (requestLine.size() != 3)
            return respond(socket, 400, R"({"message":"Body invalid"})");
        // Going through QUrl drops the query and decodes the path, so "/proxies/a%20b?x=1" is
        // looked up as "/proxies/a b".
        const QUrl url(QStringLiteral("http://controller") + QString::fromLatin1(requestLine[1]));
        const std::string path = url.path(QUrl::FullyDecoded).toStdString();
        if (const RawJson scripted = _run.value("controller", RawJson::object()); scripted.is_object() && scripted.contains(path)) {
            const RawJson &given = scripted[path];
            // Sends the head of a chunked answer and no chunk, and leaves the connection open, so
            // the client goes on waiting for a body.
            if (given.value("silent", false)) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
                return;
            }
            // A string is sent as it stands and any other JSON is serialized. A missing body is
            // sent empty.
            const RawJson body = given.value("body", RawJson(""));
            return respond(socket, given.value("status", 200),
                           QByteArray::fromStdString(body.is_string() ? body.get<std::string>() : body.dump()),
                           QByteArray::fromStdString(given.value("contentType", std::string("application/json"))));
        }
        if (requestLine[0] != "GET")
            return respond(socket, 404, R"({"message":"Resource not found"})");
        if (path == "/configs")
            return respond(socket, 200, R"({"port":0,"mode":"rule","mode-list":["rule"],"tun":null})");
        if (path == "/traffic") {
            // The chunk size is in hexadecimal: this line has 18 bytes, so "12" is sent. No
            // closing chunk follows, so the stream stays open after one reading.
            const QByteArray line = "{\"up\":0,\"down\":0}\n";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                          + QByteArray::number(line.size(), 16) + "\r\n" + line + "\r\n");
            return;
        }
        if (path == "/connections")
            return respond(socket, 200, R"({"downloadTotal":0,"uploadTotal":0,"connections":[],"memory":0})");
        if (path.rfind("/proxies/", 0) == 0) {
            // "/proxies/" has 9 characters, so "/proxies/auto" asks for the outbound "auto".
            const RawJson outbound = outboundByTag(path.substr(9));
            if (outbound.is_null())
                return respond(socket, 404, R"({"message":"Resource not found"})");
            RawJson info = {{"name", stringOr(outbound, "tag")}, {"udp", true}, {"history", RawJson::array()}};
            const std::string type = stringOr(outbound, "type");
            // A group lists its members and reports the first as the one in use. Any other type is
            // only put in upper case, as "vless" to "VLESS".
            if (type == "urltest" || type == "selector") {
                info["type"] = type == "urltest" ? "URLTest" : "Selector";
                info["all"] = outbound.value("outbounds", RawJson::array());
                if (!info["all"].empty())
                    info["now"] = info["all"][0];
            } else {
                info["type"] = QString::fromStdString(type).toUpper().toStdString();
            }
            // The scenario's choice replaces the first member, and is added to an outbound that is
            // not a group too.
            if (_run.contains("now"))
                info["now"] = _run["now"];
            return respond(socket, 200, QByteArray::fromStdString(info.dump()));
        }
        respond(socket, 404, R"({"message":"Resource not found"})");
    }

    ProgramStandIn *_standIn;
    RawJson _config;
    RawJson _run;
    bool _logDisabled = false;
    int _level = 2;
    // Owns every listening socket of the run, so clearing it closes the ports.
    std::vector<std::unique_ptr<QTcpServer>> _servers;
};

// The document the engine is given, or nothing when it cannot be read or
// fails the check: the run has then ended as the engine's does.
std::optional<QByteArray> readDocument(ProgramStandIn *raw, const QString &configPath)
{
    bool ok = false;
    const QByteArray text = readAll(configPath, &ok);
    const std::string path = configPath.toStdString();
    std::optional<std::string> error;
    if (!ok)
        error = "read config at " + path + ": open " + path + ": no such file or directory";
    else
        error = fake_singbox::checkConfigText(text.toStdString(), path);
    if (!error)
        return text;
    // The run is ended here, so a caller that gets nothing back must not end it again.
    raw->write(QProcess::StandardError, fatalLine(*error));
    raw->end(1);
    return std::nullopt;
}

// What a scenario asks that only the program does.
bool heldOnFile(const RawJson &object)
{
    // True for a step that waits on a file, which makes engine() decline the launch. A missing
    // scenario is null and so does not count.
    if (!object.is_object())
        return false;
    if (object.contains("goFile") || object.contains("exitWhenFile"))
        return true;
    for (const RawJson &line : object.value("lines", RawJson::array()))
        if (line.is_object() && line.contains("whenFile"))
            return true;
    return false;
}

} // namespace

InProcessFakes::InProcessFakes(const FakeSingBox &engine, const FakePowerShell &powershell)
    : _engine(engine), _powershell(powershell)
{
    // The factory holds `this`, so the object must stay where it is until the destructor takes the
    // factory out again.
    ProgramStandIn::setFactoryForTesting([this](const ProgramStandIn::Launch &launch) { return standInFor(launch); });
}

InProcessFakes::~InProcessFakes() { ProgramStandIn::setFactoryForTesting({}); }

bool InProcessFakes::isLive(qint64 pid) const
{
    if (pid >= kFirstPid) {
        const QPointer<ProgramStandIn> standIn = _engines.value(pid);
        return standIn && standIn->isRunning();
    }
    return isLiveProcess(pid);
}

void InProcessFakes::end(qint64 pid, bool crash)
{
    if (pid < kFirstPid) {
        ::kill(pid_t(pid), crash ? SIGKILL : SIGTERM);
        return;
    }
    // As a signal's effect, seen from the event loop.
    if (const QPointer<ProgramStandIn> standIn = _engines.value(pid)) {
        QTimer::singleShot(0, standIn, [standIn, crash] {
            if (crash)
                standIn->kill();
            else
                standIn->terminate();
        });
    }
}

std::unique_ptr<ProgramStandIn> InProcessFakes::standInFor(const ProgramStandIn::Launch &launch)
{
    if (!_enabled)
        return nullptr;
    // The engine is known by its absolute path inside the fake's folder, so a relative launch path
    // matches too. The PowerShell path has to match as written.
    if (QFileInfo(launch.program).absoluteFilePath() == QDir(_engine.folder()).filePath(QStringLiteral("sing-box")))
        return engine(launch);
    if (launch.program == FakePowerShell::toolPath())
        return powershell(launch);
    return nullptr;
}

std::unique_ptr<ProgramStandIn> InProcessFakes::engine(const ProgramStandIn::Launch &launch)
{
    const QStringList &args = launch.arguments;
    if (args.size() < 3 || args[1] != QLatin1String("-c") || (args[0] != QLatin1String("check") && args[0] != QLatin1String("run")))
        return nullptr;
    const QString scriptPath = envValue(launch, "VELINOR_FAKE_SINGBOX_SCRIPT");
    RawJson script = parseRaw(readAll(scriptPath));
    // Without a readable script the defaults apply: a check validates the document and a run
    // starts with nothing scripted.
    if (!script.is_object())
        script = RawJson::object();
    const bool check = args[0] == QLatin1String("check");
    RawJson run = RawJson::object();
    if (check) {
        if (heldOnFile(script.value("check", RawJson())))
            return nullptr;
    } else if (const RawJson runs = script.value("runs", RawJson()); runs.is_array() && !runs.empty()) {
        // All runs are examined before a number is taken. If one of them waits on a file, the
        // whole scenario goes to the program, so the two sides do not share out the run numbers
        // between them.
        for (const RawJson &each : runs)
            if (heldOnFile(each))
                return nullptr;
        // The last entry repeats: with three runs, index 5 becomes min(5, 2) = 2.
        run = runs[std::min(size_t(nextRunIndex(scriptPath)), runs.size() - 1)];
        if (!run.is_object())
            run = RawJson::object();
    }

    const qint64 pid = _nextPid++;
    RawJson call = {{"args", RawJson::array()}, {"cwd", launch.workingDirectory.toStdString()}, {"env", RawJson::object()}, {"pid", pid}};
    for (const QString &arg : args)
        call["args"].push_back(arg.toStdString());
    // These switches are always listed in the record, with null for one that is unset, so a test
    // can tell unset from empty.
    for (const char *name : {"ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS", "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS",
                             "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"}) {
        const QString value = envValue(launch, name);
        call["env"][name] = value.isNull() ? RawJson(nullptr) : RawJson(value.toStdString());
    }
    appendRecord(envValue(launch, "VELINOR_FAKE_SINGBOX_RECORD"), QByteArray::fromStdString(call.dump()));

    auto standIn = std::make_unique<ProgramStandIn>(pid);
    ProgramStandIn *raw = standIn.get();
    const QString configPath = args[2];
    if (check) {
        const RawJson given = script.value("check", RawJson());
        auto answer = [raw, given, configPath] {
            // A scripted answer is given without reading the document. Otherwise readDocument()
            // ends a failed check with 1, and only a document that passes reaches the end with 0.
            if (given.is_object()) {
                raw->write(QProcess::StandardOutput, QByteArray::fromStdString(given.value("stdout", std::string())));
                raw->write(QProcess::StandardError, QByteArray::fromStdString(given.value("stderr", std::string())));
                return raw->end(given.value("exitCode", 0));
            }
            if (readDocument(raw, configPath))
                raw->end(0);
        };
        auto *timer = new QTimer(raw);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, raw, answer);
        if (const int delay = given.is_object() ? given.value("delayMs", 0) : 0; delay > 0)
            Clock::start(*timer, std::chrono::milliseconds(delay));
        else
            timer->start(given.is_object() ? given.value("sleepMs", 0) : 0);
        return standIn;
    }

    // Entered for runs only, after the check has returned, so isLive() and end() find engines by
    // this number.
    _engines.insert(pid, raw);
    if (run.value("startupFault", false))
        _startupFaults.insert(pid);
    // The callback is looked up when the request comes, so a test may set it after the launch.
    QObject::connect(raw, &ProgramStandIn::terminateRequested, raw, [this, pid] {
        if (onTerminate)
            onTerminate(pid);
    });
    // Asked to stop while it still starts, it ends as the program would.
    auto *starting = new QObject(raw);
    // `starting` is the context of this handler, so deleting it removes the handler. From then on
    // EngineRun answers the request, and the two do not both act on it.
    QObject::connect(raw, &ProgramStandIn::terminateRequested, starting, [raw, run] {
        if (!run.value("ignoreTerm", false))
            QTimer::singleShot(0, raw, [raw] { raw->end(0); });
    });
    afterJitter(raw, [raw, run, configPath, starting] {
        delete starting;
        // The run may have been ended while it waited for its jitter, and must then not bind any
        // ports.
        if (!raw->isRunning())
            return;
        if (const std::optional<QByteArray> text = readDocument(raw, configPath))
            (new EngineRun(raw, parseRaw(*text), run))->start();
    });
    return standIn;
}

std::unique_ptr<ProgramStandIn> InProcessFakes::powershell(const ProgramStandIn::Launch &launch)
{
    const QString statePath = envValue(launch, "FAKE_POWERSHELL_STATE");
    const QString script = decodeEncodedCommand(launch.arguments);
    const std::optional<QString> name = stateScriptName(script);
    // State mode needs a state file that exists and a script whose name is recognised. Otherwise
    // the answer comes from the scenario file.
    const bool stateMode = !statePath.isEmpty() && QFile::exists(statePath) && name;
    // The scenario's answer, taken in turn as the program takes it.
    Json scenario = Json::object();
    Json behaviour;
    if (stateMode) {
        // A script given a behaviour (a delay, an answer) runs as the program,
        // unless the delay is a product delay.
        const Json state = json::parse(readAll(statePath)).value_or(Json::object());
        if (state.is_object() && state.value("scripts", Json::object()).contains(name->toStdString())) {
            behaviour = state["scripts"][name->toStdString()];
            // Declined before anything is recorded or counted here.
            if (!behaviour.is_object() || !behaviour.contains("productDelayMs"))
                return nullptr;
        }
    } else {
        scenario = json::parse(readAll(envValue(launch, "FAKE_POWERSHELL_SCENARIO"))).value_or(Json::object());
        if (!scenario.is_object())
            scenario = Json::object();
        if (const Json answers = scenario.value("answers", Json()); answers.is_array() && !answers.empty()) {
            // The record's lines are the calls made so far, so they must be counted before this
            // call is appended. With two answers and three earlier calls, min(3, 1) = 1 picks the
            // last one again.
            const qsizetype earlier = readAll(envValue(launch, "FAKE_POWERSHELL_RECORD")).count('\n');
            const Json pick = answers.at(std::min<size_t>(size_t(earlier), answers.size() - 1));
            scenario = pick.is_object() ? pick : Json::object();
        }
        // A scenario that sleeps or hangs is left to the program.
        if (scenario.value("sleepMs", 0) > 0 || scenario.value("hangMs", 0) > 0)
            return nullptr;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The launch's own variables replace those of the test process. Of the result, only names
    // starting with VELINOR_ go into the record.
    for (auto it = launch.environment.constBegin(); it != launch.environment.constEnd(); ++it)
        env.insert(it.key(), it.value());
    Json call = Json::object();
    call["args"] = json::fromStringList(launch.arguments);
    call["script"] = script.toStdString();
    Json vars = Json::object();
    for (const QString &key : env.keys())
        if (key.startsWith(QLatin1String("VELINOR_")))
            vars[key.toStdString()] = env.value(key).toStdString();
    call["env"] = vars;
    appendRecord(env.value(QStringLiteral("FAKE_POWERSHELL_RECORD")), json::dumpCompact(call));

    auto standIn = std::make_unique<ProgramStandIn>(_nextPid++);
    ProgramStandIn *raw = standIn.get();
    if (!stateMode) {
        QTimer::singleShot(0, raw, [raw, scenario] {
            QByteArray out = QByteArray::fromStdString(scenario.value("stdout", std::string()));
            // "stdoutBase64" replaces "stdout" when both are given.
            if (scenario.contains("stdoutBase64"))
                out = QByteArray::fromBase64(QByteArray::fromStdString(scenario.value("stdoutBase64", std::string())));
            raw->write(QProcess::StandardOutput, out);
            raw->write(QProcess::StandardError, QByteArray::fromStdString(scenario.value("stderr", std::string())));
            raw->end(scenario.value("exitCode", 0));
        });
        return standIn;
    }
    // It acts when it runs: one ended at its limit before then changed nothing.
    ++_powershellRunning;
    // Counted per name until `finished`, whether the script acted or was stopped. letAct() relies
    // on it to see whether a script is still under way.
    ++_runningScripts[*name];
    QObject::connect(raw, &ProgramStandIn::finished, raw, [this, script = *name] {
        --_powershellRunning;
        --_runningScripts[script];
    });
    // Called once the counts include this script and before it is scheduled to act, so the
    // callback can still change the state file that the script will read.
    if (onScriptStart)
        onScriptStart(*name);
    auto act = [this, raw, statePath, name = *name, env, behaviour] {
        if (!raw->isRunning())  // it acts once
            return;
        // Read when the script acts and not at launch, so it sees what other scripts changed in
        // the meantime.
        std::optional<Json> state = json::parse(readAll(statePath));
        if (!state || !state->is_object())
            state = Json::object();
        StateAnswer answer;
        // A given output stands in for the script's work, and the state is then not acted on. A
        // given exit code applies in both cases.
        if (behaviour.is_object() && (behaviour.contains("stdout") || behaviour.contains("stderr"))) {
            answer.stdoutBytes = QByteArray::fromStdString(behaviour.value("stdout", std::string()));
            answer.stderrBytes = QByteArray::fromStdString(behaviour.value("stderr", std::string()));
        } else {
            answer = actInStateMode(name, *state, env);
        }
        if (behaviour.is_object() && behaviour.contains("exitCode"))
            answer.exitCode = behaviour.value("exitCode", 0);
        // Takes the behaviour out of the state about to be saved, so the next launch of this
        // script acts normally.
        if (behaviour.is_object() && behaviour.value("once", false) && state->contains("scripts")
            && (*state)["scripts"].is_object())
            (*state)["scripts"].erase(name.toStdString());
        // Replaced whole, as the program does; nothing else writes it meanwhile.
        const QString next = statePath + QStringLiteral(".next");
        QFile file(next);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(json::dumpPretty(*state));
            file.close();
            // The rename puts the finished file in place in one step, so a reader does not meet a
            // half-written state. It comes before the output, so whoever reacts to the script's
            // end finds the new state on disk.
            std::rename(QFile::encodeName(next).constData(), QFile::encodeName(statePath).constData());
        }
        raw->write(QProcess::StandardOutput, answer.stdoutBytes);
        raw->write(QProcess::StandardError, answer.stderrBytes);
        raw->end(answer.exitCode);
        // Walks backwards because takeAt() shifts the later entries. Scripts held until this one
        // acted now act on the next turn, without waiting out the rest of their delay.
        for (qsizetype i = _held.size() - 1; i >= 0; --i) {
            if (_held[i].after != name || _held[i].timer.isNull())
                continue;
            if (QTimer *waiting = _held.takeAt(i).timer)
                waiting->start(0);
        }
    };
    if (const int delay = behaviour.is_object() ? behaviour.value("productDelayMs", 0) : 0; delay > 0) {
        auto *timer = new QTimer(raw);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, raw, act);
        Clock::start(*timer, std::chrono::milliseconds(delay));
        // The delay still runs, so a held script acts at its end even if the awaited one does not
        // come. The entry stays in the list then and its timer may be started again, which the
        // isRunning() check in `act` absorbs.
        if (const std::string after = behaviour.value("actsAfter", std::string()); !after.empty())
            _held.append({*name, QString::fromStdString(after), timer});
    } else {
        afterJitter(raw, act);
    }
    return standIn;
}

void InProcessFakes::letAct(const QString &script)
{
    for (qsizetype i = _held.size() - 1; i >= 0; --i) {
        // An entry whose awaited script is still running stays held, since that script starts it
        // once it has acted.
        if (_held[i].script != script || _runningScripts.value(_held[i].after) > 0)
            continue;
        if (QTimer *waiting = _held.takeAt(i).timer)
            waiting->start(0);
    }
}

// Runs the action on a later turn of the event loop, and not at all if `context` is deleted first.
// `jitter` is asked once per call, and without one, or with a delay of zero or less, the next turn
// is used. A positive delay runs on the product clock.
void InProcessFakes::afterJitter(QObject *context, std::function<void()> action) const
{
    const std::chrono::milliseconds delay = jitter ? jitter() : std::chrono::milliseconds(0);
    if (delay.count() <= 0) {
        QTimer::singleShot(0, context, std::move(action));
        return;
    }
    auto *timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, std::move(action));
    Clock::start(*timer, delay);
}
