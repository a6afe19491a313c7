// Stored files and backend replies: the JSON reader (which agrees with a
// plain reading of the text within its bounds), then every model that
// reads such a document. Bad input is a FormatError, or for a stored
// white-list scan the WhitelistSnapshotFormatError its reader names (its
// caller catches it); anything else escapes.
#include "core/format_error.h"
#include "core/json.h"
#include "fuzz_input.h"
#include "models/account_models.h"
#include "models/chat_models.h"
#include "models/developer_network_lab_report.h"
#include "models/routing_models.h"
#include "models/running_app_info.h"
#include "models/whitelist_probe.h"
#include "services/auth_service.h"
#include "services/external_connection_service.h"

#include <cstdlib>

namespace {

template <typename Read>
void read(Read &&reader)
{
    try {
        reader();
    } catch (const FormatError &) {
    } catch (const WhitelistSnapshotFormatError &) {
    }
}

// The document, and each member and item of it, as a model reads it.
void readModels(const Json &value)
{
    read([&] { (void)UserModel::fromJson(value); });
    read([&] { (void)SubscriptionModel::fromJson(value); });
    read([&] { (void)PlanModel::fromJson(value); });
    read([&] { (void)AiModel::fromJson(value); });
    read([&] { (void)AdvancedRoutingPolicy::fromJson(value); });
    read([&] { (void)AdvancedRoutingDomainMatcher::fromJson(value); });
    read([&] { (void)WhitelistXhttpUsage::fromJson(value); });
    read([&] { (void)ChatSession::fromJson(value); });
    read([&] { (void)ChatMessage::fromJson(value); });
    read([&] { (void)ChatImageData::fromJson(value); });
    read([&] { (void)DeveloperNetworkLabReport::fromJson(value); });
    read([&] { (void)CustomRoutingRule::fromJson(value); });
    read([&] { (void)SavedRoutingRuleSet::fromJson(value); });
    read([&] { (void)RoutingPreset::fromJson(value); });
    read([&] { (void)RunningAppInfo::fromJson(value); });
    read([&] { (void)WhitelistProbeTargetCatalog::fromJson(value, QStringLiteral("fuzz")); });
    read([&] { (void)WhitelistProbeSnapshot::fromJson(value); });
    read([&] { (void)AuthSession::fromJson(value); });
    read([&] { (void)ExternalConnectionSource::fromJson(value); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes = fuzz_input::bytes(data, size);
    const auto document = json::parse(bytes);
    // The reader agrees with nlohmann's own reading, except where it refuses
    // a text past its bounds (nesting, what its values would hold on the heap).
    const Json plain = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document ? plain.is_discarded() || *document != plain
                 : !plain.is_discarded() && vless_json::pastReadBounds(bytes, 512) < 0)
        std::abort();
    if (!document)
        return 0;
    (void)json::dumpCompact(*document);
    readModels(*document);
    if (document->is_structured()) {
        int children = 0;
        for (const Json &child : *document) {
            if (++children > 64)
                break;
            readModels(child);
        }
    }
    return 0;
}
