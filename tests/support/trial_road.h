// The local trial's road in tests: the stand-alone trial backend
// (velinor-fake-backend) in a process of its own, and a window on the
// application's router signed in there with the one-time code.
#pragma once

#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

class QAbstractButton;
class QLabel;
class VpnScreen;

struct TrialBackendProcess {
    QTemporaryDir dir;
    QProcess process;
    int port = 0;
    int checkPort = 0; // plain HTTP, answers /generate_204

    // Starts it on free loopback ports with `arguments` added (e.g.
    // "--serve FILE"), waits for its "listening" and "checks" lines and
    // points the backend routes at it; false when the lines did not come.
    bool start(const QStringList &arguments = {});
    ~TrialBackendProcess();
};

// The application's router view in a window of its own, 1180 x 760.
struct TrialHomeWindow {
    QWidget window;
    QPointer<VpnScreen> screen;
    QLabel *title = nullptr;           // "home-status-title"
    QAbstractButton *control = nullptr; // "home-connect-control"

    // Signs in with the trial's one-time code and waits for the home screen
    // with its user loaded and the disconnected title. Fails the running test
    // (check QTest::currentTestFailed) when it does not get there.
    void signInWithCode();
};
