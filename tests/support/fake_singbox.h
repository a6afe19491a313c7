// The fake engine as "sing-box" in a tool folder of its own, with its call
// record and scenario; and a Windows backend that finds it there and gives
// its controller and mixed inbound loopback ports of their own.
#pragma once

#include "core/json.h"
#include "services/vpn_service_windows.h"
#include "support/held_ports.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

class FakeSingBox {
public:
    FakeSingBox();
    ~FakeSingBox();
    FakeSingBox(const FakeSingBox &) = delete;
    FakeSingBox &operator=(const FakeSingBox &) = delete;

    // "<folder>/velinor": the executable path a backend is given to find the engine.
    QString applicationPath() const;
    QString folder() const { return _dir.path(); }
    // Writes the scenario (see tools/velinor-fake-singbox/main.cpp) and
    // starts counting runs afresh.
    void script(const Json &scenario);
    // Every recorded call: {"args", "cwd", "env", "pid"}; or only those of
    // one command ("check", "run").
    QList<Json> calls() const;
    QList<Json> calls(const QString &command) const;
    // The controller's answers written so far: {"method", "path", "status"};
    // or only those to one path.
    QList<Json> controllerAnswers(const QString &path = QString()) const;
    static QString toolPath();
    // A file in the engine's folder for a scenario's "goFile" or
    // "exitWhenFile"; go() creates it and lets the held engine on.
    QString goFile(const QString &name) const { return _dir.filePath(name + QStringLiteral(".go")); }
    void go(const QString &name) const;
    // Creates every file the scenario holds a run or a line for (a test
    // that ends early lets everything go).
    void releaseAll() const;
    // Whether the engine with this pid, run by the fake now installed, is one
    // held past the client's start-up limit: it never opens its controller,
    // never ends by itself, prints no fatal line and has written its lines.
    static bool holdsPastStartup(qint64 pid);

private:
    QTemporaryDir _dir;
    QByteArray _oldRecord;
    QByteArray _oldScript;
};

// A process that runs (is neither gone nor a zombie waiting to be reaped).
bool isLiveProcess(qint64 pid);

// A backend on the fake engine. The controller's and the mixed inbound's
// ports are held for it and released only for its engine. While it lives the
// deployment's engine ports are ports of its own too, so that the documents
// the client builds never ask for the product's fixed ports.
struct FakeEngineBench {
    FakeSingBox engine;
    HeldPorts ports{4};
    VpnServiceWindows windows{engine.applicationPath()};

    FakeEngineBench();
    ~FakeEngineBench();
    int controllerPort() const { return ports.at(0); }
    int mixedPort() const { return ports.at(1); }
    // The port the generated documents ask for in place of the product's
    // fixed mixed inbound (released, for an engine the held one is taken from).
    int documentMixedPort() const { return ports.at(3); }

    // An engine document: a mixed inbound on mixedPort() (proxy and
    // systemProxy) or a TUN inbound, the outbound "proxy" (with `group` a
    // latency-tested group of the members proxy_0..proxy_2 on
    // 198.51.100.6..8:443), "direct" and "block", the controller. `logLevel`
    // is the engine's log level.
    QString document(bool group = false, bool tun = false, const QString &logLevel = QStringLiteral("warn")) const;

private:
    void useOwnPortsInDeployment() const;
    int _deploymentMixedPort = 0;
    int _deploymentControllerPort = 0;
};
