// One parameter as the host sees it, and the mapping between the host's normalised
// value (0..1) and the parameter's plain units. The mapping is single precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

enum class ParameterKind : int32_t {
    Continuous = 0,  // any value between the bounds: linear, skewed or geometric
    Integer = 1,     // whole numbers between the bounds
    Toggle = 2,      // 0 or 1, threshold at one half
    Choice = 3,      // an index into `choices`, evenly spaced over 0..1
};

struct Parameter {
    ParameterKind kind = ParameterKind::Continuous;
    std::string id;    // short identifier; the state chunk finds a parameter by it
    std::string name;  // display name
    std::string unit;  // unit label
    float minValue = 0.0f;      // plain value at normalised 0
    float maxValue = 1.0f;      // plain value at normalised 1 (may be below minValue)
    float defaultValue = 0.0f;  // plain units
    float skew = 1.0f;          // exponent of the skewed mapping; exactly 1 is linear
    bool logarithmic = false;   // geometric mapping when both bounds are above zero
    int32_t decimals = 2;       // decimals of the Continuous display text
    bool automatable = true;
    std::vector<std::string> choices;  // names of a Choice parameter, in index order

    float toPlain(float normalised) const;
    float toNormalised(float plain) const;

    // Default display text of a plain value (the engine may override it per parameter).
    std::string formatValue(float plain) const;
};

// A Choice parameter from its id, name, names (moved out of the caller's list) and
// default index.
Parameter makeChoiceParameter(const char* id, const char* name, std::vector<std::string>& names,
                              int32_t defaultIndex);

// Reads typed text as a plain value. Answers false (and leaves `plain` alone) when the
// text does not name a choice, or does not start with a number, or reads as NaN.
bool parseParameterText(const Parameter& parameter, const char* text, float& plain);

// Clamps into 0..1: above 1 becomes 1, then below 0 becomes 0 (NaN passes through;
// callers that store a value refuse NaN before clamping).
inline float clampNormalised(float value) {
    if (value > 1.0f) value = 1.0f;
    if (value < 0.0f) value = 0.0f;
    return value;
}

}  // namespace velmora
