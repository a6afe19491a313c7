#include "support/fake_singbox.h"

#include "platform/process_rights.h"
#include "services/vpn_deployment.h"

#include <QFile>
#include <functional>

QString FakeSingBox::toolPath() { return QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-fake-singbox"); }

FakeSingBox::FakeSingBox()
{
    QFile::link(toolPath(), _dir.filePath(QStringLiteral("sing-box")));
    _oldRecord = qgetenv("VELINOR_FAKE_SINGBOX_RECORD");
    _oldScript = qgetenv("VELINOR_FAKE_SINGBOX_SCRIPT");
    qputenv("VELINOR_FAKE_SINGBOX_RECORD", QFile::encodeName(_dir.filePath(QStringLiteral("calls.jsonl"))));
    qputenv("VELINOR_FAKE_SINGBOX_SCRIPT", QFile::encodeName(_dir.filePath(QStringLiteral("script.json"))));
    script(Json::object());
}

FakeSingBox::~FakeSingBox()
{
    qputenv("VELINOR_FAKE_SINGBOX_RECORD", _oldRecord);
    qputenv("VELINOR_FAKE_SINGBOX_SCRIPT", _oldScript);
}

QString FakeSingBox::applicationPath() const { return _dir.filePath(QStringLiteral("velinor")); }

void FakeSingBox::go(const QString &name) const
{
    QFile file(goFile(name));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(file.fileName()));
}

void FakeSingBox::releaseAll() const
{
    QFile file(_dir.filePath(QStringLiteral("script.json")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const std::function<void(const Json &)> walk = [&walk](const Json &value) {
        if (!value.is_structured())
            return;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const bool goKey = value.is_object()
                && (it.key() == "goFile" || it.key() == "exitWhenFile" || it.key() == "whenFile");
            if (goKey && it->is_string())
                QFile(QString::fromStdString(it->get<std::string>())).open(QIODevice::WriteOnly);
            else
                walk(*it);
        }
    };
    walk(json::parse(file.readAll()).value_or(Json()));
}

void FakeSingBox::script(const Json &scenario)
{
    QFile file(_dir.filePath(QStringLiteral("script.json")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(json::dumpCompact(scenario));
    QFile::remove(_dir.filePath(QStringLiteral("script.json.runs")));
}

namespace {
// The JSON lines of a record file.
QList<Json> recordLines(const QString &path)
{
    QList<Json> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (auto value = json::parse(line))
            out << *value;
    }
    return out;
}
} // namespace

bool FakeSingBox::holdsPastStartup(qint64 pid)
{
    QFile file(QFile::decodeName(qgetenv("VELINOR_FAKE_SINGBOX_RECORD") + ".held"));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll().split('\n').contains(QByteArray::number(pid));
}

QList<Json> FakeSingBox::calls() const { return recordLines(_dir.filePath(QStringLiteral("calls.jsonl"))); }

QList<Json> FakeSingBox::calls(const QString &command) const
{
    QList<Json> out;
    for (const Json &call : calls())
        if (!call["args"].empty() && call["args"][0] == command.toStdString())
            out << call;
    return out;
}

QList<Json> FakeSingBox::controllerAnswers(const QString &path) const
{
    QList<Json> out;
    for (const Json &answer : recordLines(_dir.filePath(QStringLiteral("calls.jsonl.controller"))))
        if (path.isEmpty() || answer.value("path", std::string()) == path.toStdString())
            out << answer;
    return out;
}

bool isLiveProcess(qint64 pid)
{
    if (pid <= 0 || !process_rights::processExists(pid))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

FakeEngineBench::FakeEngineBench()
{
    // Port 0 and 1 are the engine's; 2 stays held, so no fallback is free.
    ports.release(controllerPort());
    ports.release(mixedPort());
    windows._preferredControllerPort = controllerPort();
    windows._controllerFallbackStart = ports.at(2);
    windows._controllerFallbackCount = 1;
    windows._defaultMixedPort = mixedPort();
    windows._mixedFallbackStart = ports.at(2);
    windows._mixedFallbackCount = 1;
    ports.release(documentMixedPort());
    _deploymentMixedPort = VpnDeployment::current().mixedInboundPort;
    _deploymentControllerPort = VpnDeployment::current().controllerPort;
    useOwnPortsInDeployment();
}

FakeEngineBench::~FakeEngineBench()
{
    VpnDeployment deployment = VpnDeployment::current();
    deployment.mixedInboundPort = _deploymentMixedPort;
    deployment.controllerPort = _deploymentControllerPort;
    VpnDeployment::setForTesting(deployment);
}

void FakeEngineBench::useOwnPortsInDeployment() const
{
    VpnDeployment deployment = VpnDeployment::current();
    deployment.mixedInboundPort = documentMixedPort();
    deployment.controllerPort = controllerPort();
    VpnDeployment::setForTesting(deployment);
}

QString FakeEngineBench::document(bool group, bool tun, const QString &logLevel) const
{
    auto vless = [](const char *tag, const char *server) {
        return Json{{"type", "vless"},
                    {"tag", tag},
                    {"server", server},
                    {"server_port", 443},
                    {"uuid", "3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f"},
                    {"tls", {{"enabled", true}, {"server_name", "www.example.com"}}}};
    };
    Json outbounds = Json::array();
    if (group) {
        outbounds.push_back({{"type", "urltest"},
                             {"tag", "proxy"},
                             {"outbounds", {"proxy_0", "proxy_1", "proxy_2"}},
                             {"url", "https://www.gstatic.com/generate_204"},
                             {"interval", "2m"}});
        outbounds.push_back(vless("proxy_0", "198.51.100.6"));
        outbounds.push_back(vless("proxy_1", "198.51.100.7"));
        outbounds.push_back(vless("proxy_2", "198.51.100.8"));
    } else {
        outbounds.push_back(vless("proxy", "203.0.113.10"));
    }
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    outbounds.push_back({{"type", "block"}, {"tag", "block"}});
    const Json inbound = tun ? Json{{"type", "tun"},
                                    {"tag", "tun-in"},
                                    {"interface_name", "sing-box-tun"},
                                    {"address", {"172.19.0.1/30"}},
                                    {"auto_route", true}}
                             : Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort()}};
    const Json document = {
        {"log", {{"level", logLevel.toStdString()}, {"timestamp", false}}},
        {"dns",
         {{"servers", {{{"tag", "proxy-dns"}, {"type", "https"}, {"server", "9.9.9.9"}, {"detour", "proxy"}},
                       {{"tag", "direct-dns"}, {"type", "local"}}}},
          {"final", "proxy-dns"}}},
        {"inbounds", {inbound}},
        {"outbounds", outbounds},
        {"route",
         {{"rules", {{{"ip_cidr", {"127.0.0.1/32"}}, {"outbound", "direct"}}}},
          {"final", "proxy"},
          {"default_domain_resolver", {{"server", "direct-dns"}}}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", QStringLiteral("127.0.0.1:%1").arg(controllerPort()).toStdString()}, {"secret", ""}}}}}};
    return QString::fromUtf8(json::dumpCompact(document));
}
