// JSON fixtures written with single quotes, for readable tests.
#pragma once

#include "core/json.h"

#include <algorithm>
#include <string>

inline Json J(const char *text)
{
    std::string s(text);
    std::replace(s.begin(), s.end(), '\'', '"');
    return Json::parse(s);
}
