// A user-facing connection problem, shown by the home screen, and the
// classifier that turns an engine or failure text into one.
#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// What went wrong. Compared by value and logged by name only.
enum class VpnDiagnosticKind {
    unsupportedPlatform,
    missingKey,
    subscriptionFetch,
    emptySubscription,
    config,
    backendMissing,
    tunDriver,
    backendStart,
    foreignEngineConflict,
    systemProxyFallback,
    unknown,
};

QString vpnDiagnosticKindName(VpnDiagnosticKind kind);

// Immutable; held and compared by pointer, so a fixed diagnostic is one object.
class VpnDiagnostic {
public:
    using Ptr = std::shared_ptr<const VpnDiagnostic>;

    VpnDiagnostic(VpnDiagnosticKind kind, QString title, QString message, QString suggestion,
                  std::optional<QString> technical = std::nullopt);

    const VpnDiagnosticKind kind;
    const QString title;      // short headline
    const QString message;    // what happened
    const QString suggestion; // what the user can do
    const std::optional<QString> technical; // the raw text behind it

    // The fixed diagnostics of the engine road; the same object on every call.
    static const Ptr &emptySubscription();
    static const Ptr &systemProxyFallback();

    // The engine backend's text for an engine file found at none of the paths
    // it tried (in the order tried); fromBackendMessage names them.
    static QString engineNotFoundText(const QStringList &triedPaths);
    // The engine backend's text for a system proxy it could not point at the
    // engine (the connect ends in error rather than run past the VPN).
    static const QString &systemProxyNotSetText();

    // The diagnostic for an engine or failure text, matched on its lower case;
    // `technical` is the text unchanged. Never fails: anything unmatched (an
    // empty text too) gets `fallbackKind` with the generic start failure texts.
    static Ptr fromBackendMessage(const QString &text,
                                  VpnDiagnosticKind fallbackKind = VpnDiagnosticKind::backendStart);

    // {kind, title, message, suggestion, technical (only when present)}.
    Json toLogData() const;
};
