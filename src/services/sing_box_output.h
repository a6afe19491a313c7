// Reading the engine's log output: which chunks are worth logging, the
// signature that groups repeats, start-up words, and the abnormal closes and
// proxy-chain failures that become endpoint-health evidence. Every rule is a
// pure function of its input; the repeat counts and the connection tracker
// are handed in by their owner.
#pragma once

#include "core/json.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <list>
#include <optional>

// A failure of the proxy chain seen in the engine's output.
struct WindowsProxyChainFailure {
    QString target;         // "transport:"/"urltest:"/"dns:" + what, or the destination
    QString outbound;       // outbound tag, "proxy-transport" or "proxy-dns"
    QString proxyEndpoint;  // IPv4 address and port
    QString reason;         // at most 160 characters
    std::optional<QString> processPath;
    std::optional<QString> connectionId;

    // "target", "outbound", "proxyEndpoint", "reason", then "processPath" and
    // "connectionId" when present.
    Json toJson() const;
};

// A proxied connection that the engine saw closed abnormally.
struct WindowsProxyConnectionClosed {
    QString connectionId;
    QString target;
    QString outbound;
    QString proxyEndpoint;
    QString closedKind;  // "connection_upload_closed" or "connection_download_closed"
    QString reason;      // at most 160 characters
    std::optional<QString> processPath;
    std::optional<QString> duration;

    // "connectionId", "target", "outbound", "proxyEndpoint", "closedKind",
    // "reason", then "processPath" and "duration" when present.
    Json toJson() const;
};

// What the output has told of one open engine connection.
struct _WindowsSingBoxConnection {
    std::optional<QString> target;
    std::optional<QString> outbound;
    std::optional<QString> proxyEndpoint;
    std::optional<QString> processPath;
};

// Open engine connections by id in the order first seen, at most kCapacity;
// every operation is O(1).
class SingBoxConnectionTracker {
public:
    static constexpr int kCapacity = 512;

    // The entry for the id. An absent id gets a new empty entry, after the
    // oldest one is dropped when kCapacity are tracked.
    _WindowsSingBoxConnection &entry(const QString &id);
    const _WindowsSingBoxConnection *find(const QString &id) const;
    void remove(const QString &id);
    void clear();
    int size() const { return int(_index.size()); }
    // Oldest first.
    QStringList ids() const;

private:
    using Entries = std::list<std::pair<QString, _WindowsSingBoxConnection>>;
    Entries _entries;
    QHash<QString, Entries::iterator> _index;
};

// Outbound tag to "host:port" of the current configuration.
using ProxyEndpointMap = QMap<QString, QString>;
// Chunks seen per output signature during one connect. It keeps at most
// kMaxSignatures signatures: a new one past that drops the one seen first.
class SingBoxSignatureCounts {
public:
    static constexpr qsizetype kMaxSignatures = 256;
    // The most signatures the connection's end writes to the log.
    static constexpr int kMaxLoggedSignatures = 32;

    // The signature's count after one more chunk.
    int note(const QString &signature);
    int value(const QString &signature) const { return _counts.value(signature); }
    qsizetype size() const { return _counts.size(); }
    bool isEmpty() const { return _counts.isEmpty(); }
    void clear();
    // The kMaxLoggedSignatures most frequent, as signature to count (ties in
    // the order first seen).
    Json toLogJson() const;

private:
    QHash<QString, int> _counts;
    QList<QString> _order; // first seen first
};

class SingBoxOutput {
public:
    // Without colour codes ("\x1b[31m" and the bare "[31m").
    static QString _stripSingBoxAnsi(const QString &text);
    // The engine's connection number of a line ("[123 5ms]" gives "123").
    static std::optional<QString> _connectionIdFromSingBoxLine(const QString &line);
    // The duration beside it ("5ms").
    static std::optional<QString> _connectionDurationFromSingBoxLine(const QString &line);

    // Errors, warnings and start-up words, and failed DNS exchanges.
    static bool _shouldLogSingBoxOutput(const QString &chunk);
    // A short text naming the problem so repeats group together; none for
    // fatal chunks and chunks without a known problem.
    static std::optional<QString> _singBoxOutputSignature(const QString &chunk);
    // The repeat count of the signature after this chunk (1 without one).
    static int _noteSingBoxOutputSignature(SingBoxSignatureCounts &counts, const std::optional<QString> &signature);
    // Fatal words always; otherwise only repeats 1, 10 and every 50th.
    static bool _shouldEmitSingBoxOutput(const QString &chunk, int repeatCount);
    static bool _isStartupSignalLog(const QString &chunk);

    // Feeds every line of the chunk to the tracker; the last abnormal close
    // of a proxied connection with a known endpoint, if any.
    static std::optional<WindowsProxyConnectionClosed>
    _proxyConnectionClosedFromOutput(const QString &chunk, SingBoxConnectionTracker &tracked,
                                     const ProxyEndpointMap &endpoints);
    // A broken proxy chain named by the chunk; `knownEndpoints` are the
    // configuration's endpoints in lower case.
    static std::optional<WindowsProxyChainFailure> _proxyChainFailureFromOutput(const QString &chunk,
                                                                                const QSet<QString> &knownEndpoints);

    // Whitespace runs as single blanks, at most 180 characters.
    static QString _shortDiagnosticError(const QString &error);
};
