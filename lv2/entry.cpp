// The library's only exported symbol.
#include "lv2/descriptor.h"

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? velmora::lv2::descriptor() : nullptr;
}
