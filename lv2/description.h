// The bundle's Turtle texts, written from an engine object's identity and parameter
// table, so that every symbol, name, range, default, unit and scale point the host
// reads comes from the one table the engine itself uses.
#pragma once

#include <string>

#include "framework/plugin.h"

namespace velmora::lv2 {

// manifest.ttl: the plug-in's URI, its binary and the description file.
std::string manifestText();

// The plug-in's description: classes, features and every port. Empty when the table
// holds something the description has no words for (a unit without an LV2 unit).
std::string descriptionText(const Plugin& plugin);

}  // namespace velmora::lv2
