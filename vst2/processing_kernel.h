// Which processing kernel a loaded instance of this product runs, for our own tools
// and tests (built from these sources): the record's object pointer is the instance's
// Plugin, and once the record has shown itself to be this product's (unique id,
// version, vendor and product texts) and the object carries the query mark, its
// processingKernel() answers. Nothing the host sees is involved; any other plug-in,
// and an older build of this one, gives null.
#pragma once

#include <cstring>

#include "engine/identity.h"
#include "framework/plugin.h"
#include "platform/vst2.h"

namespace velmora::host {

// The object's type information lives in the plug-in, not in the tool asking, so the
// undefined-behaviour sanitizer's dynamic type check (which would link against it) is
// left out of this one call.
__attribute__((no_sanitize("vptr"))) inline const char* processingKernelOf(AEffect* effect) {
    if (!effect || effect->magic != kEffectMagic || !effect->dispatcher || !effect->object) return nullptr;
    if (effect->uniqueID != identity::kUniqueId || effect->version != identity::kVersion) return nullptr;
    // Both texts are at most 64 characters and a zero byte; the rest is room for a
    // plug-in that writes more.
    char vendor[256] = {};
    char product[256] = {};
    effect->dispatcher(effect, effGetVendorString, 0, 0, vendor, 0.0f);
    effect->dispatcher(effect, effGetProductString, 0, 0, product, 0.0f);
    vendor[sizeof vendor - 1] = 0;
    product[sizeof product - 1] = 0;
    if (std::strcmp(vendor, identity::kVendorName) != 0 || std::strcmp(product, identity::kEffectName) != 0)
        return nullptr;
    if (effect->dispatcher(effect, effGetVendorVersion, 0, 0, nullptr, 0.0f) != identity::kVersion) return nullptr;
    const auto* plugin = static_cast<const Plugin*>(effect->object);
    if (plugin->queryMark != Plugin::kQueryMark) return nullptr;
    return plugin->processingKernel();
}

}  // namespace velmora::host
