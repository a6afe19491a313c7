// Memory through navigation on the user's path: the client's own start-up and
// window on the platform it is given (bench/navigation_memory.sh runs it on
// xcb under Xvfb, with a real keyring), signed in on the trial backend with
// the one-time code, optionally connected through the engine beside this
// program, then clicked between home and one sidebar entry. After the warm-up
// trips it prints the live heap's growth a trip (every arena, after
// malloc_trim(0)) as the interquartile mean of the measured trips' changes.
//   navigation_memory_window --backend PATH --route /routing|/profile
//                            [--connected] [--trips N] [--warmup N] [--screenshot PNG]
#include "app/app_context.h"
#include "app/bundled_assets.h"
#include "app/startup.h"
#include "core/async_tasks.h"
#include "core/router.h"
#include "platform/xray_process_core.h"
#include "screens/auth/login_screen.h"
#include "screens/profile/profile_screen.h"
#include "screens/routing/routing_screen.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/fallback_route_client.h"
#include "services/routing_service.h"
#include "services/vpn_deployment.h"
#include "vardel_vless_platform_interface/src/native_channels.h"
#include "widgets/main_shell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

namespace {

// Drives the client's own window with simulated clicks and reads malloc's in-use total after every
// measured round trip. main points the client at a Backend before it creates the AppContext, runs
// the start-up, signs in, connects if asked, and warms up before the first reading. The steps
// advance through waitFor, which keeps the event loop running until a condition holds, and widgets
// are looked up afresh because navigation replaces the shell. A step that does not happen ends
// here with exit code 2, apart from the 0 or 1 by which main reports the growth.
[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "navigation_memory_window: %s\n", qPrintable(what));
    std::fflush(stderr);
    std::_Exit(2);
}

// "in use bytes" of every arena and of mmapped chunks as malloc_stats() prints
// them, after the allocator has given back what it can.
qint64 liveHeapBytes()
{
    malloc_trim(0);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (!out)
        return 0;
    // malloc_stats() writes to stderr: glibc lets the stream be swapped.
    FILE *const standardError = stderr;
    // The swap holds for the whole process, so it spans just this one call and is undone before
    // anything else can print.
    stderr = out;
    malloc_stats();
    stderr = standardError;
    // Closing the stream is what makes buffer and size final, so it has to come before the text is
    // read. The buffer belongs to the caller and is released with free().
    std::fclose(out);
    const QString text = QString::fromLatin1(buffer, qsizetype(size));
    std::free(buffer);
    // malloc_stats() prints a block for each arena before the total, so the pattern starts at the
    // "Total" heading. It skips the system bytes, which also count free memory the allocator
    // holds, and captures the in-use figure.
    const auto total = QRegularExpression(QStringLiteral("Total \\(incl\\. mmap\\):\\s*system bytes\\s*=\\s*\\d+\\s*"
                                                         "in use bytes\\s*=\\s*(\\d+)"))
                           .match(text);
    if (!total.hasMatch())
        fail(QStringLiteral("malloc_stats() printed no total"));
    return total.captured(1).toLongLong();
}

// The mean of the middle half of the changes from one reading to the next: a
// cache that Qt empties on its own timer, or a reply that lands between two
// readings, moves one change and is left out; a leak moves them all.
qint64 interquartileMean(const QList<qint64> &readings)
{
    std::vector<qint64> changes;
    for (qsizetype i = 1; i < readings.size(); ++i)
        changes.push_back(readings[i] - readings[i - 1]);
    // A single reading, as with --trips 0, has no change to average; returning here also keeps the
    // division below from dividing by zero.
    if (changes.empty())
        return 0;
    std::sort(changes.begin(), changes.end());
    // Cuts a quarter off both ends: 50 changes give from = 12 and to = 38, the mean of 26. With
    // three changes or fewer nothing is cut, and the range is never empty.
    const size_t from = changes.size() / 4;
    const size_t to = changes.size() - from;
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(changes[i]);
    return qint64(sum / double(to - from));
}

// Processes events while it waits, which the client's timers, replies and repaints need in order
// to advance on this thread. The condition is called repeatedly, so it must have no side effects;
// `what` completes the message "no ... within 60 s".
void waitFor(const std::function<bool()> &condition, const char *what, int seconds = 60)
{
    if (!QTest::qWaitFor(condition, seconds * 1000))
        fail(QStringLiteral("no %1 within %2 s").arg(QLatin1String(what)).arg(seconds));
}

// Recognises the window by its velinorRoot descendant and returns null until one is visible, so it
// can serve as a polling condition.
QWidget *mainWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->findChild<QWidget *>(QStringLiteral("velinorRoot")) && widget->isVisible())
            return widget;
    return nullptr;
}

// Returns null when the window is not up, the widget does not exist or it is hidden. An empty name
// matches the first descendant of type T; with several matches only the first is tested for
// visibility.
template<typename T>
T *shown(const QString &name = QString())
{
    QWidget *window = mainWindow();
    T *found = window ? window->findChild<T *>(name) : nullptr;
    return found && found->isVisible() ? found : nullptr;
}

// A left click in the middle of a widget of the shown window.
void click(QWidget *widget)
{
    // The pointer moves first so that the widget gets its hover events before the press, as with a
    // real mouse.
    QTest::mouseMove(widget);
    QTest::mouseClick(widget, Qt::LeftButton);
}

// Runs the trial backend as a child process and redirects the client's endpoints to it. The
// directory is declared before the process and so is destroyed after it, which keeps the CA file's
// place until the child is gone.
struct Backend {
    QTemporaryDir dir;
    QProcess process;
    int port = 0;
    int checkPort = 0;

    // Asks for port 0 twice and learns the real ports from what the program prints, so the
    // endpoints can only be set once that output has been read.
    void start(const QString &program)
    {
        const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
        process.start(program, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--check-port"),
                                QStringLiteral("0"), QStringLiteral("--ca-out"), caPath});
        if (!process.waitForStarted())
            fail(QStringLiteral("the trial backend did not start: ") + program);
        QByteArray lines;
        // The two lines may arrive in pieces, so reads are joined until two newlines are there. A
        // read that times out after 30 s, or a child that exits, ends the loop and leaves the
        // pattern below to reject the text.
        while (lines.count('\n') < 2 && process.waitForReadyRead(30000))
            lines += process.readAllStandardOutput();
        const auto match = QRegularExpression(QStringLiteral("^listening https://127\\.0\\.0\\.1:(\\d+)\\n"
                                                             "checks http://127\\.0\\.0\\.1:(\\d+)/generate_204\\n$"))
                               .match(QString::fromLatin1(lines));
        if (!match.hasMatch())
            fail(QStringLiteral("the trial backend said: ") + QString::fromLatin1(lines));
        port = match.captured(1).toInt();
        checkPort = match.captured(2).toInt();
        // The "trial" preset's endpoints, on this backend's ports.
        BackendEndpoints endpoints;
        endpoints.primary = QUrl(QStringLiteral("https://localhost:%1").arg(port));
        endpoints.fixedIp = QUrl(QStringLiteral("https://127.0.0.2:%1").arg(port));
        endpoints.legacyDomain = endpoints.primary;
        endpoints.cdn = endpoints.primary;
        // Read only after the program has announced its ports, since the program creates this file
        // itself during its start.
        endpoints.extraCaCertificates = QSslCertificate::fromPath(caPath);
        BackendEndpoints::setForTesting(endpoints);

        // Starts from the current deployment, so fields not assigned below keep their values.
        VpnDeployment deployment = VpnDeployment::current();
        const QString local = QStringLiteral("localhost");
        const QString second = QStringLiteral("127.0.0.2");
        deployment.apiHost = local;
        deployment.readinessPortalHost = local;
        deployment.readinessMarketplaceHosts = {local, second, local, second, local};
        deployment.readinessMediaHosts = {local, second, local};
        deployment.readinessSteamHosts = {local, second, local, second, local, second, local, second, local, second};
        deployment.readinessChatHost = local;
        deployment.readinessAiHosts = {local, second};
        deployment.readinessApiPort = port;
        deployment.readinessWebPort = port;
        // The delay test uses plain HTTP on the check port, not the TLS port of the API.
        deployment.delayTestUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(checkPort);
        deployment.fallbackDelayTestUrl = deployment.delayTestUrl;
        VpnDeployment::setForTesting(deployment);
    }

    ~Backend()
    {
        // Waiting after the kill reaps the child before the QProcess member is destroyed.
        process.kill();
        process.waitForFinished();
    }
};

void signIn()
{
    waitFor([] { return shown<LoginScreen>() != nullptr; }, "sign-in screen");
    auto *login = shown<LoginScreen>();
    auto *codeButton = login->findChild<QPushButton *>(QStringLiteral("loginCodeButton"));
    if (!codeButton)
        fail(QStringLiteral("no code button"));
    click(codeButton);
    // The dialog may not exist right after the click, so the condition tests the pointer before
    // its visibility.
    waitFor([login] { return login->codeDialog() && login->codeDialog()->isVisible(); }, "code dialog");
    auto *field = login->codeDialog()->findChild<QLineEdit *>(QStringLiteral("activationCodeField"));
    auto *submit = login->codeDialog()->findChild<QPushButton *>(QStringLiteral("activationCodeSubmit"));
    if (!field || !submit)
        fail(QStringLiteral("no code field"));
    click(field);
    QTest::keyClicks(field, QStringLiteral("12345678"));
    click(submit);
    // A visible home screen is not enough: the user and the subscription status must have arrived
    // too, or their loading would run on into the trips.
    waitFor([] {
        auto *home = shown<VpnScreen>();
        return home && home->state()->_statusSubscription && !home->state()->_userLoading
            && home->state()->_currentUser;
    }, "signed-in home");
}

// Null while home is not shown, so the polling conditions test it before reading the text, which
// is how this program tells the connection state.
QLabel *homeTitle() { return shown<QLabel>(QStringLiteral("home-status-title")); }

void connectFromHome()
{
    // The same control also disconnects, as the end of main shows, so the click must wait until
    // home reads as disconnected. The connected title is matched by its beginning only, and gets
    // 90 s.
    waitFor([] { return homeTitle() && homeTitle()->text() == QStringLiteral("Нажми для подключения"); },
            "disconnected home");
    click(shown<QAbstractButton>(QStringLiteral("home-connect-control")));
    waitFor([] { return homeTitle() && homeTitle()->text().startsWith(QStringLiteral("Подключено")); },
            "connection", 90);
}

// Clicks the sidebar entry of `path` and waits for its screen in a new shell,
// done loading, with the shell it replaced gone.
void visit(const QString &path)
{
    // A QPointer turns null when the old shell is deleted, which lets the wait below hold until
    // its memory is released; a raw pointer could not show that.
    QPointer<MainShell> before = shown<MainShell>();
    auto *entry = shown<QAbstractButton>(QStringLiteral("navItem:") + path);
    if (!entry)
        fail(QStringLiteral("no sidebar entry for ") + path);
    click(entry);
    waitFor([&before, &path] {
        if (before || !shown<MainShell>())
            return false;
        // Routing has a second load, of the apps, that must end as well; otherwise its allocations
        // could land in a later reading.
        if (path == QLatin1String("/routing")) {
            auto *screen = shown<RoutingScreen>();
            return screen && !screen->isLoading() && !screen->appsLoading();
        }
        if (path == QLatin1String("/profile")) {
            auto *screen = shown<ProfileScreen>();
            return screen && !screen->isLoading();
        }
        // A path other than the two above is taken for home.
        auto *home = shown<VpnScreen>();
        return home && !home->state()->_userLoading;
    }, "screen after a click");
}

} // namespace

int main(int argc, char *argv[])
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The names are set before the services start because QStandardPaths and QSettings derive
    // their locations from them.
    QCoreApplication::setOrganizationName(QStringLiteral("Velinor"));
    QCoreApplication::setApplicationName(QStringLiteral("VELInOr"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velinor"));

    QCommandLineParser options;
    options.addOption({QStringLiteral("backend"), QStringLiteral("velinor-fake-backend"), QStringLiteral("path")});
    options.addOption({QStringLiteral("route"), QStringLiteral("the sidebar entry"), QStringLiteral("path")});
    options.addOption({QStringLiteral("connected"), QStringLiteral("connect before the trips")});
    options.addOption({QStringLiteral("trips"), QStringLiteral("measured trips"), QStringLiteral("n"), QStringLiteral("50")});
    options.addOption({QStringLiteral("warmup"), QStringLiteral("warm-up trips"), QStringLiteral("n"), QStringLiteral("10")});
    options.addOption({QStringLiteral("screenshot"), QStringLiteral("a PNG of the window"), QStringLiteral("file")});
    options.process(app);
    const QString route = options.value(QStringLiteral("route"));
    if (route != QLatin1String("/routing") && route != QLatin1String("/profile"))
        fail(QStringLiteral("--route is /routing or /profile"));
    const bool connected = options.isSet(QStringLiteral("connected"));

    // Resources linked in from a static library are not registered unless this is called, and the
    // fonts and translations are loaded next.
    Q_INIT_RESOURCE(resources);
    BundledAssets::loadFonts();
    BundledAssets::installQtTranslations(app);
    native_core::install(std::make_shared<XrayProcessCore>());
    Backend backend;
    backend.start(options.value(QStringLiteral("backend")));

    auto context = std::make_unique<AppContext>();
    if (connected)
        detachLogged(RoutingService::setActiveMode(ConnectionMode::proxy), "bench.mode");
    // The outer optional says that the start-up has finished, the inner one whether it gave an
    // exit code. Finishing without a code lets the run go on; a code of 0 still counts as the
    // process being ended, because presence is tested and not the value.
    std::optional<std::optional<int>> started;
    QCoro::connect(Startup::run(QCoreApplication::arguments(), *context), &app,
                   [&started](std::optional<int> code) { started = code; });
    waitFor([&started] { return started.has_value(); }, "start-up");
    if (*started)
        fail(QStringLiteral("the start-up ended the process"));
    waitFor([] { return mainWindow() != nullptr; }, "window");
    // This pointer is used again for the screenshot: the trips replace the shell, while the window
    // is expected to stay.
    QWidget *window = mainWindow();
    window->resize(1180, 760);
    signIn();
    if (connected)
        connectFromHome();

    const int warmup = options.value(QStringLiteral("warmup")).toInt();
    const int trips = options.value(QStringLiteral("trips")).toInt();
    const QString home = QStringLiteral("/vpn");
    // First visits fill caches and create objects that stay for good; making them before the
    // baseline keeps that one-time cost out of the result.
    for (int i = 0; i < warmup; ++i) {
        visit(route);
        visit(home);
    }
    // The baseline, so 50 trips give 51 readings and 50 changes. Every reading is taken on home,
    // which makes neighbouring ones comparable.
    QList<qint64> readings{liveHeapBytes()};
    for (int i = 0; i < trips; ++i) {
        visit(route);
        visit(home);
        readings << liveHeapBytes();
    }
    // Had the connection dropped on the way, the figures would describe the disconnected client
    // under the wrong label.
    if (connected && !homeTitle()->text().startsWith(QStringLiteral("Подключено")))
        fail(QStringLiteral("the connection did not last the trips"));
    // Taken after the last reading, so the grabbed image is not counted as growth.
    const QString screenshot = options.value(QStringLiteral("screenshot"));
    if (!screenshot.isEmpty())
        window->grab().save(screenshot);

    const qint64 growth = interquartileMean(readings);
    // The two figures can differ widely: changes of 0, 0, 0 and 100000 give a mean of 0, since the
    // largest is cut, but a total of 100000. The single changes printed next show which case it
    // is.
    std::printf("live heap growth per trip home <-> %s, %s (%s): %lld bytes (%lld bytes over %d trips)\n",
                qPrintable(route), connected ? "connected" : "not connected", qPrintable(QGuiApplication::platformName()),
                static_cast<long long>(growth), static_cast<long long>(readings.last() - readings.first()), trips);
    QStringList steps;
    for (qsizetype i = 1; i < readings.size(); ++i)
        steps << QString::number(readings[i] - readings[i - 1]);
    std::printf("  change a trip: %s\n", qPrintable(steps.join(QLatin1Char(' '))));
    std::fflush(stdout);
    // Disconnects while the window and services still exist, so that the tunnel is closed through
    // the client's own path before they are torn down.
    if (connected) {
        click(shown<QAbstractButton>(QStringLiteral("home-connect-control")));
        waitFor([] { return homeTitle() && homeTitle()->text() == QStringLiteral("Нажми для подключения"); },
                "disconnection", 60);
    }
    // The window and the services end before the application object, as in main().
    context.reset();
    // Takes the core out once the context is gone; the backend goes last, when main returns.
    native_core::install(nullptr);
    // Up to 1 KiB a trip passes, and so does a shrinking heap: 300 gives exit code 0, 2000 gives
    // 1.
    return growth <= 1024 ? 0 : 1;
}
