// Fixtures for tests of the backend client: a fresh secure store, the build's
// backend endpoints, and helpers to read the diagnostic log.
#pragma once

#include "core/json.h"
#include "support/fake_backend.h"
#include "support/in_memory_secret_store.h"
#include "support/test_home.h"

#include <QStringList>
#include <QUrl>
#include <memory>

// A TestHome plus a secure store that can be told to fail, on the build's
// endpoints until a test points them elsewhere.
class BackendTestHome : public TestHome {
public:
    BackendTestHome();
    ~BackendTestHome();

    std::shared_ptr<FailingSecretStore> secrets;
};

// Every diagnostic event logged so far, in order: {"event", "data"} objects
// (once the queued appends are written).
QList<Json> loggedEvents();
// Only the events whose name starts with the prefix.
QList<Json> loggedEvents(const QString &prefix);
QStringList loggedEventNames(const QString &prefix);
// The "data" of every event with exactly this name, in order.
QList<Json> loggedEventData(const QString &name);

// A test backend over HTTPS with the test CA, listening on 127.0.0.1 and
// 127.0.0.2 at the same port (other-name certificate on request).
std::unique_ptr<FakeBackend> startHttpsBackend(bool otherNameCertificate = false);

// "https://host:port".
QUrl httpsUrl(const QString &host, quint16 port);

// Points the primary, legacy and CDN routes at `primary` and the fixed-IP
// route at `fixedIp`, trusting the test CA.
void pointEndpointsAt(const QUrl &primary, const QUrl &fixedIp);

// An HTTPS test backend that every route of the chain reaches.
struct RoutedBackend {
    std::unique_ptr<FakeBackend> server = startHttpsBackend();
    RoutedBackend();
};
