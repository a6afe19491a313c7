// Checks an Xray configuration's shape; the first broken rule is reported as a
// VlessArgumentError with a fixed text.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QString>

class XrayConfigValidator {
public:
    // The one instance every caller uses; it holds no state.
    static const XrayConfigValidator &instance();

    // The decoded object, unchanged (not sanitised).
    Json validateJsonString(const QString &text) const;
    void validate(const Json &config) const;
};
