/*
 * Maps a parameter between the normalised 0..1 scale and its plain value, and builds choice
 * parameters whose plain value is the entry's index. The two conversions are inverse curves
 * selected by the same tests, logarithmic ahead of skew, so a change to one needs the matching
 * change in the other. Integers and choices are rounded only on the way to plain.
 */
#include "framework/parameter.h"

#include <cmath>
#include <utility>

namespace velmora {

float Parameter::toPlain(float normalised) const {
    const float n = clampNormalised(normalised);
    switch (kind) {
        case ParameterKind::Integer:
            // roundf: halfway cases away from zero.
            return std::round(std::fma(n, maxValue - minValue, minValue));
        case ParameterKind::Choice: {
            const auto count = static_cast<long>(choices.size());
            if (count < 2) return 0.0f;
            // Halfway cases go up: with three choices, 0.25 gives 0.5 and picks index 1.
            long index = std::lround(n * static_cast<float>(count - 1));
            if (index < 0) index = 0;
            if (index > count - 1) index = count - 1;
            return static_cast<float>(index);
        }
        case ParameterKind::Toggle:
            return n >= 0.5f ? 1.0f : 0.0f;
        case ParameterKind::Continuous:
            break;
    }
    if (logarithmic && minValue > 0.0f && maxValue > 0.0f)
        return minValue * std::pow(maxValue / minValue, n);
    if (skew == 1.0f) return std::fma(n, maxValue - minValue, minValue);
    // With skew 0.5, n = 0.5 lands at 0.25 of the range; toNormalised returns 0.25^0.5 = 0.5.
    return std::fma(maxValue - minValue, std::pow(n, 1.0f / skew), minValue);
}

float Parameter::toNormalised(float plain) const {
    if (kind == ParameterKind::Choice) {
        const auto count = static_cast<long>(choices.size());
        // A single choice would make the divisor below zero.
        if (count < 2) return 0.0f;
        return clampNormalised(plain / static_cast<float>(count - 1));
    }
    if (kind == ParameterKind::Toggle) return plain >= 0.5f ? 1.0f : 0.0f;

    if (maxValue == minValue) return 0.0f;
    // The range may run downwards: from 10 to 0, plain 7.5 gives -2.5 / -10 = 0.25.
    const float lower = minValue < maxValue ? minValue : maxValue;
    const float upper = minValue < maxValue ? maxValue : minValue;
    float x = plain;
    if (x < lower) x = lower;
    if (x > upper) x = upper;
    if (kind == ParameterKind::Continuous && logarithmic && minValue > 0.0f && maxValue > 0.0f)
        return clampNormalised(std::log(x / minValue) / std::log(maxValue / minValue));
    const float v = (x - minValue) / (maxValue - minValue);
    if (kind == ParameterKind::Integer || skew == 1.0f) return clampNormalised(v);
    return clampNormalised(std::pow(v, skew));
}

// Takes over the strings in names and leaves the caller's vector empty.
Parameter makeChoiceParameter(const char* id, const char* name, std::vector<std::string>& names,
                              int32_t defaultIndex) {
    Parameter p;
    p.kind = ParameterKind::Choice;
    p.id = id;
    p.name = name;
    p.choices = std::move(names);
    names.clear();
    p.minValue = 0.0f;
    p.maxValue = p.choices.empty() ? 0.0f : static_cast<float>(p.choices.size() - 1);
    p.defaultValue = static_cast<float>(defaultIndex);
    return p;
}

}  // namespace velmora
