// The user's own connection sources (pasted keys or an HTTPS subscription),
// kept in the secure store, plus the managed private source held in memory.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QDateTime>
#include <QList>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

enum class ExternalConnectionKind { subscription, keys };

QString externalConnectionKindName(ExternalConnectionKind kind);

struct ExternalConnectionSource {
    QString id;
    QString name;
    ExternalConnectionKind kind = ExternalConnectionKind::keys;
    QString secret;
    QDateTime createdAt;

    Json toJson() const;
    static ExternalConnectionSource fromJson(const Json &object);
    // The share links of a keys source, in order, without duplicates.
    QStringList bootstrapLinks() const;
    // The short line under the name: the number of keys or the subscription host.
    QString displayTarget() const;

    bool operator==(const ExternalConnectionSource &) const = default;
};

struct ExternalConnectionEndpoint {
    QString name;
    QString uri;
    QString scheme;
    QString host;
    int port = 0;
    QString type;
    QString security;

    bool operator==(const ExternalConnectionEndpoint &) const = default;
};

class ExternalConnectionService : public ServiceInstance<ExternalConnectionService> {
public:
    static constexpr const char *kSourcesKey = "velinor.external_connections.v1";
    static constexpr const char *kActiveKey = "velinor.external_connections.active.v1";
    static constexpr const char *kManagedIdPrefix = "private-nl-";
    static constexpr int kMaxSources = 10;
    static constexpr int kMaxNameLength = 40;
    static constexpr int kMaxSecretLength = 65536;

    ExternalConnectionService() = default;

    QProperty<std::optional<ExternalConnectionSource>> activeSource;
    QProperty<QList<ExternalConnectionEndpoint>> endpoints;

    // The valid saved sources (at most ten), then the managed source. Never fails.
    QCoro::Task<QList<ExternalConnectionSource>> loadSources();
    // The active source or none; updates the observable values. Never fails.
    QCoro::Task<std::optional<ExternalConnectionSource>> loadActiveSource();
    // Throws FormatError when the id names no source.
    QCoro::Task<> setActive(std::optional<QString> id);
    // Saves a new source and makes it active. Throws FormatError with the reason.
    QCoro::Task<ExternalConnectionSource> add(QString name, QString text);
    QCoro::Task<> remove(QString id);
    QCoro::Task<> setManagedPrivateSource(std::optional<QString> userId, QString subscriptionUrl);
    // The endpoints of the active source, also published on `endpoints`.
    QCoro::Task<QList<ExternalConnectionEndpoint>> refreshActiveSource();

    std::optional<ExternalConnectionSource> managedPrivateSource() const { return _managed; }

private:
    // Throws the store's error when strict; otherwise unreadable data is no sources.
    QCoro::Task<QList<ExternalConnectionSource>> _readSavedSources(bool strict);
    QCoro::Task<QList<ExternalConnectionSource>> _loadSources(bool strict);
    QCoro::Task<> _writeSources(const QList<ExternalConnectionSource> &sources);

    std::optional<ExternalConnectionSource> _managed;
};
