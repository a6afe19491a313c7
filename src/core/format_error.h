// The format error lives with the proxy-link library, the lowest layer.
#pragma once

#include "vardel_vless/format_error.h"
