/*
 * Checks the outer shape of an Xray configuration and throws VlessArgumentError at the first
 * problem, naming the section or the index of the entry. validateJsonString() decodes text and
 * hands the object to validate(), which looks at "log" and "routing", then the inbounds, then the
 * outbounds. The document is only read, never changed, and members not named here are not checked.
 */
#include "vardel_vless/url/xray_config_validator.h"

#include "vardel_vless/vless_errors.h"

#include <cmath>

namespace {

// Being [[noreturn]], it ends the caller's path, so code after a failed check can rely on the
// condition without an else.
[[noreturn]] void reject(const QString &message)
{
    throw VlessArgumentError(message);
}

// Null counts as missing. The test also guards the lookups that follow it, since operator[] on a
// const object needs the key to exist.
bool isAbsent(const Json &config, const char *key)
{
    const auto it = config.find(key);
    return it == config.end() || it->is_null();
}

bool hasProtocol(const Json &entry)
{
    const auto protocol = vless_json::string(entry, "protocol");
    return protocol && !protocol->isEmpty();
}

bool isValidPort(const Json &port)
{
    if (port.is_number_integer()) {
        // A huge unsigned number is cut to 1048576 before the cast, so it fits qint64 and still
        // fails the range test.
        const auto value = port.is_number_unsigned() ? qint64(std::min<quint64>(port.get<quint64>(), 1u << 20))
                                                     : port.get<qint64>();
        return value >= 1 && value <= 65535;
    }
    if (port.is_number_float()) {
        // The fraction is cut off before the test: 443.9 counts as 443, while 0.5 becomes 0 and
        // fails.
        const double value = std::trunc(port.get<double>());
        return value >= 1 && value <= 65535;
    }
    // A numeric text such as "443" is accepted; a range such as "1000-2000" does not read as one
    // integer and fails.
    if (port.is_string()) {
        bool ok = false;
        const qint64 value = vless_json::qstr(port).toLongLong(&ok);
        return ok && value >= 1 && value <= 65535;
    }
    return false;
}

// For example, "Xray inbound at index 0 has invalid port"; indexes count from 0.
QString at(const char *what, qsizetype index, const char *rest)
{
    return QStringLiteral("Xray %1 at index %2 %3").arg(QLatin1String(what)).arg(index).arg(QLatin1String(rest));
}

// Inbounds are optional: a missing, null or empty list passes. A port may also be left out, but
// one that is given must be valid.
void validateInbounds(const Json &config)
{
    if (isAbsent(config, "inbounds"))
        return;
    const Json &inbounds = config["inbounds"];
    if (!inbounds.is_array())
        reject(QStringLiteral("Xray config \"inbounds\" must be a JSON array"));
    for (qsizetype i = 0; i < qsizetype(inbounds.size()); ++i) {
        const Json &inbound = inbounds[i];
        if (!inbound.is_object())
            reject(at("inbound", i, "must be a JSON object"));
        if (!hasProtocol(inbound))
            reject(at("inbound", i, "must contain \"protocol\""));
        if (isAbsent(inbound, "port"))
            continue;
        if (!isValidPort(inbound["port"]))
            reject(at("inbound", i, "has invalid port"));
    }
}

// Stricter than for inbounds: a missing or null list fails, and so does an empty one.
void validateOutbounds(const Json &config)
{
    const auto it = config.find("outbounds");
    if (it == config.end() || !it->is_array())
        reject(QStringLiteral("Xray config must contain an \"outbounds\" array"));
    const Json &outbounds = *it;
    if (outbounds.empty())
        reject(QStringLiteral("Xray config must contain at least one outbound"));
    for (qsizetype i = 0; i < qsizetype(outbounds.size()); ++i) {
        const Json &outbound = outbounds[i];
        if (!outbound.is_object())
            reject(at("outbound", i, "must be a JSON object"));
        if (!hasProtocol(outbound))
            reject(at("outbound", i, "must contain \"protocol\""));
        if (isAbsent(outbound, "streamSettings"))
            continue;
        const Json &stream = outbound["streamSettings"];
        if (!stream.is_object())
            reject(at("outbound", i, "has invalid streamSettings"));
        if (isAbsent(stream, "network"))
            continue;
        // Only a non-empty text is required; the name is not compared with known transports. A
        // missing or null network was let through above.
        const Json &network = stream["network"];
        if (!network.is_string() || network.get_ref<const std::string &>().empty())
            reject(at("outbound", i, "has invalid streamSettings.network"));
    }
}

} // namespace

const XrayConfigValidator &XrayConfigValidator::instance()
{
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const XrayConfigValidator validator;
    return validator;
}

Json XrayConfigValidator::validateJsonString(const QString &text) const
{
    std::optional<Json> config = vless_json::decode(text.toUtf8());
    if (!config)
        reject(QStringLiteral("The provided string is not valid JSON"));
    if (!config->is_object())
        reject(QStringLiteral("Xray config must be a JSON object"));
    validate(*config);
    // Without the move, returning the optional's content would copy the whole document.
    return std::move(*config);
}

void XrayConfigValidator::validate(const Json &config) const
{
    if (!config.is_object())
        reject(QStringLiteral("Xray config must be a JSON object"));
    // Both sections may be missing or null, but a value of another kind fails before any inbound
    // or outbound is looked at.
    for (const char *section : {"log", "routing"})
        if (!isAbsent(config, section) && !config[section].is_object())
            reject(QStringLiteral("Xray config \"%1\" must be a JSON object").arg(QLatin1String(section)));
    validateInbounds(config);
    validateOutbounds(config);
}
