// What a parameter accepts, learned through the VST 2 interface alone: the texts the
// plug-in shows at the ends of the normalised range and, for a parameter that shows
// words, at each of its steps (from effGetParameterProperties when the plug-in answers
// it, else at 129 evenly spaced points). Probing writes the parameter and puts its
// value back exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vst_host.h"

namespace render {

struct ShownValue {
    std::string text;  // as the plug-in shows it
    float normalised;  // the first probed value at which it showed it
};

struct AcceptedValues {
    std::string unit;
    bool numeric = false;              // both ends show numbers
    std::string lowest, highest;       // the texts at normalised 0 and 1
    std::vector<ShownValue> choices;   // the distinct texts of a parameter that shows words
    bool manyTexts = false;            // too many distinct texts to list

    // The choice whose text equals the given one in any case (spaces around it ignored).
    std::optional<ShownValue> match(const std::string& text) const;
    // "one of Compress, Limit" or "a number from -40.0 to 0.0 dB".
    std::string describe() const;
};

AcceptedValues probeParameter(PluginInstance& plugin, int32_t index);

// When the plug-in took a number beyond the parameter's range and set it to an end:
// the text the user gave. The value stands at 0 or 1 and reads more than half a step
// of its last shown digit away from the number given.
std::optional<std::string> clampedFrom(PluginInstance& plugin, int32_t index, const std::string& given);

}  // namespace render
