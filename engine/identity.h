// The product's identity as hosts see it: effect and product name, vendor, unique id
// ('V','e','l','m', the first character in the most significant byte) and version.
#pragma once

#include <cstdint>

namespace velmora::identity {

inline constexpr char kEffectName[] = "Velmora";
inline constexpr char kVendorName[] = "Fallowmere";
inline constexpr int32_t kUniqueId = ('V' << 24) | ('e' << 16) | ('l' << 8) | 'm';
inline constexpr int32_t kVersion = 1100;

}  // namespace velmora::identity
