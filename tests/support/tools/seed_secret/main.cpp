// Writes one value into the platform's secure store: seed_secret <key> <value>.
#include "platform/auth_secret_store.h"

#include <QCoreApplication>
#include <cstdio>

namespace {
// Turns one asynchronous store write into the exit code: 0 once written, 1 when it throws; `main`
// blocks on it.
QCoro::Task<int> seed(QString key, QString value)
{
    try {
        PlatformAuthSecretStore store;
        co_await store.write(key, value);
        co_return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "seed_secret: %s\n", error.what());
        co_return 1;
    }
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name counts too, so key and value make three.
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: seed_secret <key> <value>\n");
        return 2;
    }
    // Runs an event loop until the coroutine ends, so `app` must exist first.
    return QCoro::waitFor(seed(args.at(1), args.at(2)));
}
