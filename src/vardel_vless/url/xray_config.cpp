/*
 * Accepts a full Xray configuration as JSON text, validates it, and keeps only the sanitised copy,
 * which both the first outbound and the full document are served from.
 */
#include "vardel_vless/url/xray_config.h"

#include "vardel_vless/url/xray_config_validator.h"
#include "vardel_vless/vless_errors.h"

XrayJsonConfig::XrayJsonConfig(const QString &text) : VardelVlessURL(text)
{
    std::optional<Json> decoded = vless_json::decode(text.trimmed().toUtf8());
    // A list is accepted for its first object; [A, B] is read as A and B is ignored.
    if (decoded && decoded->is_array() && !decoded->empty() && decoded->front().is_object())
        decoded = Json(std::move(decoded->front()));
    if (!decoded || !decoded->is_object())
        throw VlessArgumentError(QStringLiteral("JSON config is invalid"));
    XrayConfigValidator::instance().validate(*decoded);
    _rawConfig = sanitizeXrayJson(*decoded);
}

// Validation guarantees a first outbound with a non-empty protocol, so sanitising cannot have
// dropped it.
Json XrayJsonConfig::outbound1() const { return _rawConfig.at("outbounds").at(0); }
