// Starts an engine stand-in (`sleep 60`) through EngineProcess, prints its
// pid and ends at once without stopping it, as a crashed client would.
#include "platform/sing_box_engine.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <qcoro/qcorotask.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    EngineProcess engine;
    if (!QCoro::waitFor(engine.start({QStringLiteral("/bin/sleep"), {QStringLiteral("60")}, {}, QString()})))
        return 2;
    std::printf("%lld\n", static_cast<long long>(engine.pid()));
    std::fflush(stdout);
    std::_Exit(0);
}
