// The plug-in's LV2 descriptor. Nothing behind it lets an exception out towards the host.
#pragma once

#include <lv2/core/lv2.h>

namespace velmora::lv2 {

const LV2_Descriptor* descriptor() noexcept;

}  // namespace velmora::lv2
