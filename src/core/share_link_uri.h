// The share-link reader lives with the proxy-link library, the lowest layer.
#pragma once

#include "vardel_vless/share_link_uri.h"
