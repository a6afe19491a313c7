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
#include <stdexcept>

class HttpClient;
struct HttpClientSettings;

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

// A subscription fetch answered with a status outside 200-299: "HTTP <status>".
class ExternalSourceHttpError : public std::runtime_error {
public:
    explicit ExternalSourceHttpError(int status);
    int status() const { return _status; }

private:
    int _status;
};

class ExternalConnectionService : public ServiceInstance<ExternalConnectionService> {
public:
    static constexpr const char *kSourcesKey = "velinor.external_connections.v1";
    static constexpr const char *kActiveKey = "velinor.external_connections.active.v1";
    static constexpr const char *kManagedIdPrefix = "private-nl-";
    static constexpr int kMaxSources = 10;
    static constexpr int kMaxNameLength = 40;
    static constexpr int kMaxSecretLength = 65536;
    static constexpr const char *kUserAgent = "VELInOr/1.3.2";
    static constexpr qint64 kMaxSubscriptionBytes = 4 * 1024 * 1024;

    // Subscriptions are fetched through `http`, which must outlive the service.
    explicit ExternalConnectionService(HttpClient &http);
    // What the fetching client is made with: the connect, open and read limits,
    // redirects followed from https to https only.
    static HttpClientSettings httpClientSettings();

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
    // The endpoints of the active source, also published on `endpoints`. A keys
    // source needs no network; a subscription is fetched. Throws FormatError
    // with the reason, ExternalSourceHttpError or HttpClientError (time-outs,
    // sockets, TLS); the published endpoints then stay as they were.
    QCoro::Task<QList<ExternalConnectionEndpoint>> refreshActiveSource();

    std::optional<ExternalConnectionSource> managedPrivateSource() const { return _managed; }

    // --- Reading subscription bodies ------------------------------------------

    // Share links in the body, else in its base64 decoding, else the vless
    // outbounds of Xray JSON configurations; then their endpoints. Reads in
    // slices between turns of the event loop.
    static QCoro::Task<QList<ExternalConnectionEndpoint>> _readSubscriptionBody(QString text);
    // Every vless, ss, hy2 or hysteria2 link anywhere in the text, in order,
    // without duplicates.
    static QStringList _extractProxyLinks(const QString &text);
    // Share links of the vless outbounds of one configuration or a list of them.
    static QStringList _extractXrayJsonLinks(const QString &text);
    // A vless share link for an Xray outbound, or nothing without an address,
    // user id or usable port.
    static std::optional<QString> _vlessOutboundToLink(const Json &outbound, const QString &configName);
    // Endpoints of the usable links: duplicates dropped, names made unique per
    // scheme, host, port and transport (the uri's fragment then follows the name).
    static QList<ExternalConnectionEndpoint> _endpointsFromLinks(const QStringList &links);
    // As _endpointsFromLinks, in slices between turns of the event loop.
    static QCoro::Task<QList<ExternalConnectionEndpoint>> _readEndpoints(QStringList links);

private:
    // Throws the store's error when strict; otherwise unreadable data is no sources.
    QCoro::Task<QList<ExternalConnectionSource>> _readSavedSources(bool strict);
    QCoro::Task<QList<ExternalConnectionSource>> _loadSources(bool strict);
    QCoro::Task<> _writeSources(const QList<ExternalConnectionSource> &sources);
    // The body of a subscription URL. Throws as refreshActiveSource.
    QCoro::Task<QByteArray> _fetchSubscription(QString address);

    HttpClient &_http;
    std::optional<ExternalConnectionSource> _managed;
    // Bumped by every refresh and change of the active source: a refresh
    // publishes only while it is the latest.
    quint64 _refreshGeneration = 0;
};
