/*
 * Parses an engine configuration, edits its latency-tested groups in place and prints it
 * compactly, so the spacing of the incoming text is not kept.
 */
#include "services/private_connection_policy.h"

#include "core/format_error.h"
#include "core/json.h"

QString applyPrivateAutoPolicy(const QString &config)
{
    std::optional<Json> doc = json::parse(config.toUtf8());
    if (!doc || !doc->is_object())
        throw FormatError(QStringLiteral("Invalid sing-box configuration"));
    if (auto outbounds = doc->find("outbounds"); outbounds != doc->end() && outbounds->is_array()) {
        for (Json &outbound : *outbounds) {
            // An outbound without a type reads as null here and is skipped.
            if (!outbound.is_object() || outbound.value("type", Json()) != "urltest")
                continue;
            outbound["interval"] = "30s";
            outbound["tolerance"] = 150;
            outbound["interrupt_exist_connections"] = false;
        }
    }
    return QString::fromUtf8(json::dumpCompact(*doc));
}
