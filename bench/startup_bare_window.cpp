// The yardstick of bench/startup_ratio.sh: a bare Qt Widgets window. It prints
// the wall time in milliseconds since the epoch once its window is shown, the
// point the client marks with "main.run_app".
#include <QApplication>
#include <QDateTime>
#include <QTimer>
#include <QWidget>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(900, 700);
    window.show();
    std::printf("%lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stdout);
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
