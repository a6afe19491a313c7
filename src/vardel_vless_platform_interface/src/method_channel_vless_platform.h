// The platform the process uses: the channel adapter as it is.
#pragma once

#include "vardel_vless_platform_interface/src/vless_method_channel_adapter.h"

class MethodChannelVlessPlatform : public VlessMethodChannelAdapter {};
